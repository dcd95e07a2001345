#pragma once
// Listings of a catalogue tree for `tree`: one line per node, or one JSON document.
#include <cstdio>
#include <functional>
#include <string>

#include "catalogue/file_node.h"

namespace brv::cli {

// Which nodes a listing shows; a node left out takes its subtree with it. Empty shows all.
using NodeFilter = std::function<bool(const CFileNode* node)>;

// Visits every node below `root` in list order, depth first, without recursion.
// `path` is the node's '/'-joined UTF-8 path below the root.
void walkTree(CFileNode* root, const std::function<void(CFileNode* node, const std::string& path, int depth)>& fn,
              const NodeFilter& show = {});

// "D" deleted, "L" lost, "R" raw folder, "S" synthetic; "-" for none.
std::string stateText(uint8_t state);

void printTreeText(std::FILE* out, CFileNode* root, const NodeFilter& show = {});
void printTreeJson(std::FILE* out, CFileSystemNode* root, const NodeFilter& show = {});

} // namespace brv::cli
