#include "output/recovery_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "app/log.h"
#include "common/bytes.h"
#include "common/text.h"
#include "fileinfo/file_info_reader.h"
#include "fs/ntfs/ntfs_properties.h"
#include "output/efs_stream.h"
#include "output/file_io.h"
#include "output/lznt1.h"
#include "output/target_files.h"
#include "platform/linux/own_file.h"
#include "storage/careful_read.h"

namespace brv {

namespace {

constexpr uint64_t kChunkSectors = 128; // 64 KiB per read and write
constexpr size_t kChunkBytes = kChunkSectors * kSectorSize;
// NTFS compresses in units of 16 clusters of at most 4 KiB.
constexpr uint64_t kUnitClusters = 16;
constexpr uint32_t kMaxCompressedSectorsPerCluster = 8;

const std::array<uint8_t, kChunkBytes> kZeros{};

// How one file's copy ended, inside the writer.
enum RecoverResult : int {
    RecoverDone = 0,
    RecoverFailed = 1,
    RecoverCancelled = 2,
};

// Sectors of the spans that start below bytes (a partial last sector counts).
uint64_t sectorsBelow(const std::vector<SectorSpan>& spans, uint64_t bytes)
{
    const uint64_t limit = (bytes + kSectorSize - 1) / kSectorSize;
    uint64_t n = 0;
    for (const SectorSpan& s : spans)
        if (s.first < limit)
            n += std::min(s.count, limit - s.first);
    return n;
}

// The sectors of a compression unit's output (unitBytes) that the lost sectors of its
// compressed data cost: every chunk whose stored bytes touch a lost sector, and everything
// from a chunk header that was lost on (the chunks after it cannot be found).
std::vector<SectorSpan> lostChunkOutput(ByteSpan packed, const std::vector<SectorSpan>& lost,
                                        size_t unitBytes)
{
    auto touches = [&lost](uint64_t from, uint64_t to) { // bytes [from, to) of packed
        for (const SectorSpan& l : lost)
            if (l.first * kSectorSize < to && from < (l.first + l.count) * kSectorSize)
                return true;
        return false;
    };
    constexpr uint64_t chunkSectors = kLznt1ChunkSize / kSectorSize;
    const uint64_t unitSectors = unitBytes / kSectorSize;
    std::vector<SectorSpan> out;
    uint64_t at = 0;
    for (uint64_t chunk = 0; chunk * chunkSectors < unitSectors && at + 2 <= packed.size(); ++chunk) {
        const uint64_t first = chunk * chunkSectors;
        if (touches(at, at + 2)) {
            out.push_back({first, unitSectors - first});
            break;
        }
        const uint16_t header = le16(packed, static_cast<size_t>(at));
        if (header == 0)
            break;
        const uint64_t end = at + (header & kLznt1LengthMask) + 3;
        if (touches(at, std::min<uint64_t>(end, packed.size())))
            out.push_back({first, std::min(chunkSectors, unitSectors - first)});
        at = end;
    }
    return out;
}

uint64_t saturatingMul(uint64_t a, uint64_t b)
{
    if (a != 0 && b > UINT64_MAX / a)
        return UINT64_MAX;
    return a * b;
}

timespec toTimespec(FileTime t)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(t / 10000000) -
                                    static_cast<int64_t>(kFileTimeUnixEpochSeconds));
    ts.tv_nsec = static_cast<long>((t % 10000000) * 100);
    return ts;
}

std::string safeName(const IFileProperties& props)
{
    std::string name;
    if (makeSafeFileName(props.NameView(), name))
        LogWriteA(2, "name \"%s\" is not a valid file name here, saved as \"%s\"",
                  toUtf8(props.NameView()).c_str(), name.c_str());
    return name;
}

// Saves of one node are serialised: a preview, a thumbnail and a user save may meet.
class NodeLock {
  public:
    explicit NodeLock(const CFileNode* node) : m_node(node)
    {
        {
            std::lock_guard guard(s_registryMutex);
            auto& entry = s_registry[node];
            if (!entry)
                entry = std::make_unique<Entry>();
            ++entry->users;
            m_entry = entry.get();
        }
        m_entry->mutex.lock();
    }
    ~NodeLock()
    {
        m_entry->mutex.unlock();
        std::lock_guard guard(s_registryMutex);
        if (--m_entry->users == 0)
            s_registry.erase(m_node);
    }
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;

  private:
    struct Entry {
        std::mutex mutex;
        unsigned users = 0;
    };
    static inline std::mutex s_registryMutex;
    static inline std::unordered_map<const CFileNode*, std::unique_ptr<Entry>> s_registry;

    const CFileNode* m_node;
    Entry* m_entry = nullptr;
};

} // namespace

// The file being written, and what of its data it could not get.
struct RecoveryWriter::Output {
    FileHandle file;
    bool damaged = false;     // missing data (runs off the device, a short run list) was written as zeros
    uint64_t unreadable = 0;  // sectors the device would not give, written as zeros
    bool writeFailed = false; // the destination refused bytes
    int writeError = 0;       // errno of the refusal
    bool wanted = false;      // some of the data was to come from the device
    bool gotData = false;     // the device gave at least one of those bytes
    bool created = false;     // the file was opened at path
    uint64_t countedFrom = 0; // the writer's byte count when this file began
    bool leftBehind = false;  // a failed file that could not be removed: what is on disk is unknown
    uint64_t written = 0;
    std::vector<ByteRange> missing; // bytes of the file written as zeros for unreadable sectors
    std::unique_ptr<Sha256> sha; // of the bytes written, when the save is recorded
    std::string finalPath;       // where the file ended up, when not at path

    void addMissing(uint64_t begin, uint64_t end)
    {
        if (begin >= end)
            return;
        if (!missing.empty() && missing.back().end == begin)
            missing.back().end = end;
        else
            missing.push_back({begin, end});
    }

    bool write(const void* data, size_t size)
    {
        if (writeFull(file.get(), data, size)) {
            written += size;
            if (sha)
                sha->update(data, size);
            return true;
        }
        writeFailed = true;
        writeError = errno;
        return false;
    }
};

NtfsStreamReaders DefaultNtfsStreamReaders()
{
    return {ReadResidentData, ReadLoggedUtilityStream};
}

RecoveryWriter::RecoveryWriter(IStorageDev* device, Progress& progress)
    : m_device(device), m_progress(progress), m_fileSink(dynamic_cast<IRecoverSink*>(progress.Sink())),
      m_readers(DefaultNtfsStreamReaders())
{
}

bool RecoveryWriter::addBytes(uint64_t n)
{
    m_written += n;
    m_progress.SetPosition(m_written);
    return !cancelled();
}

void RecoveryWriter::subtractBytes(uint64_t n)
{
    m_written -= std::min(n, m_written);
    m_progress.SetPosition(m_written);
}

void RecoveryWriter::reportCounters()
{
    const uint64_t counters[RecoverCounterCount] = {m_recovered, m_failed, m_written};
    m_progress.Counters(counters);
}

namespace {

// The bytes a walk of the checked part of a tree will write, for the stage's total.
uint64_t checkedBytes(const CFileNode* folder)
{
    uint64_t total = 0;
    std::vector<const CFileNode*> stack{folder};
    while (!stack.empty()) {
        const CFileNode* f = stack.back();
        stack.pop_back();
        for (const CFileNode* c = f->GetFirstChild(); c; c = c->GetNextSibling()) {
            const IFileProperties* p = c->GetProperties();
            if (!p || p->GetCheckState() == CheckUnchecked)
                continue;
            if (p->IsFolder())
                stack.push_back(c);
            else
                total += p->GetSize();
        }
    }
    return total;
}

// Errors after which no later file can be written either: the save stops at once. Besides a
// full or read-only destination, a failing one: an I/O error, a stick pulled out, a network
// share gone.
bool destinationStops(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EIO:
    case ENODEV:
    case ENXIO:
    case ENOTCONN:
    case ESTALE:
    case ESHUTDOWN:
        return true;
    default:
        return false;
    }
}

// The save's own top folder no longer there: removed, or its device gone from under it.
bool folderGone(const std::string& folder)
{
    struct stat st {};
    return ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

// The target codes of CreateTargetFile: its own for names, errno values otherwise.
std::string targetErrorText(int error)
{
    switch (error) {
    case TargetExists:
        return "every numbered form of its name is taken";
    case TargetPathNotFound:
        return "its folder is missing";
    case TargetNameTooLong:
        return "its name is too long";
    default:
        return std::strerror(error);
    }
}

} // namespace

Status RecoveryWriter::failFile(Output& out, const std::string& path, std::string reason)
{
    // A file that got nothing from the device would only pass off zeros as the file; one the
    // destination failed on holds whatever the failing device kept of it.
    bool keep = out.gotData && out.written > 0 && !(out.writeFailed && destinationStops(out.writeError));
    // A write cut short leaves bytes past those counted: the kept file is what was counted.
    if (keep && out.file)
        (void)::ftruncate(out.file.get(), static_cast<off_t>(out.written));
    out.file.reset();
    if (!keep && !path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // A failing destination may refuse the removal too: the report must not say nothing
        // is left when something is.
        reason += "; the part written could not be removed: ";
        reason += std::strerror(errno);
        keep = true;
        out.leftBehind = true;
    }
    // The bytes of a file removed are not among the bytes saved.
    if (!keep)
        subtractBytes(m_written - std::min(out.countedFrom, m_written));
    m_failedFiles.push_back({path, reason, keep});
    return Status::Failed(std::move(reason));
}

Status RecoveryWriter::writeFailure(Output& out, const std::string& path)
{
    std::string reason = "cannot write " + path + ": " + std::strerror(out.writeError);
    if (destinationStops(out.writeError))
        m_destinationStop = reason;
    return failFile(out, path, std::move(reason));
}

Status RecoveryWriter::RecoverTree(CFileNode* root, const std::string& destinationFolder,
                                   std::string& createdFolder)
{
    auto finish = [&](Status status) {
        reportCounters();
        m_progress.Finish(status);
        return status;
    };
    std::string destination = destinationFolder;
    if (destination.empty() || destination.back() != '/')
        destination.push_back('/');
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return finish(Status::Failed("'" + destinationFolder + "' is not a folder"));
    IFileProperties* props = root ? root->GetProperties() : nullptr;
    if (!props || props->GetCheckState() == CheckUnchecked)
        return finish(Status::Failed("nothing is checked"));
    m_progress.Stage(0, u"Saving", checkedBytes(root));
    std::string rootName = safeName(*props);
    const std::string fullRootName = rootName;
    const bool rootShortened = shortenName(rootName);
    std::string top = destination + rootName;
    if (!MakeUniqueFolder(top)) {
        const int err = errno;
        LogWriteA(3, "Error code:%d", targetErrorFromErrno(err));
        return finish(Status::Failed("cannot make the folder " + top + ": " + std::strerror(err)));
    }
    if (rootShortened)
        m_shortened.push_back({fullRootName, top});
    m_top = top;
    // The top folder stands in for the destination: a file whose folder cannot be made stays
    // under it.
    Status status = RecoverFolder(top, root, top);
    createdFolder = top;
    m_savedLocation = top;
    return finish(std::move(status));
}

namespace {

// The longest folder path made: room is left for a '/', a name of kNameMax bytes and the NUL,
// and for a numbered form of the folder's own name.
constexpr size_t kFolderPathMax = kPathMax - 1 - 1 - kNameMax - 8;

} // namespace

Status RecoveryWriter::RecoverFolder(const std::string& destination, CFileNode* folder,
                                     const std::string& target)
{
    // An explicit stack: a damaged tree may nest deeper than the thread's stack allows.
    struct Level {
        CFileNode* next;
        std::string target;   // empty: files go straight into the destination
        std::string original; // the folder's path below the walk's start, as on disk
        std::string name;     // its own name as on disk (made safe)
        // Folders nested too deep for a path are folded: each becomes a folder directly in the
        // anchor (a stack index), under its own name marked with a hash of the path from there.
        size_t anchor = SIZE_MAX;
        // A file of it went to a dated folder instead (SaveNaming::ByDateTaken).
        bool datedOut = false;
    };
    std::vector<Level> stack;
    stack.push_back({folder ? folder->GetFirstChild() : nullptr, target, {}, {}});
    auto noteShortened = [this](const std::string& original, const std::string& saved) {
        LogWriteA(2, "name too long for a path here, saved as \"%s\": \"%s\"", saved.c_str(),
                  original.c_str());
        m_shortened.push_back({original, saved});
    };
    auto noteRenamed = [this](const std::string& original, const std::string& saved) {
        m_renamed.push_back({original, saved});
    };
    // The path from the anchor's child down to the folder whose parent is stack.back().
    auto foldedPath = [&stack](size_t anchor, const std::string& name) {
        std::string path;
        for (size_t i = anchor + 1; i < stack.size(); ++i)
            path += stack[i].name + "/";
        return path + name;
    };
    while (!stack.empty()) {
        CFileNode* child = stack.back().next;
        if (!child) {
            // A folder all of whose files went to dated folders is not left behind empty
            // (rmdir removes only an empty one).
            if (stack.back().datedOut && stack.size() > 1 && !stack.back().target.empty() &&
                stack.back().target != stack[stack.size() - 2].target)
                ::rmdir(stack.back().target.c_str());
            stack.pop_back();
            continue;
        }
        stack.back().next = child->GetNextSibling();
        IFileProperties* props = child->GetProperties();
        if (!props || props->GetCheckState() == CheckUnchecked)
            continue;
        const std::string name = safeName(*props);
        std::string shortName = name;
        const bool shortened = shortenName(shortName);
        const std::string parentTarget = stack.back().target;
        const std::string original =
            stack.back().original.empty() ? name : stack.back().original + "/" + name;
        // The name as the volume holds it, for the list of renamed files.
        const std::string onDisk = toUtf8(props->NameView());
        const std::string onDiskPath =
            stack.back().original.empty() ? onDisk : stack.back().original + "/" + onDisk;
        bool renamed = name != onDisk;
        if (props->IsFolder()) {
            Level level{child->GetFirstChild(), {}, original, name};
            if (!parentTarget.empty()) {
                size_t anchor = stack.back().anchor;
                std::string sub = joinPath(parentTarget, shortName);
                if (anchor == SIZE_MAX && sub.size() > kFolderPathMax) {
                    // The deepest folder above with room for one more name.
                    for (size_t i = stack.size(); i-- > 0;)
                        if (!stack[i].target.empty() && stack[i].anchor == SIZE_MAX &&
                            stack[i].target.size() + 1 + kNameMax + 8 <= kFolderPathMax) {
                            anchor = i;
                            break;
                        }
                }
                if (anchor != SIZE_MAX) {
                    // Its own name, marked with a hash of the path it stands for.
                    sub = joinPath(stack[anchor].target, markedName(name, foldedPath(anchor, name)));
                    level.anchor = anchor;
                }
                int err = ENAMETOOLONG; // no folder above has room for it
                if (sub.size() <= kFolderPathMax && MakeUniqueFolder(sub))
                    err = 0;
                else if (sub.size() <= kFolderPathMax)
                    err = errno;
                if (err == EINVAL && anchor == SIZE_MAX) {
                    // A destination (FAT, exFAT) that refuses some of the name's characters.
                    std::string portable = shortName;
                    if (makePortableName(portable)) {
                        sub = joinPath(parentTarget, portable);
                        err = MakeUniqueFolder(sub) ? 0 : errno;
                        renamed = renamed || err == 0;
                    }
                }
                if (err == 0) {
                    level.target = sub;
                    if (shortened || anchor != SIZE_MAX)
                        noteShortened(original, sub);
                    if (renamed)
                        noteRenamed(onDiskPath, sub);
                } else if (destinationStops(err)) {
                    return Status::Failed("cannot make the folder " + sub + ": " + std::strerror(err));
                } else if (folderGone(destination)) {
                    return Status::Failed("cannot make the folder " + sub + ": the folder " + destination +
                                          " is gone (" + std::strerror(err) + ")");
                } else {
                    // Its files go into the folder above, still under the top folder.
                    level.target = parentTarget;
                    level.anchor = stack.back().anchor;
                    LogWriteA(3, "cannot make the folder %s: %s", sub.c_str(), std::strerror(err));
                }
            }
            stack.push_back(std::move(level));
            continue;
        }
        std::string path;
        Status result;
        int error = 0;
        std::string folderPath = parentTarget.empty() ? destination : parentTarget;
        const bool dated =
            m_naming == SaveNaming::ByDateTaken && datedTarget(child, destination, folderPath, shortName);
        stack.back().datedOut = stack.back().datedOut || dated;
        if (CreateTargetFile(destination, folderPath, shortName, path, &error, &renamed)) {
            if (shortened && !dated)
                noteShortened(original, path);
            if (renamed)
                noteRenamed(onDiskPath, path);
            result = RecoverFile(child, path);
        } else {
            std::string reason = "cannot create it: " + targetErrorText(error);
            if (destinationStops(error))
                m_destinationStop =
                    "cannot create " + joinPath(folderPath, shortName) + ": " + std::strerror(error);
            else if (error == TargetPathNotFound && folderGone(destination))
                // Deleted (or unmounted) under the save: nothing after it can be written either.
                m_destinationStop = "cannot create " + joinPath(folderPath, shortName) + ": the folder " +
                                    destination + " is gone (" + std::strerror(ENOENT) + ")";
            m_failedFiles.push_back({joinPath(folderPath, shortName), reason, false});
            recordUncreated(child, joinPath(folderPath, shortName), reason);
            result = Status::Failed(std::move(reason));
        }
        if (result.cancelled())
            return result;
        if (result.failed()) {
            ++m_failed;
            LogWriteA(3, "recover file fail, :%s", name.c_str());
        } else {
            ++m_recovered;
        }
        reportCounters();
        if (!m_destinationStop.empty())
            return Status::Failed(m_destinationStop);
    }
    return Status::Ok();
}

bool RecoveryWriter::datedTarget(CFileNode* node, const std::string& destination, std::string& folder,
                                 std::string& name)
{
    if (!IsFoundByContent(*node))
        return false;
    const std::optional<FileInfo> info = ReadFileInfo(node, m_device);
    if (!info)
        return false;
    const std::string onDisk = safeName(*node->GetProperties());
    const size_t dot = onDisk.rfind('.');
    const std::optional<DatedName> dated = DateTakenName(
        *info, dot == std::string::npos ? std::string_view() : std::string_view(onDisk).substr(dot + 1));
    if (!dated)
        return false;
    const std::string year = datedFolder(m_top.empty() ? destination : m_top, dated->year);
    const std::string day = year.empty() ? std::string() : datedFolder(year, dated->day);
    if (day.empty())
        return false;
    folder = day;
    name = dated->name;
    shortenName(name);
    return true;
}

std::string RecoveryWriter::datedFolder(const std::string& parent, const std::string& name)
{
    const std::string wanted = joinPath(parent, name);
    if (const auto it = m_datedFolders.find(wanted); it != m_datedFolders.end())
        return it->second;
    std::string made = wanted;
    if (!MakeUniqueFolder(made)) {
        LogWriteA(3, "cannot make the folder %s: %s", wanted.c_str(), std::strerror(errno));
        made.clear(); // its files keep their own names and places
    }
    m_datedFolders.emplace(wanted, made);
    return made;
}

Status RecoveryWriter::RecoverFile(CFileNode* node, const std::string& path)
{
    Output out;
    out.countedFrom = m_written;
    if (m_recordSink)
        out.sha = std::make_unique<Sha256>();
    const size_t failedBefore = m_failedFiles.size();
    Status status = writeFile(out, node, path);
    if (m_recordSink)
        recordFile(out, node, path, status, failedBefore);
    return status;
}

Status RecoveryWriter::writeFile(Output& out, CFileNode* node, const std::string& path)
{
    if (!node || !node->GetSourceContext(m_firstSector, m_sectorsPerCluster))
        return failFile(out, path, "no file system above the node");
    IFileProperties* props = node->GetProperties();
    if (!props || props->IsFolder())
        return failFile(out, path, "not a file");
    if (m_fileSink)
        m_fileSink->OnFile(props->NameView());
    if (cancelled()) {
        // Nothing of it is written yet: no empty file stays behind.
        ::unlink(path.c_str());
        return Status::Cancelled();
    }

    const uint16_t attributes = props->GetAttributes();
    const bool compressed = (attributes & AttrCompressed) != 0;
    const bool encrypted = (attributes & AttrEncrypted) != 0;
    if (compressed && (m_sectorsPerCluster == 0 || m_sectorsPerCluster > kMaxCompressedSectorsPerCluster))
        return failFile(out, path, "compressed data in clusters larger than 4 KiB");

    // Only a plain file of ours is emptied; a symlink, a second hard link or anyone else's file
    // put under the name is unlinked (the name only: what it points at is never touched).
    const auto owner = GetSavedFileOwner();
    const uid_t alsoOurs = owner ? owner->uid : static_cast<uid_t>(-1);
    out.file.reset(openOwnFile(path.c_str(), 0666, alsoOurs));
    if (!out.file) {
        ::unlink(path.c_str());
        out.file.reset(openOwnFile(path.c_str(), 0666, alsoOurs));
    }
    if (out.file)
        giveToSavedOwner(out.file.get());
    if (!out.file) {
        out.writeError = errno;
        std::string reason = "cannot create " + path + ": " + std::strerror(out.writeError);
        if (destinationStops(out.writeError))
            m_destinationStop = reason;
        else if (out.writeError == ENOENT && !m_top.empty() && folderGone(m_top))
            m_destinationStop = reason + " (the folder " + m_top + " is gone)";
        return failFile(out, path, std::move(reason));
    }
    out.created = true;

    const uint64_t size = props->GetSize();
    uint64_t bytes = size;
    bool efs = false;
    if (encrypted && m_readers.efsMetadata) {
        std::vector<uint8_t> metadata(kEfsMetadataCapacity);
        uint32_t length = 0;
        if (m_readers.efsMetadata(node, m_device, length, metadata.data(), kEfsMetadataCapacity) &&
            length <= kEfsMetadataCapacity) {
            const auto header = makeEfsStreamHeader(length);
            if (!out.write(header.data(), header.size()) || !out.write(metadata.data(), length))
                return writeFailure(out, path);
            // Encrypted data is kept in whole 512-byte blocks.
            bytes = size > UINT64_MAX - 511 ? size : (size + 511) / 512 * 512;
            efs = true;
        }
    }

    const int result = writeData(out, node, props->GetDataRunList(), bytes, compressed);
    if (result == RecoverCancelled)
        return Status::Cancelled();
    if (result == RecoverFailed && out.writeFailed)
        return writeFailure(out, path);
    if (!out.file.close() && result == RecoverDone) {
        out.writeError = errno;
        out.writeFailed = true;
        return writeFailure(out, path);
    }
    if (result == RecoverFailed) {
        if (out.damaged && !out.gotData)
            return failFile(out, path, "none of its data is on the device");
        return failFile(
            out, path, out.damaged ? "some of its data is not on the device" : "its data could not be found");
    }
    if (out.wanted && !out.gotData)
        return failFile(out, path, "the device gave none of its data");

    std::string finalPath = path;
    if (efs) {
        std::string artifact;
        switch (ConvertToEfsStream(path, size, m_progress.Token(), artifact)) {
        case EfsConversion::Converted:
            finalPath = artifact;
            out.finalPath = artifact;
            break;
        case EfsConversion::GaveUp:
            break;
        case EfsConversion::Failed:
            return failFile(out, path, "cannot write the EFS import stream of " + path);
        case EfsConversion::Abandoned:
            return Status::Cancelled();
        }
    }

    if (out.unreadable > 0)
        m_damaged.push_back({finalPath, out.unreadable, out.missing});
    applyTimesAndAttributes(finalPath, *props);

    subtractBytes(bytes - size);
    if (cancelled())
        return Status::Cancelled();
    return Status::Ok();
}

int RecoveryWriter::writeData(Output& out, CFileNode* node, IDataRunList* runs, uint64_t bytes,
                              bool compressed)
{
    if (!runs)
        return bytes == 0 ? RecoverDone : RecoverFailed;
    int result;
    if (runs->IsResident())
        result = writeResident(out, node, bytes);
    else if (compressed)
        result = compressedCopy(out, *runs, bytes);
    else
        result = plainCopy(out, *runs, bytes);
    if (result == RecoverDone && out.damaged)
        result = RecoverFailed;
    return result;
}

int RecoveryWriter::writeResident(Output& out, CFileNode* node, uint64_t bytes)
{
    if (!m_readers.residentData)
        return RecoverFailed;
    std::array<uint8_t, kResidentDataCapacity> value{};
    uint32_t length = 0;
    if (!m_readers.residentData(node, m_device, length, value.data(), kResidentDataCapacity) ||
        length > kResidentDataCapacity)
        return RecoverFailed;
    const auto n = static_cast<size_t>(std::min<uint64_t>(length, bytes));
    if (!out.write(value.data(), n))
        return RecoverFailed;
    // An empty file wants nothing from the device; it is whole as it is.
    out.wanted = bytes > 0;
    out.gotData = n > 0;
    if (n < bytes)
        out.damaged = true;
    return addBytes(n) ? RecoverDone : RecoverCancelled;
}

// Sectors the device will not give read as zeros and are counted against the file; sectors
// past the device end are missing data.
void RecoveryWriter::readSectors(Output& out, uint8_t* buffer, uint64_t first, uint64_t count,
                                 std::vector<SectorSpan>* lost)
{
    const CarefulRead read = ReadSectorsCarefully(*m_device, buffer, first, count);
    out.unreadable += read.unreadableSectors;
    if (lost)
        for (const SectorSpan& span : read.unreadable)
            lost->push_back({span.first - first, span.count});
    out.wanted = out.wanted || count > 0;
    uint64_t missing = read.unreadableSectors;
    if (read.pastEnd) {
        out.damaged = true;
        const uint64_t end = m_device->GetSectorCount();
        missing += first >= end ? count : (first + count > end ? first + count - end : 0);
    }
    if (missing < count)
        out.gotData = true;
}

// Reads whole clusters, as readSectors does; clusters that map nowhere are missing data.
void RecoveryWriter::readClusters(Output& out, uint64_t start, uint64_t clusters, uint8_t* buffer,
                                  std::vector<SectorSpan>* lost)
{
    SectorRange range;
    if (!m_device || !RunToSectors({start, clusters}, m_firstSector, m_sectorsPerCluster, range)) {
        std::memset(buffer, 0, static_cast<size_t>(clusters * m_sectorsPerCluster * kSectorSize));
        out.damaged = true;
        out.wanted = true;
        return;
    }
    readSectors(out, buffer, range.first, range.count, lost);
}

int RecoveryWriter::plainCopy(Output& out, IDataRunList& runs, uint64_t bytes)
{
    std::vector<uint8_t> buffer(kChunkBytes);
    const uint64_t clusterBytes = uint64_t{m_sectorsPerCluster} * kSectorSize;
    uint64_t due = bytes;
    for (const DataRun* run = runs.First(); run && due > 0; run = runs.Next()) {
        SectorRange range;
        const bool mapped =
            !isSparse(*run) && m_device && RunToSectors(*run, m_firstSector, m_sectorsPerCluster, range);
        if (!mapped) {
            // Holes read as zeros; a run that maps nowhere is damage written as zeros.
            if (!isSparse(*run)) {
                out.damaged = true;
                out.wanted = true;
            }
            uint64_t left = std::min(saturatingMul(run->length, clusterBytes), due);
            while (left > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunkBytes));
                if (!out.write(kZeros.data(), n))
                    return RecoverFailed;
                left -= n;
                due -= n;
                if (!addBytes(n))
                    return RecoverCancelled;
            }
            continue;
        }
        for (uint64_t offset = 0; offset < range.count && due > 0; offset += kChunkSectors) {
            // Sectors past the file's end are not read: a lost one there costs the file nothing.
            const uint64_t dueSectors = due / kSectorSize + (due % kSectorSize ? 1 : 0);
            const uint64_t sectors = std::min({kChunkSectors, range.count - offset, dueSectors});
            std::vector<SectorSpan> lost;
            readSectors(out, buffer.data(), range.first + offset, sectors, &lost);
            const size_t n = static_cast<size_t>(std::min<uint64_t>(sectors * kSectorSize, due));
            const uint64_t at = bytes - due; // where this chunk lies in the file
            for (const SectorSpan& span : lost)
                out.addMissing(at + std::min<uint64_t>(span.first * kSectorSize, n),
                               at + std::min<uint64_t>((span.first + span.count) * kSectorSize, n));
            if (!out.write(buffer.data(), n))
                return RecoverFailed;
            due -= n;
            if (!addBytes(n))
                return RecoverCancelled;
        }
    }
    // Runs that end before the file does leave it short: the copy is incomplete.
    if (due > 0)
        out.damaged = true;
    return RecoverDone;
}

int RecoveryWriter::compressedCopy(Output& out, IDataRunList& runs, uint64_t bytes)
{
    struct Piece {
        uint64_t start;
        uint64_t length; // clusters
        bool sparse;
    };
    const uint64_t clusterBytes = uint64_t{m_sectorsPerCluster} * kSectorSize;
    const size_t unitBytes = static_cast<size_t>(kUnitClusters * clusterBytes);
    std::vector<uint8_t> packed(unitBytes);
    std::vector<uint8_t> unit(unitBytes);
    std::vector<Piece> pieces;

    const DataRun* run = runs.First();
    if (run && cancelled())
        return RecoverCancelled;
    uint64_t used = 0; // clusters of the current run already given to units
    uint64_t due = bytes;
    while (due > 0) {
        // Gather the next unit of 16 clusters from as many runs as it spans.
        pieces.clear();
        uint64_t need = kUnitClusters;
        while (need > 0 && run) {
            if (used >= run->length) {
                run = runs.Next();
                used = 0;
                if (run && cancelled())
                    return RecoverCancelled;
                continue;
            }
            const uint64_t take = std::min(run->length - used, need);
            const bool sparse = isSparse(*run);
            if (!sparse && run->start > UINT64_MAX - 1 - used) {
                out.damaged = true; // cluster numbers that wrap: damaged metadata
                pieces.push_back({0, take, true});
            } else {
                pieces.push_back({sparse ? kSparseRunStart : run->start + used, take, sparse});
            }
            used += take;
            need -= take;
        }
        if (pieces.empty())
            break;

        // Only a unit whose 16 clusters are all on disk is stored as is. One that starts
        // with a hole is zeros; any other holds compressed data in its leading clusters,
        // including a short last unit whose run list simply ends (as ntfs-3g writes them).
        const bool stored =
            need == 0 && std::none_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.sparse; });
        // The unit's lost sectors are counted as the sectors of the file they cost, not as the
        // device sectors read: one lost sector of compressed data costs the chunks it held.
        const uint64_t unreadableBefore = out.unreadable;
        std::vector<SectorSpan> lost; // sectors of packed
        const size_t n = static_cast<size_t>(std::min<uint64_t>(unitBytes, due));
        if (!stored) {
            size_t packedBytes = 0;
            for (const Piece& p : pieces) {
                if (p.sparse)
                    break;
                std::vector<SectorSpan> pieceLost;
                readClusters(out, p.start, p.length, packed.data() + packedBytes, &pieceLost);
                for (const SectorSpan& l : pieceLost)
                    lost.push_back({l.first + packedBytes / kSectorSize, l.count});
                packedBytes += static_cast<size_t>(p.length * clusterBytes);
            }
            std::fill(unit.begin(), unit.end(), uint8_t{0});
            const ByteSpan packedData(packed.data(), packedBytes);
            std::vector<SectorSpan> lostOutput;
            if (!lost.empty() && lost.front().first == 0) {
                // Without its first header the unit cannot even be told stored or compressed.
                lostOutput.push_back({0, unitBytes / kSectorSize});
            } else if (packedBytes >= 2 && le16(packed, 0) == 0) {
                std::copy_n(packed.begin(), packedBytes, unit.begin()); // not compressed after all
                lostOutput = lost;
            } else if (packedBytes > 0) {
                size_t produced = 0;
                // Zeros read for unreadable sectors break the chunk they fall in; that loss
                // is counted against the file below.
                if (!lznt1Decompress(packedData, unit, produced) && lost.empty())
                    out.damaged = true;
                lostOutput = lostChunkOutput(packedData, lost, unitBytes);
            }
            if (!lost.empty())
                out.unreadable = unreadableBefore + sectorsBelow(lostOutput, n);
            if (!out.write(unit.data(), n))
                return RecoverFailed;
            due -= n;
            if (!addBytes(n))
                return RecoverCancelled;
            continue;
        }
        for (const Piece& p : pieces) {
            if (due == 0)
                break;
            // A lost sector past the file's end costs the file nothing.
            const uint64_t before = out.unreadable;
            std::vector<SectorSpan> pieceLost;
            readClusters(out, p.start, p.length, packed.data(), &pieceLost);
            const size_t k = static_cast<size_t>(std::min<uint64_t>(p.length * clusterBytes, due));
            out.unreadable = before + sectorsBelow(pieceLost, k);
            if (!out.write(packed.data(), k))
                return RecoverFailed;
            due -= k;
            if (!addBytes(k))
                return RecoverCancelled;
        }
    }
    if (due > 0)
        out.damaged = true;
    return RecoverDone;
}

namespace {

// The sectors a file's data comes from. A plain file's runs are cut at its size; a compressed
// file's runs hold its packed form and are listed whole.
std::vector<SourceRun> sourceRuns(CFileNode* node, bool& resident)
{
    std::vector<SourceRun> runs;
    resident = false;
    uint64_t first = 0;
    uint32_t spc = 0;
    const IFileProperties* props = node ? node->GetProperties() : nullptr;
    IDataRunList* list = props ? props->GetDataRunList() : nullptr;
    if (!list || !node->GetSourceContext(first, spc))
        return runs;
    if (list->IsResident()) {
        resident = true;
        return runs;
    }
    const bool compressed = (props->GetAttributes() & AttrCompressed) != 0;
    const uint64_t size = props->GetSize();
    uint64_t left = size / kSectorSize + (size % kSectorSize ? 1 : 0);
    for (size_t i = 0; i < list->GetRunCount() && (compressed || left > 0); ++i) {
        const DataRun& run = list->GetRun(i);
        SourceRun r;
        if (isSparse(run)) {
            r.sparse = true;
            r.sectors = saturatingMul(run.length, spc);
        } else {
            SectorRange range;
            if (!RunToSectors(run, first, spc, range))
                continue; // maps nowhere: the file's reason tells
            r.firstSector = range.first;
            r.sectors = range.count;
        }
        if (!compressed) {
            r.sectors = std::min(r.sectors, left);
            left -= r.sectors;
        }
        runs.push_back(r);
    }
    return runs;
}

} // namespace

void RecoveryWriter::recordFile(const Output& out, CFileNode* node, const std::string& path,
                                const Status& status, size_t failedBefore)
{
    const IFileProperties* props = node ? node->GetProperties() : nullptr;
    SavedFileRecord record;
    record.path = out.finalPath.empty() ? path : out.finalPath;
    record.size = props ? props->GetSize() : 0;
    record.runs = sourceRuns(node, record.resident);
    record.unreadableSectors = out.unreadable;
    record.missing = out.missing;
    bool kept = out.created;
    if (status.ok()) {
        if (out.unreadable > 0) {
            record.status = SavedFileStatus::Partial;
            record.reason = std::to_string(out.unreadable) + " unreadable sectors, written as zeros";
        }
    } else if (status.cancelled()) {
        if (!out.created)
            return; // not begun: nothing was made of it
        record.status = SavedFileStatus::Partial;
        record.reason = "the save was interrupted";
    } else {
        const bool partial = m_failedFiles.size() > failedBefore && m_failedFiles.back().partial;
        record.status = partial ? SavedFileStatus::Partial : SavedFileStatus::Failed;
        record.reason = m_failedFiles.size() > failedBefore ? m_failedFiles.back().reason : status.reason;
        kept = partial;
    }
    if (kept) {
        Sha256Digest digest{};
        // A converted EFS file is not the bytes written: its stream is read back.
        if (out.finalPath.empty() && out.sha && out.sha->ok() && !out.leftBehind) {
            record.written = out.written;
            record.sha256 = out.sha->finish();
        } else if (sha256OfFile(record.path, digest)) {
            struct stat st {};
            record.written = ::stat(record.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
            record.sha256 = digest;
        }
    }
    m_recordSink->OnFileRecorded(record);
}

void RecoveryWriter::recordUncreated(CFileNode* node, const std::string& path, const std::string& reason)
{
    if (!m_recordSink)
        return;
    SavedFileRecord record;
    const IFileProperties* props = node->GetProperties();
    record.path = path;
    record.size = props ? props->GetSize() : 0;
    record.runs = sourceRuns(node, record.resident);
    record.status = SavedFileStatus::Failed;
    record.reason = reason;
    m_recordSink->OnFileRecorded(record);
}

void RecoveryWriter::applyTimesAndAttributes(const std::string& path, const IFileProperties& props)
{
    // Linux keeps no settable creation time; access and modification times are set.
    const uint32_t valid = props.GetValidFields();
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (valid & MaskLastAccessTime)
        times[0] = toTimespec(props.GetLastAccessTime());
    if (valid & MaskModificationTime)
        times[1] = toTimespec(props.GetModificationTime());
    if (times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) {
        FileHandle file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file || ::futimens(file.get(), times) != 0)
            LogWriteA(3, "Set file time CreateFile fail: %d", targetErrorFromErrno(errno));
    }
    // Hidden, system and archive have no Linux counterpart; read-only clears the write bits.
    if (props.GetAttributes() & AttrReadOnly) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            ::chmod(path.c_str(), st.st_mode & 07555);
    }
}

Status RecoverTree(IStorageDev* device, CFileNode* root, const std::string& destinationFolder,
                   std::string& createdFolder, Progress& progress)
{
    RecoveryWriter writer(device, progress);
    return writer.RecoverTree(root, destinationFolder, createdFolder);
}

Status RecoverSingleFile(IStorageDev* device, CFileNode* node, const std::string& targetPath,
                         Progress& progress)
{
    NodeLock lock(node);
    const IFileProperties* props = node ? node->GetProperties() : nullptr;
    progress.Stage(0, u"Recovering...", props ? props->GetSize() : 0);
    RecoveryWriter writer(device, progress);
    Status status = writer.RecoverFile(node, targetPath);
    if (status.failed())
        LogWriteA(3, "recover file fail, :%s", targetPath.c_str());
    // Finished while the lock is held: the next save of this node starts after this one ended.
    progress.Finish(status);
    return status;
}

std::string FormatRecoverSize(uint64_t bytes)
{
    constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    char text[64];
    if (bytes >= kGiB)
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / kGiB);
    else if (bytes >= kMiB)
        std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / kMiB);
    else if (bytes >= kKiB)
        std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(bytes) / kKiB);
    else
        std::snprintf(text, sizeof text, "%llu Byte", static_cast<unsigned long long>(bytes));
    return text;
}

} // namespace brv
