/*
 * Builds the catalogue's "Raw Files" tree from the file set. BuildRawTree makes the root, filters
 * each record by enabled type, used cluster and nonzero length, and hands it to addRawFile.
 * addRawFile keeps one folder per type and gives files numbered names; once a type reaches
 * kFolderSize files, it splits that type into range sub-folders, and the newest one takes new
 * files. finish then relabels or drops the last range folder of each type. m_root, m_counters and
 * m_folders are working state for one BuildRawTree call only.
 */
#include "raw/raw_tree_builder.h"

#include <cstdio>

#include "catalogue/ui_text.h"
#include "common/text.h"
#include "raw/raw_properties.h"
#include "scan/contract/search_settings.h"

namespace brv {

namespace {

constexpr uint32_t kTextDisposing = 1501; // "Dispose RAW files..."
constexpr uint32_t kTextRawFiles = 1502;  // "Raw Files"

// Inclusive range label: for example, 301 and 600 give "301-600".
std::u16string rangeName(uint64_t first, uint64_t last)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu-%llu", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(last));
    return asciiToU16(buf);
}

CFileNode* makeFolderNode(std::u16string_view name)
{
    auto* node = new CFileNode;
    node->SetProperties(CRAWFileProperties::MakeFolder(name).release());
    return node;
}

void renameNode(CFileNode* node, std::u16string_view name)
{
    if (node)
        if (auto* p = dynamic_cast<CRAWFileProperties*>(node->GetProperties()))
            p->SetName(name);
}

} // namespace

// The name falls back from description to short name to the bare code number. The folder is
// prepended, so the most recently opened type comes first under the root.
CFileNode* RawTreeBuilder::makeTypeFolder(int32_t type)
{
    const auto& table = RawFileTypeTable::Get();
    std::u16string name(table.GetDescription(type));
    if (name.empty())
        name = table.GetShortName(type);
    if (name.empty())
        name = asciiToU16(std::to_string(type));
    CFileNode* folder = makeFolderNode(name);
    m_root->PrependChild(folder);
    return folder;
}

void RawTreeBuilder::addRawFile(const RawFileRecord& record)
{
    const int32_t type = record.fileType;
    // Out-of-range codes are dropped silently, because m_counters and m_folders are sized by
    // CodeLimit.
    if (type < 0 || static_cast<size_t>(type) >= m_counters.size())
        return;
    const auto t = static_cast<size_t>(type);
    if (!m_folders[t])
        m_folders[t] = makeTypeFolder(type);

    // The counter is per type and the first file gets 1. "%03u" pads to three digits, so file 7 is
    // "FILE007." plus the short name, and from 1000 on names take four digits.
    const uint32_t n = ++m_counters[t];
    const auto shortName = RawFileTypeTable::Get().GetShortName(type);
    char buf[32];
    std::snprintf(buf, sizeof buf, "FILE%03u.", n);
    std::u16string name = asciiToU16(buf);
    name.append(shortName);
    auto* file = new CFileNode;
    file->SetProperties(CRAWFileProperties::MakeFile(name, record.startSector, record.length).release());

    // From file 301 on, the type folder's first child is the newest range folder (prepended at n =
    // 300, 600, ...), so the file lands there. Earlier files sit directly in the type folder.
    if (n >= kFolderSize + 1 && m_folders[t]->GetFirstChild())
        m_folders[t]->GetFirstChild()->PrependChild(file);
    else
        m_folders[t]->PrependChild(file);

    // Every kFolderSize files, a fresh range folder is opened for the next batch; at n = 600, for
    // example, it is "601-900".
    if (n % kFolderSize == 0) {
        // At n = 300 the type folder itself holds files 1-300. It is detached and renamed "1-300",
        // and a new type folder wraps it, so from then on every range folder sits one level below
        // the type folder.
        if (n == kFolderSize) {
            // The type folder becomes the first range folder inside a new type folder.
            CFileNode* old = m_folders[t];
            m_root->RemoveChild(old);
            renameNode(old, rangeName(n - (kFolderSize - 1), n));
            m_folders[t] = makeTypeFolder(type);
            m_folders[t]->PrependChild(old);
        }
        m_folders[t]->PrependChild(makeFolderNode(rangeName(uint64_t{n} + 1, uint64_t{n} + kFolderSize)));
    }
}

void RawTreeBuilder::finish()
{
    for (size_t t = 0; t < m_counters.size(); ++t) {
        const uint32_t n = m_counters[t];
        // Types with fewer than kFolderSize files never got range folders and need no tidying.
        if (n < kFolderSize || !m_folders[t])
            continue;
        CFileNode* newest = m_folders[t]->GetFirstChild();
        if (!newest)
            continue;
        if (n % kFolderSize == 0) {
            // The range folder opened for the next file stayed empty: drop it.
            if (!newest->GetFirstChild()) {
                m_folders[t]->RemoveChild(newest);
                DeleteTree(newest);
            }
        } else {
            // The newest range folder was labelled for a full batch, so it is relabelled to what
            // it holds: n = 450 gives 450/300*300+1 = 301, so "301-450".
            renameNode(newest, rangeName(uint64_t{n} / kFolderSize * kFolderSize + 1, n));
        }
    }
}

Outcome<TreePtr> RawTreeBuilder::BuildRawTree(const RawFileSet* files, IIsClusterUsed* usedClusters,
                                              const SearchSettings& settings, Progress& progress)
{
    if (!settings.rawEnabled)
        return {nullptr, Status::Failed("RAW recovery is switched off")};
    TreePtr root(new CFileSystemNode);
    m_root = root.get();
    m_root->SetProperties(CRAWFileProperties::MakeFolder(DefaultUiText(kTextRawFiles)).release());
    m_root->SetSourceContext(0, 1);
    m_root->SetFileSystemType(FsRaw);
    const auto slots = static_cast<size_t>(RawFileTypeTable::Get().CodeLimit());
    m_counters.assign(slots, 0);
    m_folders.assign(slots, nullptr);

    // Counting asks the cluster map about every file: only worth it when someone watches.
    uint64_t count = 0;
    // The stage total counts set entries outside used clusters, looked up by their set key,
    // without the type or length filters applied below.
    if (files && progress.Sink())
        for (const auto& [sector, record] : *files)
            if (!usedClusters || !usedClusters->IsClusterUsed(sector))
                ++count;
    BeginStage(progress, kTextDisposing, count);

    std::vector<bool> enabled(slots, false);
    for (int32_t code : settings.enabledTypes)
        if (code >= 0 && static_cast<size_t>(code) < slots)
            enabled[static_cast<size_t>(code)] = true;

    // A record without a length could not be measured: it is left out rather than given
    // another file's length.
    RawFileRecord templ;
    Status status = Status::Ok();
    if (files) {
        for (const auto& [sector, record] : *files) {
            const int32_t t = record->fileType;
            if (t < 0 || static_cast<size_t>(t) >= slots || !enabled[static_cast<size_t>(t)])
                continue;
            if (usedClusters && usedClusters->IsClusterUsed(record->startSector))
                continue;
            if (record->length == 0)
                continue;
            // Only these four fields are copied into one reused record; addRawFile reads just
            // type, start sector and length.
            templ.length = record->length;
            templ.startSector = record->startSector;
            templ.fileType = record->fileType;
            templ.analyser = record->analyser;
            addRawFile(templ);
            progress.Advance(1);
            // On cancel the loop stops, but finish still runs, so the partial tree gets the same
            // range-folder tidying as a full one.
            if (progress.Cancelled()) {
                status = Status::Cancelled();
                break;
            }
        }
    }
    finish();
    // Ownership of the tree passes to the caller through root; m_root is only a working pointer.
    m_root = nullptr;
    return {std::move(root), std::move(status)};
}

Outcome<TreePtr> BuildRawTree(const RawFileSet* files, IIsClusterUsed* usedClusters,
                              const SearchSettings& settings, Progress& progress)
{
    RawTreeBuilder builder;
    Outcome<TreePtr> out = builder.BuildRawTree(files, usedClusters, settings, progress);
    // The builder is used once, and Finish receives its status, including Cancelled or the RAW-off
    // failure.
    progress.Finish(out.status);
    return out;
}

} // namespace brv
