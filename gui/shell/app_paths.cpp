#include "app_paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brv::shell {

namespace {

constexpr const char* kFolderName = "brevindel";

std::string absoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return {};
    return value;
}

std::string homeFolder()
{
    std::string home = absoluteEnv("HOME");
    if (!home.empty())
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return "/tmp";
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
    std::string base = absoluteEnv("XDG_STATE_HOME");
    if (base.empty())
        base = homeFolder() + "/.local/state";
    return base + "/" + kFolderName;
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
    if (path.empty() || path[0] != '/')
        return false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%u.%08x", static_cast<unsigned>(getuid()),
                  hashText(stateFolder()));
    return std::string(base) + suffix;
}

} // namespace brv::shell
