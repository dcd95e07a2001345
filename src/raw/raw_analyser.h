#pragma once
// The contract of a signature analyser: decide whether a file of its kind starts in a
// sector and find out how long that file is.
#include <cstdint>
#include <initializer_list>

#include "common/bytes.h"
#include "raw/raw_file_set.h"
#include "scan/contract/search_settings.h"
#include "storage/storage_dev.h"

namespace brv {

class CRAWSearchController;
struct FormatDescriptor;

// The first bytes a claimed sector can begin with.
struct LeadByteSet {
    uint64_t bits[4] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};

    static constexpr LeadByteSet Any() { return {}; }
    static constexpr LeadByteSet None() { return {{0, 0, 0, 0}}; }
    static constexpr LeadByteSet Of(std::initializer_list<uint8_t> bytes)
    {
        LeadByteSet s = None();
        for (uint8_t b : bytes)
            s.Add(b);
        return s;
    }
    constexpr void Add(uint8_t b) { bits[b >> 6] |= uint64_t{1} << (b & 63); }
    constexpr bool Has(uint8_t b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
};

// Reasons given to OnFooterSearchEnd.
enum FooterEndReason : int {
    FooterFound = 0,      // the end pattern starts at the offset
    FooterNextHeader = 1, // the next file's header starts at the offset
    FooterDistance = 2,   // the search distance was used up at the offset
};

// Sector data handed to analysers is a span: it starts at the sector in question and
// ends where the readable memory behind it ends (the rest of the block and the zero
// guard sector), so an analyser cannot read past what the controller holds.
class IRawFileAnalyser {
  public:
    explicit IRawFileAnalyser(int32_t type = -1) : analyserType(type) {}
    IRawFileAnalyser(const IRawFileAnalyser&) = delete;
    IRawFileAnalyser& operator=(const IRawFileAnalyser&) = delete;
    virtual ~IRawFileAnalyser() = default;

    // Reads the file from its start sector through device and sets its length.
    virtual bool MeasureFile(RawFileRecord* file, IStorageDev* device)
    {
        (void)file;
        (void)device;
        return true;
    }
    // Registers a footer search or sector feelers with the controller.
    virtual bool StartTracking(RawFileRecord* file, ByteSpan sectorData, CRAWSearchController* controller)
    {
        (void)file;
        (void)sectorData;
        (void)controller;
        return true;
    }
    // sectorData holds at least 512 bytes. On yes: file type set, length too when known.
    virtual bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) = 0;
    virtual void OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t sector, uint32_t sectorCount,
                                uint32_t context, CRAWSearchController* controller)
    {
        (void)file;
        (void)data;
        (void)sector;
        (void)sectorCount;
        (void)context;
        (void)controller;
    }
    virtual void OnFooterSearchEnd(RawFileRecord* file, uint64_t byteOffset, int reason)
    {
        (void)file;
        (void)byteOffset;
        (void)reason;
    }
    // The end pattern was found at byteOffset; `from` holds the bytes from there on as far as
    // the controller has them (at least the pattern). By default the same as the end above.
    virtual void OnFooterFound(RawFileRecord* file, uint64_t byteOffset, ByteSpan from)
    {
        (void)from;
        OnFooterSearchEnd(file, byteOffset, FooterFound);
    }
    // True: StartTracking is called at header time; false: the file is measured later.
    virtual bool TracksDuringScan() const { return false; }

    // The first bytes a sector this analyser claims can begin with. The controller asks
    // an analyser only about sectors whose first byte is in its set, so the set must hold
    // every first byte IsFileHeader accepts. All bytes until narrowed.
    bool MayStartWith(uint8_t b) const { return m_leadBytes.Has(b); }
    void SetLeadBytes(const LeadByteSet& bytes) { m_leadBytes = bytes; }
    void SetLeadBytes(std::initializer_list<uint8_t> bytes) { m_leadBytes = LeadByteSet::Of(bytes); }

    // Upper bound, in bytes, of a file this analyser measures: the scan's maxRawFileSize.
    uint64_t MaxFileSize() const { return m_maxFileSize; }
    void SetMaxFileSize(uint64_t bytes) { m_maxFileSize = bytes; }

    int32_t analyserType;
    // The format this analyser was made from; null for one made by hand (tests).
    const FormatDescriptor* format = nullptr;

  private:
    LeadByteSet m_leadBytes;
    uint64_t m_maxFileSize = kDefaultMaxRawFileSize;
};

// The feeler callback every analyser registers: forwards to the record's analyser.
void ForwardSectorFeeler(void* object, ByteSpan data, uint64_t sector, uint32_t sectorCount, uint32_t context,
                         CRAWSearchController* controller);

} // namespace brv
