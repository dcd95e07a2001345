/*
 * Builds the program's Linux file locations from the state folder and XDG_RUNTIME_DIR, and derives
 * per-user names for shared memory. Each function rebuilds its string on every call. Only
 * ensureFolder touches the disk, and it hands creation to makePrivateFolder.
 */
#include "app_paths.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/linux/state_folder.h"

namespace brv::shell {

namespace {

constexpr const char* kFolderName = "brevindel";

std::string absoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    // An unset or relative variable gives an empty string, so callers fall back rather than
    // resolve a path against the current folder.
    if (!value || value[0] != '/')
        return {};
    return value;
}

// FNV-1a: short, stable, and enough to tell two folders apart.
uint32_t hashText(const std::string& text)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

} // namespace

std::string stateFolder()
{
    return stateFolderPath();
}

std::string runtimeFolder()
{
    const std::string base = absoluteEnv("XDG_RUNTIME_DIR");
    if (base.empty())
        return stateFolder();
    return base + "/" + kFolderName;
}

bool ensureFolder(const std::string& path)
{
    return makePrivateFolder(path);
}

std::string collectedLogPath()
{
    return stateFolder() + "/brevindel.log";
}

std::string defaultLogPath()
{
    return stateFolder() + "/default.log";
}

std::string sharedObjectName(const char* base)
{
    // The suffix is a dot, the decimal user id, a dot and the hash as eight hex digits, for
    // example ".1000." followed by the hash for uid 1000; 48 bytes hold both at their widest.
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%u.%08x", static_cast<unsigned>(getuid()),
                  hashText(stateFolder()));
    return std::string(base) + suffix;
}

} // namespace brv::shell
