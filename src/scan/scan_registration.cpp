/*
 * Installs the FAT and NTFS search controller factories; RegisterFileSystemSearches sets both,
 * RegisterFatSearchController only the FAT one.
 */
#include "scan/scan_registration.h"

#include "fs/fat/fat_search.h"
#include "fs/ntfs/ntfs_search.h"
#include "scan/intelligent_search.h"

namespace brv {

void RegisterFatSearchController()
{
    SetFatControllerFactory(&MakeFatSearchController);
}

void RegisterFileSystemSearches()
{
    RegisterFatSearchController();
    SetNtfsControllerFactory(&MakeNtfsSearchController);
}

} // namespace brv
