#pragma once
// The bytes of a saved scan: little-endian values appended by a writer and read back by a
// reader that trusts nothing. A reader that runs out of bytes or meets a count the rest of
// the file cannot hold fails for good; every later read gives zeros, so a loader checks
// ok() once at the end of a section.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/bytes.h"

namespace brv {

class CSearchedPartitionInfo;

class ScanStateWriter {
  public:
    void U8(uint8_t v) { m_bytes.push_back(v); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void U64(uint64_t v);
    void F64(double v);
    void Bool(bool v) { U8(v ? 1 : 0); }
    void Bytes(ByteSpan bytes);
    // Length, then the UTF-16 units.
    void Text(const std::u16string& text);
    // Length, then the nested bytes: a section a reader can skip or bound.
    void Section(const ScanStateWriter& inner);

    const std::vector<uint8_t>& Data() const { return m_bytes; }

  private:
    std::vector<uint8_t> m_bytes;
};

class ScanStateReader {
  public:
    // deviceSectors: the size of the device the state is loaded for, so loaders can check
    // that what they read lies on it.
    ScanStateReader(ByteSpan bytes, uint64_t deviceSectors) : m_bytes(bytes), m_deviceSectors(deviceSectors) {}

    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    uint64_t U64();
    double F64();
    // Only 0 and 1 are booleans.
    bool Bool();
    // A count of items of at least minItemBytes each: fails when the bytes left cannot hold
    // that many or when it exceeds max, so no caller sizes memory by a field alone.
    size_t Count(size_t minItemBytes, uint64_t max = UINT64_MAX);
    std::u16string Text(size_t maxUnits);
    // Copies exactly out.size() bytes.
    void Bytes(std::vector<uint8_t>& out, size_t size);
    // A nested section; the reader moves past it. An empty reader that failed when the
    // length does not fit.
    ScanStateReader Section();

    // Fails the reader (for checks of values that read fine).
    void Fail() { m_failed = true; }
    bool Check(bool condition)
    {
        if (!condition)
            m_failed = true;
        return condition;
    }
    bool ok() const { return !m_failed; }
    bool AtEnd() const { return m_pos == m_bytes.size(); }
    size_t Left() const { return m_bytes.size() - m_pos; }
    uint64_t DeviceSectors() const { return m_deviceSectors; }

  private:
    ByteSpan take(size_t n);

    ByteSpan m_bytes;
    uint64_t m_deviceSectors;
    size_t m_pos = 0;
    bool m_failed = false;
};

// Records of an interrupted pass go field by field through one list of fields per record
// kind, written once and used both ways: fields(FieldWriter{out}, record) writes,
// fields(FieldReader{in}, record) reads. Integers keep their width.
struct FieldWriter {
    ScanStateWriter& out;
    template <typename I> void operator()(const I& v) const
    {
        static_assert(std::is_integral_v<I> || std::is_enum_v<I>);
        if constexpr (std::is_same_v<I, bool>)
            out.Bool(v);
        else if constexpr (sizeof(I) == 1)
            out.U8(static_cast<uint8_t>(v));
        else if constexpr (sizeof(I) == 2)
            out.U16(static_cast<uint16_t>(v));
        else if constexpr (sizeof(I) == 4)
            out.U32(static_cast<uint32_t>(v));
        else
            out.U64(static_cast<uint64_t>(v));
    }
};

struct FieldReader {
    ScanStateReader& in;
    template <typename I> void operator()(I& v) const
    {
        static_assert(std::is_integral_v<I> || std::is_enum_v<I>);
        if constexpr (std::is_same_v<I, bool>)
            v = in.Bool();
        else if constexpr (sizeof(I) == 1)
            v = static_cast<I>(in.U8());
        else if constexpr (sizeof(I) == 2)
            v = static_cast<I>(in.U16());
        else if constexpr (sizeof(I) == 4)
            v = static_cast<I>(in.U32());
        else
            v = static_cast<I>(in.U64());
    }
};

// A list of records: its count, then each record's fields.
template <typename T, typename Fields>
void WriteRecords(ScanStateWriter& out, const std::vector<T>& records, Fields&& fields)
{
    out.U64(records.size());
    for (const T& r : records)
        fields(FieldWriter{out}, const_cast<T&>(r));
}

// Reads what WriteRecords wrote, each record at least minBytes long; check(record) is
// asked of each and fails the reader when false.
template <typename T, typename Fields, typename Check>
bool ReadRecords(ScanStateReader& in, std::vector<T>& records, size_t minBytes, uint64_t max, Fields&& fields,
                 Check&& check)
{
    const size_t n = in.Count(minBytes, max);
    records.clear();
    records.reserve(n);
    for (size_t i = 0; i < n && in.ok(); ++i) {
        T r{};
        fields(FieldReader{in}, r);
        in.Check(check(r));
        records.push_back(std::move(r));
    }
    return in.ok();
}

// The fields every candidate has (rank and suggestion included), for the controllers'
// candidate records. Reading checks the geometry against the device. A candidate whose
// clusters can be larger than sectorsPerCluster holds (exFAT) passes clusterSizeHere = false:
// sectorsPerCluster may then be 0, and its loader checks its own cluster size.
void WriteCandidateBase(ScanStateWriter& out, const CSearchedPartitionInfo& c);
bool ReadCandidateBase(ScanStateReader& in, CSearchedPartitionInfo& c, bool clusterSizeHere = true);

} // namespace brv
