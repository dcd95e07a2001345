#include "catalogue/file_node.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace brv {

CFileNode::~CFileNode()
{
    m_parent = m_firstChild = m_nextSibling = m_lastChild = nullptr;
    m_properties = nullptr;
    m_userData = nullptr;
}

const CFileSystemNode* CFileNode::FindFileSystemRoot() const
{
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
    firstSector = 0;
    sectorsPerCluster = 0;
    return false;
}

uint32_t CFileNode::GetFileSystemType() const
{
    const CFileSystemNode* root = FindFileSystemRoot();
    return root ? root->GetFileSystemType() : FsNone;
}

void CFileNode::PrependChild(CFileNode* child)
{
    child->m_parent = this;
    child->m_nextSibling = m_firstChild;
    m_firstChild = child;
    if (!m_lastChild)
        m_lastChild = child;
}

void CFileNode::AppendChild(CFileNode* child)
{
    child->m_parent = this;
    child->m_nextSibling = nullptr;
    if (!m_firstChild)
        m_firstChild = child;
    else
        m_lastChild->m_nextSibling = child;
    m_lastChild = child;
}

void CFileNode::InsertChildAfter(CFileNode* existing, CFileNode* child)
{
    child->m_parent = this;
    child->m_nextSibling = existing->m_nextSibling;
    existing->m_nextSibling = child;
    if (m_lastChild == existing)
        m_lastChild = child;
}

bool CFileNode::RemoveChild(CFileNode* child)
{
    CFileNode* prev = nullptr;
    CFileNode* cur = m_firstChild;
    while (cur && cur != child) {
        prev = cur;
        cur = cur->m_nextSibling;
    }
    if (!cur)
        return false;
    if (prev)
        prev->m_nextSibling = cur->m_nextSibling;
    else
        m_firstChild = cur->m_nextSibling;
    if (m_lastChild == cur)
        m_lastChild = prev;
    cur->m_parent = nullptr;
    cur->m_nextSibling = nullptr;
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
        const uint8_t s = p ? p->GetCheckState() : uint8_t(CheckUnchecked);
        if (s == CheckChecked)
            ++checked;
        else if (s == CheckPartial)
            ++partial;
    }
    if (total == 0)
        return false;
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
    uint8_t newState = current == CheckChecked ? CheckUnchecked : CheckChecked;
    if (state != CheckToggle)
        newState = state;

    if (thisNodeOnly) {
        if (own)
            own->SetCheckState(newState);
        return;
    }

    const SelectionCounters delta = countingWalk(node, true, newState);
    if (node->IsFileSystemRoot())
        applyDelta(static_cast<CFileSystemNode*>(node)->m_counters, delta, newState);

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
        if (p && p->IsFolder() && stateFromChildren(n, s))
            p->SetCheckState(s);
    }
    if (CFileSystemNode* above = node->FindFileSystemRoot())
        roots.push_back(above);
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    for (CFileSystemNode* r : roots)
        r->Recount();
}

} // namespace brv
