#include "app/log.h"

#include "common/text.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "platform/linux/debug_output.h"
#include "platform/linux/own_file.h"
#include "platform/linux/shared_memory.h"
#include "platform/linux/state_folder.h"

namespace brv {

namespace {

constexpr int kLockWaitMs = 1000;
constexpr size_t kHeaderSize = 4;

bool writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A cut position at or before `cut` that does not split a UTF-8 sequence of text[0..cut).
size_t utf8SafeCut(const char* text, size_t cut)
{
    // Step back over at most three continuation bytes to the lead byte of a split sequence.
    size_t back = 0;
    while (back < 3 && cut > back && (static_cast<uint8_t>(text[cut - back - 1]) & 0xC0) == 0x80)
        ++back;
    if (cut > back) {
        const auto lead = static_cast<uint8_t>(text[cut - back - 1]);
        size_t need = 1;
        if ((lead & 0xE0) == 0xC0)
            need = 2;
        else if ((lead & 0xF0) == 0xE0)
            need = 3;
        else if ((lead & 0xF8) == 0xF0)
            need = 4;
        if (need > back + 1)
            cut -= back + 1;
    }
    return cut;
}

// The used-length word of the shared buffer, host order (little-endian here, as on disk).
static_assert(std::endian::native == std::endian::little);
uint32_t loadUsed(const uint8_t* view)
{
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(view), __ATOMIC_ACQUIRE);
}
void storeUsed(uint8_t* view, uint32_t used)
{
    __atomic_store_n(reinterpret_cast<uint32_t*>(view), used, __ATOMIC_RELEASE);
}

struct LogState {
    std::mutex initLock;
    std::atomic<ILog*> sink{nullptr};
    std::atomic<int> minLevel{0};
    std::unique_ptr<CFileLog> fileLog;
    std::unique_ptr<CFMappingLog> mappingLog;
    std::unique_ptr<CStreamLog> streamLog;
    std::string fallbackPath; // "" for default.log in the state folder
    std::string mappingName = kLogMappingName;
    std::string mutexName = kLogMutexName;
};

LogState& state()
{
    static LogState s;
    return s;
}

// Takes the static sink of the kind (created on first use), opens it and stores the level.
// The caller holds initLock.
template <class Path> void initSinkLocked(LogState& st, Path path, int minimumLevel, int kind)
{
    if (st.sink.load())
        return;
    ILog* sink = nullptr;
    if (kind == LogKindFile) {
        if (!st.fileLog)
            st.fileLog = std::make_unique<CFileLog>();
        sink = st.fileLog.get();
    } else if (kind == LogKindSharedMemory) {
        if (!st.mappingLog)
            st.mappingLog =
                std::make_unique<CFMappingLog>(CFMappingLog::ModeOpen, st.mappingName, st.mutexName);
        sink = st.mappingLog.get();
    } else if (kind == LogKindStderr) {
        if (!st.streamLog)
            st.streamLog = std::make_unique<CStreamLog>(STDERR_FILENO);
        sink = st.streamLog.get();
    } else {
        return;
    }
    if constexpr (std::is_same_v<Path, const wchar_t*>)
        sink->OpenW(path);
    else
        sink->OpenA(path);
    st.minLevel.store(minimumLevel);
    st.sink.store(sink);
}

template <class Path> void initSink(Path path, int minimumLevel, int kind)
{
    LogState& st = state();
    std::lock_guard<std::mutex> guard(st.initLock);
    initSinkLocked(st, path, minimumLevel, kind);
}

// A line came before any LogInit: the fallback file, in a folder made for it.
void initFallback()
{
    LogState& st = state();
    std::lock_guard<std::mutex> guard(st.initLock);
    if (st.sink.load())
        return;
    std::string path = st.fallbackPath;
    if (path.empty())
        path = stateFolderPath() + "/default.log";
    const size_t slash = path.rfind('/');
    // A folder that is not ours alone keeps no log: the sink stays closed and lines are dropped.
    const bool usable = slash == std::string::npos || slash == 0 || makePrivateFolder(path.substr(0, slash));
    initSinkLocked<const char*>(st, usable ? path.c_str() : nullptr, 0, LogKindFile);
}

// Returns the sink when a line of this level is to be written.
ILog* sinkFor(int level)
{
    LogState& st = state();
    if (!st.sink.load())
        initFallback();
    if (level < st.minLevel.load())
        return nullptr;
    return st.sink.load();
}

// Callers log a failure and then report errno: writing the line must not change it.
class ErrnoKeeper {
  public:
    ErrnoKeeper() : m_saved(errno) {}
    ~ErrnoKeeper() { errno = m_saved; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

  private:
    int m_saved;
};

void writeWide(int level, const wchar_t* format, va_list args)
{
    const ErrnoKeeper keepErrno;
    ILog* sink = sinkFor(level);
    if (!sink || level < 0 || level > 4 || !format)
        return;
    wchar_t buffer[kLogLineMax];
    buffer[0] = L'\0';
    // Room is left for CR LF; glibc leaves a cut result unterminated, so terminate it here.
    std::vswprintf(buffer, kLogLineMax - 2, format, args);
    buffer[kLogLineMax - 3] = L'\0';
    std::string line = wideToUtf8(buffer, std::wcslen(buffer));
    if (line.size() > kLogLineMax - 2)
        line.resize(utf8SafeCut(line.data(), kLogLineMax - 2));
    line += "\r\n";
    sink->Write(line.data(), line.size());
}

void writeNarrow(int level, const char* format, va_list args)
{
    const ErrnoKeeper keepErrno;
    ILog* sink = sinkFor(level);
    if (!sink || level < 0 || level > 4 || !format)
        return;
    char buffer[kLogLineMax];
    // Room is left for CR LF.
    const int n = std::vsnprintf(buffer, kLogLineMax - 1, format, args);
    if (n < 0)
        return;
    size_t length = std::strlen(buffer);
    if (static_cast<size_t>(n) > length)
        length = utf8SafeCut(buffer, length);
    buffer[length++] = '\r';
    buffer[length++] = '\n';
    if (level <= 1)
        debugOutput(buffer, length);
    else
        sink->Write(buffer, length);
}

} // namespace

std::string wideToUtf8(const wchar_t* text, size_t length)
{
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i)
        appendUtf8(out, static_cast<char32_t>(text[i]));
    return out;
}

// ---- CFileLog

CFileLog::~CFileLog()
{
    Close();
}

void CFileLog::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool CFileLog::OpenA(const char* path)
{
    Close();
    if (!path)
        return false;
    // Never through a symlink nor over another user's file: under sudo -E the state folder
    // is the user's, and root must not empty whatever a planted link names.
    m_fd = openOwnFile(path, 0644);
    return m_fd >= 0;
}

bool CFileLog::OpenW(const wchar_t* path)
{
    if (!path) {
        Close();
        return false;
    }
    const std::string narrow = wideToUtf8(path, std::wcslen(path));
    return OpenA(narrow.c_str());
}

bool CFileLog::Write(const void* data, size_t length)
{
    if (m_fd < 0)
        return false;
    return writeAll(m_fd, static_cast<const uint8_t*>(data), length);
}

// ---- CStreamLog

bool CStreamLog::Write(const void* data, size_t length)
{
    auto* text = static_cast<const uint8_t*>(data);
    // Lines end in CR LF in files; a terminal wants a plain newline.
    if (length >= 2 && text[length - 2] == '\r' && text[length - 1] == '\n') {
        return writeAll(m_fd, text, length - 2) && writeAll(m_fd, text + length - 1, 1);
    }
    return writeAll(m_fd, text, length);
}

// ---- CFMappingLog

CFMappingLog::CFMappingLog(int mode, std::string mappingName, std::string mutexName)
    : m_mode(mode), m_mappingName(std::move(mappingName))
{
    m_view = shmMapNamed(m_mappingName, kLogMappingSize, mode == ModeCreate, m_mapFd);
    if (m_view) {
        m_cursor.base = m_view;
        m_cursor.size = kLogMappingSize;
    }
    m_lock.reset(CSharedLock::Open(mutexName));
}

CFMappingLog::~CFMappingLog()
{
    // The creator owns the names; POSIX objects outlive their users unless removed.
    if (m_mode == ModeCreate) {
        if (m_view)
            shmRemove(m_mappingName);
        if (m_lock)
            m_lock->Unlink();
    }
    shmUnmap(m_view, kLogMappingSize, m_mapFd);
}

uint32_t CFMappingLog::GetUsedLength() const
{
    if (!m_view)
        return 0;
    return loadUsed(m_view);
}

bool CFMappingLog::Write(const void* data, size_t length)
{
    if (!m_view || !m_lock)
        return false;
    if (!m_lock->Acquire(kLockWaitMs))
        return false;
    // The used length comes from another process: check it before trusting it.
    const uint32_t used = loadUsed(m_view);
    bool ok = false;
    if (static_cast<uint64_t>(used) + length + kHeaderSize <= kLogMappingSize) {
        std::memcpy(m_view + kHeaderSize + used, data, length);
        storeUsed(m_view, used + static_cast<uint32_t>(length));
        ok = true;
    }
    m_lock->Release();
    return ok;
}

bool CFMappingLog::SaveAsFile(int fd)
{
    if (fd < 0 || !m_view || !m_lock)
        return false;
    if (!m_lock->Acquire(kLockWaitMs))
        return false;
    uint32_t used = loadUsed(m_view);
    if (used > kLogMappingSize - kHeaderSize)
        used = kLogMappingSize - kHeaderSize;
    const bool ok = writeAll(fd, m_view + kHeaderSize, used);
    storeUsed(m_view, 0);
    m_lock->Release();
    return ok;
}

// ---- process-wide log

void LogInitA(const char* path, int minimumLevel, int kind)
{
    initSink<const char*>(path, minimumLevel, kind);
}

void LogInitW(const wchar_t* path, int minimumLevel, int kind)
{
    initSink<const wchar_t*>(path, minimumLevel, kind);
}

void LogWriteW(int level, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    writeWide(level, format, args);
    va_end(args);
}

void LogWriteA(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeNarrow(level, format, args);
    va_end(args);
}

#define BRV_LOG_SHORTHAND(n)                                                                                 \
    void LogWrite##n##W(const wchar_t* format, ...)                                                          \
    {                                                                                                        \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        writeWide(n, format, args);                                                                          \
        va_end(args);                                                                                        \
    }                                                                                                        \
    void LogWrite##n##A(const char* format, ...)                                                             \
    {                                                                                                        \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        writeNarrow(n, format, args);                                                                        \
        va_end(args);                                                                                        \
    }
BRV_LOG_SHORTHAND(1)
BRV_LOG_SHORTHAND(2)
BRV_LOG_SHORTHAND(3)
BRV_LOG_SHORTHAND(4)
#undef BRV_LOG_SHORTHAND

void LogUseSharedNames(const char* mappingName, const char* mutexName)
{
    LogState& st = state();
    std::lock_guard<std::mutex> guard(st.initLock);
    if (st.sink.load())
        return;
    st.mappingName = mappingName ? mappingName : kLogMappingName;
    st.mutexName = mutexName ? mutexName : kLogMutexName;
}

void LogUseFallbackFile(const char* path)
{
    LogState& st = state();
    std::lock_guard<std::mutex> guard(st.initLock);
    if (st.sink.load())
        return;
    st.fallbackPath = path ? path : "";
}

void LogResetForTests(const char* mappingName, const char* mutexName)
{
    LogState& st = state();
    std::lock_guard<std::mutex> guard(st.initLock);
    st.sink.store(nullptr);
    st.minLevel.store(0);
    st.fileLog.reset();
    st.mappingLog.reset();
    st.streamLog.reset();
    st.fallbackPath.clear();
    st.mappingName = mappingName ? mappingName : kLogMappingName;
    st.mutexName = mutexName ? mutexName : kLogMutexName;
}

} // namespace brv
