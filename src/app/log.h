#pragma once
// Process-wide diagnostic log. Lines carry no time stamp or tag: the text is the message.
#include <cstdint>
#include <cstddef>

namespace brv {

// Sink kinds for LogInitA/W.
enum LogKind : int {
    LogKindFile = 0,          // CFileLog
    LogKindSharedMemory = 1,  // CFMappingLog in open mode
};

// First call wins; later calls do nothing.
void LogInitA(const char* path, int minimumLevel, int kind);
void LogInitW(const wchar_t* path, int minimumLevel, int kind);

// Levels 0..4. Wide lines of any level 0..4 go to the sink; narrow lines of level 0..1
// go only to the debug output (stderr when BREVINDEL_DEBUG_LOG=1), 2..4 to the sink.
void LogWriteW(int level, const wchar_t* format, ...);
void LogWriteA(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace brv
