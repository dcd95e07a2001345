#pragma once
// The file catalogue: one tree of nodes per scanned file system or RAW result set.
// Nodes own neither their properties nor their children; DeleteTree frees a whole tree.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/arena.h"
#include "catalogue/file_properties.h"
#include "common/types.h"

namespace brv {

struct SelectionCounters {
    uint32_t files = 0;
    uint32_t checkedFiles = 0;
    uint64_t totalBytes = 0;
    uint64_t checkedBytes = 0;
    uint32_t compressedFiles = 0;
    uint32_t checkedCompressedFiles = 0;
    uint32_t encryptedFiles = 0;
    uint32_t checkedEncryptedFiles = 0;
    bool operator==(const SelectionCounters&) const = default;
};

// What the user interface remembers about a root; the catalogue never interprets it.
struct VolumeDescription {
    std::u16string text;
    uint64_t startSector = 0;
    uint64_t sectorCount = 0;
    uint32_t fileSystemType = FsNone;
};

class CFileSystemNode;

class CFileNode {
public:
    CFileNode() = default;
    CFileNode(const CFileNode&) = delete;
    CFileNode& operator=(const CFileNode&) = delete;
    virtual ~CFileNode();

    // A tree holds millions of nodes: they live in the catalogue arena, at the node's own
    // alignment (a derived class that needs more must bring its own operator new).
    static void* operator new(size_t bytes) { return arena::Allocate(bytes, alignof(CFileNode)); }
    static void operator delete(void* p, size_t bytes) noexcept { arena::FreeObject(p, bytes); }

    virtual bool IsFileSystemRoot() const { return false; }
    // Walks up to the nearest file-system root; false with zeros when there is none.
    virtual bool GetSourceContext(uint64_t& firstSector, uint32_t& sectorsPerCluster) const;
    virtual uint32_t GetFileSystemType() const;

    CFileNode* GetParent() const { return m_parent; }
    CFileNode* GetFirstChild() const { return hasChildList() ? childList()->first : nullptr; }
    CFileNode* GetNextSibling() const { return m_nextSibling; }
    CFileNode* GetLastChild() const { return hasChildList() ? childList()->last : nullptr; }
    IFileProperties* GetProperties() const { return m_properties; }
    // Replaces the pointer; the old properties are not deleted.
    void SetProperties(IFileProperties* p) { m_properties = p; }
    void* GetUserData() const { return hasChildList() ? childList()->userData : m_link; }
    void SetUserData(void* p) { (hasChildList() ? childList()->userData : m_link) = p; }

    void PrependChild(CFileNode* child);
    void AppendChild(CFileNode* child);
    void InsertChildAfter(CFileNode* existing, CFileNode* child);
    bool RemoveChild(CFileNode* child);

    // Rows for item models, in the order of the child list (row 0 is GetFirstChild()).
    // O(1) amortised: the first lookup after a folder's list changed indexes that list once.
    uint32_t ChildCount() const { return hasChildList() ? childList()->count : 0; }
    // Null when row is not below ChildCount().
    CFileNode* ChildAt(uint32_t row) const;
    // This node's row under its parent; 0 for a node without parent.
    uint32_t Row() const;

    bool IsFolder() const { return m_properties && m_properties->IsFolder(); }
    const CFileSystemNode* FindFileSystemRoot() const;
    CFileSystemNode* FindFileSystemRoot();

private:
    // Only nodes that have (or had) children carry a child list; a file needs none of it.
    struct ChildList {
        CFileNode* first = nullptr;
        CFileNode* last = nullptr;
        void* userData = nullptr;
        uint32_t count = 0;
        bool indexed = false;          // rows[i] is the i-th child and its m_row is i
        std::vector<CFileNode*> rows; // built on the first row lookup, dropped on a change
        void Unindex()
        {
            indexed = false;
            rows.clear();
        }
    };

    bool hasChildList() const { return m_hasChildList; }
    ChildList* childList() const { return static_cast<ChildList*>(m_link); }
    ChildList& makeChildList();
    const ChildList* indexedChildList() const;

    CFileNode* m_parent = nullptr;
    CFileNode* m_nextSibling = nullptr;
    IFileProperties* m_properties = nullptr;
    // The child list when m_hasChildList is set (it then holds the user data), else the user data.
    void* m_link = nullptr;
    mutable uint32_t m_row = 0; // valid while the parent's list is indexed
    bool m_hasChildList = false;
};

class CFileSystemNode : public CFileNode {
public:
    static constexpr size_t kMaxLabel = 40;

    bool IsFileSystemRoot() const override { return true; }
    bool GetSourceContext(uint64_t& firstSector, uint32_t& sectorsPerCluster) const override;
    uint32_t GetFileSystemType() const override { return m_fileSystemType; }
    virtual void SetSourceContext(uint64_t firstSector, uint32_t sectorsPerCluster);
    virtual void SetFileSystemType(uint32_t type) { m_fileSystemType = type; }
    virtual void GetVolumeDescription(VolumeDescription& out) const { out = m_volume; }
    virtual void SetVolumeDescription(const VolumeDescription& d) { m_volume = d; }
    // state 3 toggles. With thisNodeOnly only the node's own properties change.
    virtual void SetCheckState(CFileNode* node, bool thisNodeOnly, uint8_t state);
    virtual bool SetItemMark(CFileNode* node, uint8_t value);
    virtual void GetSelectionCounters(SelectionCounters& out) const { out = m_counters; }
    virtual void Recount();

    const std::u16string* GetLabel() const { return m_hasLabel ? &m_label : nullptr; }
    // Null clears the label; longer texts keep their first 40 characters.
    void SetLabel(const char16_t* text);
    void SetLabel(std::u16string_view text);

private:
    SelectionCounters m_counters;
    VolumeDescription m_volume;
    uint64_t m_firstSector = 0;
    uint32_t m_sectorsPerCluster = 0;
    uint32_t m_fileSystemType = FsNone;
    std::u16string m_label;
    bool m_hasLabel = false;
};

// Frees a tree breadth-first without recursion: every node's properties, then the node.
void DeleteTree(CFileNode* root);

// Owning handles of a tree: freeing one runs DeleteTree.
struct TreeDeleter {
    void operator()(CFileNode* root) const noexcept { DeleteTree(root); }
};
using TreePtr = std::unique_ptr<CFileSystemNode, TreeDeleter>;
using NodeTreePtr = std::unique_ptr<CFileNode, TreeDeleter>;

// Recomputes folder check states bottom-up from their children, then recounts the root.
void RefreshCheckStates(CFileNode* node);

} // namespace brv
