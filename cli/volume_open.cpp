/*
 * Opens the given devices or images, picks a volume by --partition or --offset, and builds its
 * file tree with a progress bar, returning an exit code. openAndBuild steps in order: open the
 * disk set, choose the volume, check that the start lies inside the device, read the first sector,
 * clamp the size, pick an opener (detected, or forced by --fs) and open it. out.disks and
 * out.start are set along the way, and out.volume only on success. reportUnreadableMetadata lists
 * the metadata that could not be read and prints a scan command to type.
 */
#include "cli/volume_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "catalogue/unreadable_metadata.h"
#include "cli/commands.h"
#include "common/text.h"

namespace brv::cli {

namespace {

// Tree-building progress on stderr; never cancels.
class BuildProgressBar : public IProgressSink {
  public:
    // Each stage relabels the bar and resets it to zero. A zero total becomes 1 so update never
    // receives a zero total.
    void OnStage(uint32_t, std::u16string_view text, uint64_t total) override
    {
        m_bar.setLabel(toUtf8(text));
        m_bar.update(0, total ? total : 1);
    }
    void OnPosition(uint64_t position, uint64_t total) override { m_bar.update(position, total ? total : 1); }
    void OnFinish(const Status&) override { m_bar.finish(); }

  private:
    // The label stays empty until the first stage names it.
    ProgressBar m_bar{""};
};

// The opener --fs names; null for auto.
struct FsChoice {
    const char* option;
    uint32_t type;
    const char* name; // in messages
};
// The first entry is the fallback. Each name ends in a space to fit "no %svolume", giving "no NTFS
// volume", or "no volume" for auto.
constexpr FsChoice kFsChoices[] = {
    {"auto", FsNone, ""},
    {"fat", FsFat32, "FAT "},
    {"ntfs", FsNtfs, "NTFS "},
    {"exfat", FsExfat, "exFAT "},
};

} // namespace

bool reportUnreadableMetadata(const CFileSystemNode* root, const std::vector<std::string>& devicePaths)
{
    // Returns false with nothing printed when all metadata was read.
    const std::vector<std::string> unreadable = UnreadableMetadataOf(root);
    if (unreadable.empty())
        return false;
    for (const std::string& what : unreadable)
        std::fprintf(stderr, "brevindel-cli: cannot read the %s: files may be missing\n",
                     escapedText(what).c_str());
    // The command to type: one image or device as given, quoted for a shell when it needs it.
    std::string device = devicePaths.size() == 1 ? devicePaths[0] : "DEVICE";
    // Any character outside this set wraps the path in single quotes, and each ' becomes '\''
    // (close, escaped quote, reopen). Example: it's.img gives 'it'\''s.img'.
    if (device.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,=@") !=
        std::string::npos) {
        std::string quoted = "'";
        for (char c : device)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        device = quoted + "'";
    }
    std::fprintf(stderr,
                 "brevindel-cli: 'brevindel-cli scan %s --out DIR' reads the whole device and saves these "
                 "files too, by their content (under \"Raw Files\")\n",
                 escapedText(device).c_str());
    return true;
}

std::vector<std::string> fileSystemChoices()
{
    std::vector<std::string> names;
    for (const FsChoice& c : kFsChoices)
        names.emplace_back(c.option);
    return names;
}

int openAndBuild(const VolumeOptions& options, const std::vector<std::string>& devicePaths,
                 OpenedDiskVolume& out, const MapOptions& map)
{
    // An unmatched --fs value leaves the choice at auto, because the loop only replaces it on a
    // match.
    const FsChoice* choice = &kFsChoices[0];
    for (const FsChoice& c : kFsChoices)
        if (options.fs == c.option)
            choice = &c;
    const auto& offset = options.offset;
    const auto& partition = options.partition;
    out.disks = std::make_unique<DiskSet>();
    if (!out.disks->open(devicePaths, map))
        return kExitFailure;
    VolumeChoice target;
    // A nonzero code from chooseVolume is returned unchanged.
    if (int rc = chooseVolume(*out.disks, offset, partition, target))
        return rc;
    IStorageDev* const device = target.device;
    const std::string& where = target.where;
    const uint64_t sectors = device->GetSectorCount();
    out.start = target.start;
    uint64_t volumeSectors = target.sectorCount; // 0: up to the end of the device
    // A start past the end fails here, before any read.
    if (out.start >= sectors) {
        std::fprintf(stderr, "brevindel-cli: offset %llu lies past the end of %s (%llu sectors)\n",
                     static_cast<unsigned long long>(out.start), where.c_str(),
                     static_cast<unsigned long long>(sectors));
        return kExitFailure;
    }
    // An unreadable start is said so plainly when no file system opens without it (exFAT
    // can, from its backup boot region).
    std::vector<uint8_t> first(kSectorSize);
    // The result is used only to choose the message if opening fails. An opener may still succeed
    // without this sector.
    const bool startReadable = device->ReadSectors(first.data(), out.start, 1);
    // A count of zero, or one running past the device, is cut to the rest of the device. Example:
    // with 1000 sectors and start 100, both 0 and 2000 become 900.
    if (volumeSectors == 0 || volumeSectors > sectors - out.start)
        volumeSectors = sectors - out.start;

    // Without a forced type, the opener is detected from the start sector. Either way it may be
    // null.
    const FileSystemOpener* opener =
        choice->type == FsNone ? DetectFileSystem(*device, out.start) : FindFileSystemOpener(choice->type);
    // Starts failed, so a missing opener leads to the "no volume found" message.
    Outcome<OpenedVolume> opened{{}, Status::Failed("no file system recognised")};
    if (opener) {
        BuildProgressBar bar;
        Progress progress(&bar, nullptr);
        opened = opener->open(*device, out.start, volumeSectors, progress);
    }
    // An unreadable start is reported ahead of "no volume found", but only when opening failed.
    if ((!opened.ok() || !opened.value.root) && !startReadable) {
        std::fprintf(stderr, "brevindel-cli: cannot read sector %llu of %s\n",
                     static_cast<unsigned long long>(out.start), where.c_str());
        return kExitFailure;
    }
    if (!opened.ok() || !opened.value.root) {
        std::fprintf(stderr, "brevindel-cli: no %svolume found at sector %llu of %s\n", choice->name,
                     static_cast<unsigned long long>(out.start), where.c_str());
        return kExitFailure;
    }
    // The volume is moved into out only after every check has passed.
    out.volume = std::move(opened.value);
    return 0;
}

} // namespace brv::cli
