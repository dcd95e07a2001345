#pragma once
// What a crash report carries: the collected log and the newest crash file, packed into one
// zip archive.
#include <cstdint>
#include <string>
#include <vector>

namespace brv::shell {

struct ReportFile {
    enum class Kind { Log, Crash };
    Kind kind;
    std::string path;
    uint64_t size = 0;
};

// The log file and the most recent crash<N>.txt of the folder, those that exist, in that order.
std::vector<ReportFile> findReportFiles(const std::string& folder);

// Packs the files (stored under their own names) into a new archive at zipPath, replacing
// an older one. On failure returns false with a reason in `error` and leaves no archive.
bool writeReportArchive(const std::vector<std::string>& files, const std::string& zipPath,
                        std::string& error);

// "<folder>/<executable name>.zip".
std::string reportArchivePath(const std::string& folder);

} // namespace brv::shell
