#pragma once
// A device over another whose reads fail for chosen sectors, as a failing card's do, and
// which records every read it is asked for.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

#include "storage/storage_dev.h"

namespace brv::test {

struct ReadCall {
    uint64_t first, count;
    bool operator==(const ReadCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ReadCall& r)
{
    return os << "{" << r.first << "," << r.count << "}";
}

class FaultyDevice : public IStorageDev {
  public:
    static constexpr uint8_t kJunk = 0xEE;

    explicit FaultyDevice(IStorageDev& inner) : m_inner(inner) {}

    // Every read that touches one of these sectors fails.
    void FailSectors(uint64_t first, uint64_t count = 1) { m_bad.push_back({first, count}); }
    // The next n reads fail whatever they ask for, as a glitch on the bus does.
    void FailNextReads(unsigned n) { m_glitches = n; }
    // Off for scans of huge devices, where the list would not fit.
    void RecordReads(bool on) { m_record = on; }

    bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
    {
        ++readCount;
        if (m_record)
            reads.push_back({first, count});
        if (m_glitches == 0 && !touchesBad(first, count))
            return m_inner.ReadSectors(buffer, first, count);
        if (m_glitches > 0)
            --m_glitches;
        ++failedReads;
        // A failed read may leave anything in the buffer; junk makes reuse of it show.
        const uint64_t size = m_inner.GetSectorCount();
        if (first < size)
            std::memset(buffer, kJunk, std::min(count, size - first) * kSectorSize);
        return false;
    }
    uint64_t GetSectorCount() override { return m_inner.GetSectorCount(); }
    int GetDeviceType() override { return m_inner.GetDeviceType(); }

    std::vector<ReadCall> reads;
    uint64_t readCount = 0;
    uint64_t failedReads = 0;

  private:
    bool touchesBad(uint64_t first, uint64_t count) const
    {
        if (count == 0)
            return false;
        const uint64_t last = count - 1 > UINT64_MAX - first ? UINT64_MAX : first + count - 1;
        return std::any_of(m_bad.begin(), m_bad.end(),
                           [&](const ReadCall& b) { return first < b.first + b.count && b.first <= last; });
    }

    IStorageDev& m_inner;
    std::vector<ReadCall> m_bad;
    unsigned m_glitches = 0;
    bool m_record = true;
};

} // namespace brv::test
