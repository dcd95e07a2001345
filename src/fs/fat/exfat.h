#pragma once
// exFAT volumes, mounted read-only: boot region, allocation table and folders read
// as entry sets. The device is the volume itself (sector 0 is its boot sector).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "storage/storage_dev.h"

namespace brv {

constexpr uint32_t kExfatEndOfChain = 0xFFFFFFFF;
constexpr uint32_t kExfatBadCluster = 0xFFFFFFF7;
constexpr size_t kExfatMaxName = 255;
constexpr size_t kExfatEntrySize = 32;

enum ExfatNodeFlags : uint32_t {
    ExfatAttributeMask = 0xFFFF, // FAT attribute bits of the file entry
    ExfatNoFatChain = 0x10000,   // data is contiguous, the FAT is not consulted
    ExfatFolderRead = 0x20000,
    ExfatDeleted = 0x100000,
};

// Indices into ExfatNode::times: the file entry's raw words in on-disk order.
enum ExfatTimeWord : int {
    ExfatCreationTime = 0,
    ExfatCreationDate = 1,
    ExfatModificationTime = 2,
    ExfatModificationDate = 3,
    ExfatAccessTime = 4,
    ExfatAccessDate = 5,
};

// One folder or file found. Nodes live in their volume's arena; unlinking drops
// them from the tree, the memory goes with the volume.
struct ExfatNode {
    ExfatNode* parent = nullptr;
    ExfatNode* firstChild = nullptr;
    ExfatNode* nextSibling = nullptr;
    ExfatNode* prevSibling = nullptr;
    ExfatNode* lastChild = nullptr;
    const ExfatNode* entryFolder = nullptr; // folder holding the file entry
    uint64_t entryOffset = 0;               // byte offset of the file entry in that folder
    uint32_t firstCluster = 0;
    uint32_t flags = 0;
    uint64_t size = 0;
    uint16_t times[6] = {};
    std::u16string name;

    uint16_t attributes() const { return static_cast<uint16_t>(flags & ExfatAttributeMask); }
    bool isFolder() const { return (flags & 0x10) != 0; }
    bool isDeleted() const { return (flags & ExfatDeleted) != 0; }
    bool isContiguous() const { return (flags & ExfatNoFatChain) != 0; }
};

// Fields of the main boot sector that the mount uses.
struct ExfatBootSector {
    uint64_t volumeLength = 0; // sectors of the volume's own size
    uint32_t fatOffset = 0;    // sectors
    uint32_t fatLength = 0;    // sectors
    uint32_t clusterHeapOffset = 0;
    uint32_t clusterCount = 0;
    uint32_t rootCluster = 0;
    uint8_t bytesPerSectorShift = 0;
    uint8_t sectorsPerClusterShift = 0;
    uint8_t fatCount = 0;
};

// Checks of a boot sector (main or backup): name, revision 1.0, one FAT, shift sum below
// 26, sectors of at least 512 bytes, and FAT and cluster heap laid out one behind the other
// inside the volume. Fills `out` when accepted.
bool ParseExfatBootSector(ByteSpan sector, ExfatBootSector& out);

// The boot-region checksum step: sum = ror32(sum) + byte, skipping the volume flags
// and percent-in-use bytes of the first sector.
uint32_t ExfatChecksumStep(uint32_t sum, ByteSpan bytes, uint64_t regionOffset);

class ExfatVolume {
  public:
    explicit ExfatVolume(IStorageDev* device);
    ExfatVolume(const ExfatVolume&) = delete;
    ExfatVolume& operator=(const ExfatVolume&) = delete;

    // Boot sector, checksum, root node and root folder, from the main boot region or,
    // when that does not mount, from the backup region at sector 12. False leaves the
    // volume unusable.
    bool Mount();
    // Whether the mount had to use the backup boot region.
    bool UsedBackupBootRegion() const { return m_usedBackup; }
    // A volume whose boot region is gone, laid out as a search found it. Without a known
    // FAT every chain ends at its first cluster, and until the root folder (read when
    // geometry.rootCluster is a heap cluster) loads a bitmap every cluster counts as free,
    // so contiguous and deleted data still run on. False when the geometry cannot be read.
    bool MountGeometry(const ExfatBootSector& geometry, bool fatKnown);
    // A folder no entry leads to any more: a deleted folder node of `clusters` contiguous
    // clusters outside the tree, for ReadFolder.
    ExfatNode* NewLostFolder(uint32_t firstCluster, uint64_t clusters);
    // Every cluster ReadFolder reads from now on is appended here (null: none).
    void LogFolderClusters(std::vector<uint32_t>* log) { m_folderClusterLog = log; }

    // All byte reads of the volume. What could not be read comes back as zeros; false
    // when the device refused some of it.
    bool ReadBytes(size_t length, void* destination, uint64_t offset);

    // Reads a folder's entries into child nodes once; subfolders gets the number of
    // folders among them. False when an entry invalidates the folder (its nodes are
    // dropped).
    bool ReadFolder(ExfatNode* folder, uint32_t& subfolders);

    // A folder cluster the device would not give; the folder's files there may be missing.
    struct UnreadableFolder {
        const ExfatNode* folder;
        uint32_t cluster;
    };
    // Folders ReadFolder could not read whole, each once, in the order they were met.
    const std::vector<UnreadableFolder>& UnreadableFolders() const { return m_unreadableFolders; }

    uint32_t GetFatEntry(uint32_t cluster);
    // Steps to the next cluster of a chain (c + 1 when contiguous); false at its end.
    bool NextCluster(uint32_t& cluster, bool contiguous);
    bool IsHeapCluster(uint64_t cluster) const;
    // Steps to the next heap cluster after `cluster` that the allocation bitmap marks free;
    // false when there is none (clusters the bitmap does not cover count as used).
    bool NextFreeCluster(uint32_t& cluster) const;
    uint64_t ClusterOffset(uint32_t cluster) const;
    uint64_t ClusterSize() const { return m_clusterSize; }
    // Most clusters one chain can hold on this device: bounds every walk.
    uint64_t WalkLimit() const { return m_walkLimit; }
    // Whether a cluster starts beyond the end of the device.
    bool BeyondDevice(uint32_t cluster) const;

    const ExfatBootSector& Boot() const { return m_boot; }
    IStorageDev* Device() const { return m_device; }
    ExfatNode* Root() const { return m_root; }
    const std::u16string& Label() const { return m_label; }
    const std::vector<uint8_t>& Bitmap() const { return m_bitmap; }
    const std::vector<uint8_t>& UpcaseTable() const { return m_upcase; }

    // Tree maintenance over the arena.
    static void AppendChild(ExfatNode* parent, ExfatNode* child);
    static void Unlink(ExfatNode* node);

  private:
    ExfatNode* newNode();
    bool mountRegion(uint64_t regionOffset, uint8_t requiredShift);
    void resetMount();
    void setRootCluster(uint32_t cluster);
    bool verifyChecksum(uint64_t regionOffset);
    bool loadBitmap(ByteSpan entry);
    bool loadUpcase(ByteSpan entry);
    bool mayReadFolder(const ExfatNode* folder);

    IStorageDev* m_device;
    uint64_t m_deviceSectors = 0;
    ExfatBootSector m_boot;
    uint64_t m_sectorSize = 0;
    uint64_t m_clusterSize = 0;
    uint64_t m_walkLimit = 0;
    std::vector<uint8_t> m_bitmap;
    std::vector<uint8_t> m_upcase;
    bool m_upcaseLoaded = false;
    bool m_usedBackup = false;
    bool m_shortBitmapAllowed = false; // while Mount's last try reads the root
    bool m_fatKnown = true;
    std::vector<uint32_t>* m_folderClusterLog = nullptr; // not owned
    std::vector<UnreadableFolder> m_unreadableFolders;
    std::u16string m_label;
    ExfatNode* m_root = nullptr;
    std::vector<std::unique_ptr<ExfatNode>> m_nodes;
    // First clusters already read as folders: 1 by a deleted folder, 2 by a live one.
    std::unordered_map<uint32_t, uint8_t> m_foldersRead;

    // 8-sector window for reads that do not start on a sector boundary.
    static constexpr uint64_t kWindowSectors = 8;
    std::vector<uint8_t> m_window;
    uint64_t m_windowFirst = 0;
    uint64_t m_windowCount = 0;
    bool m_windowReadable = true; // the window's sectors came from the device
};

} // namespace brv
