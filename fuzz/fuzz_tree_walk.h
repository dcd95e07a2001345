#pragma once
// Walks a built tree as a reader would: every node's properties and data runs, and its name
// as the save would write it.
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/file_node.h"
#include "output/target_files.h"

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
        // A name from disk, however broken, becomes one path component inside the
        // destination folder: never empty, ".", "..", a path or longer than a name may be.
        std::string safe;
        makeSafeFileName(p->NameView(), safe);
        shortenName(safe);
        if (safe.empty() || safe == "." || safe == ".." || safe.find('/') != std::string::npos ||
            safe.find('\0') != std::string::npos || safe.size() > kNameMax)
            __builtin_trap();
        if (auto* runs = p->GetDataRunList())
            for (auto* r = runs->First(); r; r = runs->Next())
                (void)r->length;
        for (auto* c = n->GetFirstChild(); c; c = c->GetNextSibling())
            work.push_back(c);
    }
}

} // namespace brv::fuzz
