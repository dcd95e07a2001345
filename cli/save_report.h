#pragma once
// The save report (--report FILE.json): what a save did with every file it met, with the
// source, the times and the totals, for those who must show what was recovered and how.
// It is written to a temporary file beside FILE as the save goes and put in FILE's place when
// the save ends, however it ends (done, destination full, Ctrl-C).
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "output/recovery_writer.h"

namespace brv::cli {

struct SaveResult;

class SaveReport : public IRecoverRecordSink {
  public:
    // Checked before anything is scanned: FILE's folder goes through the checks an output
    // folder goes through (made when missing), and an existing FILE is never replaced.
    // False with the reason on stderr.
    static bool checkPath(const std::string& path, const std::vector<std::string>& sources, bool allowSource);

    explicit SaveReport(std::string path) : m_path(std::move(path)) {}
    ~SaveReport() override;
    SaveReport(const SaveReport&) = delete;
    SaveReport& operator=(const SaveReport&) = delete;

    // What was read: the devices or images named, the volume (--partition N or --offset), and
    // the size of the device the runs' sector numbers count on.
    struct Source {
        std::vector<std::string> paths;
        std::optional<uint64_t> partition;
        std::optional<uint64_t> offset;
        uint64_t sectors = 0;
    };
    // Opens the temporary file and writes the head. False with the reason on stderr: then
    // nothing is to be saved.
    bool begin(const std::string& command, const Source& source, const std::string& outDir);
    void OnFileRecorded(const SavedFileRecord& record) override;
    // Writes the totals, flushes the file to disk and renames it onto FILE. False with the
    // reason on stderr.
    bool finish(const SaveResult& result, uint32_t selected);

  private:
    std::string m_path;
    std::string m_temp;
    std::string m_outDir;   // absolute, with a trailing '/': saved paths are written relative to it
    std::string m_outGiven; // as the command line gave it, with a trailing '/'
    FILE* m_file = nullptr;
    bool m_firstFile = true;
    uint64_t m_ok = 0, m_partial = 0, m_failed = 0, m_bytes = 0;
};

} // namespace brv::cli
