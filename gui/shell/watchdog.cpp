/*
 * Runs the application as a child and watches it from one poll loop. SIGCHLD and SIGUSR1 are
 * blocked and read through two signalfds, beside the read end of a crash pipe whose write end each
 * application child inherits through an environment variable. After every wakeup or timeout the
 * shared log buffer is copied to the log file, then the loop tells a crash, a plain end and a
 * restart request apart. A crash leads to the crash reporter, a plain end returns, and a restart
 * replaces the child.
 */
#include "watchdog.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "app/log.h"
#include "crash_handler.h"
#include "platform/linux/own_file.h"

extern char** environ;

namespace brv::shell {

namespace {

constexpr int kPollStepMs = 50;

// The log file: replaced at the first write, appended to afterwards.
class CollectedLog {
  public:
    CollectedLog(CFMappingLog& buffer, std::string path) : m_buffer(buffer), m_path(std::move(path)) {}
    ~CollectedLog()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CollectedLog(const CollectedLog&) = delete;
    CollectedLog& operator=(const CollectedLog&) = delete;

    void flush()
    {
        // An empty buffer opens nothing, so the file is not touched until there is log to save.
        if (m_buffer.GetUsedLength() == 0)
            return;
        if (m_fd < 0)
            m_fd = openOwnFile(m_path.c_str(), 0600);
        if (m_fd >= 0)
            m_buffer.SaveAsFile(m_fd);
    }

  private:
    CFMappingLog& m_buffer;
    std::string m_path;
    int m_fd = -1;
};

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

  private:
    int m_fd;
};

// Reads everything a non-blocking descriptor holds; true when there was anything.
bool drain(int fd)
{
    char buffer[256];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            continue;
        }
        // Only EINTR retries; end of file, EAGAIN and other errors stop the loop.
        if (n < 0 && errno == EINTR)
            continue;
        return any;
    }
}

void sleepMs(int ms)
{
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

class Watchdog {
  public:
    explicit Watchdog(const WatchdogOptions& options)
        : m_options(options), m_buffer(CFMappingLog::ModeCreate, options.mappingName, options.mutexName),
          m_log(m_buffer, options.logPath)
    {
    }

    int run()
    {
        // Both signals are blocked so that they queue for the signalfds instead of taking their
        // default actions; the mask from before, with both removed, is what children get back.
        sigset_t watched;
        sigemptyset(&watched);
        sigaddset(&watched, SIGCHLD);
        sigaddset(&watched, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &watched, &m_originalMask);
        sigdelset(&m_originalMask, SIGCHLD);
        sigdelset(&m_originalMask, SIGUSR1);

        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, SIGCHLD);
        m_childSignals.reset(::signalfd(-1, &one, SFD_NONBLOCK | SFD_CLOEXEC));
        sigemptyset(&one);
        sigaddset(&one, SIGUSR1);
        m_restartSignals.reset(::signalfd(-1, &one, SFD_NONBLOCK | SFD_CLOEXEC));
        // One crash pipe for the watchdog's whole life: a crash reported by a child that
        // was being replaced arrives in the first wait after the restart.
        int pipeFds[2];
        // Only the read end becomes non-blocking, for drain; a failed pipe leaves it at -1, which
        // is caught below.
        if (::pipe2(pipeFds, O_CLOEXEC) == 0) {
            m_crashRead.reset(pipeFds[0]);
            m_crashWrite.reset(pipeFds[1]);
            ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
        }
        if (m_childSignals.get() < 0 || m_restartSignals.get() < 0 || m_crashRead.get() < 0) {
            LogWriteA(4, "watchdog setup failed, errno %d", errno);
            return 1;
        }

        m_child = spawn("-run", m_crashWrite.get());
        if (m_child < 0)
            return 1;
        bool justRestarted = false;
        for (;;) {
            pollfd fds[3] = {{m_crashRead.get(), POLLIN, 0},
                             {m_childSignals.get(), POLLIN, 0},
                             {m_restartSignals.get(), POLLIN, 0}};
            // The timeout only bounds how long the log waits; with nothing ready, every drain
            // comes back empty and the loop goes round again.
            const int rc = ::poll(fds, 3, m_options.flushIntervalMs);
            m_log.flush();
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                LogWriteA(4, "watchdog poll failed, errno %d", errno);
                return 0;
            }
            // Any crash seen in the first wait after a restart is ignored, because the replaced
            // child may be its source.
            const bool firstWaitAfterRestart = justRestarted;
            justRestarted = false;

            const bool crashReported = drain(m_crashRead.get());
            // The signalfd is emptied before reaping: a child ending in between is reaped now or
            // wakes the next poll, and is never lost.
            drain(m_childSignals.get());
            int status = 0;
            const bool childEnded = reapChildren(status);
            const bool restartRequested = drain(m_restartSignals.get());
            // A child killed by SIGSEGV crashed; one ended by SIGTERM, or exiting with any code,
            // did not, unless it wrote to the pipe.
            const bool crashed =
                crashReported || (childEnded && WIFSIGNALED(status) && isCrashSignal(WTERMSIG(status)));

            if (crashed && !firstWaitAfterRestart) {
                // A child that only reported through the pipe may still be running; it gets
                // crashGraceMs, without a signal, before SIGKILL.
                if (!childEnded)
                    endChild(m_options.crashGraceMs, 0);
                m_log.flush();
                // The flush above puts the child's last lines in the file first; -1 leaves the
                // crash variable out of the reporter's environment, and run returns without
                // waiting for it.
                spawn("-report", -1);
                return 0;
            }
            if (childEnded)
                return 0;
            if (restartRequested) {
                endChild(m_options.restartGraceMs, SIGTERM);
                // The old child's SIGCHLD is handled: it must not count as the first wait.
                drain(m_childSignals.get());
                m_child = spawn("-run", m_crashWrite.get());
                if (m_child < 0)
                    return 1;
                justRestarted = true;
            }
        }
    }

  private:
    // Starts this program with one argument. The crash pipe, when given, is the only
    // descriptor the child inherits on purpose.
    pid_t spawn(const char* role, int crashFd)
    {
        const std::string crashVariable = std::string(kCrashPipeVariable) + "=" + std::to_string(crashFd);
        std::vector<char*> env;
        const size_t nameLength = std::strlen(kCrashPipeVariable);
        // An inherited copy of the variable is always dropped, so a child started without a pipe
        // sees none.
        for (char** e = environ; e && *e; ++e) {
            if (std::strncmp(*e, kCrashPipeVariable, nameLength) == 0 && (*e)[nameLength] == '=')
                continue;
            env.push_back(*e);
        }
        if (crashFd >= 0)
            env.push_back(const_cast<char*>(crashVariable.c_str()));
        env.push_back(nullptr);
        char name[] = "brevindel";
        std::string roleText = role;
        std::vector<std::string> arguments = m_options.childArguments;
        std::vector<char*> argv{name, roleText.data()};
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // Everything is built before fork, so the child only restores the mask, clears
        // close-on-exec on the pipe and calls execve.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::sigprocmask(SIG_SETMASK, &m_originalMask, nullptr);
            // Only this descriptor survives execve; the signalfds and the pipe's read end are
            // close-on-exec. A failed execve exits with 127, which the loop sees as a plain end.
            if (crashFd >= 0)
                ::fcntl(crashFd, F_SETFD, 0);
            ::execve(m_options.executable.c_str(), argv.data(), env.data());
            ::_exit(127);
        }
        if (pid < 0)
            LogWriteA(4, "starting %s failed, errno %d", role, errno);
        return pid;
    }

    // Reaps every ended child; true when the current one is among them, with its status.
    bool reapChildren(int& status)
    {
        bool ended = false;
        for (;;) {
            int st = 0;
            // waitpid(-1) reaps every child, not just the current one; WNOHANG returns 0 while the
            // rest still run, and -1 once none is left.
            const pid_t pid = ::waitpid(-1, &st, WNOHANG);
            if (pid <= 0)
                return ended;
            if (pid == m_child) {
                ended = true;
                status = st;
            }
        }
    }

    // Waits for the current child to end, asking it with `politeSignal` first (0: do not
    // ask) and killing it when the grace time runs out. Keeps collecting its log meanwhile.
    void endChild(int graceMs, int politeSignal)
    {
        if (politeSignal)
            ::kill(m_child, politeSignal);
        for (int waited = 0;; waited += kPollStepMs) {
            int st = 0;
            const pid_t pid = ::waitpid(m_child, &st, WNOHANG);
            if (pid == m_child || (pid < 0 && errno == ECHILD))
                break;
            // With a restartGraceMs of 10000, SIGKILL comes after about 200 steps of 50 ms, then a
            // blocking wait reaps the child.
            if (waited >= graceMs) {
                ::kill(m_child, SIGKILL);
                ::waitpid(m_child, &st, 0);
                break;
            }
            sleepMs(kPollStepMs);
            m_log.flush();
        }
        m_log.flush();
    }

    WatchdogOptions m_options;
    // Declared before m_log, which keeps a reference to it, so it is built first.
    CFMappingLog m_buffer;
    CollectedLog m_log;
    sigset_t m_originalMask{};
    Descriptor m_childSignals, m_restartSignals, m_crashRead, m_crashWrite;
    pid_t m_child = -1;
};

} // namespace

bool isCrashSignal(int signal)
{
    // Any other signal, SIGKILL and SIGABRT included, counts as a crash.
    return signal != SIGTERM && signal != SIGINT && signal != SIGHUP;
}

int runWatchdog(const WatchdogOptions& options)
{
    Watchdog watchdog(options);
    return watchdog.run();
}

} // namespace brv::shell
