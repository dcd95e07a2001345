/*
 * Test helpers for the recovery writer. WriterProps is an IFileProperties that holds a name, size,
 * attributes, times, check state, mask and an owned run list; addFile, addFolder and makeRoot
 * create nodes with it and hang them under a parent, and propsOf casts back to reach its setters.
 * RecordingSaveSink keeps the last values the writer reports and can cancel its token at a byte
 * threshold. LogCapture sends the log to a temp file for its lifetime, and patternImage makes
 * device bytes whose values depend on their position.
 */
#pragma once
// Fixtures for the recovery writer tests: file properties with a real run list, a temp
// destination, a recording progress sink and a log captured to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/log.h"
#include "catalogue/file_node.h"
#include "common/progress.h"
#include "common/text.h"
#include "output/recovery_writer.h"
#include "test_tempdir.h"

namespace brv::test {

class WriterProps : public IFileProperties {
  public:
    WriterProps(std::u16string name, uint64_t size, uint16_t attr = 0)
        : m_name(std::move(name)), m_size(size), m_attr(attr)
    {
    }

    // Counts UTF-16 code units, cast to 16 bits.
    uint16_t GetNameLength() const override { return static_cast<uint16_t>(m_name.size()); }
    const char16_t* GetName() const override { return m_name.c_str(); }
    uint64_t GetSize() const override { return m_size; }
    uint16_t GetAttributes() const override { return m_attr; }
    FileTime GetCreationTime() const override { return m_created; }
    FileTime GetModificationTime() const override { return m_modified; }
    FileTime GetLastAccessTime() const override { return m_accessed; }
    // State flags and mark are always 0, and SetMark ignores its value; only the check state can
    // be changed.
    uint8_t GetStateFlags() const override { return 0; }
    uint8_t GetCheckState() const override { return m_check; }
    void SetCheckState(uint8_t s) override { m_check = s; }
    IDataRunList* GetDataRunList() const override { return m_runs.get(); }
    uint32_t GetValidFields() const override { return m_mask; }
    uint8_t GetMark() const override { return 0; }
    void SetMark(uint8_t) override {}

    void SetRuns(std::unique_ptr<IDataRunList> runs) { m_runs = std::move(runs); }
    void SetTimes(FileTime created, FileTime modified, FileTime accessed)
    {
        m_created = created;
        m_modified = modified;
        m_accessed = accessed;
    }
    void SetMask(uint32_t mask) { m_mask = mask; }

  private:
    std::u16string m_name;
    uint64_t m_size;
    uint16_t m_attr;
    FileTime m_created = 0, m_modified = 0, m_accessed = 0;
    uint8_t m_check = CheckUnchecked;
    // The valid-field mask stays MaskFileSystem unless a test calls SetMask.
    uint32_t m_mask = MaskFileSystem;
    // Owned here; GetDataRunList hands out the raw pointer, which is null until SetRuns.
    std::unique_ptr<IDataRunList> m_runs;
};

// Runs as given, holes included (FAT lists would merge neighbours).
inline std::unique_ptr<IDataRunList> makeRuns(std::initializer_list<DataRun> runs)
{
    auto list = std::make_unique<IDataRunList>();
    for (const DataRun& r : runs)
        list->AppendRun(r);
    return list;
}

inline CFileNode* addFile(CFileNode* parent, const std::u16string& name, uint64_t size,
                          std::initializer_list<DataRun> runs, uint16_t attr = 0)
{
    // Both objects are created with new and handed to SetProperties and AppendChild; nothing here
    // deletes them.
    auto* node = new CFileNode;
    auto* props = new WriterProps(name, size, attr);
    // With no runs the file gets no run list, so GetDataRunList returns null.
    if (runs.size())
        props->SetRuns(makeRuns(runs));
    node->SetProperties(props);
    parent->AppendChild(node);
    return node;
}

inline CFileNode* addFolder(CFileNode* parent, const std::u16string& name)
{
    auto* node = new CFileNode;
    node->SetProperties(new WriterProps(name, 0, AttrFolder));
    parent->AppendChild(node);
    return node;
}

inline WriterProps* propsOf(CFileNode* node)
{
    // An unchecked static_cast, valid only for nodes whose properties came from these helpers.
    return static_cast<WriterProps*>(node->GetProperties());
}

// A file-system root over a device, with its own (checkable) properties.
inline CFileSystemNode* makeRoot(const std::u16string& name, uint64_t firstSector, uint32_t sectorsPerCluster)
{
    auto* root = new CFileSystemNode;
    root->SetProperties(new WriterProps(name, 0, AttrFolder));
    // Stores the first sector and the sectors per cluster as the root's source context.
    root->SetSourceContext(firstSector, sectorsPerCluster);
    root->SetFileSystemType(FsFat32);
    return root;
}


using brvtest::readFile;
using brvtest::TempDir;
using brvtest::writeFile;

// Entry names of a folder, sorted.
inline std::vector<std::string> listDir(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code ec;
    // Errors go into ec, so a missing folder gives an empty list instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(path, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Records what the writer reports; cancels once cancelAfterBytes bytes were reported.
class RecordingSaveSink : public IRecoverSink {
  public:
    void OnStage(uint32_t, std::u16string_view, uint64_t t) override { total = t; }
    void OnPosition(uint64_t position, uint64_t) override
    {
        bytes = position;
        // Once the threshold is reached, every later report cancels again; the default UINT64_MAX
        // is reached only by a position of that value.
        if (position >= cancelAfterBytes)
            token.Cancel();
    }
    void OnCounters(std::span<const uint64_t> counters) override
    {
        // Indexes the span by the counter constants, so every report must carry at least that many
        // counters.
        files = counters[RecoveredFiles];
        failed = counters[FailedFiles];
        counted = counters[WrittenBytes];
    }
    void OnFile(std::u16string_view name) override { names.emplace_back(name); }
    void OnFinish(const Status& status) override { finishes.push_back(status); }

    CancelToken token;
    uint64_t total = 0; // of the last stage
    uint64_t bytes = 0; // last position
    uint64_t files = 0; // last counters
    uint64_t failed = 0;
    uint64_t counted = 0;
    std::vector<std::u16string> names;
    std::vector<Status> finishes;
    uint64_t cancelAfterBytes = UINT64_MAX;
};

// Points the process log at a file for the lifetime of the object.
class LogCapture {
  public:
    LogCapture() : m_path(m_dir.file("log.txt"))
    {
        LogResetForTests();
        LogInitA(m_path.c_str(), 0, LogKindFile);
    }
    // The destructor body resets the log before m_dir's destructor removes the folder.
    ~LogCapture() { LogResetForTests(); }
    std::string text() const { return readFile(m_path); }
    // Looks for the text followed by CR LF, so it also matches the end of a longer line.
    bool contains(const std::string& line) const { return text().find(line + "\r\n") != std::string::npos; }

  private:
    // Declared before m_path, so it already exists when the constructor builds m_path from it.
    TempDir m_dir;
    std::string m_path;
};

// Device bytes where every byte tells its position: data copied from the wrong place shows.
inline std::vector<uint8_t> patternImage(size_t sectors)
{
    std::vector<uint8_t> image(sectors * kSectorSize);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>((i / kSectorSize) * 7 + i % 251);
    return image;
}

} // namespace brv::test
