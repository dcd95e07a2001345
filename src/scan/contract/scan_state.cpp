/*
 * Encodes saved-scan values as little-endian bytes and decodes them again. take is the reader's
 * only gate to the bytes: it hands out a span only while enough bytes remain, and once it fails
 * every later read yields zeros. Counts, texts and sections are bounded by the bytes left before
 * any memory is reserved. The candidate base fields go out and come back in one fixed order, and
 * are then checked against the device.
 */
#include "scan/contract/scan_state.h"

#include <bit>
#include <cmath>

#include "scan/contract/search_controller.h"

namespace brv {

void ScanStateWriter::U16(uint16_t v)
{
    // Least significant byte first: 0x1234 appends 0x34, then 0x12.
    for (int i = 0; i < 2; ++i)
        m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void ScanStateWriter::U32(uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void ScanStateWriter::U64(uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void ScanStateWriter::F64(double v) { U64(std::bit_cast<uint64_t>(v)); }

void ScanStateWriter::Bytes(ByteSpan bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }

void ScanStateWriter::Text(const std::u16string& text)
{
    // The length counts UTF-16 units, not bytes, which is what the reader's Left() / 2 bound
    // expects.
    U32(static_cast<uint32_t>(text.size()));
    for (char16_t c : text)
        U16(static_cast<uint16_t>(c));
}

void ScanStateWriter::Section(const ScanStateWriter& inner)
{
    U64(inner.m_bytes.size());
    Bytes(inner.m_bytes);
}

ByteSpan ScanStateReader::take(size_t n)
{
    // Comparing with the bytes remaining, rather than m_pos + n, cannot overflow for a huge n.
    if (m_failed || n > m_bytes.size() - m_pos) {
        m_failed = true;
        return {};
    }
    ByteSpan out = m_bytes.subspan(m_pos, n);
    m_pos += n;
    return out;
}

uint8_t ScanStateReader::U8()
{
    ByteSpan b = take(1);
    return b.empty() ? 0 : b[0];
}

uint16_t ScanStateReader::U16() { return readLEOr<uint16_t>(take(2), 0); }
uint32_t ScanStateReader::U32() { return readLEOr<uint32_t>(take(4), 0); }
uint64_t ScanStateReader::U64() { return readLEOr<uint64_t>(take(8), 0); }
double ScanStateReader::F64() { return std::bit_cast<double>(U64()); }

bool ScanStateReader::Bool()
{
    const uint8_t v = U8();
    Check(v <= 1);
    return v == 1;
}

size_t ScanStateReader::Count(size_t minItemBytes, uint64_t max)
{
    const uint64_t n = U64();
    if (m_failed)
        return 0;
    // A minItemBytes of 0 lifts the bound; with 8 and 20 bytes left at most 2 items fit, so a
    // count of 3 fails.
    const uint64_t room = minItemBytes == 0 ? UINT64_MAX : Left() / minItemBytes;
    if (n > max || n > room) {
        m_failed = true;
        return 0;
    }
    return static_cast<size_t>(n);
}

std::u16string ScanStateReader::Text(size_t maxUnits)
{
    const uint32_t n = U32();
    // Two bytes per unit: with 10 bytes left a length of 6 fails before reserve sizes anything.
    if (m_failed || n > maxUnits || n > Left() / 2) {
        m_failed = true;
        return {};
    }
    std::u16string out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i)
        out.push_back(static_cast<char16_t>(U16()));
    return out;
}

void ScanStateReader::Bytes(std::vector<uint8_t>& out, size_t size)
{
    ByteSpan b = take(size);
    out.assign(b.begin(), b.end());
}

ScanStateReader ScanStateReader::Section()
{
    const uint64_t n = U64();
    if (m_failed || n > Left()) {
        m_failed = true;
        // The empty reader keeps the device size for nested checks and is failed, so its reads
        // give zeros.
        ScanStateReader empty({}, m_deviceSectors);
        empty.m_failed = true;
        return empty;
    }
    // n was checked against Left(), so this take succeeds and the cast cannot truncate.
    return ScanStateReader(take(static_cast<size_t>(n)), m_deviceSectors);
}

void WriteCandidateBase(ScanStateWriter& out, const CSearchedPartitionInfo& c)
{
    // The order must match ReadCandidateBase field for field.
    out.U32(c.fileSystemType);
    out.U8(c.sectorsPerCluster);
    out.U64(c.firstSector);
    out.U64(c.partitionStart);
    out.U64(c.filesMatched);
    out.U64(c.foldersMatched);
    out.U64(c.sectorCount);
    out.U64(c.score);
    out.F64(c.rank);
    out.Bool(c.suggested);
}

bool ReadCandidateBase(ScanStateReader& in, CSearchedPartitionInfo& c, bool clusterSizeHere)
{
    c.fileSystemType = in.U32();
    c.sectorsPerCluster = in.U8();
    c.firstSector = in.U64();
    c.partitionStart = in.U64();
    c.filesMatched = in.U64();
    c.foldersMatched = in.U64();
    c.sectorCount = in.U64();
    c.score = in.U64();
    c.rank = in.F64();
    c.suggested = in.Bool();
    const uint64_t dev = in.DeviceSectors();
    const uint32_t spc = c.sectorsPerCluster;
    // Cluster sizes are powers of two; a candidate starts on the device (its end may lie
    // past it, as a boot sector can say) and does not wrap; a rank is a weight's logarithm.
    in.Check((spc != 0 || !clusterSizeHere) && (spc & (spc - 1)) == 0 && spc <= 128);
    in.Check(c.partitionStart < dev && c.sectorCount <= UINT64_MAX - c.partitionStart);
    in.Check(c.firstSector <= UINT64_MAX / 2);
    // isfinite also rejects NaN, which every comparison would let through.
    in.Check(std::isfinite(c.rank) && c.rank >= 0);
    // An earlier failed read of any field also makes this false.
    return in.ok();
}

} // namespace brv
