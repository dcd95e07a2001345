/*
 * Names container kinds, tells a container's kind from the bytes at its start and, for fixed VHDs,
 * at its end, and hands opening to each format's opener. DetectContainer reads through an already
 * open descriptor and tests signatures in a fixed order, falling back to split-raw part names.
 * OpenContainer builds the device and makes sure an error text is set whenever no device comes
 * back.
 */
#include "storage/containers/container_device.h"

#include <sys/stat.h>

#include <array>
#include <cstring>

#include "platform/linux/block_device.h"
#include "storage/containers/library_containers.h"
#include "storage/containers/native_containers.h"

namespace brv {

const char* ContainerKindName(ContainerKind kind)
{
    switch (kind) {
    case ContainerKind::Ewf:
        return "E01";
    case ContainerKind::Vhd:
        return "VHD";
    case ContainerKind::Vhdx:
        return "VHDX";
    case ContainerKind::Vmdk:
        return "VMDK";
    case ContainerKind::Qcow:
        return "qcow";
    case ContainerKind::Vdi:
        return "VDI";
    case ContainerKind::SplitRaw:
        return "split raw";
    case ContainerKind::None:
        break;
    }
    // None, and any value no case matches, falls through to "raw".
    return "raw";
}

namespace {

// The size check keeps memcmp inside the bytes actually read, so a file shorter than the signature
// does not match.
bool startsWith(const uint8_t* head, size_t size, const char* magic, size_t length)
{
    return size >= length && std::memcmp(head, magic, length) == 0;
}

} // namespace

ContainerKind DetectContainer(const std::string& path, int fd)
{
    std::array<uint8_t, 512> head{};
    size_t got = 0;
    // A missing descriptor or a failed head read reports a raw image rather than an error.
    if (fd < 0 || !readAt(fd, head.data(), head.size(), 0, got))
        return ContainerKind::None;
    const uint8_t* h = head.data();
    // EWF 1 (E01, also written by ewfacquire and FTK) and EWF 2 (Ex01).
    if (startsWith(h, got, "EVF\x09\x0d\x0a\xff\x00", 8) || startsWith(h, got, "EVF2\x0d\x0a\x81\x00", 8))
        return ContainerKind::Ewf;
    if (startsWith(h, got, "vhdxfile", 8))
        return ContainerKind::Vhdx;
    if (startsWith(h, got, "QFI\xfb", 4))
        return ContainerKind::Qcow;
    // Sparse extents (KDMV, ESX's COWD) and the text descriptor of flat or split VMDKs.
    if (startsWith(h, got, "KDMV", 4) || startsWith(h, got, "COWD", 4) ||
        startsWith(h, got, "# Disk DescriptorFile", 21))
        return ContainerKind::Vmdk;
    if (LooksLikeVdi(h, got))
        return ContainerKind::Vdi;
    // A dynamic VHD starts with a copy of its footer; a fixed one has the footer alone, in the
    // last sector (511 bytes in images written before Virtual PC 2004).
    if (startsWith(h, got, "conectix", 8))
        return ContainerKind::Vhd;
    uint64_t size = 0;
    // The size floor keeps size - 512 and size - 511 from going below zero.
    if (deviceByteSize(fd, size) && size >= 1024) {
        for (uint64_t tail : {uint64_t{512}, uint64_t{511}}) {
            char footer[8] = {};
            // Both footer offsets are tried, 512 first; a short read counts as no match.
            if (readAt(fd, footer, sizeof footer, size - tail, got) && got == sizeof footer &&
                std::memcmp(footer, "conectix", 8) == 0)
                return ContainerKind::Vhd;
        }
    }
    // Split raw is tested last because it has no signature and is told only by the part names
    // beside path.
    if (!SplitRawPartNames(path).empty())
        return ContainerKind::SplitRaw;
    return ContainerKind::None;
}

ContainerOpenResult OpenContainer(ContainerKind kind, const std::string& path)
{
    ContainerOpenResult result;
    switch (kind) {
    case ContainerKind::Ewf:
        result.device = OpenEwf(path, result.error);
        break;
    case ContainerKind::Vhd:
    case ContainerKind::Vhdx:
        result.device = OpenVhdi(path, result.error);
        break;
    case ContainerKind::Vmdk:
        result.device = OpenVmdk(path, result.error);
        break;
    case ContainerKind::Qcow:
        result.device = OpenQcow(path, result.error);
        break;
    case ContainerKind::Vdi: {
        // VDI is opened through a byte source made here, while the other kinds' openers take the
        // path.
        auto file = std::make_unique<CFileByteSource>(path);
        if (!file->IsOpen()) {
            result.error = "cannot open the file";
            break;
        }
        result.device = OpenVdi(std::move(file), path, result.error);
        break;
    }
    case ContainerKind::SplitRaw: {
        std::vector<std::string> names = SplitRawPartNames(path);
        std::vector<std::unique_ptr<IByteSource>> parts;
        for (const std::string& name : names) {
            // An empty name or a part that failed to open is kept as a null entry, so parts stay
            // aligned with names for OpenSplitRaw.
            auto part = name.empty() ? nullptr : std::make_unique<CFileByteSource>(name);
            parts.push_back(part && part->IsOpen() ? std::move(part) : nullptr);
        }
        result.device = OpenSplitRaw(std::move(parts), std::move(names), result.error);
        break;
    }
    case ContainerKind::None:
        result.error = "not a container";
        break;
    }
    // Makes every failure carry a text, even when the opener set none.
    if (!result.device && result.error.empty())
        result.error = "cannot be opened";
    return result;
}

} // namespace brv
