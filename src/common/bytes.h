#pragma once
// Bounds-checked little-endian field access for untrusted on-disk buffers.
// Never cast a sector buffer to a struct: read each field through these.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace brv {

using ByteSpan = std::span<const uint8_t>;

inline bool inBounds(ByteSpan buf, size_t off, size_t len)
{
    return off <= buf.size() && len <= buf.size() - off;
}

// Reads an unsigned little-endian integer at `off`; nullopt when it does not fit.
template <class T>
std::optional<T> readLE(ByteSpan buf, size_t off)
{
    static_assert(std::is_integral_v<T>);
    if (!inBounds(buf, off, sizeof(T)))
        return std::nullopt;
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<U>(static_cast<U>(buf[off + i]) << (8 * i));
    return static_cast<T>(v);
}

// Same, with a fallback value for callers that already checked the length.
template <class T>
T readLEOr(ByteSpan buf, size_t off, T fallback = 0)
{
    auto v = readLE<T>(buf, off);
    return v ? *v : fallback;
}

template <class T>
std::optional<T> readBE(ByteSpan buf, size_t off)
{
    static_assert(std::is_integral_v<T>);
    if (!inBounds(buf, off, sizeof(T)))
        return std::nullopt;
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<U>((v << 8) | buf[off + i]);
    return static_cast<T>(v);
}

template <class T>
T readBEOr(ByteSpan buf, size_t off, T fallback = 0)
{
    auto v = readBE<T>(buf, off);
    return v ? *v : fallback;
}

inline uint16_t le16(ByteSpan b, size_t off) { return readLEOr<uint16_t>(b, off); }
inline uint32_t le32(ByteSpan b, size_t off) { return readLEOr<uint32_t>(b, off); }
inline uint64_t le64(ByteSpan b, size_t off) { return readLEOr<uint64_t>(b, off); }

// Sub-span [off, off+len) or an empty span when it does not fit.
inline ByteSpan subspan(ByteSpan buf, size_t off, size_t len)
{
    if (!inBounds(buf, off, len))
        return {};
    return buf.subspan(off, len);
}

inline bool bytesEqual(ByteSpan buf, size_t off, const void* pattern, size_t len)
{
    return inBounds(buf, off, len) && std::memcmp(buf.data() + off, pattern, len) == 0;
}

} // namespace brv
