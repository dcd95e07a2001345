#pragma once
// A rescue of a failing device into an image file, read through the bad-sector map as every
// reader of a run reads: good areas first, bad areas narrowed from their edges, known bad
// sectors never asked for again. The map makes the rescue resumable: blocks it holds as read
// were written by an earlier run into the same image and are skipped.
#include <cstdint>
#include <string>

#include "common/progress.h"
#include "storage/bad_sector_map.h"
#include "storage/mapped_device.h"

namespace brv {

struct ImageRescueResult {
    Status status;               // Failed: the image could not be written (reason says why)
    uint64_t sectors = 0;        // the device's size
    uint64_t unreadable = 0;     // sectors the map holds as not read once the run ended
    uint64_t failedReads = 0;    // reads the device refused during this run
    uint64_t writtenSectors = 0; // sectors copied in this run (blocks resumed are not counted)
    bool opened = false;         // the image file could be opened: the copy was started
};

// Copies device into the file at outPath, block by block, with the bytes the device would not
// give left as zeros. The file is made when missing and never truncated below the device's
// size first, so that a rescue resumed from map keeps what the last run wrote; it ends with
// the device's size. Progress reports sectors done of the device's sectors; a cancelled
// token stops before the next block (the map then says what is still to be read).
ImageRescueResult RescueToImage(CMappedDevice& device, const BadSectorMap& map, const std::string& outPath,
                                Progress& progress);

} // namespace brv
