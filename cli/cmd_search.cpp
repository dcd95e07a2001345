// `search`: the full combined scan (FAT, NTFS and RAW controllers), the ranked candidate
// volumes it found, and on request one candidate's rebuilt tree, listed or saved.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/disk_set.h"
#include "cli/save_report.h"
#include "cli/save_tree.h"
#include "cli/scan_progress.h"
#include "cli/source_guard.h"
#include "cli/tree_print.h"
#include "common/text.h"
#include "output/target_files.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "scan/scan_run.h"
#include "scan/scan_session.h"
#include "storage/disk_dev.h"

namespace brv::cli {

namespace {


// Turns a candidate's kind code into the word shown in the "kind" column and the JSON "kind"
// field; only 0, 1 and 4 have names of their own, so any other code prints "plain".
const char* kindText(int kind)
{
    switch (kind) {
    case 0: return "NTFS";
    case 1: return "FAT";
    case 4: return "exFAT";
    default: return "plain";
    }
}

// Paired by position with the eight counters ScanStatistics gives through stats[0] to stats[7];
// printCandidates walks both with one index, so this order must follow the counters' order.
constexpr const char* kCounterNames[8] = {"partition tables", "FAT boot records", "FAT folders", "FAT folder parts",
                                          "NTFS boot records", "NTFS file records", "files identified",
                                          "files found"};
// Kept apart from the eight names because unreadable sectors come from their own field,
// stats.unreadableSectors, not from the indexed counters.
constexpr const char* kUnreadableName = "unreadable sectors";

// Counts what is asked of the device, for --read-stats: how much a command read of it.
class ReadCounter : public IStorageDev {
  public:
    // Holds a reference, so the wrapped device must outlive the counter; cmdSearch keeps both
    // alive to the end of the command.
    explicit ReadCounter(IStorageDev& inner) : m_inner(inner) {}
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override
    {
        // Counted before the read is tried, so sectors asked for whose read fails still count: the
        // total is what was requested of the device, not what arrived.
        m_sectors += sectorCount;
        return m_inner.ReadSectors(buffer, firstSector, sectorCount);
    }
    // Size and type pass straight through, so the counter can stand in for the device wherever an
    // IStorageDev is taken.
    uint64_t GetSectorCount() override { return m_inner.GetSectorCount(); }
    int GetDeviceType() override { return m_inner.GetDeviceType(); }
    // Sectors times kSectorSize, the same unit printReadStats uses for the whole device.
    uint64_t BytesRead() const { return m_sectors * kSectorSize; }

  private:
    IStorageDev& m_inner;
    uint64_t m_sectors = 0;
};

// Does nothing without a counter, so StatsAtExit can call it on every exit whether or not
// --read-stats was given.
void printReadStats(ReadCounter* counter)
{
    if (!counter)
        return;
    // Worked in double so the percentage avoids integer division; a zero-sector device prints 0%
    // instead of dividing by zero. Example: 250 sectors read of a 1000-sector device prints
    // 25.00%.
    const double device = static_cast<double>(counter->GetSectorCount()) * kSectorSize;
    std::fprintf(stderr, "device bytes read: %" PRIu64 " of %" PRIu64 " (%.2f%%)\n", counter->BytesRead(),
                 counter->GetSectorCount() * kSectorSize,
                 device > 0 ? 100.0 * static_cast<double>(counter->BytesRead()) / device : 0.0);
}

// Both forms list the candidates in the order given, numbered from 1, which is the N that --build
// takes, followed by the scan counters.
void printCandidates(const CandidateList& candidates, const ScanStatistics& stats, bool json)
{
    if (json) {
        std::printf("{\"candidates\":[");
        for (size_t i = 0; i < candidates.size(); ++i) {
            const auto& c = *candidates[i];
            // A comma is written before every entry but the first, so the array stays valid JSON
            // for any count, zero included; text goes through jsonString, numbers are printed
            // bare.
            std::printf("%s{\"index\":%zu,\"kind\":%s,\"fileSystem\":%s,\"partitionStart\":%" PRIu64
                        ",\"sectors\":%" PRIu64 ",\"score\":%" PRIu64 ",\"rank\":%.4f,\"folders\":%" PRIu64
                        ",\"files\":%" PRIu64 ",\"suggested\":%s}",
                        i ? "," : "", i + 1, jsonString(kindText(c.GetCandidateKind())).c_str(),
                        jsonString(fileSystemName(c.fileSystemType)).c_str(), c.partitionStart, c.sectorCount, c.score,
                        c.rank, c.foldersMatched, c.filesMatched, c.suggested ? "true" : "false");
        }
        std::printf("],\"statistics\":{");
        // Counter names become JSON keys, quoted through jsonString since they hold spaces.
        for (size_t i = 0; i < 8; ++i)
            std::printf("%s%s:%" PRIu64, i ? "," : "", jsonString(kCounterNames[i]).c_str(), stats[i]);
        std::printf(",%s:%" PRIu64, jsonString(kUnreadableName).c_str(), stats.unreadableSectors);
        std::printf("}}\n");
        return;
    }
    // The header row is left out when nothing was found, but the counters below still print, so an
    // empty scan still shows what it looked at.
    if (candidates.empty())
        std::printf("no candidate volumes found\n");
    else
        std::printf("%-3s %-5s %-6s %-12s %-12s %-10s %-7s %-8s %-8s %s\n", "#", "kind", "fs", "start", "sectors",
                    "score", "rank", "folders", "files", "suggested");
    for (size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = *candidates[i];
        std::printf("%-3zu %-5s %-6s %-12" PRIu64 " %-12" PRIu64 " %-10" PRIu64 " %-7.3f %-8" PRIu64 " %-8" PRIu64
                    " %s\n",
                    i + 1, kindText(c.GetCandidateKind()), fileSystemName(c.fileSystemType), c.partitionStart, c.sectorCount,
                    c.score, c.rank, c.foldersMatched, c.filesMatched, c.suggested ? "*" : "");
    }
    std::printf("\n");
    for (size_t i = 0; i < 8; ++i)
        std::printf("%-18s %" PRIu64 "\n", kCounterNames[i], stats[i]);
    std::printf("%-18s %" PRIu64 "\n", kUnreadableName, stats.unreadableSectors);
}

// The scan file must not land on a source: not over one of the images being read, and not in
// a folder on the device being read; and, as a report, it never replaces a file.
bool scanFileAllowed(const std::string& path, const SearchOptions& options)
{
    const auto slash = path.rfind('/');
    // The folder handed to destinationAllowed: "card.scan" gives ".", "/card.scan" gives "/", and
    // "out/card.scan" gives "out".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!destinationAllowed(folder, options.images, options.allowSource))
        return false;
    struct stat target {};
    // lstat does not follow links, so even a dangling symlink at the path counts as an existing
    // file; only when nothing at all is there is the path accepted.
    if (::lstat(path.c_str(), &target) != 0)
        return true;
    // stat follows a link to the real file for the comparison with the images; if that fails the
    // record is zeroed first.
    if (::stat(path.c_str(), &target) != 0)
        target = {};
    // An existing path that is one of the images, matched by device and inode, gets its own
    // message; any other existing file gets the general one below. Both refuse.
    for (const std::string& image : options.images) {
        struct stat source {};
        if (::stat(image.c_str(), &source) == 0 && source.st_dev == target.st_dev &&
            source.st_ino == target.st_ino) {
            std::fprintf(stderr,
                         "brevindel-cli: '%s' is a device being read; the scan goes to another file\n",
                         path.c_str());
            return false;
        }
    }
    // As with --report: an existing file is never replaced.
    std::fprintf(stderr, "brevindel-cli: '%s' exists; a scan file never replaces a file\n", path.c_str());
    return false;
}

} // namespace

// Every destination is checked before the device is opened, so a bad --out, --report or
// --save-scan fails at once instead of after a long scan. The live or loaded scan then gives
// ranked candidates: without --build they are listed, with --build N candidate N's tree is printed
// or, with --out, saved.
int cmdSearch(const SearchOptions& options)
{
    const auto& build = options.build;
    const auto& out = options.out;
    // makeOutputFolder is reached only once the folder passes destinationAllowed, so no folder is
    // made on a source.
    if (out && (!destinationAllowed(*out, options.images, options.allowSource) || !makeOutputFolder(*out)))
        return kExitFailure;
    if (options.report && !SaveReport::checkPath(*options.report, options.images, options.allowSource))
        return kExitFailure;
    if (options.saveScan && !scanFileAllowed(*options.saveScan, options))
        return kExitFailure;

    // A nonzero code from openScanTarget is returned unchanged.
    ScanTarget target;
    if (int rc = openScanTarget(options.images, options.partition, target, options.map))
        return rc;
    // With --read-stats every read below goes through the counter, because disk refers to it
    // rather than to the device.
    std::unique_ptr<ReadCounter> counter;
    if (options.readStats)
        counter = std::make_unique<ReadCounter>(*target.device);
    IStorageDev& disk = counter ? *counter : *target.device;
    // A disk pulled out stops the scan as Ctrl-C does, rather than have every block fail.
    target.disks.setGoneToken(&interruptToken);
    // Passed to the scan's progress loop and checked again after it; true once any disk of the set
    // is gone.
    auto gone = [&] { return target.disks.anyGone(); };
    // Printed however the command ends.
    struct StatsAtExit {
        ReadCounter* counter;
        // Declared after counter, so it is destroyed before it and the pointer is still valid when
        // the destructor prints; it fires on every return below, early failures included.
        ~StatsAtExit() { printReadStats(counter); }
    } statsAtExit{counter.get()};

    std::unique_ptr<ScanSession> owned;
    // Stays Ok when a scan file is loaded, so only a live scan can make the command end with the
    // interrupt code.
    Status scanned = Status::Ok();
    if (options.scanFile) {
        Outcome<std::unique_ptr<ScanSession>> loaded = ScanSession::LoadScan(disk, *options.scanFile);
        // A scan file that cannot be used ends the command; it does not fall back to scanning the
        // device.
        if (!loaded.value) {
            std::fprintf(stderr, "brevindel-cli: cannot use the scan file '%s': %s\n",
                         options.scanFile->c_str(), loaded.status.reason.c_str());
            return kExitFailure;
        }
        owned = std::move(loaded.value);
    } else {
        // The switches keep their defaults; RAW looks for every type, as the recovery mode does.
        SearchSettings settings;
        EnableAllRawTypes(settings);
        owned = std::make_unique<ScanSession>(disk, std::move(settings));
        scanned = runScanWithProgress("scanning", *owned, gone);
        if (scanned.failed()) {
            std::fprintf(stderr, "brevindel-cli: cannot scan '%s': %s\n", options.images[0].c_str(),
                         scanned.reason.c_str());
            return kExitFailure;
        }
        // The scan file is written only from a scan whose status is ok, and its owner is handed
        // over only after a save that worked.
        if (options.saveScan && scanned.ok()) {
            const Status saved = owned->SaveScan(*options.saveScan);
            if (saved.failed()) {
                std::fprintf(stderr, "brevindel-cli: cannot save the scan: %s\n", saved.reason.c_str());
                return kExitFailure;
            }
            givePathToSavedOwner(*options.saveScan);
        } else if (options.saveScan) {
            std::fprintf(stderr, "brevindel-cli: the scan did not finish; '%s' was not written\n",
                         options.saveScan->c_str());
        }
    }
    ScanSession& session = *owned;
    // Both refer into the session, which owned keeps alive to the end of the function.
    const CandidateList& candidates = session.Candidates();
    const ScanStatistics& stats = session.Statistics();

    // Nothing more can be read from a disk that is gone: the volumes found are listed, and
    // no tree is built or saved from zeros.
    if (gone()) {
        // With --build the user is told why nothing was built; the candidates still print, and the
        // exit is a failure however many were found.
        if (build)
            std::fprintf(stderr,
                         "brevindel-cli: nothing built; plug the device in again and run the command once more\n");
        printCandidates(candidates, stats, options.json);
        return kExitFailure;
    }
    if (!build) {
        printCandidates(candidates, stats, options.json);
        // An interrupted scan ends with the interrupt code even though a list was printed;
        // otherwise an empty list is a failure.
        if (scanned.cancelled())
            return interruptedExitCode();
        return candidates.empty() ? kExitFailure : kExitOk;
    }
    // build is at least 1, as its validator refuses zero, so *build - 1 below is a valid index
    // once this passes; --build 3 with two candidates stops here.
    if (*build > candidates.size()) {
        std::fprintf(stderr, "brevindel-cli: there is no candidate %" PRIu64 " (found %zu)\n", *build,
                     candidates.size());
        return kExitFailure;
    }
    Progress progress;
    // Only the value is kept; a candidate that gave no tree comes back null and is caught below.
    TreePtr tree = BuildCandidateTree(session, *build - 1, {}, progress).value;
    CFileSystemNode* root = tree.get();
    if (!root) {
        std::fprintf(stderr, "brevindel-cli: candidate %" PRIu64 " gave no tree\n", *build);
        return kExitFailure;
    }
    int rc = kExitOk;
    // Without --out the tree goes to stdout in the chosen form and rc stays ok.
    if (!out) {
        if (options.json)
            printTreeJson(stdout, root);
        else
            printTreeText(stdout, root);
    } else {
        std::unique_ptr<SaveReport> report;
        if (options.report) {
            report = std::make_unique<SaveReport>(*options.report);
            // The report records the images, the partition, no offset and the sector count; if it
            // cannot begin, nothing is saved.
            if (!report->begin("search", {options.images, options.partition, std::nullopt, disk.GetSectorCount()},
                               *out))
                return kExitFailure;
        }
        // Given disk, so with --read-stats the save's reads are counted too.
        const SaveResult saved = saveWholeTree(root, &disk, *out, report.get(), options.nameBy);
        // Checking the whole tree does not recount it: count before reading "of M".
        root->Recount();
        // counters.files is the total the summary and the report give as "of M".
        SelectionCounters counters;
        root->GetSelectionCounters(counters);
        printSaveSummary(saved, counters.files);
        const bool reported = !report || report->finish(saved, counters.files);
        // A failed save, nothing recovered, a file saved only in part, or a report that could not
        // be finished each make the exit a failure.
        if (saved.status.failed() || saved.recovered == 0 || saved.incomplete() || !reported)
            rc = kExitFailure;
        // A cancelled save overrides those with the interrupt code.
        if (saved.status.cancelled())
            rc = interruptedExitCode();
    }
    // A cancelled scan outranks rc, so a build made from an interrupted scan still ends with the
    // interrupt code.
    return scanned.cancelled() ? interruptedExitCode() : rc;
}

} // namespace brv::cli
