/*
 * Builds a RecoveryWriter around a progress bar and a cancel token, runs it over the checked nodes
 * of a tree, and copies its counts and lists into a SaveResult. The print functions then turn that
 * result into summary lines on stdout and a stop reason on stderr. saveWholeTree only marks the
 * tree checked and hands over to saveCheckedTree, so both paths share one save routine.
 */
#include "cli/save_tree.h"

#include <cinttypes>
#include <cstdio>

#include "cli/cli_util.h"
#include "cli/recover_progress.h"
#include "cli/scan_progress.h"
#include "output/recovery_writer.h"

namespace brv::cli {

SaveResult saveCheckedTree(CFileNode* root, IStorageDev* device, const std::string& outDir,
                           IRecoverRecordSink* report, SaveNaming naming)
{
    // Installs the SIGINT, SIGTERM and SIGHUP handlers before the writer starts. Once installed, a
    // signal records itself in interruptSignal and cancels interruptToken.
    cancelOnInterrupt();
    CancelToken saveToken;
    SaveProgressBar bar(saveToken);
    Progress progress(&bar, &saveToken);
    RecoveryWriter writer(device, progress);
    writer.SetRecordSink(report);
    writer.SetNaming(naming);
    SaveResult result;
    // RecoverTree returns the status and fills result.created with the top folder it made. The
    // getters below are read after it returns, so the counts cover everything done up to the point
    // where it stopped, whether it finished, failed or was cancelled.
    result.status = writer.RecoverTree(root, outDir, result.created);
    result.recovered = writer.GetRecoveredCount();
    result.failed = writer.GetFailedCount();
    result.bytes = writer.GetWrittenBytes();
    result.damaged = writer.GetDamagedFiles();
    result.failedFiles = writer.GetFailedFiles();
    result.shortened = writer.GetShortenedNames();
    result.renamed = writer.GetRenamedNames();
    return result;
}

SaveResult saveWholeTree(CFileSystemNode* root, IStorageDev* device, const std::string& outDir,
                         IRecoverRecordSink* report, SaveNaming naming)
{
    // saveCheckedTree saves only checked nodes, so the root is set to CheckChecked first.
    root->SetCheckState(root, false, CheckChecked);
    return saveCheckedTree(root, device, outDir, report, naming);
}

void printSaveSummary(const SaveResult& result, uint32_t selected)
{
    // "saved to:" shows "-" in place of result.created when the status failed. Paths are passed
    // through escapedText.
    std::printf("saved to: %s\nfiles: %u of %u\nbytes: %" PRIu64 " (%s)\nfailures: %u\n",
                result.status.failed() ? "-" : escapedText(result.created).c_str(), result.recovered, selected,
                result.bytes, FormatRecoverSize(result.bytes).c_str(), result.failed);
    std::printf("damaged files: %zu\n", result.damaged.size());
    if (!result.shortened.empty())
        std::printf("shortened names: %zu\n", result.shortened.size());
    if (!result.renamed.empty())
        std::printf("renamed names: %zu\n", result.renamed.size());
    printFailedFiles(stdout, result.failedFiles);
    printDamagedFiles(stdout, result.damaged);
    printShortenedNames(stdout, result.shortened);
    printRenamedNames(stdout, result.renamed);
    // The stop reason comes last and goes to stderr, so stdout holds only the summary and the
    // lists.
    printSaveStop(result);
}

void printFailedFiles(FILE* out, const std::vector<FailedFile>& failed)
{
    for (const FailedFile& f : failed)
        std::fprintf(out, "%s: %s (%s)\n", f.partial ? "partial" : "failed", escapedText(f.path).c_str(),
                     escapedText(f.reason).c_str());
}

void printSaveStop(const SaveResult& result)
{
    if (result.status.failed())
        std::fprintf(stderr, "brevindel-cli: saving stopped: %s\n", escapedText(result.status.reason).c_str());
    else if (result.status.cancelled())
        std::fprintf(stderr, "brevindel-cli: interrupted; the files saved so far are whole\n");
}

void printShortenedNames(FILE* out, const std::vector<ShortenedName>& shortened)
{
    for (const ShortenedName& s : shortened)
        std::fprintf(out, "shortened: %s (name on disk: %s)\n", s.saved.c_str(), s.original.c_str());
}

void printRenamedNames(FILE* out, const std::vector<ShortenedName>& renamed)
{
    for (const ShortenedName& s : renamed)
        std::fprintf(out, "renamed: %s (name on disk: %s)\n", escapedText(s.saved).c_str(),
                     escapedText(s.original).c_str());
}

void printDamagedFiles(FILE* out, const std::vector<DamagedFile>& damaged)
{
    for (const DamagedFile& d : damaged) {
        std::string ranges;
        // Ranges end exclusive, so each one prints as begin to end-1. Only the first range carries
        // the "; missing bytes " prefix. Example: {0,512} and {4096,8192} give "; missing bytes
        // 0-511, 4096-8191". With no ranges, only the sector count appears.
        for (const ByteRange& r : d.missing)
            ranges += (ranges.empty() ? "; missing bytes " : ", ") + std::to_string(r.begin) + "-" +
                      std::to_string(r.end - 1);
        std::fprintf(out, "damaged: %s (%" PRIu64 " unreadable sectors%s)\n", escapedText(d.path).c_str(),
                     d.unreadableSectors, ranges.c_str());
    }
}

} // namespace brv::cli
