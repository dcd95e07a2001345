#pragma once
// Process-wide diagnostic log. Lines carry no time stamp or tag: the text is the message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace brv {

class CSharedLock;

// Sink kinds for LogInitA/W.
enum LogKind : int {
    LogKindFile = 0,         // CFileLog
    LogKindSharedMemory = 1, // CFMappingLog in open mode
    LogKindStderr = 2,       // CStreamLog on standard error; the path is not used
};

// Shared buffer between the application and its watchdog, and the lock that guards it.
inline constexpr const char* kLogMappingName = "ZQJ{6A953C86-C2A8-477e-A877-EE93FFD91009}";
inline constexpr const char* kLogMutexName = "ZQJ_MUTEX{8B3A567E-D9F7-4737-AF8A-785FD36EC8AB}";
inline constexpr uint32_t kLogMappingSize = 0x20000;
inline constexpr uint32_t kLogLineMax = 2048;

class ILog {
  public:
    virtual bool OpenW(const wchar_t* path) = 0;
    virtual bool OpenA(const char* path) = 0;
    virtual bool Write(const void* data, size_t length) = 0;
    virtual ~ILog() = default;
};

// Plain file sink; opening replaces an existing file when it is a plain file of ours, and
// fails on a symlink or anyone else's file.
class CFileLog : public ILog {
  public:
    CFileLog() = default;
    CFileLog(const CFileLog&) = delete;
    CFileLog& operator=(const CFileLog&) = delete;
    ~CFileLog() override;

    bool OpenW(const wchar_t* path) override;
    bool OpenA(const char* path) override;
    bool Write(const void* data, size_t length) override;
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

// Lines to an open descriptor (standard error for a command line asked to be verbose), each
// ending in a plain newline.
class CStreamLog : public ILog {
  public:
    explicit CStreamLog(int fd) : m_fd(fd) {}
    bool OpenW(const wchar_t*) override { return true; }
    bool OpenA(const char*) override { return true; }
    bool Write(const void* data, size_t length) override;

  private:
    int m_fd;
};

// Shared-memory sink: a 131072-byte buffer (u32 used length, then the text) that another
// process empties into a file, so lines written before a crash survive it.
class CFMappingLog : public ILog {
  public:
    enum Mode : int { ModeCreate = 0, ModeOpen = 1 };

    explicit CFMappingLog(int mode, std::string mappingName = kLogMappingName,
                          std::string mutexName = kLogMutexName);
    CFMappingLog(const CFMappingLog&) = delete;
    CFMappingLog& operator=(const CFMappingLog&) = delete;
    ~CFMappingLog() override;

    bool OpenW(const wchar_t*) override { return true; }
    bool OpenA(const char*) override { return true; }
    // Appends under the lock (1000 ms wait); a line that does not fit is dropped.
    bool Write(const void* data, size_t length) override;

    // Read without the lock, as a hint.
    uint32_t GetUsedLength() const;
    // Writes the used bytes to fd and empties the buffer; true when all bytes were written.
    bool SaveAsFile(int fd);

    bool IsMapped() const { return m_view != nullptr; }

  private:
    int m_mapFd = -1;
    uint8_t* m_view = nullptr;
    std::unique_ptr<CSharedLock> m_lock;
    struct {
        uint8_t* base = nullptr;
        size_t size = 0;
    } m_cursor;
    int m_mode;
    std::string m_mappingName;
};

// First call wins; later calls do nothing. A line written before any call goes to the
// fallback file below.
void LogInitA(const char* path, int minimumLevel, int kind);
void LogInitW(const wchar_t* path, int minimumLevel, int kind);

// Levels 0..4. Wide lines of any level 0..4 go to the sink; narrow lines of level 0..1
// go only to the debug output (stderr when BREVINDEL_DEBUG_LOG=1), 2..4 to the sink.
void LogWriteW(int level, const wchar_t* format, ...);
void LogWriteA(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void LogWrite1W(const wchar_t* format, ...);
void LogWrite2W(const wchar_t* format, ...);
void LogWrite3W(const wchar_t* format, ...);
void LogWrite4W(const wchar_t* format, ...);
void LogWrite1A(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWrite2A(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWrite3A(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWrite4A(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Names of the shared buffer and its lock for a later shared-memory initialisation (the
// defaults when null); does nothing once a sink is set. The GUI gives each user its own.
void LogUseSharedNames(const char* mappingName, const char* mutexName);

// The file a line written before any LogInit goes to: by default default.log in the state
// folder ($XDG_STATE_HOME/brevindel, made with mode 0700 when the first line comes), never the
// current folder. Does nothing once a sink is set.
void LogUseFallbackFile(const char* path);

// Tests only: forget the sink and the level, close the static sinks, and let the next
// shared-memory initialisation use the given names (defaults when null).
void LogResetForTests(const char* mappingName = nullptr, const char* mutexName = nullptr);

// UTF-8 form of a wide (UTF-32 on Linux) string; invalid code points become U+FFFD.
std::string wideToUtf8(const wchar_t* text, size_t length);

} // namespace brv
