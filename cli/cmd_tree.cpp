// `tree` lists a volume's catalogue; `recover` saves matching files from it.
#include <fnmatch.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/recover_progress.h"
#include "cli/tree_print.h"
#include "cli/volume_open.h"
#include "common/text.h"
#include "output/recovery_writer.h"

namespace brv::cli {

int cmdTree(int argc, char** argv)
{
    Args args(argc, argv, volumeValueOptions(), {"json"});
    if (!args.ok() || args.positionals().empty()) {
        std::fprintf(stderr,
                     "%s%susage: brevindel-cli tree <device|image>... [--offset SECTORS | --partition N] "
                     "[--fs auto|fat|ntfs|exfat] [--json]\n",
                     args.error().c_str(), args.error().empty() ? "" : "\n");
        return kExitUsage;
    }
    OpenedVolume vol;
    if (int rc = openAndBuild(args, args.positionals(), vol))
        return rc;
    if (args.flag("json"))
        printTreeJson(stdout, vol.root);
    else
        printTreeText(stdout, vol.root);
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

int cmdRecover(int argc, char** argv)
{
    auto valueOptions = volumeValueOptions();
    valueOptions.push_back("out");
    valueOptions.push_back("include");
    Args args(argc, argv, valueOptions, {"deleted-only"});
    if (!args.ok() || args.positionals().empty() || !args.value("out")) {
        std::fprintf(stderr,
                     "%s%susage: brevindel-cli recover <device|image>... --out DIR [--offset SECTORS | "
                     "--partition N] [--fs auto|fat|ntfs|exfat]"
                     " [--deleted-only] [--include GLOB]...\n",
                     args.error().c_str(), args.error().empty() ? "" : "\n");
        return kExitUsage;
    }
    const std::string outDir = *args.value("out");
    struct stat st {};
    if (::stat(outDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "brevindel-cli: output folder '%s' does not exist\n", outDir.c_str());
        return kExitFailure;
    }
    OpenedVolume vol;
    if (int rc = openAndBuild(args, args.positionals(), vol))
        return rc;

    const auto globs = args.values("include");
    const bool deletedOnly = args.flag("deleted-only");
    uint32_t selected = 0;
    uint64_t selectedBytes = 0;
    walkTree(vol.root, [&](CFileNode* n, const std::string& path, int) {
        IFileProperties* p = n->GetProperties();
        if (!p || p->IsFolder())
            return;
        if (deletedOnly && !underDeleted(n))
            return;
        if (!matchesAny(globs, path))
            return;
        // Only the file itself here; folder states are settled once below (no per-file walk up).
        vol.root->SetCheckState(n, true, CheckChecked);
        ++selected;
        selectedBytes += p->GetSize();
    });
    if (selected == 0) {
        std::fprintf(stderr, "brevindel-cli: no file matches\n");
        return kExitFailure;
    }
    RefreshCheckStates(vol.root);

    CliRecoverCallback callback;
    callback.BeginSave(selected, selectedBytes);
    RecoveryWriter writer(&callback, vol.readDevice);
    std::string created;
    const bool ok = writer.RecoverTree(vol.root, outDir, created);
    callback.Finish();
    if (!ok) {
        std::fprintf(stderr, "brevindel-cli: cannot write into '%s'\n", outDir.c_str());
        return kExitFailure;
    }
    std::printf("saved to: %s\nfiles: %u of %u\nbytes: %" PRIu64 " (%s)\nfailures: %u\n", created.c_str(),
                writer.GetRecoveredCount(), selected, callback.Bytes(), FormatRecoverSize(callback.Bytes()).c_str(),
                writer.GetFailedCount());
    std::printf("damaged files: %zu\n", writer.GetDamagedFiles().size());
    printDamagedFiles(stdout, writer);
    if (writer.GetStatus() == RecoverCancelled)
        return kExitFailure;
    return (writer.GetRecoveredCount() == 0 || writer.GetFailedCount() > 0) ? kExitFailure : kExitOk;
}

} // namespace brv::cli
