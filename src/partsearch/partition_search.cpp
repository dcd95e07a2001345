/*
 * Runs the quick search: each generator yields multiples of its step, nextPosition merges them
 * into one ascending stream without repeats, and RunSearch probes each position, plus one track on
 * for the custom geometry, keeping the first detector that accepts. Generators keep their progress
 * as state, so TakePositions and RunSearch on one engine consume the same positions. SetDevice
 * must precede AddAlgorithms, since generators are built with the sector count known at that time.
 */
#include "partsearch/partition_search.h"

#include <algorithm>

namespace brv {

uint64_t CSteppedPartitionSearch::GetCurrentPosition() const
{
    // Saturates at UINT64_MAX rather than wrapping, so an exhausted generator lies past any disk's
    // end.
    if (m_step != 0 && m_index > UINT64_MAX / m_step)
        return UINT64_MAX;
    return m_index * m_step;
}

uint64_t CSteppedPartitionSearch::NextPosition()
{
    const uint64_t position = GetCurrentPosition();
    ++m_index;
    return position;
}

void PartitionSearchEngine::SetDevice(IStorageDev* disk)
{
    m_disk = disk;
    m_sectorCount = disk ? disk->GetSectorCount() : 0;
}

void PartitionSearchEngine::AddDetector(IPartitionFileSystemSearchController* detector)
{
    if (detector)
        m_detectors.push_back(detector);
}

void PartitionSearchEngine::AddAlgorithm(std::unique_ptr<IPartitionSearchAlgorithm> algorithm)
{
    if (algorithm)
        m_algorithms.push_back(std::move(algorithm));
}

void PartitionSearchEngine::AddAlgorithms(uint64_t tracksPerCylinder, uint64_t sectorsPerTrack)
{
    AddAlgorithm(std::make_unique<CPartitionSearchAccordingTo255Head>(m_sectorCount));
    AddAlgorithm(std::make_unique<CPartitionSearchAccordingTo240Head>(m_sectorCount));
    AddAlgorithm(std::make_unique<CPartitionSearchAlignedTo1MiB>(m_sectorCount));
    // The custom generator is left out when either value is 0 or exceeds 32 bits.
    if (tracksPerCylinder != 0 && sectorsPerTrack != 0 && tracksPerCylinder <= UINT32_MAX &&
        sectorsPerTrack <= UINT32_MAX)
        AddAlgorithm(std::make_unique<CPartitionSearchCustomTracksAndSectors>(
            m_sectorCount, tracksPerCylinder, sectorsPerTrack));
}

uint64_t PartitionSearchEngine::nextPosition(bool started, uint64_t last)
{
    // Example: after last = 14336 the generators are moved past it to 16065, 15120 and 16384; the
    // 240-head one wins, returns 15120 and moves on to 30240.
    IPartitionSearchAlgorithm* winner = nullptr;
    for (const auto& a : m_algorithms) {
        // A generator with no step stays at 0: it has nothing past the first position.
        if (started && a->GetCurrentPosition() <= last) {
            while (a->GetCurrentPosition() <= last) {
                const uint64_t before = a->GetCurrentPosition();
                a->NextPosition();
                // A generator that cannot advance (step 0, or already saturated) breaks out and,
                // still at or below last, is skipped.
                if (a->GetCurrentPosition() <= before)
                    break;
            }
            if (a->GetCurrentPosition() <= last)
                continue;
        }
        // The earliest generator wins a tie, so a shared position is probed once.
        if (!winner || a->GetCurrentPosition() < winner->GetCurrentPosition())
            winner = a.get();
    }
    return winner ? winner->NextPosition() : UINT64_MAX;
}

std::vector<uint64_t> PartitionSearchEngine::TakePositions()
{
    std::vector<uint64_t> positions;
    bool started = false;
    uint64_t last = 0;
    for (;;) {
        const uint64_t p = nextPosition(started, last);
        // Any position at or past the disk's end ends the list, including the UINT64_MAX returned
        // when no generator is left.
        if (p >= m_sectorCount)
            return positions;
        positions.push_back(p);
        started = true;
        last = p;
    }
}

bool PartitionSearchEngine::probe(uint64_t position, FoundPartitionList& found, const FoundCallback& onFound,
                                  bool& readAny)
{
    if (position >= m_sectorCount || !m_disk->ReadSectors(m_sector.data(), position, 1))
        return false; // an unreadable sector is passed over
    readAny = true;
    // Two generators can lead to one sector (a track behind a cylinder may be a 1 MiB boundary).
    if (std::any_of(found.begin(), found.end(),
                    [&](const FoundPartition& f) { return f.startSector == position; }))
        return false;
    for (IPartitionFileSystemSearchController* detector : m_detectors) {
        FoundPartition result;
        if (!detector->CheckBootSector(m_sector, position, result))
            continue;
        found.push_back(std::move(result));
        if (onFound)
            onFound(found.back());
        return true;
    }
    return false;
}

Outcome<FoundPartitionList> PartitionSearchEngine::RunSearch(Progress& progress, const FoundCallback& onFound)
{
    Outcome<FoundPartitionList> out;
    if (!m_disk || m_sectorCount == 0) {
        out.status = Status::Failed("no disk to search");
        return out;
    }
    uint64_t trackStep = 0;
    // The last custom generator added sets trackStep; with none it stays 0 and no extra probe is
    // made.
    for (const auto& a : m_algorithms)
        if (a->GetAlgorithmKind() == CPartitionSearchCustomTracksAndSectors::kKind)
            trackStep = static_cast<const CPartitionSearchCustomTracksAndSectors&>(*a).GetSectorsPerTrack();
    for (IPartitionFileSystemSearchController* d : m_detectors) {
        d->SetDevice(m_disk);
        d->BeginSearch();
    }
    progress.Stage(0, u"Quick scan lost partitons", m_sectorCount);

    bool readAny = false;
    bool started = false;
    uint64_t last = 0;
    for (;;) {
        if (progress.Cancelled()) {
            out.status = Status::Cancelled();
            break;
        }
        const uint64_t p = nextPosition(started, last);
        if (p >= m_sectorCount) {
            for (IPartitionFileSystemSearchController* d : m_detectors)
                d->EndSearch();
            if (!readAny)
                out.status = Status::Failed("no sector of the disk could be read");
            break;
        }
        progress.SetPosition(p);
        probe(p, out.value, onFound, readAny);
        // Example: 16 tracks of 63 sectors give cylinder step 1008 and trackStep 63, so position
        // 1008 also probes 1071; the check keeps p + trackStep from wrapping.
        if (trackStep != 0 && p <= UINT64_MAX - trackStep)
            probe(p + trackStep, out.value, onFound, readAny);
        started = true;
        last = p;
    }
    // A cancel leaves progress at the last probed sector.
    if (out.status.ok())
        progress.SetPosition(m_sectorCount);
    return out;
}

} // namespace brv
