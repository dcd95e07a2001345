#include "raw/raw_type_table.h"

#include "scan/contract/search_settings.h"

namespace brv {

namespace {

const RawFileTypeInfo kMultimedia[] = {
    {1, 110, u"3GP Multimedia file(.3gp)", u"3GP"},
    {5, 111, u"Audio Streaming Format file(.asf)", u"ASF"},
    {6, 112, u"AU file(.au)", u"AU"},
    {7, 113, u"Audio Video Interleave file(.avi)", u"AVI"},
    {35, 114, u"Musical Instrument Digital Interface file(.mid)", u"MID"},
    {39, 115, u"MOV Multimedia file(.mov)", u"MOV"},
    {40, 116, u"MP3 Music file(.mp3)", u"MP3"},
    {41, 117, u"MP4 Multimedia file(.mp4)", u"MP4"},
    {57, 118, u"ShockWave Flash file(.swf)", u"SWF"},
    {62, 119, u"WAVE Multimedia file(.wav)", u"WAV"},
};

const RawFileTypeInfo kGraphics[] = {
    {34, 121, u"3d Studio Max file(.max)", u"MAX"},
    {4, 123, u"Adobe Illustrator file(.ai)", u"AI"},
    {8, 124, u"Bitmap file(.bmp)", u"BMP"},
    {10, 125, u"COREL Draw file(.cdr)", u"CDR"},
    {13, 127, u"Corel Draw Vector Image file(.cmx)", u"CMX"},
    {21, 130, u"AutoCAD Drawing file(.dwg)", u"DWG"},
    {22, 131, u"AutoCad DX File(.dxf)", u"DXF"},
    {23, 132, u"Enhanced Metafile(.emf)", u"EMF"},
    {24, 133, u"Encapsulated Postscript file(.eps)", u"EPS"},
    {26, 134, u"Freehand 10 file(.fh11)", u"FH11"},
    {27, 135, u"GIF graphics file(.gif)", u"GIF"},
    {32, 137, u"JPEG Graphics file(.jpg.jpeg)", u"JPG"},
    {46, 138, u"Portable Network Graphic file(.png)", u"PNG"},
    {49, 139, u"Adobe Photoshop file(.psd)", u"PSD"},
    {59, 143, u"Tagged Image File(.tif)", u"TIF"},
};

const RawFileTypeInfo kDocuments[] = {
    {20, 144, u"Microsoft Word Document(.doc)", u"DOC"},
    {11, 161, u"CHM file(.chm)", u"CHM"},
    {30, 146, u"HTML Documents file(.htm/.html)", u"HTM"},
    {42, 148, u"Microsoft Project file(.mpp)", u"MPP"},
    {44, 149, u"Microsoft OneNote file(.one)", u"ONE"},
    {45, 150, u"Adobe Portable Document(.pdf)", u"PDF"},
    {47, 151, u"Microsoft PowerPoint Presentation file(.ppt)", u"PPT"},
    {48, 152, u"Microsoft Publisher Document(.pub)", u"PUB"},
    {55, 153, u"Rich Text Document(.rtf)", u"RTF"},
    {61, 155, u"Microsoft Visio Drawing(.vsd)", u"VSD"},
    {66, 158, u"Microsoft Excel XML Documents(.xls)", u"XLS"},
    {68, 179, u"Plain Text file(.txt)", u"TXT"},
};

const RawFileTypeInfo kArchives[] = {
    {9, 160, u"Cabinet file(.cab)", u"CAB"},          {28, 163, u"GZIP compression file(.gz)", u"GZ"},
    {53, 165, u"RAR compression file(.rar)", u"RAR"}, {58, 166, u"TAR archive file(.tar)", u"TAR"},
    {67, 167, u"Zip compression file(.zip)", u"ZIP"},
};

const RawFileTypeInfo kEmail[] = {
    {18, 168, u"Outlook Express Email file(.dbx)", u"DBX"},
    {51, 169, u"Outlook Email file(.pst)", u"PST"},
};

const RawFileTypeInfo kDatabases[] = {
    {2, 170, u"Access Project file(.adp)", u"ADP"},
    {36, 171, u"Access Database file(.mdb)", u"MDB"},
};

const RawFileTypeGroup kGroups[] = {
    {176, u"Multimedia", kMultimedia}, {173, u"Graphics", kGraphics},
    {174, u"Documents", kDocuments},   {175, u"Archives", kArchives},
    {177, u"Email", kEmail},           {178, u"Databases and Financials", kDatabases},
};

char16_t upper(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

} // namespace

RawFileTypeTable::RawFileTypeTable()
{
    // Reverse order so the first row of a code in group order wins.
    for (auto g = std::rbegin(kGroups); g != std::rend(kGroups); ++g)
        for (auto r = g->rows.rbegin(); r != g->rows.rend(); ++r)
            if (r->typeCode >= 0 && r->typeCode < kRawTypeSlots)
                m_byCode[r->typeCode] = &*r;
}

const RawFileTypeTable& RawFileTypeTable::Get()
{
    static const RawFileTypeTable table;
    return table;
}

std::span<const RawFileTypeGroup> RawFileTypeTable::Groups() const
{
    return kGroups;
}

const RawFileTypeInfo* RawFileTypeTable::FindByCode(int32_t typeCode) const
{
    if (typeCode < 0 || typeCode >= kRawTypeSlots)
        return nullptr;
    return m_byCode[typeCode];
}

const RawFileTypeInfo* RawFileTypeTable::FindByShortName(std::u16string_view shortName) const
{
    for (const auto& g : kGroups) {
        for (const auto& r : g.rows) {
            if (r.shortName.size() != shortName.size())
                continue;
            bool same = true;
            for (size_t i = 0; i < shortName.size() && same; ++i)
                same = upper(r.shortName[i]) == upper(shortName[i]);
            if (same)
                return &r;
        }
    }
    return nullptr;
}

std::u16string_view RawFileTypeTable::GetDescription(int32_t typeCode) const
{
    const auto* r = FindByCode(typeCode);
    return r ? r->description : std::u16string_view{};
}

std::u16string_view RawFileTypeTable::GetShortName(int32_t typeCode) const
{
    const auto* r = FindByCode(typeCode);
    return r ? r->shortName : std::u16string_view{};
}

std::vector<int32_t> RawFileTypeTable::AllCodes() const
{
    std::vector<int32_t> codes;
    for (const auto& g : kGroups)
        for (const auto& r : g.rows)
            codes.push_back(r.typeCode);
    return codes;
}

void EnableAllRawTypes(SearchSettings& settings)
{
    settings.enabledTypes = RawFileTypeTable::Get().AllCodes();
}

} // namespace brv
