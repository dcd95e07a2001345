#pragma once
// The contract of a signature analyser: decide whether a file of its kind starts in a
// sector and find out how long that file is.
#include <cstdint>

#include "common/bytes.h"
#include "raw/raw_file_set.h"
#include "storage/storage_dev.h"

namespace brv {

class CRAWSearchController;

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
    // True: StartTracking is called at header time; false: the file is measured later.
    virtual bool TracksDuringScan() const { return false; }

    int32_t analyserType;
};

// The feeler callback every analyser registers: forwards to the record's analyser.
void ForwardSectorFeeler(void* object, ByteSpan data, uint64_t sector, uint32_t sectorCount, uint32_t context,
                         CRAWSearchController* controller);

} // namespace brv
