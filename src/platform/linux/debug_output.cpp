#include "platform/linux/debug_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace brv {

void debugOutput(const char* data, size_t length)
{
    // Read on every call so that the switch can change while the process runs.
    const char* on = std::getenv("BREVINDEL_DEBUG_LOG");
    if (!on || std::strcmp(on, "1") != 0)
        return;
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

} // namespace brv
