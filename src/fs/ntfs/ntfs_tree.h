#pragma once
// NTFS directory tree builder: reads the whole MFT through the $MFT's own runs and
// rebuilds the folder tree from the parent references of the $FILE_NAME attributes.
// Folder indexes are never read. Records whose parents cannot be reached from the
// root go below a "LostFiles" folder.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/file_node.h"
#include "common/progress.h"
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
    // Named data streams, listed as files beside the record's own node.
    std::vector<std::unique_ptr<CNTFSFileProperties>> streams;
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

// MFT record numbers first to last (inclusive).
struct NtfsRecordRange {
    uint64_t first = 0;
    uint64_t last = 0;
};

// Reads every record along the $MFT's runs: Ok, or Cancelled (entries then holds what was
// read). Sectors that cannot be read yield no entries; their records go to unreadable (when
// given), consecutive ones as one range.
Status ReadMftRecords(const MftLocation& mft, IStorageDev* device, uint32_t sectorsPerRecord,
                      uint32_t sectorsPerCluster, uint64_t partitionStart, Progress& progress,
                      NtfsRecordEntryList& entries, std::vector<NtfsRecordRange>* unreadable = nullptr);

// Turns one file record into an entry. False for metafiles, extension records and
// invalid records. Extension records are resolved through mftRuns; null resolves none.
bool MakeNtfsRecordEntry(MutByteSpan record, uint64_t recordNumber, uint64_t sector,
                         const NtfsRunList* mftRuns, const NtfsVolumeGeometry& volume, IStorageDev* device,
                         NtfsRecordEntry& entry);

// Builds the top-level nodes under tempParent: the walk from the root directory, then
// the lost files. Without walkFromRoot every entry counts as lost. Ok, or Cancelled
// (tempParent then holds a partial tree for the caller to free).
Status AssembleNtfsTree(NtfsRecordEntryList& entries, const MftLocation& mft,
                        const NtfsVolumeGeometry& volume, Progress& progress, CFileNode& tempParent,
                        bool walkFromRoot = true);

CFileSystemNode* MakeNtfsRootNode(uint64_t partitionStart, uint32_t sectorsPerCluster, int index,
                                  const std::u16string& label);

// Reads an intact NTFS volume starting at startSector, on the calling thread. Fails when
// there is no NTFS boot sector there, no readable $MFT or no file at all; a cancel discards
// the partial tree.
Outcome<TreePtr> BuildNtfsTree(IStorageDev* device, uint64_t startSector, Progress& progress);

} // namespace brv
