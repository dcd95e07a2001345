#pragma once
// Copies checked files and folders out of the catalogue into a destination folder, reading
// every byte through the file's data run list from the scanned device (which is only read).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/file_node.h"
#include "storage/storage_dev.h"

namespace brv {

// Progress and cancel sink of the writer; every int result is -1 once the user cancelled.
class IFileRecoverCallback {
  public:
    virtual int BeginSave(uint32_t fileCount, uint64_t totalBytes) = 0;
    virtual int AddFiles(uint32_t n) = 0;
    virtual int AddBytes(uint64_t n) = 0;
    virtual int SubtractBytes(uint64_t n) = 0;
    virtual int SetCurrentName(std::u16string_view name) = 0;
    virtual int Poll() = 0;

  protected:
    // The writer never owns its callback.
    ~IFileRecoverCallback() = default;
};

enum RecoverResult : int {
    RecoverDone = 0,
    RecoverFailed = 1,
    RecoverCancelled = 2,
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
struct DamagedFile {
    std::string path;
    uint64_t unreadableSectors = 0;
};

class RecoveryWriter {
  public:
    RecoveryWriter(IFileRecoverCallback* callback, IStorageDev* device);
    RecoveryWriter(const RecoveryWriter&) = delete;
    RecoveryWriter& operator=(const RecoveryWriter&) = delete;

    // Recreates the checked part of the tree under destinationFolder, in a new top folder
    // named after the root (numbered when taken), returned in createdFolder. False when the
    // destination is not a folder or the root is not checked; GetStatus tells a cancel.
    bool RecoverTree(CFileNode* root, const std::string& destinationFolder, std::string& createdFolder);

    // Writes the checked children of folder under target (or, with target empty, directly
    // into destination). Failed files are logged and skipped; 2 when cancelled, else 0.
    int RecoverFolder(const std::string& destination, CFileNode* folder, const std::string& target);

    // Writes one file's data, times and attributes to path (created beforehand).
    // RecoverDone, RecoverFailed or RecoverCancelled. A file with unreadable sectors is
    // still written (zeros in their place) and listed by GetDamagedFiles.
    int RecoverFile(CFileNode* node, const std::string& path);

    int GetStatus() const { return m_status; }
    const std::string& GetSavedLocation() const { return m_savedLocation; }
    // Files written and files that failed during this writer's life.
    uint32_t GetRecoveredCount() const { return m_recovered; }
    uint32_t GetFailedCount() const { return m_failed; }
    // Saved files with unreadable sectors, in the order they were written.
    const std::vector<DamagedFile>& GetDamagedFiles() const { return m_damaged; }

    void SetNtfsReaders(const NtfsStreamReaders& readers) { m_readers = readers; }

  private:
    struct Output;
    int writeData(Output& out, CFileNode* node, IDataRunList* runs, uint64_t bytes, bool compressed);
    int plainCopy(Output& out, IDataRunList& runs, uint64_t bytes);
    int compressedCopy(Output& out, IDataRunList& runs, uint64_t bytes);
    int writeResident(Output& out, CFileNode* node, uint64_t bytes);
    void readClusters(Output& out, uint64_t start, uint64_t clusters, uint8_t* buffer);
    void readSectors(Output& out, uint8_t* buffer, uint64_t first, uint64_t count);
    void applyTimesAndAttributes(const std::string& path, const IFileProperties& props);
    int addBytes(uint64_t n);
    int poll();

    IFileRecoverCallback* m_callback;
    IStorageDev* m_device;
    uint64_t m_firstSector = 0;
    uint32_t m_sectorsPerCluster = 0;
    int m_status = RecoverDone;
    std::string m_savedLocation;
    uint32_t m_recovered = 0;
    uint32_t m_failed = 0;
    std::vector<DamagedFile> m_damaged;
    NtfsStreamReaders m_readers;
};

// One writer for one tree; status (when given) receives its status.
bool RecoverTree(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* root,
                 const std::string& destinationFolder, std::string& createdFolder, int* status = nullptr);

// Saves one file to an exact path (previews, thumbnails, "recover this file"). Saves of the
// same node never run together. True when the file was written.
bool RecoverSingleFile(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* node,
                       const std::string& targetPath);

// "%.2f GB", "%.2f MB", "%.2f KB" (units of 1024) or "%llu Byte", as the save dialogs show sizes.
std::string FormatRecoverSize(uint64_t bytes);

} // namespace brv
