// `tree` lists a volume's catalogue; `recover` saves matching files from it.
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/save_report.h"
#include "cli/save_tree.h"
#include "cli/tree_print.h"
#include "cli/volume_open.h"
#include "common/text.h"

namespace brv::cli {

int cmdTree(const TreeOptions& options)
{
    OpenedDiskVolume vol;
    if (int rc = openAndBuild(options.volume, options.images, vol))
        return rc;
    if (options.json)
        printTreeJson(stdout, vol.root());
    else
        printTreeText(stdout, vol.root());
    return kExitOk;
}

namespace {

bool underDeleted(const CFileNode* n)
{
    for (; n; n = n->GetParent()) {
        const IFileProperties* p = n->GetProperties();
        if (p && (p->GetStateFlags() & StateDeleted))
            return true;
    }
    return false;
}

bool matchesAny(const std::vector<std::string>& globs, const std::string& path)
{
    if (globs.empty())
        return true;
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const auto& g : globs) {
        // A pattern without '/' is matched against the name alone.
        const std::string& subject = g.find('/') == std::string::npos ? name : path;
        if (fnmatch(g.c_str(), subject.c_str(), FNM_CASEFOLD) == 0)
            return true;
    }
    return false;
}

} // namespace

int cmdRecover(const RecoverOptions& options)
{
    const std::string& outDir = options.out;
    if (!makeOutputFolder(outDir) || (options.report && !SaveReport::checkPath(*options.report)))
        return kExitFailure;
    OpenedDiskVolume vol;
    if (int rc = openAndBuild(options.volume, options.images, vol))
        return rc;
    CFileSystemNode* root = vol.root();

    const auto& globs = options.includes;
    const bool deletedOnly = options.deletedOnly;
    uint32_t selected = 0;
    walkTree(root, [&](CFileNode* n, const std::string& path, int) {
        IFileProperties* p = n->GetProperties();
        if (!p || p->IsFolder())
            return;
        if (deletedOnly && !underDeleted(n))
            return;
        if (!matchesAny(globs, path))
            return;
        // Only the file itself here; folder states are settled once below (no per-file walk up).
        root->SetCheckState(n, true, CheckChecked);
        ++selected;
    });
    if (selected == 0) {
        std::fprintf(stderr, "brevindel-cli: no file matches\n");
        return kExitFailure;
    }
    RefreshCheckStates(root);

    std::unique_ptr<SaveReport> report;
    if (options.report) {
        report = std::make_unique<SaveReport>(*options.report);
        const SaveReport::Source source{options.images, options.volume.partition, options.volume.offset,
                                        vol.readDevice()->GetSectorCount()};
        if (!report->begin("recover", source, outDir))
            return kExitFailure;
    }
    const SaveResult saved = saveCheckedTree(root, vol.readDevice(), outDir, report.get());
    if (saved.status.failed() && saved.created.empty()) {
        printSaveStop(saved);
        if (report)
            report->finish(saved, selected);
        return kExitFailure;
    }
    printSaveSummary(saved, selected);
    const bool reported = !report || report->finish(saved, selected);
    if (saved.status.failed() || !reported)
        return kExitFailure;
    if (saved.status.cancelled())
        return kExitInterrupted;
    return (saved.recovered == 0 || saved.failed > 0) ? kExitFailure : kExitOk;
}

} // namespace brv::cli
