#include "cli/volume_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "catalogue/dir_build_callback.h"
#include "cli/commands.h"
#include "common/text.h"
#include "fs/fat/exfat.h"
#include "fs/fat/exfat_tree.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_tree.h"
#include "fs/ntfs/ntfs_record.h"
#include "fs/ntfs/ntfs_tree.h"
#include "fs/volume_opener.h"

namespace brv::cli {

namespace {

// Tree-building progress on stderr; never cancels.
class CliBuildCallback : public IDIRBuildCallback {
public:
    int Begin(const std::u16string& text, uint64_t total) override
    {
        m_bar.setLabel(toUtf8(text));
        m_total = total ? total : 1;
        m_pos = 0;
        m_bar.update(0, m_total);
        return 0;
    }
    int Advance(uint64_t n) override
    {
        m_pos += n;
        m_bar.update(m_pos, m_total);
        return 0;
    }
    int SetPosition(uint64_t pos) override
    {
        m_pos = pos;
        m_bar.update(m_pos, m_total);
        return 0;
    }
    int Finish() override
    {
        m_bar.finish();
        return 0;
    }
    int Poll() override { return 0; }
    uint64_t GetTotal() override { return m_total; }
    int SetTotal(uint64_t total) override
    {
        m_total = total ? total : 1;
        return 0;
    }
    std::u16string LoadText(uint32_t id) override { return DefaultUiText(id); }

private:
    ProgressBar m_bar{""};
    uint64_t m_total = 1;
    uint64_t m_pos = 0;
};

} // namespace

OpenedVolume::~OpenedVolume()
{
    DeleteTree(root);
}

std::vector<std::string> volumeValueOptions()
{
    return {"offset", "fs", "partition"};
}

int openAndBuild(const Args& args, const std::vector<std::string>& devicePaths, OpenedVolume& out)
{
    FsChoice choice = FsChoice::Auto;
    if (auto fs = args.value("fs")) {
        if (*fs == "auto")
            choice = FsChoice::Auto;
        else if (*fs == "fat")
            choice = FsChoice::Fat;
        else if (*fs == "ntfs")
            choice = FsChoice::Ntfs;
        else if (*fs == "exfat")
            choice = FsChoice::Exfat;
        else {
            std::fprintf(stderr, "brevindel-cli: --fs must be auto, fat, ntfs or exfat\n");
            return kExitUsage;
        }
    }
    std::optional<uint64_t> offset;
    if (auto off = args.value("offset")) {
        offset = parseU64(*off);
        if (!offset) {
            std::fprintf(stderr, "brevindel-cli: --offset needs a sector number\n");
            return kExitUsage;
        }
    }
    std::optional<uint64_t> partition;
    if (auto part = args.value("partition")) {
        partition = parseU64(*part);
        if (!partition || *partition == 0) {
            std::fprintf(stderr, "brevindel-cli: --partition needs a partition number (1, 2, ...)\n");
            return kExitUsage;
        }
    }
    if (offset && partition) {
        std::fprintf(stderr, "brevindel-cli: give either --offset or --partition, not both\n");
        return kExitUsage;
    }

    out.disks = std::make_unique<DiskSet>();
    if (!out.disks->open(devicePaths))
        return kExitFailure;
    VolumeChoice target;
    if (int rc = chooseVolume(*out.disks, offset, partition, target))
        return rc;
    IStorageDev* const device = target.device;
    const std::string& where = target.where;
    const uint64_t sectors = device->GetSectorCount();
    out.start = target.start;
    uint64_t volumeSectors = target.sectorCount; // 0: up to the end of the device
    if (out.start >= sectors) {
        std::fprintf(stderr, "brevindel-cli: offset %llu lies past the end of %s (%llu sectors)\n",
                     static_cast<unsigned long long>(out.start), where.c_str(),
                     static_cast<unsigned long long>(sectors));
        return kExitFailure;
    }
    std::vector<uint8_t> boot(kSectorSize);
    if (!device->ReadSectors(boot.data(), out.start, 1)) {
        std::fprintf(stderr, "brevindel-cli: cannot read sector %llu of %s\n",
                     static_cast<unsigned long long>(out.start), where.c_str());
        return kExitFailure;
    }
    const bool looksNtfs = IsNtfsBootSector(boot);
    const bool looksFat = ClassifyFatBootSector(boot) != FsNone;
    ExfatBootSector exfatBoot;
    const bool looksExfat = ParseExfatBootSector(boot, exfatBoot);
    if (volumeSectors == 0 || volumeSectors > sectors - out.start)
        volumeSectors = sectors - out.start;
    out.readDevice = device;

    CliBuildCallback callback;
    if ((choice == FsChoice::Auto && looksNtfs) || choice == FsChoice::Ntfs) {
        out.root = BuildNtfsTree(device, out.start, &callback);
        out.fileSystem = FsNtfs;
    } else if ((choice == FsChoice::Auto && looksFat) || choice == FsChoice::Fat) {
        FatBuildRequest request;
        request.volumeStart = out.start;
        request.options = IntactVolumeOptions(true);
        out.root = BuildFatTree(&callback, request, device, true);
        if (out.root)
            out.fileSystem = out.root->GetFileSystemType();
    } else if ((choice == FsChoice::Auto && looksExfat) || choice == FsChoice::Exfat) {
        out.window = std::make_unique<CPartitionDevice>(device, out.start, volumeSectors);
        out.readDevice = out.window.get();
        out.root = BuildExfatTree(out.window.get(), &callback);
        out.fileSystem = FsExfat;
    }
    callback.Finish();
    if (!out.root) {
        std::fprintf(stderr, "brevindel-cli: no %svolume found at sector %llu of %s\n",
                     choice == FsChoice::Fat    ? "FAT "
                     : choice == FsChoice::Ntfs ? "NTFS "
                     : choice == FsChoice::Exfat ? "exFAT "
                                                 : "",
                     static_cast<unsigned long long>(out.start), where.c_str());
        return kExitFailure;
    }
    return 0;
}

} // namespace brv::cli
