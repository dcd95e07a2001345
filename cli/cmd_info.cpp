#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "storage/careful_read.h"
#include "storage/disk_dev.h"

namespace brv::cli {


namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

std::string hexDigest(EVP_MD_CTX* context)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, value, &length);
    std::string text;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", value[i]);
        text += two;
    }
    return text;
}

// Hashes the disk the container holds (its media bytes, not the sectors' zero fill) and
// compares with what the acquisition stored. Unreadable sectors hash as zeros and are counted:
// a mismatch then says where to look.
int verifyStoredHashes(CDiskDev& disk, const ContainerInfo& c)
{
    if (c.storedMd5.empty() && c.storedSha1.empty()) {
        std::fprintf(stderr, "brevindel-cli: the image holds no stored hash to verify against\n");
        return kExitFailure;
    }
    Digest md5(EVP_MD_CTX_new()), sha1(EVP_MD_CTX_new());
    if (!md5 || !sha1 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1) {
        std::fprintf(stderr, "brevindel-cli: no MD5/SHA-1 digest available\n");
        return kExitFailure;
    }
    constexpr uint64_t kBlock = 2048;
    std::vector<uint8_t> buffer(kBlock * kSectorSize);
    const uint64_t sectors = disk.GetSectorCount();
    uint64_t unreadable = 0;
    for (uint64_t first = 0; first < sectors; first += kBlock) {
        const uint64_t count = std::min(kBlock, sectors - first);
        unreadable += ReadSectorsCarefully(disk, buffer.data(), first, count).unreadableSectors;
        const uint64_t bytes = std::min(count * kSectorSize, c.mediaSize - first * kSectorSize);
        EVP_DigestUpdate(md5.get(), buffer.data(), bytes);
        EVP_DigestUpdate(sha1.get(), buffer.data(), bytes);
    }
    bool same = true;
    auto report = [&](const char* name, const std::string& stored, const std::string& computed) {
        if (stored.empty())
            return;
        const bool match = stored == computed;
        same = same && match;
        std::printf("computed %s: %s (%s)\n", name, computed.c_str(), match ? "matches" : "DIFFERS");
    };
    report("md5", c.storedMd5, hexDigest(md5.get()));
    report("sha1", c.storedSha1, hexDigest(sha1.get()));
    std::printf("unreadable sectors: %" PRIu64 "\n", unreadable);
    // Sectors the image cannot give were hashed as zeros: a match then proves nothing about them.
    if (unreadable > 0)
        std::printf("verify: the image cannot give all of its disk; it is not verified\n");
    else
        std::printf("verify: %s\n", same ? "the disk matches its stored hashes"
                                         : "the disk does NOT match its stored hashes");
    return same && unreadable == 0 ? kExitOk : kExitFailure;
}

} // namespace

// Prints what the engine sees of a disk or image: its size and, for a block device, the
// hardware description; for a container, what it holds.
int cmdInfo(const std::string& path, bool verify)
{
    CDiskDev disk(path);
    if (reportOpenFailure(disk, path))
        return kExitFailure;
    const uint64_t sectors = disk.GetSectorCount();
    std::printf("path: %s\n", path.c_str());
    std::printf("kind: %s\n", disk.IsBlockDevice() ? "block device" : "image file");
    const IContainerDevice* container = disk.GetContainer();
    if (container) {
        const ContainerInfo& c = container->Info();
        std::printf("container: %s%s%s%s\n", ContainerKindName(c.kind), c.format.empty() ? "" : " (",
                    printableText(c.format).c_str(), c.format.empty() ? "" : ")");
        for (const std::string& file : c.files)
            std::printf("container file: %s\n", file.empty() ? "(missing)" : printableText(file).c_str());
    }
    // The disk's logical sectors, when larger than the 512 bytes every count here is in.
    if (const uint32_t logical = disk.GetLogicalSectorSize(); logical != kSectorSize)
        std::printf("bytes per sector: %u\n", logical);
    std::printf("device type: %d (disk)\n", disk.GetDeviceType());
    std::printf("sectors: %" PRIu64 "\n", sectors);
    // An image file need not end on a sector boundary: its last sector is partly there. A
    // container's size is that of the disk it holds.
    uint64_t bytes = sectors * kSectorSize;
    struct stat st {};
    if (container)
        bytes = container->Info().mediaSize;
    else if (!disk.IsBlockDevice() && ::fstat(disk.NativeHandle(), &st) == 0 && st.st_size >= 0)
        bytes = static_cast<uint64_t>(st.st_size);
    std::printf("size: %" PRIu64 " byte%s (%s)\n", bytes, bytes == 1 ? "" : "s", humanSize(bytes).c_str());
    if (container) {
        const ContainerInfo& c = container->Info();
        for (const auto& [label, value] : c.metadata)
            std::printf("%s: %s\n", label.c_str(), printableText(value).c_str());
        if (!c.storedMd5.empty())
            std::printf("stored md5: %s\n", c.storedMd5.c_str());
        if (!c.storedSha1.empty())
            std::printf("stored sha1: %s\n", c.storedSha1.c_str());
        if (verify)
            return verifyStoredHashes(disk, c);
    } else if (verify) {
        std::fprintf(stderr, "brevindel-cli: only a container image (E01) holds stored hashes to verify\n");
        return kExitFailure;
    }
    if (disk.IsBlockDevice()) {
        DiskGeometry geometry;
        if (disk.GetGeometry(geometry))
            std::printf("media: %s\n", geometry.mediaType == MediaRemovable ? "removable" : "fixed");
        DiskDescription d;
        if (disk.GetDescription(d)) {
            std::printf("vendor: %s\n", d.vendor);
            std::printf("product: %s\n", d.product);
            std::printf("revision: %s\n", d.revision);
            std::printf("serial: %s\n", d.serial);
            std::printf("bus: %u%s%s\n", d.busType, d.busName[0] ? " " : "", d.busName);
        } else {
            std::printf("description: unavailable\n");
        }
    }
    return kExitOk;
}

} // namespace brv::cli
