#include "raw/raw_file_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace brv {

namespace {

// One window buffer per thread: readers are short-lived and one is active at a time,
// so the buffer is allocated once instead of per measured file.
struct SharedWindow {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(RawFileReader::kBufferSectors * kSectorSize);
    const RawFileReader* owner = nullptr;
};

SharedWindow& sharedWindow()
{
    thread_local SharedWindow w;
    return w;
}

} // namespace

bool RawFileReader::loadWindow(uint64_t window)
{
    SharedWindow& shared = sharedWindow();
    if (shared.owner == this && m_window == window)
        return true;
    if (!m_device || window > (~0ULL - m_start) / kWindowSectors)
        return false;
    const uint64_t first = m_start + window * kWindowSectors;
    if (first < m_start)
        return false;
    uint8_t* buf = shared.buffer.data();
    // Some devices clip reads at their end and leave the rest of the buffer alone: near the
    // end, start from zeros so that nothing of an earlier window shows through.
    const uint64_t deviceSectors = m_device->GetSectorCount();
    if (first >= deviceSectors || deviceSectors - first < kBufferSectors)
        std::memset(buf, 0, shared.buffer.size());
    uint64_t got = 0;
    if (m_device->ReadSectors(buf, first, kBufferSectors)) {
        got = kBufferSectors;
    } else {
        // Near the device end (or a bad sector) take the longest readable prefix. The
        // device may be a look-back ring, whose sector count is not the device size, so the
        // prefix is found by asking rather than computed.
        uint64_t lo = 0, hi = kBufferSectors - 1;
        while (lo < hi) {
            const uint64_t mid = (lo + hi + 1) / 2;
            if (m_device->ReadSectors(buf, first, mid))
                lo = mid;
            else
                hi = mid - 1;
        }
        if (lo == 0 || !m_device->ReadSectors(buf, first, lo)) {
            if (shared.owner == this)
                shared.owner = nullptr; // the buffer content is no longer our window
            return false;
        }
        got = lo;
    }
    shared.owner = this;
    m_window = window;
    m_valid = static_cast<size_t>(got * kSectorSize);
    return true;
}

ByteSpan RawFileReader::GetAt(uint64_t offset)
{
    const uint64_t window = offset / kWindowBytes;
    const size_t inWindow = static_cast<size_t>(offset % kWindowBytes);
    if (!loadWindow(window) || inWindow >= m_valid)
        return {};
    return ByteSpan(sharedWindow().buffer.data() + inWindow, m_valid - inWindow);
}

std::optional<uint8_t> RawFileReader::Byte(uint64_t offset)
{
    ByteSpan s = GetAt(offset);
    if (s.empty())
        return std::nullopt;
    return s[0];
}

std::optional<uint16_t> RawFileReader::BE16(uint64_t offset)
{
    return readBE<uint16_t>(GetAt(offset), 0);
}
std::optional<uint32_t> RawFileReader::BE32(uint64_t offset)
{
    return readBE<uint32_t>(GetAt(offset), 0);
}
std::optional<uint16_t> RawFileReader::LE16(uint64_t offset)
{
    return readLE<uint16_t>(GetAt(offset), 0);
}
std::optional<uint32_t> RawFileReader::LE32(uint64_t offset)
{
    return readLE<uint32_t>(GetAt(offset), 0);
}

bool RawFileReader::Matches(uint64_t offset, const void* pattern, size_t len)
{
    return bytesEqual(GetAt(offset), 0, pattern, len);
}

bool RawFileReader::Read(uint64_t offset, uint8_t* out, size_t len)
{
    while (len > 0) {
        const ByteSpan s = GetAt(offset);
        if (s.empty())
            return false;
        const size_t n = std::min(len, s.size());
        std::memcpy(out, s.data(), n);
        out += n;
        offset += n;
        len -= n;
    }
    return true;
}

} // namespace brv
