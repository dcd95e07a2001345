#include "report_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "app_paths.h"

namespace brv::shell {

namespace fs = std::filesystem;

namespace {

bool regularFile(const fs::path& path, uint64_t& size)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    size = fs::file_size(path, ec);
    return !ec;
}

} // namespace

std::vector<ReportFile> findReportFiles(const std::string& folder)
{
    std::vector<ReportFile> files;
    uint64_t size = 0;
    const fs::path log = fs::path(folder) / fs::path(collectedLogPath()).filename();
    if (regularFile(log, size))
        files.push_back({ReportFile::Kind::Log, log.string(), size});

    static const std::regex crashName("crash[0-9]+\\.txt");
    fs::path newest;
    fs::file_time_type newestTime{};
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!std::regex_match(it->path().filename().string(), crashName))
            continue;
        const fs::file_time_type time = it->last_write_time(ec);
        if (ec)
            continue;
        if (newest.empty() || time > newestTime) {
            newest = it->path();
            newestTime = time;
        }
    }
    if (!newest.empty() && regularFile(newest, size))
        files.push_back({ReportFile::Kind::Crash, newest.string(), size});
    return files;
}

bool writeReportArchive(const std::vector<std::string>& files, const std::string& zipPath, std::string& error)
{
    // An archive of an earlier report must not pass for this one.
    std::error_code ec;
    fs::remove(zipPath, ec);
    // libzip reads the files only when it closes the archive, and then names none of them.
    for (const std::string& file : files) {
        if (::access(file.c_str(), R_OK) != 0) {
            error = file + ": " + std::strerror(errno);
            return false;
        }
    }
    int code = 0;
    zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, code);
        error = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return false;
    }
    for (const std::string& file : files) {
        zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
        const std::string name = fs::path(file).filename().string();
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
            error = file + ": " + zip_strerror(archive);
            if (source)
                zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    // libzip reads the sources and writes the archive only here.
    if (zip_close(archive) != 0) {
        error = zip_strerror(archive);
        zip_discard(archive);
        fs::remove(zipPath, ec);
        return false;
    }
    // The log may hold paths and names: for the user's eyes only until it is sent.
    ::chmod(zipPath.c_str(), 0600);
    return true;
}

std::string reportArchivePath(const std::string& folder)
{
    std::error_code ec;
    std::string name = fs::read_symlink("/proc/self/exe", ec).filename().string();
    // A program replaced on disk while running reads as "name (deleted)".
    if (const size_t cut = name.find(' '); cut != std::string::npos)
        name.resize(cut);
    name = fs::path(name).stem().string();
    if (ec || name.empty())
        name = "brevindel";
    return folder + "/" + name + ".zip";
}

} // namespace brv::shell
