// GZIP and ZIP: the compressed data inflated to its end and compared with the CRC-32 and the
// length the format stores beside it.
#include <zlib.h>

#include <vector>

#include "check/check_formats.h"

namespace brv::check {

namespace {

// The result of one raw inflate; checkGzip and checkZip compare its CRC and length with what the
// format stores.
struct Inflated {
    bool ended = false; // the deflate stream reached its end
    std::string error;  // zlib's complaint, when the data is not deflate
    // The compressed bytes zlib consumed up to the stream end; checkGzip adds it to the data start
    // to find the trailer.
    uint64_t inLength = 0;
    uint64_t outLength = 0;
    uint32_t crc = 0;
};

// Inflates raw deflate data from the start of data, at most until its stream end.
Inflated inflateRaw(ByteSpan data)
{
    Inflated r;
    z_stream zs{};
    // Negative window bits select raw deflate without a zlib wrapper, because the GZIP and ZIP
    // headers are parsed by the callers.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
        r.error = "out of memory";
        return r;
    }
    // Output is only counted and fed to the CRC, so one 64 KiB buffer is overwritten on every
    // turn.
    std::vector<uint8_t> sink(64 * 1024);
    uint32_t crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    size_t fed = 0;
    // Each turn consumes input or fills the sink; the input is fed in slices that fit uInt.
    for (;;) {
        if (zs.avail_in == 0 && fed < data.size()) {
            // Slices of at most 2^30 bytes keep avail_in within uInt even for spans larger than 4
            // GiB.
            const size_t n = std::min<size_t>(data.size() - fed, 1u << 30);
            zs.next_in = const_cast<Bytef*>(data.data() + fed);
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        zs.next_out = sink.data();
        zs.avail_out = static_cast<uInt>(sink.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const size_t produced = sink.size() - zs.avail_out;
        // Output from the turn that reaches the stream end is also included in the CRC and length
        // before the loop breaks.
        crc = static_cast<uint32_t>(crc32(crc, sink.data(), static_cast<uInt>(produced)));
        r.outLength += produced;
        if (rc == Z_STREAM_END) {
            r.ended = true;
            break;
        }
        // All input was given and zlib cannot go on, so the data is truncated: ended stays false
        // and error stays empty, which callers report as ending early.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed >= data.size())
            break; // the input ran out first
        // Other codes, such as a data error, carry zlib's own message when it gives one.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            r.error = zs.msg ? zs.msg : "bad data";
            break;
        }
    }
    r.inLength = zs.total_in;
    r.crc = crc;
    inflateEnd(&zs);
    return r;
}

// GZIP member header flags.
constexpr uint8_t kFlagHcrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;

// Skips a zero-terminated field; false when the file ends inside it.
bool skipText(ByteSpan data, size_t& pos)
{
    // On success pos is left one past the terminating zero; on failure it is left at data.size().
    for (; pos < data.size(); ++pos)
        if (data[pos] == 0) {
            ++pos;
            return true;
        }
    return false;
}

} // namespace

CheckResult checkGzip(ByteSpan data)
{
    size_t pos = 0;
    unsigned members = 0;
    // Members may follow one another; every pass moves past one whole member.
    while (pos < data.size()) {
        // A member needs its 10-byte fixed header starting with the bytes 1F 8B.
        const bool isMember = inBounds(data, pos, 10) && data[pos] == 0x1F && data[pos + 1] == 0x8B;
        if (!isMember) {
            if (members == 0)
                return damaged("GZIP: no GZIP header");
            // Bytes after at least one whole member are ignored rather than treated as damage.
            break; // what follows the last member is not part of the data
        }
        // The method byte must be 8, deflate; any other method is reported as not checked instead
        // of damaged.
        if (data[pos + 2] != 8)
            return {CheckVerdict::NotChecked, "GZIP: not deflate-compressed", std::nullopt};
        const uint8_t flags = data[pos + 3];
        size_t at = pos + 10;
        if (flags & kFlagExtra) {
            // The extra field is a two-byte length followed by that many bytes, and both must lie
            // inside the file.
            const auto xlen = readLE<uint16_t>(data, at);
            if (!xlen || !inBounds(data, at + 2, *xlen))
                return damaged("GZIP: the file ends inside its header");
            at += 2 + *xlen;
        }
        // The name comes before the comment, in the order the flags are tested.
        if (((flags & kFlagName) && !skipText(data, at)) || ((flags & kFlagComment) && !skipText(data, at)))
            return damaged("GZIP: the file ends inside its header");
        // The header CRC is skipped but not verified.
        if (flags & kFlagHcrc)
            at += 2;
        if (at > data.size())
            return damaged("GZIP: the file ends inside its header");
        // The inflate runs to the end of the file, but it stops at the deflate stream end, so the
        // trailer and any later members are left unread.
        const Inflated r = inflateRaw(data.subspan(at));
        if (!r.error.empty())
            return damaged("GZIP: the data does not inflate (" + r.error + ")");
        if (!r.ended)
            return damaged("GZIP: the data ends early");
        const size_t trailer = at + static_cast<size_t>(r.inLength);
        if (!inBounds(data, trailer, 8))
            return damaged("GZIP: the file ends before its CRC and length");
        if (readLE<uint32_t>(data, trailer).value_or(0) != r.crc)
            return damaged("GZIP: the CRC does not match");
        // GZIP stores the length modulo 2^32, so a 5 GiB output (5368709120) must match
        // 1073741824.
        if (readLE<uint32_t>(data, trailer + 4).value_or(0) != static_cast<uint32_t>(r.outLength))
            return damaged("GZIP: the length does not match");
        // The next member starts right after this member's 8-byte CRC and length.
        pos = trailer + 8;
        ++members;
    }
    return intact();
}

namespace {

// End of central directory record.
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 0xFFFF;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr size_t kCentralSize = 46;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr size_t kLocalSize = 30;
constexpr uint16_t kFlagEncrypted = 0x0001;

std::optional<size_t> findEnd(ByteSpan data)
{
    if (data.size() < kEndSize)
        return std::nullopt;
    // This is the last offset where a 22-byte end record fits. The search runs backwards over at
    // most 65535 more bytes, the largest comment the record can be followed by.
    const size_t last = data.size() - kEndSize;
    const size_t first = last > kMaxComment ? last - kMaxComment : 0;
    // Counting down with at-- > first avoids unsigned wrap-around. It tests last down to first
    // inclusive, so the signature nearest the file's end is found first.
    for (size_t at = last + 1; at-- > first;)
        if (readLE<uint32_t>(data, at) == kEndSignature)
            return at;
    return std::nullopt;
}

} // namespace

CheckResult checkZip(ByteSpan data)
{
    const auto end = findEnd(data);
    if (!end)
        return damaged("ZIP: no end of central directory");
    // The end record holds the entry count at 10, the directory size at 12 and the directory
    // offset at 16. All three are within bounds because findEnd leaves at least 22 bytes.
    const uint16_t entries = readLE<uint16_t>(data, *end + 10).value_or(0);
    const uint32_t cdSize = readLE<uint32_t>(data, *end + 12).value_or(0);
    const uint32_t cdOffset = readLE<uint32_t>(data, *end + 16).value_or(0);
    // All-ones values mark ZIP64 fields, which are reported as not checked.
    if (entries == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF)
        return {CheckVerdict::NotChecked, "ZIP: ZIP64 archives are not checked", std::nullopt};
    // The sum is taken in 64 bits so that a large offset plus size cannot wrap and seem to fit
    // before the end record.
    if (uint64_t{cdOffset} + cdSize > *end)
        return damaged("ZIP: the central directory lies outside the file");
    size_t pos = cdOffset;
    // One central entry per pass, each at least kCentralSize bytes, within the directory.
    for (uint32_t i = 0; i < entries; ++i) {
        if (pos + kCentralSize > uint64_t{cdOffset} + cdSize ||
            readLE<uint32_t>(data, pos) != kCentralSignature)
            return damaged("ZIP: the central directory is broken");
        // Central header offsets: flags 8, method 10, CRC 16, packed and unpacked sizes 20 and 24,
        // name, extra and comment lengths 28 to 32, local header offset 42.
        const uint16_t flags = readLE<uint16_t>(data, pos + 8).value_or(0);
        const uint16_t method = readLE<uint16_t>(data, pos + 10).value_or(0);
        const uint32_t crc = readLE<uint32_t>(data, pos + 16).value_or(0);
        const uint32_t packed = readLE<uint32_t>(data, pos + 20).value_or(0);
        const uint32_t unpacked = readLE<uint32_t>(data, pos + 24).value_or(0);
        const uint16_t nameLength = readLE<uint16_t>(data, pos + 28).value_or(0);
        const uint16_t extraLength = readLE<uint16_t>(data, pos + 30).value_or(0);
        const uint16_t commentLength = readLE<uint16_t>(data, pos + 32).value_or(0);
        const uint32_t local = readLE<uint32_t>(data, pos + 42).value_or(0);
        // pos moves past the entry before any check below, so the skips by continue still reach
        // the next entry.
        pos += kCentralSize + nameLength + extraLength + commentLength;
        if (packed == 0xFFFFFFFF || unpacked == 0xFFFFFFFF || local == 0xFFFFFFFF)
            return {CheckVerdict::NotChecked, "ZIP: ZIP64 archives are not checked", std::nullopt};
        if (!inBounds(data, local, kLocalSize) || readLE<uint32_t>(data, local) != kLocalSignature)
            return damaged("ZIP: a member's local header is missing");
        // The data start is taken from the local header's own name and extra lengths, at 26 and
        // 28, which may differ from the central entry's.
        const size_t start = local + kLocalSize + readLE<uint16_t>(data, local + 26).value_or(0) +
                             readLE<uint16_t>(data, local + 28).value_or(0);
        if (!inBounds(data, start, packed))
            return damaged("ZIP: a member's data lies outside the file");
        // Encrypted members and other methods cannot be verified without more than zlib.
        if ((flags & kFlagEncrypted) || (method != 0 && method != 8))
            continue;
        const ByteSpan body = data.subspan(start, packed);
        if (method == 0) {
            // A stored member must have equal packed and unpacked sizes, and its bytes' CRC must
            // match the directory's.
            if (packed != unpacked || static_cast<uint32_t>(crc32(0L, body.data(), packed)) != crc)
                return damaged("ZIP: the CRC of a member does not match");
            continue;
        }
        const Inflated r = inflateRaw(body);
        // A member whose packed bytes end before the deflate stream ends counts as not inflating.
        if (!r.error.empty() || !r.ended)
            return damaged("ZIP: a member does not inflate");
        if (r.crc != crc || r.outLength != unpacked)
            return damaged("ZIP: the CRC of a member does not match");
    }
    // Every entry was either verified or skipped as encrypted or compressed with another method.
    return intact();
}

} // namespace brv::check
