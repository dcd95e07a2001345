#pragma once
// Fixtures for FAT tests: a temp dir, shell commands with checked exit codes, images made
// by mkfs.fat and mtools, and tree lookups.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/file_node.h"
#include "common/text.h"
#include "support/shell.h"

namespace brv::test {

// Deterministic bytes that differ per seed.
inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

// An image made by mkfs.fat and changed by mtools; every step reports failure.
class FatImageMaker {
  public:
    bool Mkfs(const std::string& args, int sizeKb)
    {
        m_image = m_dir.file("img");
        return !m_dir.path().empty() && runShell("mkfs.fat -C " + args + " " + shellQuote(m_image) + " " +
                                                 std::to_string(sizeKb)) == 0;
    }
    bool Mmd(const std::string& path) { return tool("mmd", path); }
    bool Del(const std::string& path) { return tool("mdel", path); }
    bool Deltree(const std::string& path) { return tool("mdeltree", path); }
    bool Put(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        const std::string host = m_dir.file("src" + std::to_string(m_files++));
        return writeWholeFile(host, bytes) &&
               runShell("mcopy -i " + shellQuote(m_image) + " " + shellQuote(host) + " " +
                        shellQuote("::/" + path)) == 0;
    }
    std::vector<uint8_t> Bytes() const { return readWholeFile(m_image); }
    const std::string& Path() const { return m_image; }

  private:
    bool tool(const char* name, const std::string& path)
    {
        return runShell(std::string(name) + " -i " + shellQuote(m_image) + " " + shellQuote("::/" + path)) ==
               0;
    }
    TempDir m_dir;
    std::string m_image;
    int m_files = 0;
};


inline CFileNode* findChild(const CFileNode* folder, std::u16string_view name)
{
    for (CFileNode* c = folder ? folder->GetFirstChild() : nullptr; c; c = c->GetNextSibling())
        if (c->GetProperties() && c->GetProperties()->NameView() == name)
            return c;
    return nullptr;
}

// '/'-separated UTF-8 path below `root`, exact names.
inline CFileNode* findPath(const CFileNode* root, const std::string& path)
{
    const CFileNode* cur = root;
    size_t pos = 0;
    while (cur && pos <= path.size()) {
        const size_t slash = path.find('/', pos);
        const std::string part =
            path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        cur = findChild(cur, fromUtf8(part));
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return const_cast<CFileNode*>(cur);
}

// Visits every node below root; stops (returning false) after `limit` nodes, so a tree that
// loops into itself fails instead of hanging.
inline bool walkNodes(const CFileNode* root, size_t limit, const std::function<void(const CFileNode*)>& fn)
{
    std::vector<const CFileNode*> stack{root};
    size_t seen = 0;
    while (!stack.empty()) {
        const CFileNode* n = stack.back();
        stack.pop_back();
        if (++seen > limit)
            return false;
        fn(n);
        for (const CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling())
            stack.push_back(c);
    }
    return true;
}

} // namespace brv::test
