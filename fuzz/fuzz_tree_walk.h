#pragma once
// Walks a built tree as a reader would: every node's data runs.
#include <cstdint>
#include <vector>

#include "catalogue/file_node.h"

namespace brv::fuzz {

// Keeps the reads above from being optimised away.
inline volatile uint64_t g_sink = 0;

inline void walkTree(CFileNode* root)
{
    std::vector<CFileNode*> work;
    if (root)
        work.push_back(root);
    while (!work.empty()) {
        CFileNode* n = work.back();
        work.pop_back();
        const IFileProperties* p = n->GetProperties();
        // What a file list shows of every entry; a getter that reads past its name or
        // decodes a bad time shows up here rather than in the user's window.
        uint64_t sink = p->GetSize() ^ p->GetAttributes() ^ p->GetStateFlags() ^ p->GetValidFields();
        for (uint16_t i = 0, len = p->GetNameLength(); i < len; ++i)
            sink += p->GetName()[i];
        sink += p->GetCreationTime() + p->GetModificationTime() + p->GetLastAccessTime();
        g_sink = sink;
        if (auto* runs = p->GetDataRunList())
            for (auto* r = runs->First(); r; r = runs->Next())
                (void)r->length;
        for (auto* c = n->GetFirstChild(); c; c = c->GetNextSibling())
            work.push_back(c);
    }
}

} // namespace brv::fuzz
