/*
 * Writes the EFS import stream and turns a raw recovered file into it. The three make functions
 * fill zeroed fixed-size arrays with little-endian numbers and UTF-16 tags at fixed offsets.
 * ConvertToEfsStream copies the raw file's own header and metadata unchanged, adds the data-stream
 * record, then wraps the encrypted data in 64 KiB blocks, each behind a block header, and removes
 * the raw file only once the stream has been closed.
 */
#include "output/efs_stream.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <span>
#include <unistd.h>
#include <vector>

#include "app/log.h"
#include "common/bytes.h"
#include "common/progress.h"
#include "output/file_io.h"
#include "output/recovery_writer.h"
#include "output/target_files.h"

namespace brv {

namespace {

void putU16(std::span<uint8_t> b, size_t off, uint16_t v)
{
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

void putU32(std::span<uint8_t> b, size_t off, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Tags are UTF-16 without terminator.
void putTag(std::span<uint8_t> b, size_t off, const char* ascii)
{
    // Each ASCII byte becomes one 16-bit unit; the arrays start zeroed, so bytes no tag or number
    // covers stay zero.
    for (size_t i = 0; ascii[i]; ++i)
        putU16(b, off + 2 * i, static_cast<uint8_t>(ascii[i]));
}

} // namespace

std::array<uint8_t, kEfsStreamHeaderSize> makeEfsStreamHeader(uint32_t metadataLength)
{
    std::array<uint8_t, kEfsStreamHeaderSize> h{};
    putU32(h, 0x00, 256);
    putTag(h, 0x04, "ROBS");
    putU32(h, 0x14, 30);
    putTag(h, 0x18, "NTFS");
    putU32(h, 0x2C, 2);
    putU16(h, 0x30, 0x1910);
    // ConvertToEfsStream reads this field back to learn how many metadata bytes follow the header.
    putU32(h, 0x32, metadataLength + 16);
    putTag(h, 0x36, "GURE");
    return h;
}

std::array<uint8_t, kEfsDataRecordSize> makeEfsDataStreamRecord()
{
    std::array<uint8_t, kEfsDataRecordSize> r{};
    putU32(r, 0x00, kEfsDataRecordSize);
    putTag(r, 0x04, "NTFS");
    putU32(r, 0x18, 14);
    putTag(r, 0x1C, "::$DATA");
    return r;
}

std::array<uint8_t, kEfsBlockHeaderSize> makeEfsBlockHeader(uint32_t blockLength, uint16_t blockNumber,
                                                            uint32_t fileBytes)
{
    std::array<uint8_t, kEfsBlockHeaderSize> h{};
    // The length counts the block header too; fileBytes goes into two fields.
    putU32(h, 0x00, blockLength + kEfsBlockHeaderSize);
    putTag(h, 0x04, "GURE");
    putU16(h, 0x12, blockNumber);
    putU32(h, 0x18, 496);
    putU32(h, 0x1C, fileBytes);
    putU32(h, 0x20, fileBytes);
    putU32(h, 0x24, 0x10100000);
    putU32(h, 0x28, 0x0001010B);
    putU32(h, 0x2C, blockLength);
    return h;
}

EfsConversion ConvertToEfsStream(const std::string& rawPath, uint64_t size, const CancelToken* cancel,
                                 std::string& artifact)
{
    FileHandle raw(::open(rawPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!raw) {
        LogWriteA(3, "opening file fail %s", rawPath.c_str());
        return EfsConversion::GaveUp;
    }
    if (createFreeFile(rawPath + ".EFS", artifact) != 0) {
        LogWriteA(3, "creating efs file fail.");
        return EfsConversion::GaveUp;
    }
    FileHandle stream(::open(artifact.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    // Every failure after the stream file exists goes through here: it closes and deletes the
    // partial stream and clears artifact, so the caller never keeps a path to it.
    auto dropStream = [&](EfsConversion why) {
        stream.reset();
        ::unlink(artifact.c_str());
        artifact.clear();
        return why;
    };
    if (!stream)
        return dropStream(EfsConversion::Failed);

    // Header and metadata are copied as the raw file holds them; the header knows their length.
    std::array<uint8_t, kEfsStreamHeaderSize> header{};
    if (readFull(raw.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size()))
        return dropStream(EfsConversion::Failed);
    const uint32_t recorded = le32(header, 0x32);
    // The lower check keeps the subtraction from wrapping; the upper one bounds the buffer by
    // kEfsMetadataCapacity.
    if (recorded < 16 || recorded - 16 > kEfsMetadataCapacity)
        return dropStream(EfsConversion::Failed);
    std::vector<uint8_t> metadata(recorded - 16);
    if (readFull(raw.get(), metadata.data(), metadata.size()) != static_cast<ssize_t>(metadata.size()) ||
        !writeFull(stream.get(), header.data(), header.size()) ||
        !writeFull(stream.get(), metadata.data(), metadata.size()))
        return dropStream(EfsConversion::Failed);
    const auto record = makeEfsDataStreamRecord();
    if (!writeFull(stream.get(), record.data(), record.size()))
        return dropStream(EfsConversion::Failed);

    std::vector<uint8_t> block(kEfsBlockSize);
    uint64_t due = size;
    for (uint32_t number = 0;; ++number) {
        const ssize_t got = readFull(raw.get(), block.data(), block.size());
        if (got < 0)
            return dropStream(EfsConversion::Failed);
        const auto length = static_cast<uint32_t>(got);
        // Only due bytes belong to the file; the rest of the last block is padding. Example: size
        // 70000 with data padded to 70144 bytes gives block 0 of 65536 bytes, all belonging, then
        // block 1 of 4608 bytes of which 4464 belong.
        const auto belongs = static_cast<uint32_t>(std::min<uint64_t>(length, due));
        due -= belongs;
        const auto blockHeader = makeEfsBlockHeader(length, static_cast<uint16_t>(number), belongs);
        if (!writeFull(stream.get(), blockHeader.data(), blockHeader.size()) ||
            !writeFull(stream.get(), block.data(), length))
            return dropStream(EfsConversion::Failed);
        // Checked after the block is written, so a cancel drops the stream with at most one more
        // block done.
        if (cancel && cancel->IsCancelled())
            return dropStream(EfsConversion::Abandoned);
        // A short read means end of file; when the data ends on a block boundary, one more pass
        // writes a header for a zero-length block before stopping.
        if (length < kEfsBlockSize)
            break;
    }
    // Checked because a deferred write error may show only at close.
    if (!stream.close())
        return dropStream(EfsConversion::Failed);

    // Linux cannot import the stream into an encrypted file: the stream itself is what is kept.
    raw.reset();
    if (::unlink(rawPath.c_str()) != 0)
        LogWriteA(3, "delete temporary : %s, Error code:%d", rawPath.c_str(), targetErrorFromErrno(errno));
    LogWriteA(2, "encrypted file saved as EFS import stream: %s", artifact.c_str());
    return EfsConversion::Converted;
}

} // namespace brv
