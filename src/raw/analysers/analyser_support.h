#pragma once
// Pieces several analysers share: case-blind signatures, end-pattern files, ISO base
// media box walks and the MPEG audio frame length.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "raw/raw_analyser.h"
#include "raw/raw_format.h"
#include "raw/raw_type_table.h"

namespace brv {

// ASCII case-insensitive comparison of `len` bytes at off.
bool bytesEqualNoCase(ByteSpan buf, size_t off, const char* text, size_t len);

// Files that end with a known byte pattern: the controller searches for it while it scans.
class FileFooterAnalyser : public IRawFileAnalyser {
  public:
    bool StartTracking(RawFileRecord* file, ByteSpan sectorData, CRAWSearchController* controller) override;
    void OnFooterSearchEnd(RawFileRecord* file, uint64_t byteOffset, int reason) override;
    bool TracksDuringScan() const override { return true; }

  protected:
    FileFooterAnalyser(int32_t type, const uint8_t* footer, uint32_t footerLength)
        : IRawFileAnalyser(type), m_footer(footer), m_footerLength(footerLength)
    {
    }

  private:
    const uint8_t* m_footer;
    uint32_t m_footerLength;
};

// ISO base media files: the top-level boxes are followed with sector feelers while the
// scan passes them.
class FileBoxWalkAnalyser : public IRawFileAnalyser {
  public:
    bool StartTracking(RawFileRecord* file, ByteSpan sectorData, CRAWSearchController* controller) override;
    void OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t sector, uint32_t sectorCount,
                        uint32_t context, CRAWSearchController* controller) override;
    bool TracksDuringScan() const override { return true; }

  protected:
    explicit FileBoxWalkAnalyser(int32_t type) : IRawFileAnalyser(type) {}
};

// Length in bytes of the MPEG audio frame whose header is h, or 0 when h is no valid
// frame header.
uint32_t MpegAudioFrameLength(uint32_t h);

class RawFileReader;

// The end of a TIFF-structured file (plain TIFF and the camera RAW files built on it): the
// last byte its directories, their values and its strips or tiles reach, at most max.
// Nothing when the first directory cannot be read. The byte order comes from byte 0
// ('M': big-endian), the first directory's offset from bytes 4 to 7.
std::optional<uint64_t> MeasureTiffEnd(RawFileReader& r, uint64_t max);

} // namespace brv
