#pragma once
// Runs the command-line program of this build with arguments, keeping its exit status and
// everything it printed (stdout and stderr together).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/shell.h"

namespace brv::test {

struct CliRun {
    int code = -1;
    std::string out;
};

inline CliRun cli(const std::string& args)
{
    CliRun r;
    r.code = runShell(shellQuote(BREVINDEL_CLI_PATH) + " " + args, &r.out);
    return r;
}

// Saved files below dir by their file name (names are unique in the fixtures that use it).
inline std::map<std::string, std::string> savedByName(const std::string& dir)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file())
            files[e.path().filename().string()] = e.path().string();
    return files;
}

// The program running in the background with its output going to a log file, for tests that
// signal it part way through.
class CliProcess {
  public:
    CliProcess(const std::string& args, const std::string& logPath) : m_log(logPath)
    {
        const std::string line =
            "exec " + shellQuote(BREVINDEL_CLI_PATH) + " " + args + " >" + shellQuote(logPath) + " 2>&1";
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        if (posix_spawn(&m_pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
    }
    ~CliProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    bool started() const { return m_pid > 0; }
    // The program's own process id (the shell execs it), while it runs.
    pid_t pid() const { return m_pid; }

    // Sends the signal and waits for the end; false when the process cannot be waited for.
    bool signalAndWait(int signal)
    {
        if (m_pid <= 0)
            return false;
        ::kill(m_pid, signal);
        const bool waited = ::waitpid(m_pid, &m_status, 0) == m_pid;
        m_pid = -1;
        return waited;
    }
    int status() const { return m_status; }
    std::string log() const
    {
        std::string out;
        runShell("cat " + shellQuote(m_log), &out);
        return out;
    }

  private:
    std::string m_log;
    pid_t m_pid = -1;
    int m_status = 0;
};

// Waits until a regular file below dir passes the test, or the time is up.
inline bool waitForFileBelow(const std::string& dir,
                             const std::function<bool(const std::filesystem::directory_entry&)>& test,
                             std::chrono::seconds limit = std::chrono::seconds(120))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
            if (e.is_regular_file(ec) && test(e))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The first sector of image after the boot sector that starts with the file's first 512 bytes.
inline uint64_t startSector(const std::vector<uint8_t>& image, const std::vector<uint8_t>& file)
{
    for (uint64_t s = 1; (s + 1) * 512 <= image.size(); ++s)
        if (std::equal(file.begin(), file.begin() + 512, image.begin() + std::ptrdiff_t(s * 512)))
            return s;
    return 0;
}

} // namespace brv::test
