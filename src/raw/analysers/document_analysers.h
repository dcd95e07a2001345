/*
 * Declares the analysers for compound documents, word-processor files, PDF, RTF, plain text, HTML,
 * help files, archives, mail stores and databases. Each constructor hands its type code to
 * IRawFileAnalyser and most also register lead bytes through SetLeadBytes. IsFileHeader accepts or
 * refuses a candidate start sector and sets the record's type. Analysers that override MeasureFile
 * work out the length afterwards by reading the device. The HTML analyser instead follows its file
 * while the scan runs, through StartTracking and the footer callbacks.
 */
#pragma once
// Document, archive, mail and database analysers.
#include "raw/raw_analyser.h"
#include "raw/raw_type_table.h"

namespace brv {

// Type codes of compound documents that cannot be selected and are never listed.
enum : int32_t {
    // Fixed numbers handed to SetFileType as plain int32 codes, so changing one changes the code
    // that records of that kind carry.
    RawOLENativeContent = 52,
    RawOLEPerfectOfficeSummary = 56,
    RawOLEPerfectOffice = 63,
    RawOLEPerfectOfficeNoClass = 64,
};

// Compound documents are accepted from the first sector alone, and their length comes later from
// MeasureFile reading the device; the lead byte is 0xD0.
class FileOLEAnalyser : public IRawFileAnalyser {
  public:
    FileOLEAnalyser() : IRawFileAnalyser(RawOLE) { SetLeadBytes({0xD0}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

// Header check only: no MeasureFile override, so nothing here reads past the sector IsFileHeader
// is given. Either of two lead bytes, 0xDB or 0x94, may start the file.
class FileLowDocAnalyser : public IRawFileAnalyser {
  public:
    FileLowDocAnalyser() : IRawFileAnalyser(RawDOC) { SetLeadBytes({0xDB, 0x94}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class FileONEAnalyser : public IRawFileAnalyser {
  public:
    FileONEAnalyser() : IRawFileAnalyser(RawONE) { SetLeadBytes({0xE4}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class FilePDFAnalyser : public IRawFileAnalyser {
  public:
    // Lead byte is '%', the first byte of the PDF header line; MeasureFile finds the length by
    // reading the device.
    FilePDFAnalyser() : IRawFileAnalyser(RawPDF) { SetLeadBytes({'%'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FileRTFAnalyser : public IRawFileAnalyser {
  public:
    FileRTFAnalyser() : IRawFileAnalyser(RawRTF) { SetLeadBytes({'{'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

// Plain text (ASCII or UTF-8, with tabs and line ends): a file starts at a sector whose
// predecessor is not all text and ends at the first byte that is not text. Asked last, so
// that any format written as text (HTML, RTF, PDF, DXF) claims its own files first.
class FileTXTAnalyser : public IRawFileAnalyser {
  public:
    // The constructor is not inline, unlike those of the other classes in this header, so the type
    // code and any lead bytes are not visible here.
    FileTXTAnalyser();
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FileHTMAnalyser : public IRawFileAnalyser {
  public:
    FileHTMAnalyser() : IRawFileAnalyser(RawHTM) { SetLeadBytes({'<'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    // Tracks during the scan the way FileFooterAnalyser does, and also overrides OnFooterFound,
    // which receives the byte offset of the match and the bytes from there on.
    bool StartTracking(RawFileRecord* file, ByteSpan sectorData, CRAWSearchController* controller) override;
    void OnFooterSearchEnd(RawFileRecord* file, uint64_t byteOffset, int reason) override;
    void OnFooterFound(RawFileRecord* file, uint64_t byteOffset, ByteSpan from) override;
    bool TracksDuringScan() const override { return true; }
};

class FileUnicodeHTMAnalyser : public IRawFileAnalyser {
  public:
    // Reports the same RawHTM code as FileHTMAnalyser, but is led by 0xFF and measures by reading
    // the device instead of tracking a footer during the scan.
    FileUnicodeHTMAnalyser() : IRawFileAnalyser(RawHTM) { SetLeadBytes({0xFF}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FileCHMAnalyser : public IRawFileAnalyser {
  public:
    FileCHMAnalyser() : IRawFileAnalyser(RawCHM) { SetLeadBytes({'I'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class FileZIPAnalyser : public IRawFileAnalyser {
  public:
    // Lead byte 'P'; IsFileHeader accepts the start, and MeasureFile then reads the device to fix
    // the length.
    FileZIPAnalyser() : IRawFileAnalyser(RawZIP) { SetLeadBytes({'P'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FileRARAnalyser : public IRawFileAnalyser {
  public:
    FileRARAnalyser() : IRawFileAnalyser(RawRAR) { SetLeadBytes({'R'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FileCABAnalyser : public IRawFileAnalyser {
  public:
    FileCABAnalyser() : IRawFileAnalyser(RawCAB) { SetLeadBytes({'M'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class FileGZAnalyser : public IRawFileAnalyser {
  public:
    FileGZAnalyser() : IRawFileAnalyser(RawGZ) { SetLeadBytes({0x1F}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FileTARAnalyser : public IRawFileAnalyser {
  public:
    // Sets no lead bytes, unlike every other inline constructor in this header.
    FileTARAnalyser() : IRawFileAnalyser(RawTAR) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

class FileDBXAnalyser : public IRawFileAnalyser {
  public:
    // Either of two lead bytes, 0xCF or 'J'.
    FileDBXAnalyser() : IRawFileAnalyser(RawDBX) { SetLeadBytes({0xCF, 'J'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class FilePSTAnalyser : public IRawFileAnalyser {
  public:
    FilePSTAnalyser() : IRawFileAnalyser(RawPST) { SetLeadBytes({'!'}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

class FileMDBAnalyser : public IRawFileAnalyser {
  public:
    // Lead byte 0x00; MeasureFile reads the device for the length.
    FileMDBAnalyser() : IRawFileAnalyser(RawMDB) { SetLeadBytes({0x00}); }
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace brv
