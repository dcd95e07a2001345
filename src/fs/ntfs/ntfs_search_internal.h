#pragma once
// What the parts of the whole-disk NTFS search share: sizes, string numbers, the page and
// record checks of the pass, and the geometry helpers of the pass, the scoring and the tree.
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "fs/ntfs/ntfs_record.h"
#include "fs/ntfs/ntfs_search.h"

namespace brv::ntfs_search {

inline constexpr uint32_t kTextRecordProperties = 1610;
inline constexpr uint32_t kTextBuilding = 1702;
inline constexpr size_t kViewSectors = 16;
inline constexpr size_t kIndexBlockSize = 4096;
inline constexpr size_t kLogPageSectors = 8;
inline constexpr size_t kLogPageSize = kLogPageSectors * kSectorSize;
inline constexpr uint32_t kReadPiece = 128; // sectors per read when records are read again
inline constexpr size_t kLeadIn = 8192;     // bytes in front of the block in the read buffer

uint64_t saturatingAdd(uint64_t a, uint64_t b);
// first + lcn * spc, or kNtfsNone when it does not fit.
uint64_t placeCluster(uint64_t first, uint64_t lcn, uint32_t spc);
bool insideCandidate(const CSearchedNTFSPartitionInfo& c, uint64_t sector);
// Record number in the header: only headers whose update sequence array starts at 0x30
// or later have room for it, and the alignment word before it must be clear.
uint64_t headerRecordNumber(ByteSpan r);
bool isRestartPage(ByteSpan v);
bool isLogRecordPage(ByteSpan p);
// A first half that may continue in the next block: the header must make sense for a
// 1024-byte record (the array then names three sectors, more than the half holds).
bool isRecordFirstHalf(ByteSpan sector);
// Directory index block checks. The block is a private copy: fixups are applied to it.
// Returns the first entry's parent reference (sequence included), or nothing.
bool checkIndexBlock(MutByteSpan b, uint64_t& owner);
// Unnamed $DATA of a system file: runs, real size and cluster size estimate.
bool readSystemFileData(NtfsRecordView& view, NtfsRunList& runs, uint32_t& spc);
// Sectors of `sectors` (sorted, disjoint) that lie in [lo, hi).
uint64_t overlap(const std::vector<NtfsSectorRun>& sectors, uint64_t lo, uint64_t hi);
// Sectors of the template run list inside a system file's data placed with the
// candidate's geometry.
uint64_t sectorsInside(const std::vector<NtfsSectorRun>& sectors, const NtfsRunList& runs,
                       const CSearchedNTFSPartitionInfo& c);

} // namespace brv::ntfs_search
