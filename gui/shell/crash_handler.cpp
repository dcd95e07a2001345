/*
 * Catches fatal signals in the interactive process and records them without allocating.
 * installCrashHandler copies the folder and title into static buffers, primes backtrace() and
 * registers onCrash on an alternate stack. onCrash calls writeCrashFile, which builds its text
 * with the fixed-size Text builder and writes it through writeAll, then writes one byte to the
 * watchdog pipe and re-raises the signal. takeCrashPipeFromEnvironment runs beforehand to obtain
 * the descriptor that installCrashHandler is given.
 */
#include "crash_handler.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config.h"
#include "platform/linux/own_file.h"

namespace brv::shell {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;
// Big enough for the handler and backtrace() even when the fault was a stack overflow.
constexpr size_t kAltStackSize = 64 * 1024;

// Everything the handler needs is prepared here, before any crash: it may not allocate.
char g_folder[PATH_MAX] = {};
char g_title[64] = {};
int g_notifyFd = -1;
// Atomic, so two threads crashing at the same moment get different file numbers.
std::atomic<unsigned> g_crashCount{0};
alignas(16) unsigned char g_altStack[kAltStackSize];

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "?";
    }
}

// Small async-signal-safe text builder over a fixed buffer.
class Text {
  public:
    // Text stops appending silently when the buffer is full and keeps a NUL terminator, so an
    // overlong folder gives a shortened path rather than an overrun.
    void add(const char* s)
    {
        while (*s && m_len < sizeof m_buf - 1)
            m_buf[m_len++] = *s++;
        m_buf[m_len] = '\0';
    }
    void addDecimal(uint64_t v)
    {
        char digits[24];
        int n = 0;
        // Digits are produced lowest first into a scratch array and copied out in reverse; the
        // do-loop emits "0" for zero. For example, 305 stores '5','0','3' and appends "305".
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n > 0 && m_len < sizeof m_buf - 1)
            m_buf[m_len++] = digits[--n];
        m_buf[m_len] = '\0';
    }
    void addHex(uintptr_t v)
    {
        add("0x");
        // Every nibble is printed, leading zeros included, so a 64-bit address always takes 16 hex
        // digits after "0x".
        for (int shift = static_cast<int>(sizeof v * 8) - 4; shift >= 0; shift -= 4) {
            const char c = "0123456789abcdef"[(v >> shift) & 0xF];
            if (m_len < sizeof m_buf - 1)
                m_buf[m_len++] = c;
        }
        m_buf[m_len] = '\0';
    }
    const char* c_str() const { return m_buf; }
    size_t size() const { return m_len; }

  private:
    char m_buf[PATH_MAX + 256] = {};
    size_t m_len = 0;
};

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        // An interrupted write is retried and a short write advances and loops; zero or any other
        // error gives up.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void onCrash(int sig, siginfo_t* info, void*)
{
    // Saved because open and write inside the handler can change errno for the interrupted code.
    const int savedErrno = errno;
    writeCrashFile(sig, info);
    if (g_notifyFd >= 0) {
        const char byte = 'C';
        (void)!::write(g_notifyFd, &byte, 1);
    }
    // SA_RESETHAND has restored the default action. A fault re-raises itself when the
    // instruction runs again; a signal sent with kill() would not, so raise it: it stays
    // pending until this handler returns, then ends the process.
    ::raise(sig);
    errno = savedErrno;
}

} // namespace

int takeCrashPipeFromEnvironment()
{
    const char* text = std::getenv(kCrashPipeVariable);
    if (!text)
        return -1;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // Descriptors 0 to 2 are refused, and an empty string, trailing characters or overflow all
    // fail the number test; the variable is removed either way.
    const bool number = errno == 0 && end != text && *end == '\0' && value > 2 && value < INT_MAX;
    ::unsetenv(kCrashPipeVariable);
    if (!number)
        return -1;
    const int fd = static_cast<int>(value);
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    // Only a FIFO opened write-only is accepted, so a number that happens to name some other open
    // file is never written to.
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || flags < 0 || (flags & O_ACCMODE) != O_WRONLY)
        return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

bool installCrashHandler(const std::string& folder, int notifyFd)
{
    // Keeps room in g_folder for "/crash", the counter digits and ".txt".
    if (folder.size() >= sizeof g_folder - 32)
        return false;
    std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
    const std::string title = AppConfig().GetProductTitle() + " " + BuildVersionText();
    // Copying at most size-1 bytes leaves the last byte of the zero-initialised buffer as the
    // terminator; longer titles are cut.
    std::strncpy(g_title, title.c_str(), sizeof g_title - 1);
    g_notifyFd = notifyFd;

    // backtrace() loads its unwinder on first use, which allocates: do that now.
    void* frames[1];
    ::backtrace(frames, 1);

    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    if (::sigaltstack(&stack, nullptr) != 0)
        return false;

    struct sigaction action {};
    action.sa_sigaction = onCrash;
    // SA_RESETHAND restores the default action before onCrash runs, so the re-raise ends the
    // process; SA_ONSTACK makes it run on g_altStack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    for (int sig : kSignals)
        ok = ::sigaction(sig, &action, nullptr) == 0 && ok;
    return ok;
}

bool writeCrashFile(int signal, const siginfo_t* info)
{
    // fetch_add returns the value before the increment, so the first crash writes crash0.txt.
    const unsigned number = g_crashCount.fetch_add(1);
    Text path;
    // Never the current folder, which may be on the device being recovered.
    if (!g_folder[0])
        return false;
    path.add(g_folder);
    path.add("/crash");
    path.addDecimal(number);
    path.add(".txt");
    const int fd = openOwnFile(path.c_str(), 0600);
    if (fd < 0)
        return false;

    Text head;
    head.add(g_title[0] ? g_title : "Brevindel");
    head.add(" crashed\nsignal: ");
    head.addDecimal(static_cast<uint64_t>(signal));
    head.add(" (");
    head.add(signalName(signal));
    head.add(")\ncode: ");
    // A negative si_code is cast through uint32_t, so it prints as a large 32-bit number instead
    // of a sign-extended 64-bit one.
    head.addDecimal(static_cast<uint64_t>(static_cast<uint32_t>(info ? info->si_code : 0)));
    head.add("\naddress: ");
    head.addHex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
    head.add("\npid: ");
    head.addDecimal(static_cast<uint64_t>(::getpid()));
    head.add("\nbacktrace:\n");
    bool ok = writeAll(fd, head.c_str(), head.size());

    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    // backtrace_symbols_fd writes the symbol lines straight to the descriptor instead of returning
    // allocated strings.
    if (count > 0)
        ::backtrace_symbols_fd(frames, count, fd);
    ok = ::close(fd) == 0 && ok;
    return ok;
}

} // namespace brv::shell
