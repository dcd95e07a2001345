// The file-system scan controllers the combined scan creates. Registered from the CLI so
// that the static library's controller objects are linked in.
#include "fs/fat/fat_search.h"
#include "fs/ntfs/ntfs_search.h"
#include "scan/intelligent_search.h"

namespace brv::cli {

void registerFileSystemSearches()
{
    RegisterFatSearchController();
    SetNtfsControllerFactory(&MakeNtfsSearchController);
}

} // namespace brv::cli
