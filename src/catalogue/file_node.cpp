/*
 * Links catalogue nodes into a tree through parent, next-sibling and first-child pointers. A
 * node's child list is made at its first child and keeps first, last, a count and a row index that
 * is built only when rows are asked for. A file-system node heads each tree and carries the source
 * context, label and selection counters, which nodes below reach by walking up their parents.
 * Setting a check state visits the subtree, then settles each ancestor from its direct children
 * and moves the counters of file-system roots on the path by the change. DeleteTree and
 * RefreshCheckStates walk whole trees with explicit queues or stacks.
 */
#include "catalogue/file_node.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "catalogue/unreadable_metadata.h"

namespace brv {

// A tree holds millions of nodes: keep a file's node at six words.
static_assert(sizeof(void*) != 8 || sizeof(CFileNode) <= 48);
static_assert(alignof(CFileSystemNode) <= alignof(CFileNode));

CFileNode::~CFileNode()
{
    // The children are not deleted (DeleteTree does that), only the list that held them.
    if (m_hasChildList)
        delete childList();
    m_parent = m_nextSibling = nullptr;
    m_properties = nullptr;
    m_link = nullptr;
    m_hasChildList = false;
}

const CFileSystemNode* CFileNode::FindFileSystemRoot() const
{
    // The search starts at this node, so a file-system node finds itself.
    for (const CFileNode* n = this; n; n = n->m_parent) {
        if (n->IsFileSystemRoot())
            return static_cast<const CFileSystemNode*>(n);
    }
    return nullptr;
}

CFileSystemNode* CFileNode::FindFileSystemRoot()
{
    return const_cast<CFileSystemNode*>(static_cast<const CFileNode*>(this)->FindFileSystemRoot());
}

bool CFileNode::GetSourceContext(uint64_t& firstSector, uint32_t& sectorsPerCluster) const
{
    if (const CFileSystemNode* root = FindFileSystemRoot())
        return root->GetSourceContext(firstSector, sectorsPerCluster);
    // A node under no file-system root reports zeros and false.
    firstSector = 0;
    sectorsPerCluster = 0;
    return false;
}

uint32_t CFileNode::GetFileSystemType() const
{
    const CFileSystemNode* root = FindFileSystemRoot();
    return root ? root->GetFileSystemType() : FsNone;
}

CFileNode::ChildList& CFileNode::makeChildList()
{
    // The child list takes over m_link: what m_link held moves into the list's userData, and
    // m_hasChildList tells which of the two m_link now points to.
    if (!m_hasChildList) {
        auto* list = new ChildList;
        list->userData = m_link;
        m_link = list;
        m_hasChildList = true;
    }
    return *childList();
}

const CFileNode::ChildList* CFileNode::indexedChildList() const
{
    if (!m_hasChildList)
        return nullptr;
    ChildList* list = childList();
    // Rows are rebuilt from the sibling chain only while the list is not indexed, and each child's
    // m_row is set to its position along the way.
    if (!list->indexed) {
        list->rows.clear();
        list->rows.reserve(list->count);
        for (CFileNode* c = list->first; c; c = c->m_nextSibling) {
            c->m_row = static_cast<uint32_t>(list->rows.size());
            list->rows.push_back(c);
        }
        list->indexed = true;
    }
    return list;
}

CFileNode* CFileNode::ChildAt(uint32_t row) const
{
    const ChildList* list = indexedChildList();
    return list && row < list->rows.size() ? list->rows[row] : nullptr;
}

uint32_t CFileNode::Row() const
{
    if (!m_parent)
        return 0;
    // Called for its side effect: it brings m_row up to date before it is read.
    m_parent->indexedChildList();
    return m_row;
}

void CFileNode::PrependChild(CFileNode* child)
{
    ChildList& list = makeChildList();
    child->m_parent = this;
    child->m_nextSibling = list.first;
    list.first = child;
    // last is set only for the first child, since prepending never changes the tail.
    if (!list.last)
        list.last = child;
    ++list.count;
    // Every row moves down by one: cheaper to index again when asked.
    list.Unindex();
}

void CFileNode::AppendChild(CFileNode* child)
{
    ChildList& list = makeChildList();
    child->m_parent = this;
    child->m_nextSibling = nullptr;
    if (!list.first)
        list.first = child;
    else
        list.last->m_nextSibling = child;
    list.last = child;
    // Appending leaves earlier rows in place, so an existing index stays valid: the new child
    // takes row count, the count before this append.
    if (list.indexed) {
        child->m_row = list.count;
        list.rows.push_back(child);
    }
    ++list.count;
}

void CFileNode::InsertChildAfter(CFileNode* existing, CFileNode* child)
{
    ChildList& list = makeChildList();
    // Inserting after the tail is an append and keeps the index; anywhere else the rows after
    // existing shift, so the index is dropped.
    if (list.last == existing) {
        AppendChild(child);
        return;
    }
    child->m_parent = this;
    child->m_nextSibling = existing->m_nextSibling;
    existing->m_nextSibling = child;
    ++list.count;
    list.Unindex();
}

bool CFileNode::RemoveChild(CFileNode* child)
{
    if (!m_hasChildList || !child || child->m_parent != this)
        return false;
    ChildList& list = *childList();
    CFileNode* prev = nullptr;
    // A current index gives the previous sibling in one step; otherwise the chain is walked, and a
    // child not found in it is refused.
    if (list.indexed && child->m_row < list.rows.size() && list.rows[child->m_row] == child) {
        prev = child->m_row > 0 ? list.rows[child->m_row - 1] : nullptr;
    } else {
        CFileNode* cur = list.first;
        while (cur && cur != child) {
            prev = cur;
            cur = cur->m_nextSibling;
        }
        if (!cur)
            return false;
    }
    if (prev)
        prev->m_nextSibling = child->m_nextSibling;
    else
        list.first = child->m_nextSibling;
    // Removing the tail shortens the rows by one and leaves them valid; removing any other child
    // shifts later rows, so the index is dropped.
    if (list.last == child) {
        list.last = prev;
        if (list.indexed)
            list.rows.pop_back();
    } else {
        list.Unindex();
    }
    --list.count;
    child->m_parent = nullptr;
    child->m_nextSibling = nullptr;
    return true;
}

bool CFileSystemNode::GetSourceContext(uint64_t& firstSector, uint32_t& sectorsPerCluster) const
{
    firstSector = m_firstSector;
    sectorsPerCluster = m_sectorsPerCluster;
    return true;
}

void CFileSystemNode::SetSourceContext(uint64_t firstSector, uint32_t sectorsPerCluster)
{
    m_firstSector = firstSector;
    m_sectorsPerCluster = sectorsPerCluster;
}

void CFileSystemNode::SetLabel(const char16_t* text)
{
    if (!text) {
        m_label.clear();
        m_hasLabel = false;
        return;
    }
    SetLabel(std::u16string_view(text));
}

void CFileSystemNode::SetLabel(std::u16string_view text)
{
    // Keeps at most kMaxLabel characters; an empty view still counts as a label, unlike a null
    // pointer.
    m_label.assign(text.substr(0, kMaxLabel));
    m_hasLabel = true;
}

namespace {

// Breadth-first over the subtree of `start`; counts files with the state they had
// before, and applies `applyState` to every visited node when it is set.
SelectionCounters countingWalk(CFileNode* start, bool apply, uint8_t applyState)
{
    SelectionCounters c;
    std::deque<CFileNode*> queue{start};
    while (!queue.empty()) {
        CFileNode* n = queue.front();
        queue.pop_front();
        for (CFileNode* ch = n->GetFirstChild(); ch; ch = ch->GetNextSibling())
            queue.push_back(ch);
        IFileProperties* p = n->GetProperties();
        if (!p)
            continue;
        // Only files are counted, though folders still get applyState below. Counts are taken
        // before the state is applied, so they show what the change affects.
        if (!p->IsFolder()) {
            const uint64_t size = p->GetSize();
            const bool checked = p->GetCheckState() == CheckChecked;
            const uint16_t attr = p->GetAttributes();
            c.files += 1;
            c.totalBytes += size;
            if (checked) {
                c.checkedFiles += 1;
                c.checkedBytes += size;
            }
            if (attr & AttrCompressed) {
                c.compressedFiles += 1;
                c.checkedCompressedFiles += checked ? 1 : 0;
            }
            if (attr & AttrEncrypted) {
                c.encryptedFiles += 1;
                c.checkedEncryptedFiles += checked ? 1 : 0;
            }
        }
        if (apply)
            p->SetCheckState(applyState);
    }
    return c;
}

// State of a folder from its direct children; false when it has none.
bool stateFromChildren(const CFileNode* folder, uint8_t& state)
{
    uint32_t total = 0, checked = 0, partial = 0;
    for (const CFileNode* ch = folder->GetFirstChild(); ch; ch = ch->GetNextSibling()) {
        ++total;
        const IFileProperties* p = ch->GetProperties();
        // A child without properties counts as unchecked.
        const uint8_t s = p ? p->GetCheckState() : uint8_t(CheckUnchecked);
        if (s == CheckChecked)
            ++checked;
        else if (s == CheckPartial)
            ++partial;
    }
    if (total == 0)
        return false;
    // With three children, one checked gives partial, all three checked gives checked, and none
    // checked or partial gives unchecked.
    if (checked == 0 && partial == 0)
        state = CheckUnchecked;
    else if (checked == total)
        state = CheckChecked;
    else
        state = CheckPartial;
    return true;
}

void applyDelta(SelectionCounters& c, const SelectionCounters& d, uint8_t newState)
{
    // Checking adds only what was not checked yet: a subtree of 10 files with 4 checked adds 6.
    // Unchecking subtracts the 4; any other state leaves the counters alone.
    if (newState == CheckChecked) {
        c.checkedFiles += d.files - d.checkedFiles;
        c.checkedBytes += d.totalBytes - d.checkedBytes;
        c.checkedCompressedFiles += d.compressedFiles - d.checkedCompressedFiles;
        c.checkedEncryptedFiles += d.encryptedFiles - d.checkedEncryptedFiles;
    } else if (newState == CheckUnchecked) {
        c.checkedFiles -= d.checkedFiles;
        c.checkedBytes -= d.checkedBytes;
        c.checkedCompressedFiles -= d.checkedCompressedFiles;
        c.checkedEncryptedFiles -= d.checkedEncryptedFiles;
    }
}

} // namespace

void CFileSystemNode::Recount()
{
    m_counters = countingWalk(this, false, 0);
}

void CFileSystemNode::SetCheckState(CFileNode* node, bool thisNodeOnly, uint8_t state)
{
    if (!node)
        return;
    IFileProperties* own = node->GetProperties();
    const uint8_t current = own ? own->GetCheckState() : uint8_t(CheckUnchecked);
    // A toggle unchecks a checked node and checks an unchecked or partial one; any other state is
    // taken as given.
    uint8_t newState = current == CheckChecked ? CheckUnchecked : CheckChecked;
    if (state != CheckToggle)
        newState = state;

    // Only the node's own state changes: no descendants, ancestors or counters are touched.
    if (thisNodeOnly) {
        if (own)
            own->SetCheckState(newState);
        return;
    }

    const SelectionCounters delta = countingWalk(node, true, newState);
    if (node->IsFileSystemRoot())
        applyDelta(static_cast<CFileSystemNode*>(node)->m_counters, delta, newState);

    // Ancestors are settled from the bottom up, so each one sees its children already updated;
    // every file-system root on the path gets the same delta.
    for (CFileNode* a = node->GetParent(); a; a = a->GetParent()) {
        uint8_t s;
        if (a->GetProperties() && stateFromChildren(a, s))
            a->GetProperties()->SetCheckState(s);
        if (a->IsFileSystemRoot())
            applyDelta(static_cast<CFileSystemNode*>(a)->m_counters, delta, newState);
    }
}

bool CFileSystemNode::SetItemMark(CFileNode* node, uint8_t value)
{
    if (!node || !node->GetProperties())
        return false;
    node->GetProperties()->SetMark(value);
    return true;
}

void DeleteTree(CFileNode* root)
{
    if (!root)
        return;
    // A queue, not recursion: trees can hold millions of nodes and be very deep.
    std::deque<CFileNode*> queue{root};
    while (!queue.empty()) {
        CFileNode* n = queue.front();
        queue.pop_front();
        for (CFileNode* ch = n->GetFirstChild(); ch; ch = ch->GetNextSibling())
            queue.push_back(ch);
        // A later tree at the same address must not inherit what this one could not read.
        if (n->IsFileSystemRoot())
            ForgetUnreadableMetadata(n);
        // A node owns its properties, so they are deleted with it.
        delete n->GetProperties();
        delete n;
    }
}

void RefreshCheckStates(CFileNode* node)
{
    if (!node)
        return;
    // Post-order without recursion: collect in pre-order, then settle in reverse.
    std::vector<CFileNode*> order;
    std::vector<CFileNode*> stack{node};
    while (!stack.empty()) {
        CFileNode* n = stack.back();
        stack.pop_back();
        // Each node is listed after its parent, so the reverse walk settles every child before its
        // parent.
        order.push_back(n);
        for (CFileNode* ch = n->GetFirstChild(); ch; ch = ch->GetNextSibling())
            stack.push_back(ch);
    }
    std::vector<CFileSystemNode*> roots;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        CFileNode* n = *it;
        if (n->IsFileSystemRoot())
            roots.push_back(static_cast<CFileSystemNode*>(n));
        IFileProperties* p = n->GetProperties();
        uint8_t s;
        // Only folders take a state from their children; files keep their own.
        if (p && p->IsFolder() && stateFromChildren(n, s))
            p->SetCheckState(s);
    }
    // The root above node is recounted too, since the changed states count there. Sorting and
    // unique keep each root to one Recount, because node may itself be a root already collected.
    if (CFileSystemNode* above = node->FindFileSystemRoot())
        roots.push_back(above);
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    for (CFileSystemNode* r : roots)
        r->Recount();
}

} // namespace brv
