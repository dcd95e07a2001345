#include "cli/volume_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "cli/commands.h"
#include "common/text.h"

namespace brv::cli {

namespace {

// Tree-building progress on stderr; never cancels.
class BuildProgressBar : public IProgressSink {
  public:
    void OnStage(uint32_t, std::u16string_view text, uint64_t total) override
    {
        m_bar.setLabel(toUtf8(text));
        m_bar.update(0, total ? total : 1);
    }
    void OnPosition(uint64_t position, uint64_t total) override { m_bar.update(position, total ? total : 1); }
    void OnFinish(const Status&) override { m_bar.finish(); }

  private:
    ProgressBar m_bar{""};
};

// The opener --fs names; null for auto.
struct FsChoice {
    const char* option;
    uint32_t type;
    const char* name; // in messages
};
constexpr FsChoice kFsChoices[] = {
    {"auto", FsNone, ""},
    {"fat", FsFat32, "FAT "},
    {"ntfs", FsNtfs, "NTFS "},
    {"exfat", FsExfat, "exFAT "},
};

} // namespace

std::vector<std::string> volumeValueOptions()
{
    return {"offset", "fs", "partition"};
}

int openAndBuild(const Args& args, const std::string& devicePath, OpenedDiskVolume& out)
{
    const FsChoice* choice = &kFsChoices[0];
    if (auto fs = args.value("fs")) {
        choice = nullptr;
        for (const FsChoice& c : kFsChoices)
            if (*fs == c.option)
                choice = &c;
        if (!choice) {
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

    out.disk = std::make_unique<CDiskDev>(devicePath);
    if (reportOpenFailure(*out.disk, devicePath))
        return kExitFailure;
    const uint64_t sectors = out.disk->GetSectorCount();
    if (sectors == 0) {
        std::fprintf(stderr, "brevindel-cli: '%s' is empty or unreadable\n", devicePath.c_str());
        return kExitFailure;
    }
    uint64_t volumeSectors = 0; // 0: up to the end of the disk
    if (offset) {
        out.start = *offset;
    } else {
        PartitionList records;
        AnalyzePartitionTable(out.disk.get(), records);
        if (partition) {
            if (*partition > records.size()) {
                std::fprintf(stderr, "brevindel-cli: '%s' has no partition %llu (it has %zu)\n", devicePath.c_str(),
                             static_cast<unsigned long long>(*partition), records.size());
                return kExitFailure;
            }
            out.start = records[*partition - 1]->startSector;
            volumeSectors = records[*partition - 1]->sectorCount;
        } else if (records.size() == 1) {
            out.start = records[0]->startSector;
            volumeSectors = records[0]->sectorCount;
        } else if (records.size() > 1) {
            std::fprintf(stderr, "brevindel-cli: '%s' holds %zu partitions; pick one with --partition N:\n",
                         devicePath.c_str(), records.size());
            for (size_t i = 0; i < records.size(); ++i)
                std::fprintf(stderr, "  %zu: start %llu, %llu sectors, %s\n", i + 1,
                             static_cast<unsigned long long>(records[i]->startSector),
                             static_cast<unsigned long long>(records[i]->sectorCount),
                             toUtf8(records[i]->volumeLabel).c_str());
            return kExitUsage;
        }
    }
    if (out.start >= sectors) {
        std::fprintf(stderr, "brevindel-cli: offset %llu lies past the end of '%s' (%llu sectors)\n",
                     static_cast<unsigned long long>(out.start), devicePath.c_str(),
                     static_cast<unsigned long long>(sectors));
        return kExitFailure;
    }
    // An unreadable start is said so plainly, before any file system is tried on it.
    std::vector<uint8_t> first(kSectorSize);
    if (!out.disk->ReadSectors(first.data(), out.start, 1)) {
        std::fprintf(stderr, "brevindel-cli: cannot read sector %llu of '%s'\n",
                     static_cast<unsigned long long>(out.start), devicePath.c_str());
        return kExitFailure;
    }
    if (volumeSectors == 0 || volumeSectors > sectors - out.start)
        volumeSectors = sectors - out.start;

    const FileSystemOpener* opener =
        choice->type == FsNone ? DetectFileSystem(*out.disk, out.start) : FindFileSystemOpener(choice->type);
    Outcome<OpenedVolume> opened{{}, Status::Failed("no file system recognised")};
    if (opener) {
        BuildProgressBar bar;
        Progress progress(&bar, nullptr);
        opened = opener->open(*out.disk, out.start, volumeSectors, progress);
    }
    if (!opened.ok() || !opened.value.root) {
        std::fprintf(stderr, "brevindel-cli: no %svolume found at sector %llu of '%s'\n", choice->name,
                     static_cast<unsigned long long>(out.start), devicePath.c_str());
        return kExitFailure;
    }
    out.volume = std::move(opened.value);
    return 0;
}

} // namespace brv::cli
