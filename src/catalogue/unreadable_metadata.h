#pragma once
// What a tree build could not read of a volume's own records (a folder, MFT records): the files
// they held may be missing from the tree. Kept by the tree's file-system root until the tree is
// deleted, so that whoever shows the tree can say so.
#include <string>
#include <vector>

#include "catalogue/file_node.h"

namespace brv {

// Notes one thing that could not be read, as a text ("folder /DCIM/100CANON (sectors
// 1234-1237)", "root folder (...)", "MFT records 70-89"), for the tree whose root is root.
void AddUnreadableMetadata(const CFileSystemNode* root, std::string what);
// What was noted for root, in the order it was noted; empty when the whole volume was read.
std::vector<std::string> UnreadableMetadataOf(const CFileSystemNode* root);
// Drops what was noted for root (DeleteTree does this for every root it frees).
void ForgetUnreadableMetadata(const CFileNode* root);

// The node's path below its file-system root, "/DCIM/100CANON" (UTF-8; "/" for the root).
std::string NodePathText(const CFileNode* node);

} // namespace brv
