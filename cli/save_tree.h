#pragma once
// Saving the checked part of a tree with a progress bar, shared by `recover`, `search` and
// `carve`.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "catalogue/file_node.h"
#include "common/progress.h"
#include "output/recovery_writer.h"
#include "storage/storage_dev.h"

namespace brv::cli {

struct SaveResult {
    Status status;       // failed: the save could not start, or stopped (status.reason tells why)
    std::string created; // the top folder made under the destination
    uint32_t recovered = 0;
    uint32_t failed = 0;
    uint64_t bytes = 0;
    std::vector<DamagedFile> damaged; // saved, with zeros where the device gave nothing
    std::vector<FailedFile> failedFiles; // not saved, or saved only in part
    std::vector<ShortenedName> shortened; // saved under a shorter name than on disk
    std::vector<ShortenedName> renamed;   // saved with other characters than on disk

    // Some file failed, or was saved only in part or with zeros for sectors the device would
    // not give: the save is not whole, and the command says so with its exit code.
    bool incomplete() const { return failed > 0 || !damaged.empty(); }
};

// Saves the checked files of root (read from device) into a new folder under outDir; every
// file met is recorded in report when one is given.
SaveResult saveCheckedTree(CFileNode* root, IStorageDev* device, const std::string& outDir,
                           IRecoverRecordSink* report = nullptr, SaveNaming naming = SaveNaming::ByType);

// Checks the whole tree, then saves it.
SaveResult saveWholeTree(CFileSystemNode* root, IStorageDev* device, const std::string& outDir,
                         IRecoverRecordSink* report = nullptr, SaveNaming naming = SaveNaming::ByType);

// "saved to:", "files: N of M", "bytes:", "failures:" and "damaged files:" lines on stdout,
// "shortened names:" and "renamed names:" when there are any, then the failed, partial,
// damaged, shortened and renamed files; selected is M. Why a save stopped goes to stderr.
void printSaveSummary(const SaveResult& result, uint32_t selected);

// One "failed: PATH (reason)" or "partial: PATH (reason)" line per file.
void printFailedFiles(FILE* out, const std::vector<FailedFile>& failed);

// Why the save stopped early on stderr: the failure's reason, or Ctrl-C.
void printSaveStop(const SaveResult& result);

// One "shortened: SAVED (name on disk: ORIGINAL)" line per shortened or folded name.
void printShortenedNames(FILE* out, const std::vector<ShortenedName>& shortened);

// One "renamed: SAVED (name on disk: ORIGINAL)" line per name saved with other characters.
void printRenamedNames(FILE* out, const std::vector<ShortenedName>& renamed);

// One "damaged: PATH (N unreadable sectors; missing bytes A-B, C-D)" line per file, the byte
// ranges inclusive and counted from the file's start.
void printDamagedFiles(FILE* out, const std::vector<DamagedFile>& damaged);

} // namespace brv::cli
