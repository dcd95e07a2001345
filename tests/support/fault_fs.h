#pragma once
// An image served through brevindel_fault_fs (a FUSE server) with chosen sectors failing with
// EIO: what the CLI opens then behaves like a card with bad sectors. Unmounts on destruction.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/shell.h"

extern char** environ;

namespace brv::test {

struct BadSectors {
    uint64_t first, last; // inclusive
};

class FaultyImageMount {
  public:
    struct Options {
        std::vector<BadSectors> bad;
        unsigned delayMs = 0;    // every read
        unsigned badDelayMs = 0; // every failing read, as a drive that retries before it gives up
    };

    FaultyImageMount(const std::string& image, const Options& options)
    {
        const std::string server = BREVINDEL_FAULT_FS_PATH;
        if (server.empty()) {
            m_skipReason = "the FUSE test server was not built (libfuse3 development files missing)";
            return;
        }
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) {
            m_skipReason = "/dev/fuse cannot be opened: FUSE is not available here";
            return;
        }
        ::close(fuse);
        struct stat st {};
        if (!m_dir.ok() || ::stat(image.c_str(), &st) != 0 || ::mkdir(mountPoint().c_str(), 0755) != 0) {
            m_skipReason = "no temporary folder or image";
            return;
        }

        std::vector<std::string> args{server, image, mountPoint(), "-f", "-s"};
        for (const BadSectors& b : options.bad) {
            args.push_back("--bad");
            args.push_back(std::to_string(b.first) + "-" + std::to_string(b.last));
        }
        args.insert(args.end(), {"--delay-ms", std::to_string(options.delayMs), "--bad-delay-ms",
                                 std::to_string(options.badDelayMs)});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, m_dir.file("server.log").c_str(), O_WRONLY | O_CREAT,
                                         0644);
        const int rc = posix_spawn(&m_pid, server.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            m_skipReason = "cannot start " + server;
            return;
        }
        // Mounted once the file shows with the image's size.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat served {};
            if (::stat(path().c_str(), &served) == 0 && served.st_size == st.st_size) {
                m_mounted = true;
                return;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_skipReason = "the FUSE server could not mount (" + readServerLog() + ")";
    }

    ~FaultyImageMount()
    {
        if (m_mounted)
            runShell("fusermount3 -u " + shellQuote(mountPoint()));
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 250 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                runShell("umount -l " + shellQuote(mountPoint()));
            }
        }
    }

    FaultyImageMount(const FaultyImageMount&) = delete;
    FaultyImageMount& operator=(const FaultyImageMount&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& skipReason() const { return m_skipReason; }
    // The served image.
    std::string path() const { return mountPoint() + "/disk.img"; }

  private:
    std::string mountPoint() const { return m_dir.file("mnt"); }
    std::string readServerLog() const
    {
        const auto bytes = readWholeFile(m_dir.file("server.log"));
        std::string text(bytes.begin(), bytes.end());
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text.empty() ? "no message" : text;
    }

    TempDir m_dir; // destroyed last, after the unmount
    pid_t m_pid = -1;
    bool m_mounted = false;
    std::string m_skipReason;
};

// A folder served through brevindel_fault_fs as a destination that starts failing: after
// failAfter bytes written through it, writes, creates and mkdirs fail with `error` (EIO: a
// stick pulled out mid-save). What was written is in backing(). Unmounts on destruction.
class FailingDestinationMount {
  public:
    struct Options {
        uint64_t failAfter = 0;
        int error = EIO;
        bool unlinkFails = false; // removing a file fails too once failing
    };

    explicit FailingDestinationMount(const Options& options)
    {
        const std::string server = BREVINDEL_FAULT_FS_PATH;
        if (server.empty()) {
            m_skipReason = "the FUSE test server was not built (libfuse3 development files missing)";
            return;
        }
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) {
            m_skipReason = "/dev/fuse cannot be opened: FUSE is not available here";
            return;
        }
        ::close(fuse);
        if (!m_dir.ok() || ::mkdir(path().c_str(), 0755) != 0 || ::mkdir(backing().c_str(), 0755) != 0) {
            m_skipReason = "no temporary folder";
            return;
        }
        // A marker that shows through the mount once it is up.
        const std::string marker = backing() + "/.mounted";
        if (::close(::open(marker.c_str(), O_WRONLY | O_CREAT, 0644)) != 0) {
            m_skipReason = "cannot write in the temporary folder";
            return;
        }
        std::vector<std::string> args{server,         "--dest",
                                      backing(),      path(),
                                      "-f",           "-s",
                                      "--fail-after", std::to_string(options.failAfter),
                                      "--errno",      std::to_string(options.error)};
        if (options.unlinkFails)
            args.push_back("--unlink-fails");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, m_dir.file("server.log").c_str(), O_WRONLY | O_CREAT,
                                         0644);
        const int rc = posix_spawn(&m_pid, server.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            m_skipReason = "cannot start " + server;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st {};
            if (::stat((path() + "/.mounted").c_str(), &st) == 0) {
                ::unlink(marker.c_str());
                m_mounted = true;
                return;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_skipReason = "the FUSE server could not mount";
    }

    ~FailingDestinationMount()
    {
        if (m_mounted)
            runShell("fusermount3 -u " + shellQuote(path()));
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 250 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                runShell("umount -l " + shellQuote(path()));
            }
        }
    }

    FailingDestinationMount(const FailingDestinationMount&) = delete;
    FailingDestinationMount& operator=(const FailingDestinationMount&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& skipReason() const { return m_skipReason; }
    // The mount point, where the save goes.
    std::string path() const { return m_dir.file("mnt"); }
    // The folder behind it: what really reached the "device".
    std::string backing() const { return m_dir.file("backing"); }

  private:
    TempDir m_dir; // destroyed last, after the unmount
    pid_t m_pid = -1;
    bool m_mounted = false;
    std::string m_skipReason;
};

} // namespace brv::test
