/*
 * Walks a catalogue tree depth first with an explicit stack and writes each shown node either as a
 * tab-separated line or as part of one nested JSON document. walkTree builds each node's path from
 * names written in the chosen PathForm, so the printers receive paths already escaped. The filter
 * prunes whole subtrees, because a rejected node's children are never pushed. The JSON printer
 * leaves the last object open and uses the depth of the next visited node to decide whether to
 * open a children array, close objects, or add a sibling comma.
 */
#include "cli/tree_print.h"

#include <cinttypes>
#include <vector>

#include "cli/cli_util.h"
#include "common/text.h"

namespace brv::cli {

namespace {
// A node without properties yields an empty name. For Text, escapedText has already doubled
// backslashes, so only Json doubles them in this loop, and neither form doubles them twice.
// Example: for the name a/b\c, Json gives a\x2fb\\c.
std::string nodeName(const CFileNode* n, PathForm form)
{
    const IFileProperties* p = n->GetProperties();
    std::string name = p ? toUtf8(p->NameView()) : std::string();
    if (form == PathForm::Raw)
        return name;
    if (form == PathForm::Text)
        name = escapedText(name); // backslashes are doubled there
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '/')
            out += "\\x2f";
        else if (c == '\\' && form == PathForm::Json)
            out += "\\\\";
        else
            out.push_back(c);
    }
    return out;
}
} // namespace

void walkTree(CFileNode* root, const std::function<void(CFileNode*, const std::string&, int)>& fn,
              const NodeFilter& show, PathForm form)
{
    struct Item {
        CFileNode* node;
        std::string path;
        int depth;
    };
    std::vector<Item> stack;
    // Children are collected first and then pushed in reverse, so the first child is popped first
    // and list order is kept. A child the filter rejects is never pushed, so its subtree is never
    // visited.
    auto pushChildren = [&](CFileNode* parent, const std::string& prefix, int depth) {
        std::vector<CFileNode*> kids;
        for (CFileNode* c = parent->GetFirstChild(); c; c = c->GetNextSibling())
            if (!show || show(c))
                kids.push_back(c);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            stack.push_back({*it, prefix.empty() ? nodeName(*it, form) : prefix + "/" + nodeName(*it, form), depth});
    };
    pushChildren(root, "", 0);
    while (!stack.empty()) {
        // The item is moved out before pop_back because pushChildren appends to the same vector,
        // which could otherwise invalidate a reference into it.
        Item it = std::move(stack.back());
        stack.pop_back();
        // fn runs before the children are pushed, so each node is visited before its subtree
        // (preorder).
        fn(it.node, it.path, it.depth);
        pushChildren(it.node, it.path, it.depth + 1);
    }
}

// Letters always come in the order D, L, R, S; both StateRaw and StateRawLike give R. Example:
// StateDeleted|StateRaw gives "DR".
std::string stateText(uint8_t state)
{
    std::string s;
    if (state & StateDeleted)
        s += 'D';
    if (state & StateLost)
        s += 'L';
    if (state & (StateRaw | StateRawLike))
        s += 'R';
    if (state & StateSynthetic)
        s += 'S';
    return s.empty() ? "-" : s;
}

void printTreeText(std::FILE* out, CFileNode* root, const NodeFilter& show, const NodeCheck& check)
{
    // A node without properties prints nothing, but walkTree still visits its children.
    walkTree(root, [&](CFileNode* n, const std::string& path, int) {
        const IFileProperties* p = n->GetProperties();
        if (!p)
            return;
        const bool folder = p->IsFolder();
        std::string mtime = (p->GetValidFields() & MaskModificationTime) ? fileTimeToDisplay(p->GetModificationTime()) : "";
        // Columns are path, size, state and modification time. Folders get a trailing "/" and size
        // 0. The time shows "-" when it is not valid or displays as empty.
        std::fprintf(out, "%s%s\t%" PRIu64 "\t%s\t%s", path.c_str(), folder ? "/" : "", folder ? 0 : p->GetSize(),
                     stateText(p->GetStateFlags()).c_str(), mtime.empty() ? "-" : mtime.c_str());
        // With a check, a folder gets "-" and an empty detail, so every line has the same number
        // of columns.
        if (check && folder) {
            std::fputs("\t-\t", out);
        } else if (check) {
            const CheckResult r = check(n);
            std::fprintf(out, "\t%s\t%s", CheckVerdictName(r.verdict), escapedText(CheckDetail(r)).c_str());
        }
        std::fputc('\n', out);
    }, show, PathForm::Text);
}

namespace {

// Opens a JSON object and leaves it unclosed; printTreeJson closes it once it knows what follows.
// It dereferences the properties, and its caller skips nodes that lack them.
void printNodeFields(std::FILE* out, CFileNode* n, const std::string& path)
{
    const IFileProperties* p = n->GetProperties();
    const uint32_t valid = p->GetValidFields();
    const uint8_t st = p->GetStateFlags();
    std::fprintf(out, "{\"name\":%s,\"path\":%s,\"folder\":%s,\"size\":%" PRIu64 ",\"attributes\":%u",
                 jsonString(toUtf8(p->NameView())).c_str(), jsonString(path).c_str(),
                 p->IsFolder() ? "true" : "false", p->GetSize(), p->GetAttributes());
    std::fprintf(out, ",\"deleted\":%s,\"lost\":%s,\"raw\":%s,\"synthetic\":%s", (st & StateDeleted) ? "true" : "false",
                 (st & StateLost) ? "true" : "false", (st & (StateRaw | StateRawLike)) ? "true" : "false",
                 (st & StateSynthetic) ? "true" : "false");
    // A time is written only when its valid bit is set. A time that converts to an empty ISO
    // string becomes null.
    auto time = [&](const char* key, uint32_t bit, FileTime t) {
        if (valid & bit) {
            std::string iso = fileTimeToIso8601(t);
            std::fprintf(out, ",\"%s\":%s", key, iso.empty() ? "null" : jsonString(iso).c_str());
        }
    };
    time("created", MaskCreationTime, p->GetCreationTime());
    time("modified", MaskModificationTime, p->GetModificationTime());
    time("accessed", MaskLastAccessTime, p->GetLastAccessTime());
    if (IDataRunList* runs = p->GetDataRunList()) {
        std::fprintf(out, ",\"resident\":%s,\"runs\":[", runs->IsResident() ? "true" : "false");
        for (size_t i = 0; i < runs->GetRunCount(); ++i) {
            const DataRun& r = runs->GetRun(i);
            // The first run gets no leading comma. Sparse runs carry a length but no start.
            if (isSparse(r))
                std::fprintf(out, "%s{\"sparse\":true,\"length\":%" PRIu64 "}", i ? "," : "", r.length);
            else
                std::fprintf(out, "%s{\"start\":%" PRIu64 ",\"length\":%" PRIu64 "}", i ? "," : "", r.start, r.length);
        }
        std::fputc(']', out);
    }
}

} // namespace

void printTreeJson(std::FILE* out, CFileSystemNode* root, const NodeFilter& show, const NodeCheck& check)
{
    uint64_t first = 0;
    uint32_t spc = 0;
    // Fills first and spc through its reference parameters; both start at zero.
    root->GetSourceContext(first, spc);
    const std::u16string* label = root->GetLabel();
    std::fprintf(out, "{\"fileSystemType\":%u,\"label\":%s,\"firstSector\":%" PRIu64 ",\"sectorsPerCluster\":%u,\"children\":[",
                 root->GetFileSystemType(), label ? jsonString(toUtf8(*label)).c_str() : "null", first, spc);
    // Iterative nested output: the last printed object stays open until the next node
    // shows whether it gets children, a sibling, or the end of its parent.
    int openDepth = 0;
    bool any = false;
    walkTree(root, [&](CFileNode* n, const std::string& path, int depth) {
        if (!n->GetProperties())
            return;
        // Trace: A at depth 0 prints "{...A". B at depth 1 adds ",\"children\":[" and sets
        // openDepth to 1. C at depth 0 prints "}" to close B, "]}" to close the children array and
        // A, then "," before C.
        if (any && depth > openDepth) {
            std::fputs(",\"children\":[", out);
            openDepth = depth;
        } else if (any) {
            std::fputc('}', out);
            for (; openDepth > depth; --openDepth)
                std::fputs("]}", out);
            std::fputc(',', out);
        }
        printNodeFields(out, n, path);
        // Only files get a "check" key; folders get none.
        if (check && !n->GetProperties()->IsFolder())
            std::fprintf(out, ",\"check\":%s", checkJson(check(n)).c_str());
        any = true;
    }, show, PathForm::Json);
    // With no node printed, only the root's empty children array and the root object are closed.
    if (any) {
        std::fputc('}', out);
        for (; openDepth > 0; --openDepth)
            std::fputs("]}", out);
    }
    std::fputs("]}\n", out);
}

} // namespace brv::cli
