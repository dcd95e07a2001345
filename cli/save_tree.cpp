#include "cli/save_tree.h"

#include <cinttypes>
#include <cstdio>

#include "cli/recover_progress.h"
#include "output/recovery_writer.h"

namespace brv::cli {

SaveResult saveCheckedTree(CFileNode* root, IStorageDev* device, const std::string& outDir)
{
    SaveProgressBar bar;
    Progress progress(&bar, nullptr);
    RecoveryWriter writer(device, progress);
    SaveResult result;
    result.status = writer.RecoverTree(root, outDir, result.created);
    result.recovered = writer.GetRecoveredCount();
    result.failed = writer.GetFailedCount();
    result.bytes = writer.GetWrittenBytes();
    result.damaged = writer.GetDamagedFiles();
    return result;
}

SaveResult saveWholeTree(CFileSystemNode* root, IStorageDev* device, const std::string& outDir)
{
    root->SetCheckState(root, false, CheckChecked);
    return saveCheckedTree(root, device, outDir);
}

void printSaveSummary(const SaveResult& result, uint32_t selected)
{
    std::printf("saved to: %s\nfiles: %u of %u\nbytes: %" PRIu64 " (%s)\nfailures: %u\n",
                result.status.failed() ? "-" : result.created.c_str(), result.recovered, selected,
                result.bytes, FormatRecoverSize(result.bytes).c_str(), result.failed);
    std::printf("damaged files: %zu\n", result.damaged.size());
    printDamagedFiles(stdout, result.damaged);
}

void printDamagedFiles(FILE* out, const std::vector<DamagedFile>& damaged)
{
    for (const DamagedFile& d : damaged)
        std::fprintf(out, "damaged: %s (%" PRIu64 " unreadable sectors)\n", d.path.c_str(), d.unreadableSectors);
}

} // namespace brv::cli
