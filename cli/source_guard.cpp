#include "cli/source_guard.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/log.h"
#include "cli/cli_util.h"
#include "output/target_files.h"
#include "platform/linux/source_check.h"
#include "platform/linux/state_folder.h"

namespace brv::cli {

bool destinationAllowed(const std::string& outDir, const std::vector<std::string>& sources, bool allowSource)
{
    for (const std::string& source : sources) {
        const SourceRelation relation = folderSourceRelation(outDir, source);
        if (relation == SourceRelation::Apart)
            continue;
        const std::string out = printableText(outDir);
        const std::string from = printableText(source);
        // A FUSE mount whose server cannot be looked into may write through the source itself.
        const char* why = relation == SourceRelation::OnSource
                              ? "is on the source partition/disk"
                              : "is on a FUSE mount that may be backed by the source partition/disk";
        if (allowSource) {
            std::fprintf(stderr,
                         "brevindel-cli: warning: '%s' %s '%s'; saving there anyway (--allow-source)\n",
                         out.c_str(), why, from.c_str());
            continue;
        }
        std::fprintf(stderr,
                     "brevindel-cli: '%s' %s '%s': saving there can overwrite the files being recovered. "
                     "Save to another drive, or give --allow-source to save there anyway\n",
                     out.c_str(), why, from.c_str());
        return false;
    }
    return true;
}

void adoptSudoUser()
{
    // Only root can give files away, and only a sudo run says for whom.
    if (::geteuid() != 0)
        return;
    const char* uidText = std::getenv("SUDO_UID");
    const char* gidText = std::getenv("SUDO_GID");
    if (!uidText || !gidText)
        return;
    // Plain values: GCC's optimiser takes an optional built by a conditional for uninitialised.
    const uint64_t uid = parseU64(uidText).value_or(0);
    const uint64_t gid = parseU64(gidText).value_or(UINT32_MAX);
    if (uid == 0 || uid >= UINT32_MAX || gid >= UINT32_MAX)
        return;
    SetSavedFileOwner(SavedFileOwner{static_cast<uid_t>(uid), static_cast<gid_t>(gid)});
}

void setUpLog(bool verbose)
{
    if (verbose)
        LogInitA(nullptr, 0, LogKindStderr);
    else
        LogUseFallbackFile((stateFolderPath() + "/brevindel-cli.log").c_str());
}

} // namespace brv::cli
