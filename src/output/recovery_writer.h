#pragma once
// Copies checked files and folders out of the catalogue into a destination folder, reading
// every byte through the file's data run list from the scanned device (which is only read).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/file_node.h"
#include "common/progress.h"
#include "output/dated_names.h"
#include "output/sha256.h"
#include "storage/careful_read.h"
#include "storage/storage_dev.h"

namespace brv {

// What a save reports, beside its Progress stage and position:
// - the stage's total is the bytes to write, the position the bytes written so far (the
//   numbers the save dialog shows as saved and total size);
// - after every file, OnCounters with the RecoverCounter values below;
// - before a file's data, OnFile with its name, when the sink is an IRecoverSink.
// A cancel is seen between chunks of data: the file being written stays as far as it got.
class IRecoverSink : public IProgressSink {
  public:
    virtual void OnFile(std::u16string_view name) { (void)name; }
};

enum RecoverCounter : size_t {
    RecoveredFiles = 0, // files written whole
    FailedFiles = 1,    // files that could not be written whole
    WrittenBytes = 2,   // bytes written (a file's data, not the EFS stream around it)
    RecoverCounterCount = 3,
};

// Readers of data kept inside NTFS file records: the resident value of a small file and the
// EFS metadata of an encrypted one. Each fills buffer (capacity bytes) and sets length.
using NtfsStreamReader = bool (*)(const CFileNode* node, IStorageDev* device, uint32_t& length,
                                  uint8_t* buffer, uint32_t capacity);
struct NtfsStreamReaders {
    NtfsStreamReader residentData = nullptr;
    NtfsStreamReader efsMetadata = nullptr;
};
// The NTFS layer's readers, which re-open the file's record on the device.
NtfsStreamReaders DefaultNtfsStreamReaders();

// Resident values are at most this long (they live inside one file record).
constexpr uint32_t kResidentDataCapacity = 4096;

// A saved file that holds zeros where the device would not give its sectors.
// Bytes [begin, end) of a saved file.
struct ByteRange {
    uint64_t begin = 0;
    uint64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

struct DamagedFile {
    std::string path;
    uint64_t unreadableSectors = 0;
    // The bytes of the file written as zeros for unreadable sectors, ascending and merged
    // (empty for an NTFS-compressed file, whose lost sectors cost whole decompressed chunks).
    std::vector<ByteRange> missing;
};

// A file that could not be saved whole. A partial one keeps the bytes the device gave; a
// failed one got nothing from the device and is removed (or was never made).
struct FailedFile {
    std::string path;
    std::string reason;
    bool partial = false;
};

// A saved name that differs from the name on disk: because it would not fit (a name over
// kNameMax bytes shortened, or folders nested past kPathMax folded into one folder), or because
// its characters could not be saved as they are.
struct ShortenedName {
    std::string original; // the path below the volume's top folder, as on disk
    std::string saved;    // the path written
};

// Where a file's data lies on the device the tree was built from, in sectors, in file order.
// A sparse run names no sectors (a hole, written as zeros).
struct SourceRun {
    uint64_t firstSector = 0;
    uint64_t sectors = 0;
    bool sparse = false;
};

enum class SavedFileStatus { Ok, Partial, Failed };

// What a save did with one file: the record a save report keeps.
struct SavedFileRecord {
    std::string path;  // where it was written, or would have been
    uint64_t size = 0; // its size in the catalogue
    SavedFileStatus status = SavedFileStatus::Ok;
    std::string reason;       // why it is not Ok
    uint64_t written = 0;     // bytes of it left on the destination
    uint64_t unreadableSectors = 0;
    std::vector<ByteRange> missing; // as DamagedFile::missing
    bool resident = false;    // its data lies inside its NTFS file record: no runs
    std::vector<SourceRun> runs; // only the sectors that hold its bytes (for a plain file)
    std::optional<Sha256Digest> sha256; // of the file left on the destination; none when none is
};

// Receives one record per file the walk meets, as soon as that file is done with.
class IRecoverRecordSink {
  public:
    virtual ~IRecoverRecordSink() = default;
    virtual void OnFileRecorded(const SavedFileRecord& record) = 0;
};

class RecoveryWriter {
  public:
    // Reports to progress (see IRecoverSink) and stops when its token is cancelled.
    RecoveryWriter(IStorageDev* device, Progress& progress);
    RecoveryWriter(const RecoveryWriter&) = delete;
    RecoveryWriter& operator=(const RecoveryWriter&) = delete;

    // Recreates the checked part of the tree under destinationFolder, in a new top folder
    // named after the root (numbered when taken), returned in createdFolder. Nothing is
    // written outside that folder: long names are shortened, folders too deep for a path are
    // folded into one, and a file whose folder cannot be made goes into the nearest folder
    // above it that could. Fails when the
    // destination is not a folder, the root is not checked or the top folder cannot be made.
    // Files that fail are logged, listed and counted, and the walk goes on: the run is still
    // Ok. A destination that is full or will not take writes any more stops the walk at
    // once (Failed, with the system's reason), as does one that fails (an I/O error, a device
    // gone) or whose top folder is removed under it; the file being written then is removed,
    // or listed as left when even that fails. Ends the progress with the status.
    Status RecoverTree(CFileNode* root, const std::string& destinationFolder, std::string& createdFolder);

    // Writes the checked children of folder under target (or, with target empty, directly
    // into destination, which is also where a file goes when its own folder fails). Failed files are logged
    // and skipped: Ok or Cancelled, or Failed when the destination stops taking files.
    Status RecoverFolder(const std::string& destination, CFileNode* folder, const std::string& target);

    // Writes one file's data, times and attributes to path (created beforehand). Failed
    // tells why the file could not be written whole; it is listed by GetFailedFiles, and
    // removed when the device gave none of its data. A file with some unreadable sectors is
    // still written (zeros in their place), counts as recovered and is listed by
    // GetDamagedFiles.
    Status RecoverFile(CFileNode* node, const std::string& path);

    const std::string& GetSavedLocation() const { return m_savedLocation; }
    // Files written and files that failed during this writer's life, and the bytes written.
    uint32_t GetRecoveredCount() const { return m_recovered; }
    uint32_t GetFailedCount() const { return m_failed; }
    // Saved files with unreadable sectors, in the order they were written.
    const std::vector<DamagedFile>& GetDamagedFiles() const { return m_damaged; }
    // Files that failed or were saved only in part, in the order they were met.
    const std::vector<FailedFile>& GetFailedFiles() const { return m_failedFiles; }
    uint64_t GetWrittenBytes() const { return m_written; }
    // Names saved shortened or folded, in the order they were made.
    const std::vector<ShortenedName>& GetShortenedNames() const { return m_shortened; }
    // Names saved with other characters than on disk ('/' and control characters, or what the
    // destination refused), in the order they were made.
    const std::vector<ShortenedName>& GetRenamedNames() const { return m_renamed; }

    void SetNtfsReaders(const NtfsStreamReaders& readers) { m_readers = readers; }
    // ByDateTaken: photos and videos found by their content that state when they were taken
    // are saved as DateTakenName names in year and day folders under the save's top folder
    // (made as needed, numbered when taken); the others keep their names.
    void SetNaming(SaveNaming naming) { m_naming = naming; }
    // Every file met from now on is recorded there (null: none). Only then are the written
    // bytes hashed.
    void SetRecordSink(IRecoverRecordSink* sink) { m_recordSink = sink; }

  private:
    struct Output;
    Status writeFile(Output& out, CFileNode* node, const std::string& path);
    void recordFile(const Output& out, CFileNode* node, const std::string& path, const Status& status,
                    size_t failedBefore);
    void recordUncreated(CFileNode* node, const std::string& path, const std::string& reason);
    Status failFile(Output& out, const std::string& path, std::string reason);
    Status writeFailure(Output& out, const std::string& path);
    int writeData(Output& out, CFileNode* node, IDataRunList* runs, uint64_t bytes, bool compressed);
    int plainCopy(Output& out, IDataRunList& runs, uint64_t bytes);
    int compressedCopy(Output& out, IDataRunList& runs, uint64_t bytes);
    int writeResident(Output& out, CFileNode* node, uint64_t bytes);
    // lost (when given) receives the sectors the device would not give, counted from buffer.
    void readClusters(Output& out, uint64_t start, uint64_t clusters, uint8_t* buffer,
                      std::vector<SectorSpan>* lost = nullptr);
    void readSectors(Output& out, uint8_t* buffer, uint64_t first, uint64_t count,
                     std::vector<SectorSpan>* lost = nullptr);
    void applyTimesAndAttributes(const std::string& path, const IFileProperties& props);
    // With ByDateTaken, sets folder and name for a file that gets a dated name; false leaves them.
    bool datedTarget(CFileNode* node, const std::string& destination, std::string& folder, std::string& name);
    // The folder name under parent, made once per save; empty when it cannot be made.
    std::string datedFolder(const std::string& parent, const std::string& name);
    // Counts written bytes; false once the run is cancelled.
    bool addBytes(uint64_t n);
    void subtractBytes(uint64_t n);
    bool cancelled() const { return m_progress.Cancelled(); }
    void reportCounters();

    IStorageDev* m_device;
    Progress& m_progress;
    IRecoverSink* m_fileSink; // the progress sink, when it wants file names
    uint64_t m_firstSector = 0;
    uint32_t m_sectorsPerCluster = 0;
    std::string m_savedLocation;
    uint32_t m_recovered = 0;
    uint32_t m_failed = 0;
    std::vector<DamagedFile> m_damaged;
    std::vector<FailedFile> m_failedFiles;
    std::vector<ShortenedName> m_shortened;
    std::vector<ShortenedName> m_renamed;
    // Why the destination stopped taking files (it is full or read-only); empty while it takes them.
    std::string m_destinationStop;
    // The top folder of RecoverTree's save: when it is gone, nothing more can be saved.
    std::string m_top;
    uint64_t m_written = 0;
    NtfsStreamReaders m_readers;
    IRecoverRecordSink* m_recordSink = nullptr;
    SaveNaming m_naming = SaveNaming::ByType;
    std::map<std::string, std::string> m_datedFolders; // wanted path -> path made
};

// One writer for one tree (RecoveryWriter::RecoverTree).
Status RecoverTree(IStorageDev* device, CFileNode* root, const std::string& destinationFolder,
                   std::string& createdFolder, Progress& progress);

// Saves one file to an exact path (previews, thumbnails, "recover this file"). Saves of the
// same node never run together. Ends the progress with the status.
Status RecoverSingleFile(IStorageDev* device, CFileNode* node, const std::string& targetPath,
                         Progress& progress);

// "%.2f GB", "%.2f MB", "%.2f KB" (units of 1024) or "%llu Byte", as the save dialogs show sizes.
std::string FormatRecoverSize(uint64_t bytes);

} // namespace brv
