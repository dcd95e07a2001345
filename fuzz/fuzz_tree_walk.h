#pragma once
// Walks a built tree as a reader would: every node's data runs.
#include <vector>

#include "catalogue/file_node.h"

namespace brv::fuzz {

inline void walkTree(CFileNode* root)
{
    std::vector<CFileNode*> work;
    if (root)
        work.push_back(root);
    while (!work.empty()) {
        CFileNode* n = work.back();
        work.pop_back();
        if (auto* runs = n->GetProperties()->GetDataRunList())
            for (auto* r = runs->First(); r; r = runs->Next())
                (void)r->length;
        for (auto* c = n->GetFirstChild(); c; c = c->GetNextSibling())
            work.push_back(c);
    }
}

} // namespace brv::fuzz
