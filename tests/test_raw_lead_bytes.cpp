// The scan asks an analyser only about sectors whose first byte is in its lead-byte set.
// A set that misses a byte the analyser accepts would lose files silently, so every
// analyser is checked against a header it accepts, with every possible first byte.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "raw/analyser_registry.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "support/raw_scan.h"

using namespace brv;
using namespace brv::rawtest;

namespace {

// A string literal with its embedded zero bytes.
#define S(text) std::string(text, sizeof(text) - 1)

// Builds a `size`-byte buffer (1024 by default) and writes each text at its offset. Bytes that no
// part names stay zero, so a header only lists its non-zero fields. A later part overwrites an
// earlier one where they overlap.
std::vector<uint8_t> head(std::initializer_list<std::pair<size_t, std::string>> parts, size_t size = 1024)
{
    std::vector<uint8_t> v(size, 0);
    for (const auto& [at, text] : parts)
        putBytes(v, at, text.data(), text.size());
    return v;
}

// One header each analyser accepts; the byte at 0 is varied by the test.
std::vector<std::vector<uint8_t>> acceptedHeaders()
{
    // The order of the headers does not matter to the test. Every header is tried against every
    // analyser of the list, so one analyser may be credited by several headers.
    std::vector<std::vector<uint8_t>> h;
    h.push_back(head({{0, S("\xFF\xD8\xFF\xE0\x00\x10JFIF")}}));
    h.push_back(head({{0, S("\xFF\xD8\xFF\xDB")}}));
    h.push_back(head({{0, S("\x89PNG\r\n\x1A\n")}}));
    h.push_back(head({{0, S("GIF89a")}}));
    // Here the two-byte signature is not enough on its own: a little-endian 32-bit value is also
    // placed at offset 14.
    auto bmp = head({{0, S("BM")}});
    putLE32(bmp, 14, 40);
    h.push_back(bmp);
    h.push_back(head({{0, S("II*\0")}}));
    h.push_back(head({{0, S("MM\0*")}}));
    h.push_back(head({{0, S("8BPS")}}));
    // The marker sits at offset 40 and byte 0 is zero. Varying byte 0 therefore shows which first
    // bytes this analyser accepts when its marker is elsewhere.
    auto emf = head({{40, S(" EMF")}});
    putLE32(emf, 48, 1000);
    h.push_back(emf);
    // Two separate markers, at 0 and at 28; only the first is touched by the byte-0 variation.
    h.push_back(head({{0, S("\xC5\xD0\xD3\xC6")}, {28, S("\xFF\xFF\x25\x21")}}));
    h.push_back(
        head({{0, S("\x1C\x01\x00\x00\x02\x00\x04\x1C\x01\x14\x00\x02\x00\x14\x1C\x01")}, {34, S("11")}}));
    h.push_back(head({{0, S("  0\r\nSECTION\r\n  2\r\nHEADER\r\n")}}));
    h.push_back(head({{0, S("AC1015")}}));
    h.push_back(head({{0, S("ID3\3\0")}}));
    // These three headers share the same four-byte prefix and differ only in the text at offset 4.
    h.push_back(head({{0, S("\0\0\0\x18")}, {4, S("ftypisom")}}));
    h.push_back(head({{0, S("\0\0\0\x18")}, {4, S("ftyp3gp4")}}));
    h.push_back(head({{0, S("\0\0\0\x18")}, {4, S("moov")}}));
    h.push_back(head({{0, S("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C")}}));
    h.push_back(head({{0, S("MThd\0\0\0\6\0\1\0\2")}}));
    h.push_back(head({{0, S(".snd\0\0\0\x20\0\0\1\0")}}));
    h.push_back(head({{0, S("FWS")}}));
    h.push_back(head({{0, S("CWS")}}));
    h.push_back(head({{0, S("RIFF")}, {8, S("WAVEfmt ")}}));
    h.push_back(head({{0, S("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")}}));
    h.push_back(head({{0, S("\xDB\xA5\x2D\x00")}}));
    h.push_back(head({{0, S("\x94\xA6\x2E\x00")}}));
    h.push_back(head({{0, S("\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3")}}));
    h.push_back(head({{0, S("%PDF-1.4")}}));
    h.push_back(head({{0, S("{\\rtf1")}}));
    h.push_back(head({{0, S("<html>")}}));
    h.push_back(head({{0, S("\xFF\xFE<\0")}}));
    {
        // Three parts plus two little-endian values: 96 goes at offset 8, and a second value is
        // written at offset 96 itself.
        auto chm = head({{0, S("ITSF")},
                         {24, S("\x10\xFD\x01\x7C\xAA\x7B\xD0\x11\x9E\x0C\x00\xA0\xC9\x22\xE6\xEC")},
                         {40, S("\x11\xFD\x01\x7C\xAA\x7B\xD0\x11\x9E\x0C\x00\xA0\xC9\x22\xE6\xEC")}});
        putLE32(chm, 8, 96);
        putLE32(chm, 96, 0x1FE);
        h.push_back(chm);
    }
    h.push_back(head({{0, S("PK\3\4")}}));
    h.push_back(head({{0, S("Rar!\x1A\x07\x00")}}));
    {
        auto cab = head({{0, S("MSCF")}});
        putLE32(cab, 8, 100);
        putLE16(cab, 24, 0x0103);
        h.push_back(cab);
    }
    h.push_back(head({{0, S("\x1F\x8B\x08")}}));
    // A short name at 0 and the marker at 257, so the first byte here is ordinary text.
    h.push_back(head({{0, S("a.txt")}, {257, S("ustar")}}));
    h.push_back(head({{0, S("\xCF\xAD\x12\xFE\xC5\xFD\x74\x6F\x66\xE3\xD1\x11\x9A\x4E\x00\xC0")}}));
    h.push_back(head({{0, S("JMF6\3\0\x10\0")}}));
    h.push_back(head({{0, S("!BDN")}}));
    h.push_back(head({{0, S("\0\1\0\0Standard Jet DB\0")}}));
    // A plain line of text with no signature at all, so any first byte the text analyser takes
    // must be in its set.
    h.push_back(head({{0, S("A note of some words, long enough to be a text file of its own.\n")}}));
    h.push_back(head({{0, S("RIFF\x40\0\0\0WEBPVP8 \x20\0\0\0")}}));
    h.push_back(head({{0, S("P6 3 2 255\n")}}));
    h.push_back(head({{0, S("\0\0\1\0\1\0\x20\x20\0\0\1\0\x20\0\x64\0\0\0\x16\0\0\0")}}));
    h.push_back(head({{0, S("\0\0\0\x18"
                            "ftypheic\0\0\0\0"
                            "mif1heic")}}));
    h.push_back(head({{0, S("IIU\0")}}));
    h.push_back(head({{0, S("\0\0\0\x18"
                            "ftypcrx \0\0\0\1")}}));
    auto raf = head({{0, S("FUJIFILMCCD-RAW ")}});
    putBE32(raf, 0x54, 0x94);
    putBE32(raf, 0x58, 0x100);
    h.push_back(raf);
    h.push_back(head({{0, S("fLaC\0\0\0\x22")}}));
    h.push_back(head({{0, S("\0\0\0\x18")}, {4, S("ftypM4A ")}}));
    h.push_back(head({{0, S("\0\0\0\x18")}, {4, S("ftyp3g2a")}}));
    h.push_back(head({{0, S("FORM\0\0\1\0AIFFCOMM")}}));
    h.push_back(head({{0, S("FLV\x01\x05\0\0\0\x09\0\0\0\0\x12")}}));
    h.push_back(head({{0, S("OggS\0\x02")}, {26, S("\x01\x1E\x01vorbis")}}));
    h.push_back(head({{0, S("\x1A\x45\xDF\xA3\x8B\x42\x82\x88matroska")}}));
    {
        auto ts = head({});
        // Four records at a 188-byte stride (offsets 0, 188, 376 and 564), all inside the
        // 1024-byte buffer.
        for (size_t p = 0; p < 4 * 188; p += 188)
            putBytes(ts, p, "\x47\x40\x00\x10", 4);
        h.push_back(ts);
    }
    h.push_back(head({{0, S("7z\xBC\xAF\x27\x1C\0\4\x8D\x9B\xD5\x0F")}}));
    h.push_back(head({{0, S("\xFD\x37\x7A\x58\x5A\0\0\4")}}));
    h.push_back(head({{0, S("BZh9\x31\x41\x59\x26\x53\x59")}}));
    h.push_back(head({{0, S("\x28\xB5\x2F\xFD\0")}}));
    h.push_back(head({{0, S("SQLite format 3\0\x10\0\1\1\0\x40\x20\x20")}}));
    return h;
}

} // namespace

// For each selection the test builds the analyser list the scan would use. It then feeds every
// header, under all 256 first bytes, to every analyser. Each acceptance must agree with
// MayStartWith.
TEST(RawLeadBytes, EveryAcceptedFirstByteIsInTheSet)
{
    // Every type, and DOC alone (the only way the older Word analyser is made).
    std::vector<std::vector<int32_t>> selections = {RawFileTypeTable::Get().AllCodes(), {RawDOC}};
    // Kept across both selections, so the counts from the full list and from the DOC-only list add
    // up.
    std::map<int32_t, int> claims; // analyser type -> headers it accepted
    for (const auto& selection : selections) {
        SearchSettings settings;
        settings.enabledTypes = selection;
        RawAnalyserList list;
        BuildAnalyserList(list, settings);
        // An empty list would leave every loop below with nothing to do, and the test would pass
        // without checking anything.
        ASSERT_FALSE(list.empty());
        // Each header is copied, so overwriting its first byte below leaves the returned set
        // unchanged.
        for (auto h : acceptedHeaders()) {
            const uint8_t original = h[0];
            // The counter is an int so it can reach 256; a uint8_t counter would wrap to 0 and the
            // loop would never end.
            for (int b = 0; b < 256; ++b) {
                h[0] = static_cast<uint8_t>(b);
                for (auto& a : list) {
                    RawFileRecord rec;
                    // Every analyser sees every variant, not only the one the header was built
                    // for.
                    if (a->IsFileHeader(ByteSpan(h), &rec, nullptr)) {
                        // The message names b, so a failure points straight at the missing byte.
                        EXPECT_TRUE(a->MayStartWith(h[0]))
                            << "analyser " << a->analyserType << " accepts first byte " << b;
                        // One count per accepted variant. A header accepted under all 256 first
                        // bytes adds 256 to its analyser.
                        claims[a->analyserType]++;
                    }
                }
            }
            // Restores byte 0, so the header holds its original bytes again after the 256
            // variants.
            h[0] = original;
        }
        // Each analyser of the list accepted at least one of the headers, so the check
        // covered it.
        for (auto& a : list)
            EXPECT_GT(claims[a->analyserType], 0) << "no header for analyser " << a->analyserType;
    }
}
