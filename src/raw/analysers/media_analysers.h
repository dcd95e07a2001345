/*
 * Declares the multimedia signature analysers and how each one finds its length. MP3, MOV and MIDI
 * are measured after the scan through MeasureFile. MP4 and 3GP share FileBoxWalkAnalyser, which,
 * like ASF, returns true from TracksDuringScan and follows the file with sector feelers registered
 * at header time. Six constructors narrow the lead bytes, so the controller's per-byte index skips
 * those analysers for sectors that start with any other byte.
 */
#pragma once
// Multimedia analysers: MP3, MP4/3GP, QuickTime, ASF, MIDI, AU, Flash and the RIFF family.
#include "raw/raw_analyser.h"
#include "raw/raw_type_table.h"

namespace brv {

class FileMP3Analyser : public IRawFileAnalyser {
  public:
    // Only sectors whose first byte is 'I' reach IsFileHeader, so it must accept no other first
    // byte.
    FileMP3Analyser() : IRawFileAnalyser(RawMP3) { SetLeadBytes({'I'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

// Length in bytes of the MPEG audio frame whose header is h, or 0 when h is no valid
// frame header.
uint32_t MpegAudioFrameLength(uint32_t h);

// ISO base media files: the top-level boxes are followed with sector feelers while the
// scan passes them.
class FileBoxWalkAnalyser : public IRawFileAnalyser {
  public:
    // Runs at header time for a record that still has no length, and OnSectorFeeler answers the
    // feelers it registers as the scan reaches their sectors.
    bool StartTracking(RawFileRecord* file, ByteSpan sectorData, CRAWSearchController* controller) override;
    // A feeler whose sector the scan has already passed is logged and dropped, never called.
    void OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t sector, uint32_t sectorCount,
                        uint32_t context, CRAWSearchController* controller) override;
    bool TracksDuringScan() const override { return true; }

  protected:
    explicit FileBoxWalkAnalyser(int32_t type) : IRawFileAnalyser(type) {}
};

class FileMP4Analyser : public FileBoxWalkAnalyser {
  public:
    FileMP4Analyser() : FileBoxWalkAnalyser(RawMP4) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class File3GPAnalyser : public FileBoxWalkAnalyser {
  public:
    File3GPAnalyser() : FileBoxWalkAnalyser(Raw3GP) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

// This is not a box walker, because TracksDuringScan stays false, so a hit without a length is
// measured later through MeasureFile.
class FileMOVAnalyser : public IRawFileAnalyser {
  public:
    FileMOVAnalyser() : IRawFileAnalyser(RawMOV) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FileASFAnalyser : public IRawFileAnalyser {
  public:
    FileASFAnalyser() : IRawFileAnalyser(RawASF) { SetLeadBytes({0x30}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool StartTracking(RawFileRecord* file, ByteSpan sectorData, CRAWSearchController* controller) override;
    void OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t sector, uint32_t sectorCount,
                        uint32_t context, CRAWSearchController* controller) override;
    bool TracksDuringScan() const override { return true; }
};

class FileMIDAnalyser : public IRawFileAnalyser {
  public:
    FileMIDAnalyser() : IRawFileAnalyser(RawMID) { SetLeadBytes({'M'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FileAUAnalyser : public IRawFileAnalyser {
  public:
    FileAUAnalyser() : IRawFileAnalyser(RawAU) { SetLeadBytes({'.'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class FileSWFAnalyser : public IRawFileAnalyser {
  public:
    // Two lead bytes, so a sector is offered if it starts with either 'F' or 'C'.
    FileSWFAnalyser() : IRawFileAnalyser(RawSWF) { SetLeadBytes({'F', 'C'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

// Type codes of RIFF forms that cannot be selected and are never listed.
enum : int32_t { RawRIFFAnimatedCursor = 3, RawRIFFCorelArchive = 12, RawRIFFCorelSymbols = 16 };

class FileRIFFAnalyser : public IRawFileAnalyser {
  public:
    FileRIFFAnalyser() : IRawFileAnalyser(RawRIFF) { SetLeadBytes({'R'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace brv
