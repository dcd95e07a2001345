#include "catalogue/file_filter.h"

#include <vector>

namespace brv {

bool CFileStateFilter::Accept(const IFileProperties& p) const
{
    if (!(p.GetValidFields() & MaskStateFlags))
        return false;
    if (m_mask == -1)
        return true;
    return (m_mask & 0x07) != 0 && p.GetStateFlags() != 0;
}

bool CFileAttributeFilter::Accept(const IFileProperties& p) const
{
    if (!(p.GetValidFields() & MaskAttributes))
        return false;
    if (m_mask == -1)
        return true;
    return (static_cast<unsigned>(m_mask) & p.GetAttributes() & kBits) != 0;
}

TreePtr CopyFilteredTree(TreePtr source, const IFileFilter& filter)
{
    if (!source)
        return nullptr;
    TreePtr copy(new CFileSystemNode);
    const IFileProperties* rootProps = source->GetProperties();
    copy->SetProperties(new CMyFileProperties(rootProps ? rootProps->NameView() : std::u16string_view{}));
    if (const std::u16string* label = source->GetLabel())
        copy->SetLabel(*label);
    uint64_t firstSector = 0;
    uint32_t sectorsPerCluster = 0;
    source->GetSourceContext(firstSector, sectorsPerCluster);
    copy->SetSourceContext(firstSector, sectorsPerCluster);
    copy->SetFileSystemType(source->GetFileSystemType());

    // Depth first without recursion (trees can be very deep). A folder's copy is linked to its
    // parent only once all its children are done, when it is known whether any were kept.
    // Properties that move to the copy are taken off the source node, so that freeing the
    // source afterwards frees exactly what was not kept.
    struct Frame {
        CFileNode* source;
        CFileNode* copy;
        CFileNode* next; // next source child to visit
    };
    std::vector<Frame> stack{{source.get(), copy.get(), source->GetFirstChild()}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (CFileNode* child = top.next) {
            top.next = child->GetNextSibling();
            IFileProperties* p = child->GetProperties();
            if (!p)
                continue;
            if (child->GetFirstChild()) {
                auto* folder = new CFileNode;
                folder->SetProperties(p);
                child->SetProperties(nullptr);
                stack.push_back({child, folder, child->GetFirstChild()});
            } else if (!p->IsFolder() && filter.Accept(*p)) {
                auto* file = new CFileNode;
                file->SetProperties(p);
                child->SetProperties(nullptr);
                top.copy->PrependChild(file);
            }
            continue;
        }
        const Frame done = top;
        stack.pop_back();
        if (stack.empty())
            break;
        if (done.copy->GetFirstChild())
            stack.back().copy->PrependChild(done.copy);
        else
            DeleteTree(done.copy); // the folder's properties go with it
    }
    source.reset();
    return copy;
}

} // namespace brv
