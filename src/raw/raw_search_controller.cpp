#include "raw/raw_search_controller.h"

#include <algorithm>
#include <cstring>

#include "app/log.h"
#include "raw/raw_type_table.h"
#include "scan/contract/scan_state.h"
#include "storage/cached_device.h"

namespace brv {

void ForwardSectorFeeler(void* object, ByteSpan data, uint64_t sector, uint32_t sectorCount, uint32_t context,
                         CRAWSearchController* controller)
{
    auto* file = static_cast<RawFileRecord*>(object);
    if (file && file->analyser)
        file->analyser->OnSectorFeeler(file, data, sector, sectorCount, context, controller);
}

CRAWSearchController::CRAWSearchController() = default;
CRAWSearchController::~CRAWSearchController() = default;

void CRAWSearchController::BeginSearch()
{
    BuildAnalyserList(m_ownAnalysers, m_settings);
    m_analysers.clear();
    for (auto& a : m_ownAnalysers)
        m_analysers.push_back(a.get());
    indexAnalysers();

    m_ring.reset();
    m_recent = nullptr;
    m_footerLength = m_altFooterLength = 0;
    m_footerFile = nullptr;
    m_feelers.clear();
    m_pending.clear();
    m_havePrevious = false;
    m_previousCount = 0;
    m_deviceSectors = m_device ? m_device->GetSectorCount() : 0;
    m_buffer.assign((size_t{m_blockSize} + 2) * kSectorSize, 0);
}

void CRAWSearchController::EndSearch()
{
    // Files still waiting for their length lie in the last blocks of the device, which
    // the ring still holds: measure them now instead of leaving them without a length.
    while (!m_pending.empty() && lookBack()) {
        RawFileRecord* record = m_pending.front();
        m_pending.pop_front();
        measurePending(record);
    }
    m_pending.clear();
    // Text inside a file of another kind (a PDF's objects, bitmap rows that happen to be
    // printable, a stored member of an archive) is part of that file, not a file of its own.
    if (m_files) {
        uint64_t coveredTo = 0; // byte offset where the files found so far end
        for (const auto& [start, record] : *m_files) {
            const uint64_t at = start * kSectorSize;
            if (record->fileType == RawTXT) {
                if (at < coveredTo)
                    record->length = 0;
                continue;
            }
            coveredTo = std::max(coveredTo, at + record->length);
        }
    }
    m_feelers.clear();
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_ring.reset();
    m_recent = nullptr;
}

void CRAWSearchController::useOwnRing(uint64_t first)
{
    // Blocks handed over without the scan's kept ones are looked back at through copies of
    // our own, starting with the block at `first`.
    if (m_ring && !m_recent)
        return;
    m_recent = nullptr;
    m_ring = std::make_unique<CBufferStorageDevice>();
    m_ring->Init(first, m_device, m_blockSize, kRingChunks);
}

IStorageDev* CRAWSearchController::lookBack() const
{
    return m_recent ? static_cast<IStorageDev*>(m_recent) : m_ring.get();
}

void CRAWSearchController::indexAnalysers()
{
    // Analysers whose signatures cannot begin with a byte are never asked about sectors
    // that begin with it; the order of asking among the others is kept.
    for (size_t b = 0; b < m_byLeadByte.size(); ++b) {
        m_byLeadByte[b].clear();
        for (IRawFileAnalyser* a : m_analysers) {
            if (a && a->MayStartWith(static_cast<uint8_t>(b)))
                m_byLeadByte[b].push_back(a);
        }
    }
}

void CRAWSearchController::measurePending(RawFileRecord* record)
{
    if (!record || !record->analyser)
        return;
    bool valid = false;
    try {
        IStorageDev* device = lookBack();
        valid = device && record->analyser->MeasureFile(record, device);
    } catch (...) {
        valid = false;
    }
    // Data that do not form a file of the kind get no length, and so are not listed:
    // nothing is invented from a header alone.
    if (!valid)
        record->length = 0;
}

void CRAWSearchController::StartFooterSearch(const uint8_t* pattern, uint32_t length, int32_t maxDistance,
                                             uint64_t startSector, RawFileRecord* file,
                                             const uint8_t* altPattern)
{
    if (!pattern || length == 0 || length > kMaxFooterLength || !file) {
        m_footerLength = m_altFooterLength = 0;
        m_footerFile = nullptr;
        return;
    }
    std::memcpy(m_footer, pattern, length);
    m_footerLength = length;
    m_altFooterLength = 0;
    if (altPattern) {
        std::memcpy(m_altFooter, altPattern, length);
        m_altFooterLength = length;
    }
    m_footerFile = file;
    m_footerMaxDistance = maxDistance;
    m_footerFirstSector = startSector;
}

void CRAWSearchController::AddSectorFeeler(uint64_t sector, uint32_t sectorCount, void* object,
                                           SectorFeelerFunction function, uint32_t context)
{
    if (!function)
        return;
    m_feelers.insert(Feeler{sector, sectorCount, object, function, context});
}

void CRAWSearchController::endFooterSearch(uint64_t byteOffset, int reason, ByteSpan from)
{
    if (m_footerLength == 0)
        return;
    RawFileRecord* file = m_footerFile;
    // Cleared first, so the analyser may start its next search from the callback.
    m_footerLength = m_altFooterLength = 0;
    m_footerFile = nullptr;
    if (!file || !file->analyser)
        return;
    try {
        if (reason == FooterFound)
            file->analyser->OnFooterFound(file, byteOffset, from);
        else
            file->analyser->OnFooterSearchEnd(file, byteOffset, reason);
    } catch (...) {
    }
}

bool CRAWSearchController::matchFooter(ByteSpan data, const uint8_t* pattern, uint32_t length, uint64_t s)
{
    // The pattern may start anywhere in the sector and run into the next one.
    const size_t limit = std::min<size_t>(kSectorSize, data.size());
    size_t p = 0;
    while (p < limit) {
        const void* hit = std::memchr(data.data() + p, pattern[0], limit - p);
        if (!hit)
            return false;
        p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data.data());
        if (bytesEqual(data, p, pattern, length)) {
            endFooterSearch(s * kSectorSize + p, FooterFound, data.subspan(p));
            return true;
        }
        ++p;
    }
    return false;
}

void CRAWSearchController::searchFooterInSector(ByteSpan data, uint64_t s)
{
    if (m_footerLength == 0 || s < m_footerFirstSector || !m_footerFile)
        return;
    const uint64_t start = m_footerFile->startSector;
    const uint64_t distance = s > start ? (s - start) * kSectorSize : 0;
    if (distance >= static_cast<uint64_t>(static_cast<int64_t>(m_footerMaxDistance))) {
        endFooterSearch(s * kSectorSize, FooterDistance);
        return;
    }
    if (matchFooter(data, m_footer, m_footerLength, s))
        return;
    if (m_altFooterLength != 0)
        matchFooter(data, m_altFooter, m_altFooterLength, s);
}

void CRAWSearchController::runFeelers(uint64_t s, ByteSpan data, uint64_t sectorsInBuffer)
{
    while (!m_feelers.empty()) {
        auto it = m_feelers.begin();
        if (it->sector > s)
            break;
        const Feeler e = *it;
        m_feelers.erase(it);
        if (e.sector < s) {
            LogWriteA(3, "sector feeler find less than current sector SECTOR_FEELER");
            continue;
        }
        if (e.sectorCount <= sectorsInBuffer) {
            e.function(e.object, subspan(data, 0, size_t{e.sectorCount} * kSectorSize), s, e.sectorCount,
                       e.context, this);
        } else if (e.sectorCount <= m_deviceSectors && s <= m_deviceSectors - e.sectorCount) {
            std::vector<uint8_t> temp(size_t{e.sectorCount} * kSectorSize);
            if (m_device && m_device->ReadSectors(temp.data(), s, e.sectorCount))
                e.function(e.object, ByteSpan(temp), s, e.sectorCount, e.context, this);
        }
    }
}

void CRAWSearchController::processSector(uint64_t s, ByteSpan data, uint64_t sectorsInBuffer)
{
    if (!m_feelers.empty())
        runFeelers(s, data, sectorsInBuffer);
    if (m_footerLength != 0)
        searchFooterInSector(data, s);
}

int CRAWSearchController::SearchBlock(uint64_t first, uint64_t count, ScanStatistics* stats)
{
    if (m_analysers.empty() || !m_files || m_buffer.empty() || m_blockSize == 0 || count == 0)
        return 1;
    count = std::min<uint64_t>(count, m_blockSize);
    uint8_t* const buf = m_buffer.data();
    const size_t blockBytes = size_t{m_blockSize} * kSectorSize;
    useOwnRing(first);

    if (m_havePrevious)
        std::memcpy(buf, buf + kSectorSize + (m_previousCount - 1) * kSectorSize, kSectorSize);

    if (!m_device || !m_device->ReadSectors(buf + kSectorSize, first, count))
        std::memset(buf + kSectorSize, 0, blockBytes);
    else if (count < m_blockSize)
        // A short last block: what lies behind it reads as zeros, like the guard sector.
        std::memset(buf + kSectorSize + count * kSectorSize, 0, blockBytes - count * kSectorSize);
    searchFramed(buf, first, count, stats);
    return 1;
}

int CRAWSearchController::SearchBlock(const ScanBlock& block, ScanStatistics* stats)
{
    if (m_analysers.empty() || !m_files || m_buffer.empty() || m_blockSize == 0 || block.sectorCount == 0)
        return 1;
    // The scan's frame serves when it holds this controller's whole frame, and the sector
    // in front is the one this controller saw last.
    const uint64_t count = std::min<uint64_t>(block.sectorCount, m_blockSize);
    if (block.framed.size() < m_buffer.size() || (m_havePrevious && !block.previous))
        return SearchBlock(block.firstSector, block.sectorCount, stats);
    // A later block read through the device takes its front sector from here.
    std::memcpy(m_buffer.data() + kSectorSize + (count - 1) * kSectorSize,
                block.framed.data() + kSectorSize + (count - 1) * kSectorSize, kSectorSize);
    // The scan keeps the blocks this controller looks back at: no copies of them here.
    if (block.recent) {
        m_recent = block.recent;
        m_ring.reset();
    } else {
        useOwnRing(block.firstSector);
    }
    searchFramed(block.framed.data(), block.firstSector, count, stats);
    return 1;
}

void CRAWSearchController::searchFramed(const uint8_t* buf, uint64_t first, uint64_t count,
                                        ScanStatistics* stats)
{
    const bool hadPrevious = m_havePrevious;
    if (!m_recent && m_ring)
        m_ring->AppendChunk(buf + kSectorSize);

    // Block data plus the guard sector behind it.
    const size_t dataEnd = kSectorSize + static_cast<size_t>(count) * kSectorSize + kSectorSize;
    if (m_havePrevious)
        processSector(first - 1, ByteSpan(buf, dataEnd), count + 1);
    else
        m_havePrevious = true;
    m_previousCount = count;

    const uint64_t lastDeviceSector = m_deviceSectors ? m_deviceSectors - 1 : 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t s = first + i;
        const size_t off = kSectorSize + static_cast<size_t>(i) * kSectorSize;
        const uint8_t* d = buf + off;
        ByteSpan data(d, dataEnd - off);

        uint32_t firstWord;
        std::memcpy(&firstWord, d, sizeof firstWord);
        m_previousSector = i > 0 || hadPrevious ? ByteSpan(d - kSectorSize, kSectorSize) : ByteSpan{};
        if (firstWord != 0) {
            if (!m_fresh)
                m_fresh = std::make_unique<RawFileRecord>();
            IRawFileAnalyser* claimer = nullptr;
            for (IRawFileAnalyser* a : m_byLeadByte[d[0]]) {
                bool yes = false;
                try {
                    yes = a->IsFileHeader(data, m_fresh.get(), this);
                } catch (...) {
                    yes = false;
                }
                if (yes) {
                    claimer = a;
                    break;
                }
            }
            if (claimer) {
                endFooterSearch(s * kSectorSize, FooterNextHeader);
                RawFileRecord* record = m_fresh.get();
                record->startSector = s;
                record->analyser = claimer;
                record->analyserType = claimer->analyserType;
                if (m_files->Insert(std::move(m_fresh))) {
                    if (stats) {
                        (*stats)[ScanStatistics::FilesIdentified] += 1;
                        (*stats)[ScanStatistics::FilesFound] += 1;
                    }
                    if (record->length == 0) {
                        if (claimer->TracksDuringScan()) {
                            try {
                                claimer->StartTracking(record, data, this);
                            } catch (...) {
                            }
                        } else {
                            m_pending.push_back(record);
                        }
                    }
                }
                m_fresh.reset();
            } else if (m_fresh->fileType != 0 || m_fresh->length != 0) {
                // An analyser that said no must not leave its guesses behind.
                *m_fresh = RawFileRecord{};
            }
        }

        // The block's last sector waits for the next block, so that patterns and
        // feelers crossing the boundary see the sector behind it.
        if (i == count - 1 && s != lastDeviceSector)
            continue;
        processSector(s, data, count - i);
    }

    // Files are measured once their start leaves the last kRingChunks blocks, however many
    // blocks the scan keeps for others.
    const uint64_t window = uint64_t{kRingChunks} * m_blockSize;
    const bool full = m_recent ? m_recent->HeldSectors() >= window : m_ring && m_ring->IsFull();
    if (full) {
        const uint64_t oldest = m_recent ? first + m_blockSize - window : m_ring->GetFirstSector();
        const uint64_t oldestEnd = oldest + count - 1;
        while (!m_pending.empty() && m_pending.front()->startSector <= oldestEnd) {
            RawFileRecord* record = m_pending.front();
            m_pending.pop_front();
            measurePending(record);
        }
    }
    m_previousSector = {};
}

bool CRAWSearchController::SavePassState(ScanStateWriter& out) const
{
    // A file is named by its start sector and its analyser by its place in the asking order
    // (several analysers can share a type); feelers reach their analyser through their file.
    auto name = [&](const RawFileRecord* r) {
        const auto at = r ? std::find(m_analysers.begin(), m_analysers.end(), r->analyser) : m_analysers.end();
        out.U64(r ? r->startSector : UINT64_MAX);
        out.U32(at == m_analysers.end() ? UINT32_MAX : static_cast<uint32_t>(at - m_analysers.begin()));
    };
    out.Bool(m_havePrevious);
    out.U64(m_previousCount);
    if (m_havePrevious) {
        const size_t at = kSectorSize + static_cast<size_t>(m_previousCount - 1) * kSectorSize;
        if (m_previousCount == 0 || at + kSectorSize > m_buffer.size())
            return false;
        out.Bytes(ByteSpan(m_buffer).subspan(at, kSectorSize));
    }
    out.U64(m_pending.size());
    for (const RawFileRecord* r : m_pending)
        name(r);
    out.U64(m_feelers.size());
    for (const Feeler& f : m_feelers) {
        if (f.function != ForwardSectorFeeler)
            return false;
        out.U64(f.sector);
        out.U32(f.sectorCount);
        out.U32(f.context);
        name(static_cast<const RawFileRecord*>(f.object));
    }
    out.U32(m_footerLength);
    out.U32(m_altFooterLength);
    out.Bytes(ByteSpan(m_footer, kMaxFooterLength));
    out.Bytes(ByteSpan(m_altFooter, kMaxFooterLength));
    name(m_footerFile);
    out.U32(static_cast<uint32_t>(m_footerMaxDistance));
    out.U64(m_footerFirstSector);
    return true;
}

bool CRAWSearchController::LoadPassState(ScanStateReader& in)
{
    if (!m_files || m_buffer.empty())
        return false;
    const uint64_t deviceSectors = in.DeviceSectors();
    // A file of the set, given back the analyser of its kind in this scan; null when there is
    // no such file or analyser.
    auto file = [&]() -> RawFileRecord* {
        const uint64_t sector = in.U64();
        const uint32_t at = in.U32();
        RawFileRecord* r = sector < deviceSectors ? m_files->FindByStartSector(sector) : nullptr;
        if (!r || at >= m_analysers.size() || !m_analysers[at] || m_analysers[at]->analyserType != r->analyserType)
            return nullptr;
        r->analyser = m_analysers[at];
        return r;
    };
    const bool havePrevious = in.Bool();
    const uint64_t previousCount = in.U64();
    std::vector<uint8_t> previous;
    if (havePrevious) {
        in.Check(previousCount >= 1 && previousCount <= m_blockSize);
        in.Bytes(previous, kSectorSize);
    }
    std::deque<RawFileRecord*> pending;
    const size_t pendingCount = in.Count(12, deviceSectors);
    for (size_t i = 0; i < pendingCount && in.ok(); ++i) {
        RawFileRecord* r = file();
        in.Check(r != nullptr);
        pending.push_back(r);
    }
    std::multiset<Feeler> feelers;
    const size_t feelerCount = in.Count(28, deviceSectors);
    for (size_t i = 0; i < feelerCount && in.ok(); ++i) {
        Feeler f{};
        f.sector = in.U64();
        f.sectorCount = in.U32();
        f.context = in.U32();
        f.object = file();
        f.function = ForwardSectorFeeler;
        in.Check(f.object != nullptr);
        feelers.insert(f);
    }
    const uint32_t footerLength = in.U32();
    const uint32_t altFooterLength = in.U32();
    std::vector<uint8_t> footer, altFooter;
    in.Bytes(footer, kMaxFooterLength);
    in.Bytes(altFooter, kMaxFooterLength);
    RawFileRecord* footerFile = file();
    const uint32_t maxDistance = in.U32();
    const uint64_t footerFirst = in.U64();
    in.Check(footerLength <= kMaxFooterLength && altFooterLength <= kMaxFooterLength &&
             (footerLength == 0 || footerFile != nullptr) && (altFooterLength == 0 || footerLength != 0));
    if (!in.ok())
        return false;

    m_havePrevious = havePrevious;
    m_previousCount = previousCount;
    if (havePrevious)
        std::memcpy(m_buffer.data() + kSectorSize + (previousCount - 1) * kSectorSize, previous.data(),
                    kSectorSize);
    m_pending = std::move(pending);
    m_feelers = std::move(feelers);
    std::memcpy(m_footer, footer.data(), kMaxFooterLength);
    std::memcpy(m_altFooter, altFooter.data(), kMaxFooterLength);
    m_footerLength = footerLength;
    m_altFooterLength = altFooterLength;
    m_footerFile = footerFile;
    m_footerMaxDistance = static_cast<int32_t>(maxDistance);
    m_footerFirstSector = footerFirst;
    return true;
}

} // namespace brv
