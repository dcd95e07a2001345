#pragma once
// The file types a user can pick for RAW recovery, in six groups, gathered from the
// formats of this build.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "raw/raw_format.h"

namespace brv {

// Type codes reported by the analysers that came first; a format added later names its
// code in its own file. Codes are shown to users and kept in saved scans: never renumber.
// Codes without a row in the table are reported for forms that cannot be selected and
// are never listed.
enum RawTypeCode : int32_t {
    Raw3GP = 1,
    RawADP = 2,
    RawAI = 4,
    RawASF = 5,
    RawAU = 6,
    RawAVI = 7,
    RawBMP = 8,
    RawCAB = 9,
    RawCDR = 10,
    RawCHM = 11,
    RawCMX = 13,
    RawDBX = 18,
    RawDOC = 20,
    RawDWG = 21,
    RawDXF = 22,
    RawEMF = 23,
    RawEPS = 24,
    RawFH11 = 26,
    RawGIF = 27,
    RawGZ = 28,
    RawHTM = 30,
    RawJPG = 32,
    RawMAX = 34,
    RawMID = 35,
    RawMDB = 36,
    RawOLEUnknown = 38,
    RawMOV = 39,
    RawMP3 = 40,
    RawMP4 = 41,
    RawMPP = 42,
    RawOLE = 43,
    RawONE = 44,
    RawPDF = 45,
    RawPNG = 46,
    RawPPT = 47,
    RawPUB = 48,
    RawPSD = 49,
    RawPST = 51,
    RawRAR = 53,
    RawRIFF = 54,
    RawRTF = 55,
    RawSWF = 57,
    RawTAR = 58,
    RawTIF = 59,
    RawVSD = 61,
    RawWAV = 62,
    RawXLS = 66,
    RawZIP = 67,
    RawTXT = 68,
};

struct RawFileTypeGroup {
    uint32_t stringId;
    std::u16string_view name;
    std::span<const RawFileTypeInfo> rows;
};

class RawFileTypeTable {
  public:
    static const RawFileTypeTable& Get();

    // Multimedia, Graphics, Documents, Archives, Email, Databases and Financials.
    std::span<const RawFileTypeGroup> Groups() const;
    // Groups searched in stored order; null for a code without a row.
    const RawFileTypeInfo* FindByCode(int32_t typeCode) const;
    // Case-insensitive; null when unknown.
    const RawFileTypeInfo* FindByShortName(std::u16string_view shortName) const;
    // Empty for a code without a row.
    std::u16string_view GetDescription(int32_t typeCode) const;
    std::u16string_view GetShortName(int32_t typeCode) const;
    // Every code of the table, in stored group order.
    std::vector<int32_t> AllCodes() const;
    // One above the highest code any format reports or stands for: per-type arrays are
    // indexed 0 .. CodeLimit() - 1.
    int32_t CodeLimit() const { return m_codeLimit; }

  private:
    RawFileTypeTable();
    std::vector<RawFileTypeInfo> m_rows; // by group, then rank
    std::vector<RawFileTypeGroup> m_groups;
    std::vector<const RawFileTypeInfo*> m_byCode;
    int32_t m_codeLimit = 0;
};

struct SearchSettings;

// Empties enabledTypes and refills it with every row in stored group order.
void EnableAllRawTypes(SearchSettings& settings);

} // namespace brv
