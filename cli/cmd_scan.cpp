// `scan`: the recovery run as the wizard does it: one full scan, the trees of the volumes
// the device still lists (or what was found by content, and the lost volumes of a disk),
// all under one "Root", listed or saved.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/save_report.h"
#include "cli/save_tree.h"
#include "cli/scan_progress.h"
#include "cli/source_guard.h"
#include "cli/tree_print.h"
#include "scan/contract/search_settings.h"
#include "scan/scan_run.h"
#include "scan/scan_session.h"
#include "storage/disk_dev.h"

namespace brv::cli {

int cmdScan(const ScanOptions& options)
{
    SearchSettings settings;
    settings.enabledTypes = options.types;
    const auto& out = options.out;
    if (out && (!destinationAllowed(*out, {options.image}, options.allowSource) || !makeOutputFolder(*out)))
        return kExitFailure;
    if (options.report && !SaveReport::checkPath(*options.report, {options.image}, options.allowSource))
        return kExitFailure;

    // From here on, Ctrl-C stops the run as a stopped scan: opening a slow card takes reads too.
    cancelOnInterrupt();
    const std::string& path = options.image;
    CDiskDev disk(path);
    if (reportOpenFailure(disk, path))
        return kExitFailure;
    DeviceMap map;
    if (!map.open(disk, options.map))
        return kExitFailure;
    IStorageDev& device = *map.device();

    std::unique_ptr<ScanSession> session;
    std::error_code ec;
    if (options.resume && std::filesystem::exists(*options.resume, ec)) {
        // The map kept with the stopped scan serves unless --map names one, which that run
        // wrote back as it ended.
        auto loaded =
            ScanSession::LoadCheckpoint(device, *options.resume, options.map.path ? nullptr : &map.sectorMap());
        if (!loaded.value) {
            std::fprintf(stderr, "brevindel-cli: cannot go on with the scan kept in '%s': %s\n",
                         escapedText(*options.resume).c_str(), loaded.status.reason.c_str());
            return kExitFailure;
        }
        session = std::move(loaded.value);
        std::fprintf(stderr, "brevindel-cli: going on with the scan from sector %llu of %llu\n",
                     static_cast<unsigned long long>(session->ResumeSector()),
                     static_cast<unsigned long long>(device.GetSectorCount()));
    } else {
        session = std::make_unique<ScanSession>(device, settings);
    }

    // A card pulled out stops the scan as Ctrl-C does, rather than have every block fail.
    map.mapped()->SetGoneToken(&interruptToken);
    ScanProgressSink sink("scanning");
    Progress progress(&sink, &interruptToken);
    Outcome<TreePtr> run = BuildRootFileNode(*session, {}, progress);
    if (run.status.failed()) {
        std::fprintf(stderr, "brevindel-cli: cannot scan '%s': %s\n", path.c_str(),
                     run.status.reason.c_str());
        return kExitFailure;
    }
    const bool gone = map.mapped()->DeviceGone();
    // A scan stopped part way is kept for the next run; one that went to the end has used up
    // what was kept.
    bool kept = false;
    if (options.resume) {
        if (session->CanContinue()) {
            const Status saved = session->SaveCheckpoint(*options.resume, &map.sectorMap());
            kept = saved.ok();
            if (kept)
                std::fprintf(stderr,
                             "brevindel-cli: the scan stopped at sector %llu of %llu; run the same command "
                             "again to go on from there\n",
                             static_cast<unsigned long long>(session->StoppedAtSector()),
                             static_cast<unsigned long long>(device.GetSectorCount()));
            else
                std::fprintf(stderr, "brevindel-cli: cannot keep the scan for later: %s\n",
                             saved.reason.c_str());
        } else {
            std::filesystem::remove(*options.resume, ec);
        }
    }
    if (!run.value) {
        if (gone) {
            std::fprintf(stderr, "brevindel-cli: the device disappeared; nothing was found before\n");
            return kExitFailure;
        }
        std::fprintf(stderr, "brevindel-cli: interrupted while building a tree; nothing kept\n");
        return interruptedExitCode();
    }
    if (gone)
        std::fprintf(stderr, "brevindel-cli: the device disappeared; keeping what was found so far\n");
    else if (run.status.cancelled())
        std::fprintf(stderr, "brevindel-cli: interrupted; keeping what was found so far\n");

    CFileSystemNode* root = run.value.get();
    // Nothing more can be read from a device that is gone: saving would only write files of
    // zeros. The list of what was found is printed instead; the map (with --map) lets a run
    // with the device back go on without reading its bad areas again.
    if (gone && out)
        std::fprintf(
            stderr, "brevindel-cli: nothing saved; plug the device in again and run the command once more\n");
    // The run that finishes the kept scan saves everything; saving part of it now would only
    // write the same files twice.
    else if (kept && out)
        std::fprintf(stderr, "brevindel-cli: nothing saved yet; the run that finishes the scan saves\n");
    if (!out || gone || kept) {
        // Checked as it is listed: the first lines come while the rest is still being read.
        NodeCheck check;
        if (options.check && !gone)
            check = [&device](const CFileNode* file) {
                if (interruptToken.IsCancelled())
                    return CheckResult{CheckVerdict::NotChecked, "cancelled", std::nullopt};
                return CheckFile(file, &device, &interruptToken);
            };
        if (options.json)
            printTreeJson(stdout, root, {}, check);
        else
            printTreeText(stdout, root, {}, check);
        if (gone)
            return kExitFailure;
        if (run.status.cancelled() || (options.check && interruptToken.IsCancelled()))
            return interruptedExitCode();
        return root->GetFirstChild() ? kExitOk : kExitFailure;
    }
    std::unique_ptr<SaveReport> report;
    if (options.report) {
        report = std::make_unique<SaveReport>(*options.report);
        if (!report->begin("scan", {{path}, std::nullopt, std::nullopt, disk.GetSectorCount()}, *out))
            return kExitFailure;
    }
    const SaveResult saved = saveWholeTree(root, &device, *out, report.get(), options.nameBy);
    SelectionCounters counters;
    root->GetSelectionCounters(counters);
    printSaveSummary(saved, counters.files);
    const bool reported = !report || report->finish(saved, counters.files);
    if (saved.status.failed() || !reported)
        return kExitFailure;
    // Stopped during the scan or the save: what was kept is listed, but the run is not whole.
    if (run.status.cancelled() || saved.status.cancelled())
        return interruptedExitCode();
    return saved.recovered == 0 || saved.incomplete() ? kExitFailure : kExitOk;
}

} // namespace brv::cli
