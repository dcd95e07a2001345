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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/shell.h"

extern char** environ;

namespace brv::test {

// The brevindel_fault_fs process behind a mount: started in the background with its messages
// in a log file; on destruction the mount is undone and the process waited for (killed, and
// the mount lazily undone, when it hangs).
class FaultFsServer {
  public:
    FaultFsServer() = default;
    FaultFsServer(const FaultFsServer&) = delete;
    FaultFsServer& operator=(const FaultFsServer&) = delete;
    ~FaultFsServer()
    {
        if (m_mounted)
            runShell("fusermount3 -u " + shellQuote(m_mountPoint));
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 250 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                runShell("umount -l " + shellQuote(m_mountPoint));
            }
        }
    }

    // Why the server cannot run here, or "" when it can.
    static std::string unavailable()
    {
        if (std::string(BREVINDEL_FAULT_FS_PATH).empty())
            return "the FUSE test server was not built (libfuse3 development files missing)";
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0)
            return "/dev/fuse cannot be opened: FUSE is not available here";
        ::close(fuse);
        return "";
    }

    // Starts the server with args (after its own path), mounting on mountPoint.
    bool start(std::vector<std::string> args, const std::string& mountPoint, const std::string& logPath)
    {
        m_mountPoint = mountPoint;
        m_log = logPath;
        args.insert(args.begin(), BREVINDEL_FAULT_FS_PATH);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT, 0644);
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            m_pid = -1;
        return rc == 0;
    }

    // Waits up to 10 s for up() to hold; false when the server ended first or time ran out.
    bool waitUntilMounted(const std::function<bool()>& up)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (up()) {
                m_mounted = true;
                return true;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string log() const
    {
        const auto bytes = readWholeFile(m_log);
        std::string text(bytes.begin(), bytes.end());
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text.empty() ? "no message" : text;
    }

  private:
    pid_t m_pid = -1;
    bool m_mounted = false;
    std::string m_mountPoint;
    std::string m_log;
};

struct BadSectors {
    uint64_t first, last; // inclusive
};

class FaultyImageMount {
  public:
    struct Options {
        std::vector<BadSectors> bad;
        unsigned delayMs = 0;    // every read
        unsigned badDelayMs = 0; // every failing read, as a drive that retries before it gives up
        // After this many reads every read fails with goneErrno: the card is pulled out.
        uint64_t goneAfter = UINT64_MAX;
        int goneErrno = EIO;
        // Where the server writes its read counts when unmounted (see brevindel_fault_fs).
        std::string statsPath = {};
    };

    FaultyImageMount(const std::string& image, const Options& options)
    {
        m_skipReason = FaultFsServer::unavailable();
        if (!m_skipReason.empty())
            return;
        struct stat st {};
        if (!m_dir.ok() || ::stat(image.c_str(), &st) != 0 || ::mkdir(mountPoint().c_str(), 0755) != 0) {
            m_skipReason = "no temporary folder or image";
            return;
        }

        std::vector<std::string> args{image, mountPoint(), "-f", "-s"};
        for (const BadSectors& b : options.bad) {
            args.push_back("--bad");
            args.push_back(std::to_string(b.first) + "-" + std::to_string(b.last));
        }
        args.insert(args.end(), {"--delay-ms", std::to_string(options.delayMs), "--bad-delay-ms",
                                 std::to_string(options.badDelayMs)});
        if (!options.statsPath.empty())
            args.insert(args.end(), {"--stats", options.statsPath});
        if (options.goneAfter != UINT64_MAX)
            args.insert(args.end(), {"--gone-after", std::to_string(options.goneAfter), "--gone-errno",
                                     std::to_string(options.goneErrno)});
        if (!m_server.start(args, mountPoint(), m_dir.file("server.log"))) {
            m_skipReason = "cannot start " + std::string(BREVINDEL_FAULT_FS_PATH);
            return;
        }
        // Mounted once the file shows with the image's size.
        m_mounted = m_server.waitUntilMounted([&] {
            struct stat served {};
            return ::stat(path().c_str(), &served) == 0 && served.st_size == st.st_size;
        });
        if (!m_mounted)
            m_skipReason = "the FUSE server could not mount (" + m_server.log() + ")";
    }

    FaultyImageMount(const FaultyImageMount&) = delete;
    FaultyImageMount& operator=(const FaultyImageMount&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& skipReason() const { return m_skipReason; }
    // The served image.
    std::string path() const { return mountPoint() + "/disk.img"; }

  private:
    std::string mountPoint() const { return m_dir.file("mnt"); }

    TempDir m_dir; // destroyed last, after the unmount
    FaultFsServer m_server;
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
        m_skipReason = FaultFsServer::unavailable();
        if (!m_skipReason.empty())
            return;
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
        std::vector<std::string> args{"--dest",
                                      backing(),
                                      path(),
                                      "-f",
                                      "-s",
                                      "--fail-after",
                                      std::to_string(options.failAfter),
                                      "--errno",
                                      std::to_string(options.error)};
        if (options.unlinkFails)
            args.push_back("--unlink-fails");
        if (!m_server.start(args, path(), m_dir.file("server.log"))) {
            m_skipReason = "cannot start " + std::string(BREVINDEL_FAULT_FS_PATH);
            return;
        }
        m_mounted = m_server.waitUntilMounted([&] {
            struct stat st {};
            return ::stat((path() + "/.mounted").c_str(), &st) == 0;
        });
        if (m_mounted)
            ::unlink(marker.c_str());
        else
            m_skipReason = "the FUSE server could not mount";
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
    FaultFsServer m_server;
    bool m_mounted = false;
    std::string m_skipReason;
};

} // namespace brv::test
