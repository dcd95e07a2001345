/*
 * Declares the graphics signature analysers. Each one binds its type code through the base
 * constructor and answers IsFileHeader for a sector. If a hit has no length and TracksDuringScan
 * is false, the controller queues the record and later measures it through MeasureFile on the
 * look-back device. FileFooterAnalyser's subclasses and FileDWGAnalyser return true instead, so
 * StartTracking runs at header time and the end arrives through OnFooterSearchEnd, with sector
 * feelers as well for DWG. None of these constructors narrows the lead bytes.
 */
#pragma once
// Graphics analysers: JPEG, PNG, GIF, BMP, TIFF, Photoshop, EMF, EPS, FreeHand, DXF, DWG.
#include "raw/raw_analyser.h"
#include "raw/raw_type_table.h"

namespace brv {

// MeasureFile runs once the start sector has left the look-back window, and a false return makes
// the controller set the length to 0.
class FileJPGAnalyser : public IRawFileAnalyser {
  public:
    FileJPGAnalyser() : IRawFileAnalyser(RawJPG) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FilePNGAnalyser : public IRawFileAnalyser {
  public:
    FilePNGAnalyser() : IRawFileAnalyser(RawPNG) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FileGIFAnalyser : public IRawFileAnalyser {
  public:
    FileGIFAnalyser() : IRawFileAnalyser(RawGIF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

// Its length can come only from IsFileHeader, because the inherited MeasureFile returns true and
// sets nothing.
class FileBMPAnalyser : public IRawFileAnalyser {
  public:
    FileBMPAnalyser() : IRawFileAnalyser(RawBMP) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class FileTIFAnalyser : public IRawFileAnalyser {
  public:
    FileTIFAnalyser() : IRawFileAnalyser(RawTIF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FilePSDAnalyser : public IRawFileAnalyser {
  public:
    FilePSDAnalyser() : IRawFileAnalyser(RawPSD) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FileEMFAnalyser : public IRawFileAnalyser {
  public:
    FileEMFAnalyser() : IRawFileAnalyser(RawEMF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class FileEPSAnalyser : public IRawFileAnalyser {
  public:
    FileEPSAnalyser() : IRawFileAnalyser(RawEPS) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

// Files that end with a known byte pattern: the controller searches for it while it scans.
class FileFooterAnalyser : public IRawFileAnalyser {
  public:
    // The controller calls this only for a newly inserted record whose length IsFileHeader left at
    // 0.
    bool StartTracking(RawFileRecord* file, ByteSpan sectorData, CRAWSearchController* controller) override;
    // The controller clears its footer state before this call, so a new search may be started from
    // here. With FooterNextHeader, the offset is the byte where the next claimed sector starts.
    void OnFooterSearchEnd(RawFileRecord* file, uint64_t byteOffset, int reason) override;
    bool TracksDuringScan() const override { return true; }

  protected:
    // Only the pointer is stored, not the bytes, so the pattern must outlive the analyser.
    FileFooterAnalyser(int32_t type, const uint8_t* footer, uint32_t footerLength)
        : IRawFileAnalyser(type), m_footer(footer), m_footerLength(footerLength)
    {
    }

  private:
    const uint8_t* m_footer;
    uint32_t m_footerLength;
};

class FileFH11Analyser : public FileFooterAnalyser {
  public:
    // Defined out of line, where the type and the end pattern reach the protected
    // FileFooterAnalyser constructor.
    FileFH11Analyser();
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class FileDXFAnalyser : public FileFooterAnalyser {
  public:
    FileDXFAnalyser();
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class FileDWGAnalyser : public IRawFileAnalyser {
  public:
    FileDWGAnalyser() : IRawFileAnalyser(RawDWG) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool StartTracking(RawFileRecord* file, ByteSpan sectorData, CRAWSearchController* controller) override;
    // Reached through ForwardSectorFeeler. The data covers sectorCount sectors from `sector`,
    // taken from the block buffer, or read from the device when they reach past it.
    void OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t sector, uint32_t sectorCount,
                        uint32_t context, CRAWSearchController* controller) override;
    void OnFooterSearchEnd(RawFileRecord* file, uint64_t byteOffset, int reason) override;
    bool TracksDuringScan() const override { return true; }
};

// ASCII case-insensitive comparison of `len` bytes at off.
bool bytesEqualNoCase(ByteSpan buf, size_t off, const char* text, size_t len);

} // namespace brv
