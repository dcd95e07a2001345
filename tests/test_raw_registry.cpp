// The type table and which analysers a selection of types needs.
#include <gtest/gtest.h>

#include <set>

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
    size_t rows = 0;
    for (const auto& g : t.Groups()) {
        groups.push_back(toUtf8(g.name));
        rows += g.rows.size();
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"Multimedia", "Graphics", "Documents", "Archives", "Email",
                                                "Databases and Financials"}));
    EXPECT_EQ(rows, 46u);
    const auto codes = t.AllCodes();
    EXPECT_EQ(codes.size(), 46u);
    EXPECT_EQ(std::set<int32_t>(codes.begin(), codes.end()).size(), 46u);
    EXPECT_EQ(codes.front(), Raw3GP);
    EXPECT_EQ(codes[10], RawMAX); // Graphics starts with MAX, then AI
    EXPECT_EQ(codes.back(), RawMDB);

    EXPECT_EQ(toUtf8(t.GetDescription(RawJPG)), "JPEG Graphics file(.jpg.jpeg)");
    EXPECT_EQ(toUtf8(t.GetShortName(RawFH11)), "FH11");
    EXPECT_EQ(t.FindByCode(RawJPG)->stringId, 137u);
    ASSERT_NE(t.FindByShortName(u"jPg"), nullptr);
    EXPECT_EQ(t.FindByShortName(u"jPg")->typeCode, RawJPG);
    EXPECT_EQ(t.FindByShortName(u"JP"), nullptr);
    // Plain text came after the original codes, so none of them moved.
    EXPECT_EQ(t.FindByCode(RawTXT)->typeCode, 68);
    EXPECT_EQ(toUtf8(t.GetShortName(RawTXT)), "TXT");
    for (int32_t code : std::vector<int32_t>{0, 3, RawOLEUnknown, RawOLE, 69, -1, 1000}) {
        EXPECT_EQ(t.FindByCode(code), nullptr) << code;
        EXPECT_TRUE(t.GetDescription(code).empty()) << code;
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
