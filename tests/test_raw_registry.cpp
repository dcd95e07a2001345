// The type table and which analysers a selection of types needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include "common/text.h"
#include "raw/analyser_registry.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"

using namespace brv;

namespace {

class StandIn : public IRawFileAnalyser {
  public:
    explicit StandIn(int32_t type) : IRawFileAnalyser(type) {}
    bool IsFileHeader(ByteSpan, RawFileRecord*, CRAWSearchController*) override { return false; }
};

} // namespace

TEST(RawRegistry, TypeTableRowsAndLookups)
{
    const auto& t = RawFileTypeTable::Get();
    std::vector<std::string> groups;
    for (const auto& g : t.Groups())
        groups.push_back(toUtf8(g.name));
    EXPECT_EQ(groups, (std::vector<std::string>{"Multimedia", "Graphics", "Documents", "Archives", "Email",
                                                "Databases and Financials"}));
    // Stored order, which is the order analysers are asked in: the first rows of each group.
    auto firstCodes = [&t](size_t group, size_t n) {
        std::vector<int32_t> codes;
        for (const auto& r : t.Groups()[group].rows.first(std::min(n, t.Groups()[group].rows.size())))
            codes.push_back(r.typeCode);
        return codes;
    };
    EXPECT_EQ(firstCodes(0, 4), (std::vector<int32_t>{Raw3GP, RawASF, RawAU, RawAVI}));
    EXPECT_EQ(firstCodes(1, 3), (std::vector<int32_t>{RawMAX, RawAI, RawBMP}));
    EXPECT_EQ(firstCodes(2, 3), (std::vector<int32_t>{RawDOC, RawCHM, RawHTM}));
    EXPECT_EQ(firstCodes(5, 2), (std::vector<int32_t>{RawADP, RawMDB}));
    const auto codes = t.AllCodes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), Raw3GP);

    EXPECT_EQ(toUtf8(t.GetDescription(RawJPG)), "JPEG Graphics file(.jpg.jpeg)");
    EXPECT_EQ(toUtf8(t.GetShortName(RawFH11)), "FH11");
    EXPECT_EQ(t.FindByCode(RawJPG)->stringId, 137u);
    ASSERT_NE(t.FindByShortName(u"jPg"), nullptr);
    EXPECT_EQ(t.FindByShortName(u"jPg")->typeCode, RawJPG);
    EXPECT_EQ(t.FindByShortName(u"JP"), nullptr);
    // Plain text came after the original codes, so none of them moved.
    EXPECT_EQ(t.FindByCode(RawTXT)->typeCode, 68);
    EXPECT_EQ(toUtf8(t.GetShortName(RawTXT)), "TXT");
    for (int32_t code : std::vector<int32_t>{0, 3, RawOLEUnknown, RawOLE, t.CodeLimit(), -1, 1000000}) {
        EXPECT_EQ(t.FindByCode(code), nullptr) << code;
        EXPECT_TRUE(t.GetDescription(code).empty()) << code;
    }
}

// The table is gathered from the formats' own files, so what one file could get wrong is
// checked here for all of them: clashing codes or names, a row no analyser finds, a group
// out of order, a lead-byte set that lets no sector through.
TEST(RawRegistry, TableGatheredFromTheFormatsIsConsistent)
{
    const auto& t = RawFileTypeTable::Get();
    std::set<int32_t> codes;
    std::set<std::string> shortNames;
    std::set<uint32_t> stringIds;
    for (size_t g = 0; g < t.Groups().size(); ++g) {
        int previousRank = -1;
        for (const auto& r : t.Groups()[g].rows) {
            std::string name = toUtf8(r.shortName);
            SCOPED_TRACE(name);
            EXPECT_EQ(static_cast<size_t>(r.group), g);
            EXPECT_GT(int{r.rank}, previousRank) << "rank clash or order in group " << g;
            previousRank = r.rank;
            EXPECT_TRUE(codes.insert(r.typeCode).second) << "code " << r.typeCode << " twice";
            for (char& c : name)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_FALSE(name.empty());
            EXPECT_TRUE(shortNames.insert(name).second) << "short name twice";
            EXPECT_TRUE(stringIds.insert(r.stringId).second) << "text id " << r.stringId << " twice";
            EXPECT_FALSE(r.description.empty());
            EXPECT_GT(r.typeCode, 0);
            EXPECT_LT(r.typeCode, t.CodeLimit());
            EXPECT_EQ(t.FindByCode(r.typeCode), &r);
            RawAnalyserList list;
            EXPECT_NE(CreateAnalyserForType(r.typeCode, list), nullptr) << "no analyser finds " << r.typeCode;
        }
    }
    EXPECT_EQ(codes.size(), t.AllCodes().size());

    std::set<std::string_view> analysers;
    for (const FormatDescriptor* f : AllFormats()) {
        SCOPED_TRACE(std::string(f->analyser));
        EXPECT_TRUE(analysers.insert(f->analyser).second) << "analyser name twice";
        EXPECT_LT(f->analyserType, t.CodeLimit());
        auto a = MakeAnalyser(f);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->analyserType, f->analyserType);
        EXPECT_EQ(FindFormat(f->analyser), f);
        // The set the analyser gets is the one its file declares, and it lets some sector
        // through: an empty set would never see a file.
        int leadBytes = 0;
        for (int b = 0; b < 256; ++b) {
            const auto byte = static_cast<uint8_t>(b);
            leadBytes += f->leadBytes.Has(byte) ? 1 : 0;
            EXPECT_EQ(a->MayStartWith(byte), f->leadBytes.Has(byte)) << b;
        }
        EXPECT_GT(leadBytes, 0) << "no lead byte";
    }
}

// The compound-document analyser covers its fourteen codes, the PDF analyser AI and
// PDF, every other analyser only its own code.
TEST(RawRegistry, CoverageRules)
{
    struct Case {
        int32_t analyser;
        int32_t code;
        bool covered;
    };
    const Case cases[] = {
        {RawOLE, RawADP, true},   {RawOLE, RawDOC, true},   {RawOLE, RawXLS, true}, {RawOLE, 52, true},
        {RawOLE, RawPDF, false},  {RawPDF, RawAI, true},    {RawPDF, RawPDF, true}, {RawPDF, RawDOC, false},
        {RawRIFF, RawAVI, false}, {RawRIFF, RawRIFF, true}, {RawJPG, RawJPG, true}, {RawJPG, RawPNG, false},
    };
    for (const auto& c : cases) {
        RawAnalyserList list;
        list.push_back(std::make_unique<StandIn>(c.analyser));
        EXPECT_EQ(IsTypeCovered(list, c.code), c.covered) << c.analyser << " covers " << c.code;
    }
    EXPECT_FALSE(IsTypeCovered(RawAnalyserList{}, RawJPG));
}

TEST(RawRegistry, AnalyserListFollowsTheSettings)
{
    SearchSettings settings;
    // Order decides who is asked first; a repeated code adds nothing.
    settings.enabledTypes = {RawPNG, RawJPG, RawPNG, RawZIP, RawGIF, 999};
    RawAnalyserList list;
    list.push_back(std::make_unique<StandIn>(RawTIF)); // thrown away by the rebuild
    BuildAnalyserList(list, settings);
    std::vector<int32_t> types;
    for (const auto& a : list)
        types.push_back(a->analyserType);
    EXPECT_EQ(types, (std::vector<int32_t>{RawPNG, RawJPG, RawZIP, RawGIF}));

    // Every graphics type that has an analyser in this build gets exactly one, and every
    // analyser measures up to the size limit of the settings.
    EnableAllRawTypes(settings);
    settings.maxRawFileSize = 12345;
    BuildAnalyserList(list, settings);
    std::multiset<int32_t> all;
    for (const auto& a : list) {
        all.insert(a->analyserType);
        EXPECT_EQ(a->MaxFileSize(), 12345u) << a->analyserType;
    }
    for (int32_t code : std::vector<int32_t>{RawBMP, RawDWG, RawDXF, RawEMF, RawEPS, RawFH11, RawGIF, RawJPG,
                                             RawPNG, RawPSD, RawTIF})
        EXPECT_EQ(all.count(code), 1u) << code;
    EXPECT_EQ(CreateAnalyserForType(RawJPG, list), nullptr); // covered already
}
