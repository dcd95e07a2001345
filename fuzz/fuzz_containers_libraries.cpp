// Damaged E01, VHD, VHDX, VMDK and qcow files through the libraries' open path and a few
// reads: the first byte picks the kind, the rest is the file (kept in memory, opened by its
// /proc path). Opening must fail with a reason or give a device whose reads stay bounded.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/containers/container_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static const brv::ContainerKind kKinds[] = {brv::ContainerKind::Ewf, brv::ContainerKind::Vhd,
                                                brv::ContainerKind::Vhdx, brv::ContainerKind::Vmdk,
                                                brv::ContainerKind::Qcow};
    const brv::ContainerKind kind = kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])];
    const int fd = memfd_create("container", 0);
    if (fd < 0)
        return 0;
    size_t written = 0;
    while (written < size - 1) {
        const ssize_t n = write(fd, data + 1 + written, size - 1 - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    brv::ContainerOpenResult opened = brv::OpenContainer(kind, path);
    if (!opened.device && opened.error.empty())
        __builtin_trap();
    if (opened.device) {
        brv::IContainerDevice& device = *opened.device;
        const uint64_t sectors = device.GetSectorCount();
        std::vector<uint8_t> buffer(16 * brv::kSectorSize);
        // The media size is the file's word: read a few places, never the whole claimed disk.
        for (uint64_t s : {uint64_t{0}, sectors / 2, sectors > 16 ? sectors - 16 : 0})
            if (s < sectors)
                device.ReadSectors(buffer.data(), s, std::min<uint64_t>(16, sectors - s));
    }
    opened.device.reset();
    close(fd);
    return 0;
}
