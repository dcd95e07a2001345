#pragma once
// Listings of a catalogue tree for `tree`: one line per node, or one JSON document.
#include <cstdio>
#include <functional>
#include <string>

#include "catalogue/file_node.h"
#include "check/file_check.h"

namespace brv::cli {

// Which nodes a listing shows; a node left out takes its subtree with it. Empty shows all.
using NodeFilter = std::function<bool(const CFileNode* node)>;

// How the names in a walk's paths are written. A name from disk may hold '/' (a damaged or
// hostile exFAT entry): in a listing it must not read as a folder, so Text and Json write it
// as \x2f and double a backslash (Text also escapes controls, as escapedText does).
enum class PathForm { Raw, Text, Json };

// Visits every node below `root` in list order, depth first, without recursion.
// `path` is the node's '/'-joined UTF-8 path below the root, its names written in `form`.
void walkTree(CFileNode* root,
              const std::function<void(CFileNode* node, const std::string& path, int depth)>& fn,
              const NodeFilter& show = {}, PathForm form = PathForm::Raw);

// "D" deleted, "L" lost, "R" raw folder, "S" synthetic; "-" for none.
std::string stateText(uint8_t state);

// Grades a file for a listing (`scan --check`); empty: the listing has no check.
using NodeCheck = std::function<CheckResult(const CFileNode* file)>;

// With `check`, every file's line ends in its verdict and the reason, tab-separated (a
// folder's in "-" and nothing), and every file's JSON object has a "check" object.
void printTreeText(std::FILE* out, CFileNode* root, const NodeFilter& show = {}, const NodeCheck& check = {});
void printTreeJson(std::FILE* out, CFileSystemNode* root, const NodeFilter& show = {},
                   const NodeCheck& check = {});

} // namespace brv::cli
