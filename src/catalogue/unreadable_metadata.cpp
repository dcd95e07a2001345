/*
 * Keeps one process-wide registry from a tree's root node to the list of texts noted for it,
 * guarded by a mutex. A separate atomic count lets the readers return at once, without locking,
 * while no tree has notes. NodePathText climbs parent links to spell a node's path.
 */
#include "catalogue/unreadable_metadata.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/text.h"

namespace brv {

namespace {

// Few trees ever have an entry: most volumes read whole.
struct Registry {
    std::mutex mutex;
    std::unordered_map<const CFileNode*, std::vector<std::string>> notes;
    // Mirrors the number of roots that have notes; it is written under the lock after each add or
    // erase and read without it.
    std::atomic<size_t> size{0};
};

Registry& registry()
{
    // A function-local static is built once, on first use, so every call shares the same registry.
    static Registry r;
    return r;
}

} // namespace

void AddUnreadableMetadata(const CFileSystemNode* root, std::string what)
{
    if (!root)
        return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // operator[] makes an empty list for a new root, and push_back keeps the notes in the order
    // they were added.
    r.notes[root].push_back(std::move(what));
    r.size = r.notes.size();
}

std::vector<std::string> UnreadableMetadataOf(const CFileSystemNode* root)
{
    Registry& r = registry();
    if (r.size == 0)
        return {};
    std::lock_guard lock(r.mutex);
    auto it = r.notes.find(root);
    // The list is returned by value, so it is copied while the lock is still held.
    return it == r.notes.end() ? std::vector<std::string>{} : it->second;
}

void ForgetUnreadableMetadata(const CFileNode* root)
{
    Registry& r = registry();
    if (r.size == 0)
        return;
    std::lock_guard lock(r.mutex);
    r.notes.erase(root);
    r.size = r.notes.size();
}

std::string NodePathText(const CFileNode* node)
{
    std::vector<std::string> names;
    // Bounded like every walk over a tree from disk.
    for (const CFileNode* n = node; n && !n->IsFileSystemRoot() && n->GetParent() && names.size() < 65536;
         n = n->GetParent()) {
        const IFileProperties* p = n->GetProperties();
        names.push_back(p ? toUtf8(p->NameView()) : std::string("?"));
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += "/" + *it;
    // For the root itself no names are collected, so it reads "/".
    return path.empty() ? "/" : path;
}

} // namespace brv
