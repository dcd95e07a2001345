#include "scan/scan_run.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "catalogue/data_run_list.h"
#include "common/text.h"
#include "catalogue/file_properties.h"
#include "fs/fat/fat_file_properties.h"
#include "fs/volume_opener.h"
#include "raw/raw_type_table.h"
#include "scan/scan_session.h"

namespace brv {

namespace {

bool sizesMatch(uint64_t a, uint64_t b)
{
    return (a > b ? a - b : b - a) <= kMatchSlackSectors;
}

bool isFolderNode(const CFileNode& node)
{
    const IFileProperties* p = node.GetProperties();
    return node.GetFirstChild() || !p || p->IsFolder();
}

int32_t typeOfExtension(std::u16string_view name)
{
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos)
        return 0;
    const RawFileTypeInfo* info = RawFileTypeTable::Get().FindByShortName(name.substr(dot + 1));
    return info ? info->typeCode : 0;
}

std::u16string secondName(std::u16string_view name)
{
    std::u16string out(name);
    if (const size_t dot = out.rfind(u'.'); dot != std::u16string::npos)
        out.insert(dot, u"#2");
    return out;
}

using RecordsByLowBits = std::multimap<uint16_t, const RawFileRecord*>;

// The copy of `file` whose data start at `record`'s cluster.
std::unique_ptr<CFileNode> alternativeNode(const IFileProperties& file, const RawFileRecord& record,
                                           const CSearchedPartitionInfo& c)
{
    auto props = std::make_unique<CFATFileProperties>(secondName(file.NameView()), file.GetAttributes());
    props->SetSize(file.GetSize());
    props->SetTimes(file.GetCreationTime(), file.GetModificationTime(), file.GetLastAccessTime());
    props->SetStateFlags(file.GetStateFlags());
    props->SetCheckState(file.GetCheckState());
    const uint64_t clusterBytes = uint64_t(c.sectorsPerCluster) * kSectorSize;
    const uint64_t unit = (record.startSector - c.firstSector) / c.sectorsPerCluster;
    props->SetStartCluster(static_cast<uint32_t>(unit + 2));
    auto runs = std::make_unique<CFATDataRunList>();
    runs->AddRun({unit, (file.GetSize() + clusterBytes - 1) / clusterBytes});
    props->SetDataRunList(std::move(runs));
    auto node = std::make_unique<CFileNode>();
    node->SetProperties(props.release());
    return node;
}

void addAlternatives(CFileNode& folder, const CSearchedPartitionInfo& c, const RecordsByLowBits& records)
{
    for (CFileNode* node = folder.GetFirstChild(); node; node = node->GetNextSibling()) {
        if (isFolderNode(*node)) {
            // The tree's own "Raw Files" folder holds found files, not entries to second-guess.
            if (node->GetFileSystemType() != FsRaw)
                addAlternatives(*node, c, records);
            continue;
        }
        const IFileProperties* file = node->GetProperties();
        const IDataRunList* runs = file->GetDataRunList();
        if (!runs || runs->GetRunCount() == 0)
            continue;
        const int32_t type = typeOfExtension(file->NameView());
        const uint64_t first = c.firstSector + runs->GetRun(0).start * c.sectorsPerCluster;
        auto [from, to] = records.equal_range(static_cast<uint16_t>(first & 0xFFFF));
        CFileNode* last = node;
        for (auto it = from; it != to; ++it) {
            const RawFileRecord& r = *it->second;
            if (r.startSector == first || r.fileType != type)
                continue;
            CFileNode* added = alternativeNode(*file, r, c).release();
            folder.InsertChildAfter(last, added);
            last = added;
        }
        node = last;
    }
}

void renameRoot(CFileNode& root, std::u16string_view name)
{
    IFileProperties* old = root.GetProperties();
    root.SetProperties(new CMyFileProperties(name));
    delete old;
}

std::u16string lostName(uint32_t fileSystemType)
{
    const char* name = FileSystemShortName(fileSystemType);
    // A RAW candidate is not a file system that could have been lost.
    if (!name || fileSystemType == FsRaw)
        return u"Lost";
    return u"Lost(" + asciiToU16(name) + u")";
}

// Builds candidate i, as tree `index` of `count`, and hangs it under root. False when the
// build was cancelled.
bool appendCandidateTree(ScanSession& session, size_t i, size_t index, size_t count, const TypeFilter& types,
                         IScanRunPhases& phases, CFileSystemNode& root, const char16_t* rename)
{
    const CSearchedPartitionInfo& c = *session.Candidates()[i];
    Outcome<TreePtr> tree = session.BuildTree(i, types, phases.BeginTreeBuild(index, count));
    if (tree.value && !tree.status.cancelled()) {
        if (tree.value->GetFileSystemType() == FsFat32)
            AddFat32AlternativeLocations(*tree.value, c, session.RawFiles());
        if (rename)
            renameRoot(*tree.value, rename);
        root.AppendChild(tree.value.release());
    }
    phases.EndTreeBuild(tree.status);
    return !tree.status.cancelled();
}

// Every phase on the caller's one Progress; once the scan has been cancelled the token is
// spent, and the rest runs without it.
class SingleProgressPhases : public IScanRunPhases {
  public:
    explicit SingleProgressPhases(Progress& progress)
        : m_progress(progress), m_uncancellable(progress.Sink(), nullptr)
    {
    }
    Progress& ScanProgress() override { return m_progress; }
    void EndScan(const Status& status) override { m_scanCancelled = status.cancelled(); }
    Progress& BeginTreeBuild(size_t, size_t) override { return rest(); }
    Progress& BeginRawOnlyBuild() override { return rest(); }

  private:
    Progress& rest() { return m_scanCancelled ? m_uncancellable : m_progress; }

    Progress& m_progress;
    Progress m_uncancellable;
    bool m_scanCancelled = false;
};

} // namespace

std::optional<size_t> MatchCandidateToVolume(uint32_t fileSystemType, uint64_t volumeSectors,
                                             const CandidateList& candidates)
{
    for (size_t i = 0; i < candidates.size(); ++i) {
        const CSearchedPartitionInfo& c = *candidates[i];
        if (c.fileSystemType == fileSystemType && c.partitionStart == 0 &&
            sizesMatch(c.sectorCount, volumeSectors))
            return i;
    }
    return std::nullopt;
}

std::vector<size_t> MatchCandidatesToDisk(const PartitionList& partitions, const CandidateList& candidates)
{
    std::vector<size_t> out;
    for (const auto& p : partitions) {
        if (!p)
            continue;
        for (size_t i = 0; i < candidates.size(); ++i) {
            const CSearchedPartitionInfo& c = *candidates[i];
            if (c.fileSystemType == p->fileSystemType && c.partitionStart == p->startSector &&
                sizesMatch(c.sectorCount, p->sectorCount))
                out.push_back(i);
        }
    }
    return out;
}

void AddFat32AlternativeLocations(CFileNode& tree, const CSearchedPartitionInfo& candidate,
                                  const RawFileSet& rawFiles)
{
    if (candidate.sectorsPerCluster == 0)
        return;
    RecordsByLowBits records;
    const uint64_t end = candidate.partitionStart + candidate.sectorCount;
    for (const auto& [sector, record] : rawFiles)
        if (sector > candidate.firstSector && sector <= end)
            records.emplace(static_cast<uint16_t>(sector & 0xFFFF), record.get());
    if (!records.empty())
        addAlternatives(tree, candidate, records);
}

Outcome<TreePtr> BuildRootFileNode(IStorageDev& device, const SearchSettings& settings,
                                   const TypeFilter& types, IScanRunPhases& phases)
{
    ScanSession session(device, settings);
    const Status scanned = session.Run(phases.ScanProgress());
    phases.EndScan(scanned);
    if (scanned.failed())
        return {nullptr, scanned};

    TreePtr root(new CFileSystemNode);
    root->SetProperties(new CMyFileProperties(u"Root"));

    const bool isDisk = device.GetDeviceType() == DevDisk;
    std::vector<size_t> chosen;
    if (isDisk) {
        PartitionList partitions;
        AnalyzePartitionTable(&device, partitions);
        chosen = MatchCandidatesToDisk(partitions, session.Candidates());
    } else {
        FileSystemProbe probe;
        if (ProbeFileSystem(probe, &device, 0))
            if (auto i = MatchCandidateToVolume(probe.type, device.GetSectorCount(), session.Candidates()))
                chosen.push_back(*i);
    }

    for (size_t k = 0; k < chosen.size(); ++k)
        if (!appendCandidateTree(session, chosen[k], k, chosen.size(), types, phases, *root, nullptr))
            return {nullptr, Status::Cancelled()};

    Status status = scanned;
    if (chosen.empty()) {
        Outcome<TreePtr> raw = session.BuildRawFilesTree(phases.BeginRawOnlyBuild());
        if (raw.value)
            root->AppendChild(raw.value.release());
        phases.EndRawOnlyBuild(raw.status);
        if (raw.status.cancelled()) {
            root->Recount();
            return {std::move(root), Status::Cancelled()};
        }
        // A card whose table was wiped still shows the volumes the scan found on it.
        if (isDisk) {
            std::vector<size_t> lost;
            for (size_t i = 0; i < session.Candidates().size(); ++i)
                if (session.Candidates()[i]->suggested)
                    lost.push_back(i);
            for (size_t k = 0; k < lost.size(); ++k) {
                const uint32_t fs = session.Candidates()[lost[k]]->fileSystemType;
                if (!appendCandidateTree(session, lost[k], k, lost.size(), types, phases, *root,
                                         lostName(fs).c_str()))
                    return {nullptr, Status::Cancelled()};
            }
        }
    }
    root->Recount();
    return {std::move(root), status};
}

Outcome<TreePtr> BuildRootFileNode(IStorageDev& device, const SearchSettings& settings,
                                   const TypeFilter& types, Progress& progress)
{
    SingleProgressPhases phases(progress);
    return BuildRootFileNode(device, settings, types, phases);
}

} // namespace brv
