#include "platform/linux/state_folder.h"

#include "platform/linux/own_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace brv {

namespace {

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

} // namespace

std::string stateFolderPath()
{
    std::string base = absoluteEnv("XDG_STATE_HOME");
    if (base.empty())
        base = homeFolder() + "/.local/state";
    return base + "/brevindel";
}

bool makePrivateFolder(const std::string& path)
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
    // A folder someone else owns or may write to (a user's, met under sudo -E) could hold
    // links planted for us to write through: it is not used.
    return folderIsPrivate(path);
}

} // namespace brv
