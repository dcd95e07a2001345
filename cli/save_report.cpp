/*
 * Writes the JSON report of a save beside the recovered files. checkPath refuses a bad or existing
 * report name before anything is saved; begin opens a hidden temporary file in the report's folder
 * and writes the header, OnFileRecorded appends one object per file the writer records, and finish
 * writes the totals, syncs and moves the temporary file to the report name without replacing
 * anything. Between begin and finish m_file is open; the destructor deletes the temporary file
 * when finish never ran.
 */
#include "cli/save_report.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>

#include "app/config.h"
#include "check/file_check.h"
#include "cli/cli_util.h"
#include "cli/file_info_json.h"
#include "cli/save_tree.h"
#include "cli/source_guard.h"
#include "common/types.h"
#include "fileinfo/file_info_reader.h"
#include "output/target_files.h"

namespace brv::cli {

namespace {

std::string folderOf(const std::string& path)
{
    // 'r.json' gives '.', '/r.json' gives '/', 'out/r.json' gives 'out'.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string absolute(const std::string& path)
{
    std::error_code ec;
    const auto abs = std::filesystem::absolute(path, ec);
    // Falls back to the path as given when it cannot be made absolute.
    return ec ? path : abs.lexically_normal().string();
}

const char* statusText(SavedFileStatus s)
{
    switch (s) {
    case SavedFileStatus::Ok: return "ok";
    case SavedFileStatus::Partial: return "partial";
    case SavedFileStatus::Failed: return "failed";
    }
    // Reached only by a value outside the three named statuses.
    return "failed";
}

// The saved copy decoded as it lies on the destination; zeros written for sectors the device
// would not give, or a file saved in part, make it damaged whatever the decoder says.
CheckResult checkSaved(const SavedFileRecord& r)
{
    if (r.status == SavedFileStatus::Failed)
        return {CheckVerdict::NotChecked, "not saved", std::nullopt};
    CheckResult check = CheckLocalFile(r.path);
    std::string why;
    // An unreadable sector count wins over the partial reason; when the decoder also found damage,
    // both reasons are kept, e.g. "3 sector(s) could not be read; " followed by its own.
    if (r.unreadableSectors > 0)
        why = std::to_string(r.unreadableSectors) + " sector(s) could not be read";
    else if (r.status == SavedFileStatus::Partial)
        why = "saved in part";
    if (!why.empty()) {
        if (check.verdict == CheckVerdict::Damaged)
            why += "; " + check.reason;
        check.verdict = CheckVerdict::Damaged;
        check.reason = why;
    }
    return check;
}

} // namespace

bool SaveReport::checkPath(const std::string& path, const std::vector<std::string>& sources, bool allowSource)
{
    if (path.empty() || path.back() == '/') {
        std::fprintf(stderr, "brevindel-cli: the report needs a file name, not '%s'\n", path.c_str());
        return false;
    }
    // Its folder is made before anything is saved: that must not be on the source either.
    if (!destinationAllowed(folderOf(path), sources, allowSource) || !makeOutputFolder(folderOf(path)))
        return false;
    struct stat st {};
    // lstat, so a link of that name counts as existing even when it points nowhere.
    if (::lstat(path.c_str(), &st) == 0) {
        std::fprintf(stderr, "brevindel-cli: '%s' exists; a report never replaces a file\n", path.c_str());
        return false;
    }
    return true;
}

SaveReport::~SaveReport()
{
    // Still open means finish never ran: the half-written report is dropped.
    if (m_file) {
        std::fclose(m_file);
        ::unlink(m_temp.c_str());
    }
}

bool SaveReport::begin(const std::string& command, const Source& source, const std::string& outDir)
{
    const std::string folder = folderOf(m_path);
    const auto slash = m_path.rfind('/');
    std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    // A hidden sibling of the report, in the same folder so the final rename stays on one file
    // system; for the folder '/' the prefix is dropped to avoid '//'.
    std::string temp = (folder == "/" ? "" : folder) + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "brevindel-cli: cannot write the report in '%s': %s\n", folder.c_str(),
                     std::strerror(errno));
        return false;
    }
    ::fchmod(fd, 0644);
    giveToSavedOwner(fd);
    m_temp = temp;
    m_file = ::fdopen(fd, "w");
    // Without a FILE the descriptor and the temporary file are released here, as the destructor
    // only sees m_file.
    if (!m_file) {
        ::close(fd);
        ::unlink(m_temp.c_str());
        return false;
    }
    // The writer's paths start with the folder as given.
    m_outGiven = outDir;
    // Both forms end in '/', so stripping them leaves a relative path: with outDir 'out',
    // 'out/a/b.jpg' is reported as 'a/b.jpg'.
    if (m_outGiven.empty() || m_outGiven.back() != '/')
        m_outGiven.push_back('/');
    m_outDir = absolute(outDir);
    if (m_outDir.empty() || m_outDir.back() != '/')
        m_outDir.push_back('/');

    std::fprintf(m_file, "{\n\"report\":\"brevindel save report\",\"version\":1,\n\"program\":%s,\"command\":%s,\n",
                 jsonString(std::string("brevindel-cli ") + BuildVersionText()).c_str(),
                 jsonString(command).c_str());
    std::fprintf(m_file, "\"source\":{\"paths\":[");
    for (size_t i = 0; i < source.paths.size(); ++i)
        std::fprintf(m_file, "%s%s", i ? "," : "", jsonString(absolute(source.paths[i])).c_str());
    std::fprintf(m_file, "],\"partition\":");
    if (source.partition)
        std::fprintf(m_file, "%" PRIu64, *source.partition);
    else
        std::fputs("null", m_file);
    std::fputs(",\"offset\":", m_file);
    if (source.offset)
        std::fprintf(m_file, "%" PRIu64, *source.offset);
    else
        std::fputs("null", m_file);
    std::fprintf(m_file, ",\"sectorSize\":%u,\"sectors\":%" PRIu64 ",\"bytes\":%" PRIu64 "},\n", kSectorSize,
                 source.sectors, source.sectors * kSectorSize);
    // The files array stays open here; each OnFileRecorded adds to it and finish closes it.
    std::fprintf(m_file, "\"output\":%s,\n\"started\":%s,\n\"files\":[", jsonString(m_outDir).c_str(),
                 jsonString(utcNow()).c_str());
    return true;
}

void SaveReport::OnFileRecorded(const SavedFileRecord& r)
{
    // Records arriving before begin or after finish are ignored.
    if (!m_file)
        return;
    switch (r.status) {
    case SavedFileStatus::Ok: ++m_ok; break;
    case SavedFileStatus::Partial: ++m_partial; break;
    case SavedFileStatus::Failed: ++m_failed; break;
    }
    // Counts feed the totals finish writes; bytes are what was written, not the file sizes.
    m_bytes += r.written;
    std::string path = r.path;
    if (path.rfind(m_outGiven, 0) == 0)
        path.erase(0, m_outGiven.size());
    else if (path.rfind(m_outDir, 0) == 0)
        path.erase(0, m_outDir.size());
    // A comma goes before every object but the first; reason is null for an ok file and sha256
    // null when r.sha256 is empty.
    std::fprintf(m_file, "%s\n{\"path\":%s,\"size\":%" PRIu64 ",\"status\":\"%s\",\"reason\":%s,\"written\":%" PRIu64
                 ",\"sha256\":%s,\"unreadableSectors\":%" PRIu64 ",\"resident\":%s,\"runs\":[",
                 m_firstFile ? "" : ",", jsonString(path).c_str(), r.size, statusText(r.status),
                 r.status == SavedFileStatus::Ok ? "null" : jsonString(r.reason).c_str(), r.written,
                 r.sha256 ? jsonString(toHex(*r.sha256)).c_str() : "null", r.unreadableSectors,
                 r.resident ? "true" : "false");
    for (size_t i = 0; i < r.runs.size(); ++i) {
        const SourceRun& run = r.runs[i];
        // A sparse run has no place on the source, only its length in sectors.
        if (run.sparse)
            std::fprintf(m_file, "%s{\"sparse\":true,\"sectors\":%" PRIu64 "}", i ? "," : "", run.sectors);
        else
            std::fprintf(m_file, "%s{\"firstSector\":%" PRIu64 ",\"sectors\":%" PRIu64 "}", i ? "," : "",
                         run.firstSector, run.sectors);
    }
    // [start, end) byte offsets within the file that were written as zeros.
    std::fputs("],\"missing\":[", m_file);
    for (size_t i = 0; i < r.missing.size(); ++i)
        std::fprintf(m_file, "%s[%" PRIu64 ",%" PRIu64 "]", i ? "," : "", r.missing[i].begin,
                     r.missing[i].end);
    std::fprintf(m_file, "],\"check\":%s", checkJson(checkSaved(r)).c_str());
    // What the saved copy holds, read from it as it lies on the destination.
    if (r.status != SavedFileStatus::Failed)
        std::fputs(fileInfoJsonMembers(ReadLocalFileInfo(r.path)).c_str(), m_file);
    std::fputc('}', m_file);
    m_firstFile = false;
}

bool SaveReport::finish(const SaveResult& result, uint32_t selected)
{
    if (!m_file)
        return false;
    // A failure is reported as stopped even when the run was also cancelled.
    const char* end = result.status.failed() ? "stopped" : result.status.cancelled() ? "interrupted" : "done";
    std::fprintf(m_file, "\n],\n\"ended\":%s,\n\"result\":\"%s\",\"reason\":%s,\n", jsonString(utcNow()).c_str(), end,
                 result.status.failed() ? jsonString(result.status.reason).c_str() : "null");
    std::fprintf(m_file, "\"savedTo\":%s,\n",
                 result.created.empty() ? "null" : jsonString(absolute(result.created)).c_str());
    // notTried is the selected files with no record, floored at 0: 10 selected with 6 ok, 1
    // partial and 1 failed gives 2.
    std::fprintf(m_file,
                 "\"totals\":{\"selected\":%u,\"ok\":%" PRIu64 ",\"partial\":%" PRIu64 ",\"failed\":%" PRIu64
                 ",\"notTried\":%" PRIu64 ",\"bytesWritten\":%" PRIu64 "}\n}\n",
                 selected, m_ok, m_partial, m_failed,
                 selected > m_ok + m_partial + m_failed ? selected - (m_ok + m_partial + m_failed) : 0, m_bytes);
    // fsync puts the bytes on disk before the rename makes the report visible.
    const bool written = std::fflush(m_file) == 0 && !std::ferror(m_file) && ::fsync(fileno(m_file)) == 0;
    // errno is kept before fclose can change it; the message uses it when the flush, write or sync
    // failed, and fclose's errno otherwise.
    const int err = errno;
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (!written || !closed) {
        std::fprintf(stderr, "brevindel-cli: cannot write the report '%s': %s\n", m_path.c_str(),
                     std::strerror(written ? errno : err));
        ::unlink(m_temp.c_str());
        return false;
    }
    // Never onto a file that appeared meanwhile (a saved file of the same name).
    bool placed = ::renameat2(AT_FDCWD, m_temp.c_str(), AT_FDCWD, m_path.c_str(), RENAME_NOREPLACE) == 0;
    if (!placed && errno == EINVAL) // a file system without it: a hard link refuses to replace too
        placed = ::link(m_temp.c_str(), m_path.c_str()) == 0 && ::unlink(m_temp.c_str()) == 0;
    // The temporary file is kept then, so the report is not lost, and its name is printed.
    if (!placed) {
        std::fprintf(stderr, "brevindel-cli: cannot put the report in place as '%s': %s; it is kept as '%s'\n",
                     m_path.c_str(), std::strerror(errno), m_temp.c_str());
        return false;
    }
    // Syncing the folder makes the new name itself durable; a folder that cannot be opened is
    // skipped silently.
    const int dir = ::open(folderOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    // The report's place goes to stdout, unlike the messages on stderr.
    std::printf("report: %s\n", m_path.c_str());
    return true;
}

} // namespace brv::cli
