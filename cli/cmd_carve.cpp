// `carve`: finds files by their content on a device or image and lists or saves them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/file_node.h"
#include "check/file_check.h"
#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/file_info_json.h"
#include "cli/file_selection.h"
#include "cli/save_report.h"
#include "cli/save_tree.h"
#include "cli/scan_progress.h"
#include "cli/source_guard.h"
#include "common/text.h"
#include "fileinfo/file_info_reader.h"
#include "output/target_files.h"
#include "raw/analyser_registry.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "scan/scan_session.h"
#include "storage/disk_dev.h"

namespace brv::cli {

namespace {

// One path component from a catalogue name, made safe the way the writer saves it.
std::string safeComponent(const IFileProperties* p)
{
    // makeSafeFileName writes into a fresh string, so the result holds only this one component.
    std::string s;
    makeSafeFileName(p->NameView(), s);
    return s;
}

// node points into the tree built by the scan session and is valid only until DeleteTree(root) at
// the end of cmdCarve. dirs is a copy of the folder stack at the moment the file was met, so each
// entry keeps its own path.
struct FoundFile {
    CFileNode* node;
    std::vector<std::string> dirs; // safe folder names below the root
    std::string name;
};

// Walks the tree depth first and appends the files to out. dirs works as a stack: it is pushed
// before each descent and popped after it, so it has the same contents on return as on entry. A
// child with no properties is skipped together with everything under it.
void collectFiles(CFileNode* folder, std::vector<std::string>& dirs, std::vector<FoundFile>& out)
{
    // Children are listed newest first; keep the order files were found in.
    std::vector<CFileNode*> kids;
    // The siblings are copied first because the list can only be walked forward, and the reverse
    // pass below needs them all.
    for (CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling())
        kids.push_back(c);
    // For example, children listed as C, B, A (newest first) are visited as A, B, C.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        const IFileProperties* p = (*it)->GetProperties();
        if (!p)
            continue;
        if (p->IsFolder()) {
            // A file X inside a folder F is recorded with dirs {F} and name X.
            dirs.push_back(safeComponent(p));
            collectFiles(*it, dirs, out);
            dirs.pop_back();
        } else {
            out.push_back({*it, dirs, safeComponent(p)});
        }
    }
}

} // namespace

// Scans the device for content signatures only and builds the tree of carved files. It flattens
// that tree into a list sorted by start sector and can filter the list by content. It then either
// lists the files or saves them. root is freed by DeleteTree on every return after it is built.
int cmdCarve(const CarveOptions& options)
{
    const bool list = options.list;
    const auto& out = options.out;
    SearchSettings settings;
    settings.enabledTypes = options.types;
    // When --max-size is absent, the default limit in SearchSettings is kept.
    if (options.maxSize)
        settings.maxRawFileSize = *options.maxSize;
    settings.rawEnabled = true;
    settings.rawOnly = true;
    {
        // Types whose analysers are not part of this build find nothing: say so.
        RawAnalyserList probe;
        std::vector<std::string> missing;
        // One probe list is shared across the types. A type counts as missing only when no
        // analyser can be created for it and no analyser already in probe covers it.
        for (int32_t code : settings.enabledTypes)
            if (!CreateAnalyserForType(code, probe) && !IsTypeCovered(probe, code))
                missing.push_back(toUtf8(RawFileTypeTable::Get().GetShortName(code)));
        if (!missing.empty()) {
            std::string names;
            for (const auto& m : missing)
                names += (names.empty() ? "" : ",") + m;
            std::fprintf(stderr, "brevindel-cli: note: no analyser for %s in this build\n", names.c_str());
        }
    }

    // The report path is checked before the device is opened, so a bad path fails before any read.
    if (options.report && !SaveReport::checkPath(*options.report, {options.image}, options.allowSource))
        return kExitFailure;
    const std::string& path = options.image;
    // The destination is checked only when saving; listing writes nothing to disk.
    if (!list && out && !destinationAllowed(*out, {path}, options.allowSource))
        return kExitFailure;
    CDiskDev disk(path);
    if (reportOpenFailure(disk, path))
        return kExitFailure;
    // Taken from the disk itself; used for the report header and the closing summary.
    const uint64_t sectors = disk.GetSectorCount();
    DeviceMap map;
    if (!map.open(disk, options.map))
        return kExitFailure;
    // From here on, reads go through the map's device rather than straight to the disk.
    IStorageDev& device = *map.device();

    // A card pulled out stops the scan as Ctrl-C does, rather than have every block fail.
    map.mapped()->SetGoneToken(&interruptToken);
    const auto gone = [&] { return map.mapped()->DeviceGone(); };
    ScanSession session(device, std::move(settings));
    // A cancelled scan is not a failure here: the tree is still built from what was found before
    // the stop.
    const Status scanned = runScanWithProgress("carving", session, gone);
    if (scanned.failed()) {
        std::fprintf(stderr, "brevindel-cli: cannot scan '%s': %s\n", path.c_str(), scanned.reason.c_str());
        return kExitFailure;
    }
    Progress treeProgress;
    // The tree is released into a raw pointer, and each later exit path calls DeleteTree(root)
    // itself. A null root means the session built no raw-file tree.
    CFileSystemNode* root = session.BuildRawFilesTree(treeProgress).value.release();
    if (!root) {
        std::fprintf(stderr, "brevindel-cli: RAW recovery is switched off\n");
        return kExitFailure;
    }
    std::vector<FoundFile> found;
    std::vector<std::string> dirs;
    collectFiles(root, dirs, found);
    // Orders files by the start sector of their first data run, so output follows disk order: a
    // file starting at 2048 comes before one at 4096. std::sort is not stable, so files with equal
    // starts come in no fixed order.
    std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
        return a.node->GetProperties()->GetDataRunList()->GetRun(0).start <
               b.node->GetProperties()->GetDataRunList()->GetRun(0).start;
    });
    // What each file holds is read once, for the choosing options and the listing alike.
    DeviceFileInfoSource info(&device);
    const bool byContent = options.select.ByContent();
    if (byContent) {
        FileMatcher matcher(options.select);
        matcher.SetInfoSource(&info);
        // The path matched is built as dirs joined with "/" plus the name. For example, dirs {F}
        // and name X give "F/X".
        std::erase_if(found, [&matcher](const FoundFile& f) {
            std::string rel;
            for (const auto& d : f.dirs)
                rel += d + "/";
            return !matcher.Matches(*f.node, rel + f.name);
        });
    }

    int rc = kExitOk;
    // Nothing more can be read from a device that is gone: saving would only write files of
    // zeros, so what was found is listed instead.
    const bool deviceGone = gone();
    if (deviceGone && !list)
        std::fprintf(stderr,
                     "brevindel-cli: nothing saved; plug the device in again and run the command once more\n");
    if (list || deviceGone) {
        // The JSON is one object holding a "files" array; the closing "]}" comes after the loop.
        if (options.json)
            std::printf("{\"files\":[");
        else
            std::printf("start_sector\tlength\ttype\tpath%s\n", options.check ? "\tcheck\tdetail" : "");
        bool first = true;
        for (const auto& f : found) {
            const IFileProperties* p = f.node->GetProperties();
            const std::string name = toUtf8(p->NameView());
            // The type is the text after the last dot of the catalogue name: "a.b.x" gives "x",
            // and a name with no dot gives an empty type.
            const size_t dot = name.rfind('.');
            const std::string type = dot == std::string::npos ? "" : name.substr(dot + 1);
            std::string rel;
            for (const auto& d : f.dirs)
                rel += d + "/";
            rel += f.name;
            // Same key as the sort, so the rows come out in ascending start order.
            const uint64_t start = p->GetDataRunList()->GetRun(0).start;
            std::optional<CheckResult> check;
            // After an interrupt, the remaining files are still listed, just without a check.
            if (options.check && !interruptToken.IsCancelled())
                check = CheckFile(f.node, &disk, &interruptToken);
            if (options.json) {
                std::printf("%s\n{\"startSector\":%" PRIu64 ",\"length\":%" PRIu64 ",\"type\":%s,\"path\":%s",
                            first ? "" : ",", start, p->GetSize(), jsonString(type).c_str(),
                            jsonString(rel).c_str());
                if (check)
                    std::printf(",\"check\":%s", checkJson(*check).c_str());
                std::printf("%s}", fileInfoJsonMembers(info.InfoOf(*f.node)).c_str());
            } else {
                std::printf("%" PRIu64 "\t%" PRIu64 "\t%s\t%s", start, p->GetSize(),
                            escapedText(type).c_str(), escapedText(rel).c_str());
                if (check)
                    std::printf("\t%s\t%s", CheckVerdictName(check->verdict),
                                escapedText(CheckDetail(*check)).c_str());
                std::printf("\n");
            }
            first = false;
        }
        if (options.json)
            std::printf("\n]}\n");
        // An empty result overrides the interrupted code with kExitFailure.
        if (interruptToken.IsCancelled())
            rc = interruptedExitCode();
        if (found.empty())
            rc = kExitFailure; // nothing found, as every other command says it
    } else {
        // The output folder is created only now, after the scan has found something to save.
        if (!makeOutputFolder(*out)) {
            DeleteTree(root);
            return kExitFailure;
        }
        std::unique_ptr<SaveReport> report;
        if (options.report) {
            report = std::make_unique<SaveReport>(*options.report);
            if (!report->begin("carve", {{path}, std::nullopt, std::nullopt, sectors}, *out)) {
                DeleteTree(root);
                return kExitFailure;
            }
        }
        SaveResult saved;
        // Each file that passed is marked checked, and RefreshCheckStates then runs over the whole
        // tree before only the checked files are saved.
        if (!found.empty() && byContent) {
            // Only the files that passed.
            for (const FoundFile& f : found)
                root->SetCheckState(f.node, true, CheckChecked);
            RefreshCheckStates(root);
            saved = saveCheckedTree(root, &device, *out, report.get(), options.nameBy);
        } else if (!found.empty()) {
            saved = saveWholeTree(root, &device, *out, report.get(), options.nameBy);
        }
        // finish runs whenever a report was started, even if nothing was saved. It is given the
        // count of files found, not the count saved.
        const bool reported = !report || report->finish(saved, static_cast<uint32_t>(found.size()));
        // A save that stopped part way (a full destination) still names what it saved.
        const bool ok = !found.empty() && !saved.created.empty();
        if (ok)
            std::fprintf(stderr, "saved %u file(s) to %s", saved.recovered, escapedText(saved.created).c_str());
        else
            std::fprintf(stderr, "brevindel-cli: nothing saved");
        if (saved.failed)
            std::fprintf(stderr, ", %u failed", saved.failed);
        if (!saved.damaged.empty())
            std::fprintf(stderr, ", %zu damaged", saved.damaged.size());
        std::fputc('\n', stderr);
        printFailedFiles(stderr, saved.failedFiles);
        printDamagedFiles(stderr, saved.damaged);
        printShortenedNames(stderr, saved.shortened);
        printSaveStop(saved);
        // A partial save still fails the run when it is incomplete, saved nothing, or its report
        // could not be finished.
        if (!ok || saved.status.failed() || saved.incomplete() || saved.recovered == 0 || !reported)
            rc = kExitFailure;
        // Either kind of interruption replaces any failure code with the interrupted code.
        if (scanned.cancelled() || saved.status.cancelled())
            rc = interruptedExitCode();
    }
    // Both summary lines come from data that lives only until DeleteTree, so they are printed
    // before it.
    std::fprintf(stderr, "found %zu file(s) in %" PRIu64 " sectors\n", found.size(), sectors);
    std::fprintf(stderr, "unreadable sectors: %" PRIu64 "\n", session.Statistics().unreadableSectors);
    DeleteTree(root);
    // A device that vanished fails the run, even over an interrupted result.
    if (deviceGone)
        return kExitFailure;
    // A cancelled scan returns the interrupted code even when nothing was found.
    return scanned.cancelled() ? interruptedExitCode() : rc;
}

} // namespace brv::cli
