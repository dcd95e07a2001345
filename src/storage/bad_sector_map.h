#pragma once
// What one run has learned of a device's sectors, shared by every reader of that run (the
// scan, the tree builds, the save): which read, which would not, and which failed reads are
// still to be narrowed down. Kept and read in GNU ddrescue's mapfile format, so that a rescue
// can be handed from one program to the other.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/careful_read.h"

namespace brv {

// ddrescue's block states, by the characters its mapfile uses.
enum class SectorState : char {
    NonTried = '?',   // never read
    NonTrimmed = '*', // inside a failed read whose edges were not yet read sector by sector
    NonScraped = '/', // between the first and last bad sector of a failed read, not read one by one
    Bad = '-',        // failed when read on its own
    Finished = '+',   // read
};

class BadSectorMap {
  public:
    struct Run {
        uint64_t first = 0;
        uint64_t count = 0;
        SectorState state = SectorState::NonTried;
        bool operator==(const Run&) const = default;
    };

    explicit BadSectorMap(uint64_t deviceSectors = 0) : m_deviceSectors(deviceSectors) {}
    BadSectorMap(const BadSectorMap&) = delete;
    BadSectorMap& operator=(const BadSectorMap&) = delete;

    uint64_t DeviceSectors() const;
    void SetDeviceSectors(uint64_t sectors);

    void Mark(uint64_t first, uint64_t count, SectorState state);
    // Runs of [first, first + count) known not to read: every state but finished and never read.
    std::vector<SectorSpan> Unreadable(uint64_t first, uint64_t count) const;
    uint64_t UnreadableSectors() const;
    // The whole device in order, the sectors never read as NonTried runs.
    std::vector<Run> Runs() const;
    // The runs that lie in [first, first + count), cut to it.
    std::vector<Run> Runs(uint64_t first, uint64_t count) const;
    // Sectors in each state.
    uint64_t SectorsIn(SectorState state) const;

    // The mapfile text: comment lines, the status line, one line per run (byte positions and
    // sizes in hexadecimal). commandLine goes into a comment.
    std::string ToMapfile(const std::string& commandLine) const;
    // Replaces what the map holds with a mapfile's blocks. A block that covers part of a
    // sector makes the sector unreadable unless it is finished. False, with a reason, for a
    // text ddrescue would refuse too (blocks out of order, overlapping or empty, unknown
    // states, numbers that do not parse); the map is left as it was.
    bool ParseMapfile(std::string_view text, std::string& error);
    // Reads FILE (a missing FILE leaves the map empty and succeeds).
    bool Load(const std::string& path, std::string& error);
    // Writes FILE under a temporary name beside it and renames it, so that a crash leaves the
    // old map or the new one.
    bool Save(const std::string& path, const std::string& commandLine, std::string& error) const;

  private:
    void assign(uint64_t begin, uint64_t end, SectorState state);
    void splitAt(uint64_t at);

    mutable std::mutex m_lock;
    uint64_t m_deviceSectors = 0;
    struct Extent {
        uint64_t end;
        SectorState state;
    };
    // first sector -> extent; sectors in no extent were never read. Neighbours of the same
    // state are merged.
    std::map<uint64_t, Extent> m_runs;
};

} // namespace brv
