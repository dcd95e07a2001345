#pragma once

namespace brv {

// Makes the FAT and NTFS whole-disk search controllers part of every combined scan
// that CreateScanControllers sets up. Safe to call more than once.
void RegisterFileSystemSearches();
// The FAT one alone.
void RegisterFatSearchController();

} // namespace brv
