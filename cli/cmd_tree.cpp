// `tree` lists a volume's catalogue; `recover` saves matching files from it.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/file_selection.h"
#include "cli/save_report.h"
#include "cli/save_tree.h"
#include "cli/scan_progress.h"
#include "cli/source_guard.h"
#include "cli/tree_print.h"
#include "cli/volume_open.h"
#include "common/text.h"
#include "fileinfo/file_info_reader.h"

namespace brv::cli {

namespace {

// The files that pass, and the folders on their paths: what a filtered listing shows.
std::unordered_set<const CFileNode*> selectedNodes(CFileNode* root, const FileMatcher& matcher)
{
    std::unordered_set<const CFileNode*> keep;
    walkTree(root, [&](CFileNode* n, const std::string& path, int) {
        const IFileProperties* p = n->GetProperties();
        // Folders never match on their own account; they get in only as ancestors of a matching
        // file. Nodes without properties are skipped.
        if (!p || p->IsFolder() || !matcher.Matches(*n, path))
            return;
        // Climbs from the matching file toward root, adding each node; insert returning false
        // means an earlier file already added that node and all above it, so the climb stops.
        // Example: a/b/x.jpg then a/b/y.jpg adds x, b and a, then only y. root itself is never
        // added.
        for (const CFileNode* up = n; up && up != root && keep.insert(up).second; up = up->GetParent()) {
        }
    });
    return keep;
}

// Returns true, after a message, when the --name text could not become a pattern; both commands
// then exit with the usage status before opening anything.
bool reportBadName(const FileMatcher& matcher)
{
    if (matcher.Ready())
        return false;
    std::fprintf(stderr, "brevindel-cli: --name: cannot make a pattern of this text\n");
    return true;
}

} // namespace

int cmdTree(const TreeOptions& options)
{
    FileMatcher matcher(options.select);
    if (reportBadName(matcher))
        return kExitUsage;
    OpenedDiskVolume vol;
    if (int rc = openAndBuild(options.volume, options.images, vol, options.map))
        return rc;
    DeviceFileInfoSource info(vol.readDevice());
    // The matcher reads file headers through info for the content options, so it needs the opened
    // volume's device, and info must outlive every Matches call below.
    matcher.SetInfoSource(&info);
    NodeFilter show;
    std::unordered_set<const CFileNode*> keep;
    // Without choosing options show stays empty and the whole tree is printed.
    if (options.select.Active()) {
        keep = selectedNodes(vol.root(), matcher);
        // The lambda holds keep by reference; keep lives to the end of the function, past both
        // print calls.
        show = [&keep](const CFileNode* n) { return keep.count(n) != 0; };
    }
    if (options.json)
        printTreeJson(stdout, vol.root(), show);
    else
        printTreeText(stdout, vol.root(), show);
    // Checked after the listing, so the listing is printed even when some folders or records were
    // unreadable; the result makes the exit a failure.
    const bool incomplete = reportUnreadableMetadata(vol.root(), options.images);
    // A filter that matched nothing is a failure even though the listing was printed.
    if (options.select.Active() && keep.empty()) {
        std::fprintf(stderr, "brevindel-cli: no file matches\n");
        return kExitFailure;
    }
    return incomplete ? kExitFailure : kExitOk;
}

int cmdRecover(const RecoverOptions& options)
{
    FileMatcher matcher(options.select);
    if (reportBadName(matcher))
        return kExitUsage;
    const std::string& outDir = options.out;
    // Destinations are checked before the volume is opened, so a refused --out or --report costs
    // no read of the device.
    if (!destinationAllowed(outDir, options.images, options.allowSource) || !makeOutputFolder(outDir) ||
        (options.report && !SaveReport::checkPath(*options.report, options.images, options.allowSource)))
        return kExitFailure;
    OpenedDiskVolume vol;
    if (int rc = openAndBuild(options.volume, options.images, vol, options.map))
        return rc;
    CFileSystemNode* root = vol.root();
    DeviceFileInfoSource info(vol.readDevice());
    matcher.SetInfoSource(&info);

    uint32_t selected = 0;
    walkTree(root, [&](CFileNode* n, const std::string& path, int) {
        IFileProperties* p = n->GetProperties();
        if (!p || p->IsFolder())
            return;
        if (!matcher.Matches(*n, path))
            return;
        // Only the file itself here; folder states are settled once below (no per-file walk up).
        root->SetCheckState(n, true, CheckChecked);
        // Counts only files, never folders; this number is the "of M" in the summary and the
        // report.
        ++selected;
    });
    if (selected == 0) {
        std::fprintf(stderr, "brevindel-cli: no file matches\n");
        // Still reported with no match, since unreadable metadata may be why nothing matched.
        reportUnreadableMetadata(root, options.images);
        return kExitFailure;
    }
    // Sets every folder's state from the files checked above, in one pass once all of them are
    // checked.
    RefreshCheckStates(root);

    std::unique_ptr<SaveReport> report;
    if (options.report) {
        report = std::make_unique<SaveReport>(*options.report);
        const SaveReport::Source source{options.images, options.volume.partition, options.volume.offset,
                                        vol.readDevice()->GetSectorCount()};
        if (!report->begin("recover", source, outDir))
            return kExitFailure;
    }
    const SaveResult saved = saveCheckedTree(root, vol.readDevice(), outDir, report.get(), options.nameBy);
    // A save that stopped before creating anything prints the stop instead of a summary; the
    // report is still finished so it records the stop.
    if (saved.status.failed() && saved.created.empty()) {
        printSaveStop(saved);
        if (report)
            report->finish(saved, selected);
        return kExitFailure;
    }
    printSaveSummary(saved, selected);
    const bool reported = !report || report->finish(saved, selected);
    // Files the unreadable folders or records held are not among those saved.
    const bool incomplete = reportUnreadableMetadata(root, options.images);
    // Exit order: a failed save or report gives failure first, then cancellation the interrupt
    // code, then nothing recovered, partial files or unreadable metadata give failure.
    if (saved.status.failed() || !reported)
        return kExitFailure;
    if (saved.status.cancelled())
        return interruptedExitCode();
    return (saved.recovered == 0 || saved.incomplete() || incomplete) ? kExitFailure : kExitOk;
}

} // namespace brv::cli
