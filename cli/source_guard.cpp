#include "cli/source_guard.h"

#include <cstdio>

#include "app/log.h"
#include "cli/cli_util.h"
#include "platform/linux/source_check.h"
#include "platform/linux/state_folder.h"

namespace brv::cli {

bool destinationAllowed(const std::string& outDir, const std::vector<std::string>& sources, bool allowSource)
{
    for (const std::string& source : sources) {
        if (!folderOnSource(outDir, source))
            continue;
        const std::string out = printableText(outDir);
        const std::string from = printableText(source);
        if (allowSource) {
            std::fprintf(stderr,
                         "brevindel-cli: warning: '%s' is on the source partition/disk '%s'; saving there "
                         "anyway (--allow-source)\n",
                         out.c_str(), from.c_str());
            continue;
        }
        std::fprintf(
            stderr,
            "brevindel-cli: '%s' is on the source partition/disk '%s': saving there can overwrite the "
            "files being recovered. Save to another drive, or give --allow-source to save there "
            "anyway\n",
            out.c_str(), from.c_str());
        return false;
    }
    return true;
}

void setUpLog(bool verbose)
{
    if (verbose)
        LogInitA(nullptr, 0, LogKindStderr);
    else
        LogUseFallbackFile((stateFolderPath() + "/brevindel-cli.log").c_str());
}

} // namespace brv::cli
