#pragma once
// NTFS directory tree builder: reads the whole MFT through the $MFT's own runs and
// rebuilds the folder tree from the parent references of the $FILE_NAME attributes.
// Folder indexes are never read. Records whose parents cannot be reached from the
// root go below a "LostFiles" folder.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "catalogue/dir_build_callback.h"
#include "catalogue/file_node.h"
#include "fs/ntfs/ntfs_properties.h"
#include "fs/ntfs/ntfs_record.h"
#include "storage/storage_dev.h"

namespace brv {

// Where the $MFT's own data lies.
struct MftLocation {
    uint64_t recordSector = kNtfsNone; // record 0; unset when found through an attribute list
    NtfsRunList runs;                  // $MFT $DATA, in VCN order
    uint8_t sectorsPerRecord = 2;
    uint8_t estimatedSectorsPerCluster = 0;
};

// One accepted base file record.
struct NtfsRecordEntry {
    bool isDirectory = false;
    uint64_t sector = 0;
    uint64_t parent = kNtfsNone;
    std::unique_ptr<CNTFSFileProperties> properties; // moves into a node
    uint64_t recordNumber = kNtfsNone;
};
// A list: nodes keep pointers to their entries while the tree is assembled.
using NtfsRecordEntryList = std::list<NtfsRecordEntry>;

// The volume an assembly works on.
struct NtfsVolumeGeometry {
    uint64_t startSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t sectorsPerRecord = 2;
};

bool LocateMft(ByteSpan boot, uint64_t partitionStart, IStorageDev* device, MftLocation& out);

// Reads every record along the $MFT's runs. False when the callback cancelled.
// Sectors that cannot be read yield no entries.
bool ReadMftRecords(const MftLocation& mft, IStorageDev* device, uint32_t sectorsPerRecord,
                    uint32_t sectorsPerCluster, uint64_t partitionStart, IDIRBuildCallback* callback,
                    NtfsRecordEntryList& entries);

// Turns one file record into an entry. False for metafiles, extension records and
// invalid records. Extension records are resolved through mftRuns; null resolves none.
bool MakeNtfsRecordEntry(MutByteSpan record, uint64_t recordNumber, uint64_t sector,
                         const NtfsRunList* mftRuns, const NtfsVolumeGeometry& volume, IStorageDev* device,
                         NtfsRecordEntry& entry);

// Builds the top-level nodes under tempParent: the walk from the root directory, then
// the lost files. Without walkFromRoot every entry counts as lost. False when the
// callback cancelled (tempParent then holds a partial tree).
bool AssembleNtfsTree(NtfsRecordEntryList& entries, const MftLocation& mft, const NtfsVolumeGeometry& volume,
                      IDIRBuildCallback* callback, CFileNode& tempParent, bool walkFromRoot = true);

CFileSystemNode* MakeNtfsRootNode(uint64_t partitionStart, uint32_t sectorsPerCluster, int index,
                                  const std::u16string& label);

// Reads an intact NTFS volume starting at startSector. Null when there is no NTFS boot
// sector there, no readable $MFT, no file at all, or the callback cancelled.
// Runs on the calling thread; callers that need a responsive UI call it from a worker.
CFileSystemNode* BuildNtfsTree(IStorageDev* device, uint64_t startSector, IDIRBuildCallback* callback);

} // namespace brv
