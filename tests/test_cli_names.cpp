// Names from disk in text output: control characters are escaped so that a name stays on its
// line and sends nothing to the terminal, JSON carries them escaped as JSON does, and a FAT
// long-name chain longer than its name ends at the name's terminator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/exfat_image.h"
#include "support/fat_images.h"

using namespace brv::test;

namespace {

// Offsets of the thirteen UTF-16 characters of a long-name entry.
constexpr size_t kSlots[] = {0x01, 0x03, 0x05, 0x07, 0x09, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1C, 0x1E};

void put16(std::vector<uint8_t>& image, size_t at, uint16_t v)
{
    image[at] = uint8_t(v);
    image[at + 1] = uint8_t(v >> 8);
}

// The long-name entry whose first five characters are `head`; SIZE_MAX when there is none.
size_t findLongNameEntry(const std::vector<uint8_t>& image, const std::string& head)
{
    std::vector<uint8_t> pattern;
    for (char c : head) {
        pattern.push_back(uint8_t(c));
        pattern.push_back(0);
    }
    for (size_t at = 0; at + 32 <= image.size(); at += 32)
        if (image[at + 0x0B] == 0x0F && std::equal(pattern.begin(), pattern.end(), image.begin() + at + 1))
            return at;
    return SIZE_MAX;
}

class CraftedNames : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(img.Mkfs("-F 12 -n NAMES", 1024));
        // mtools writes the long names; their characters are then patched in place (the
        // checksum covers the short name only, so the entries stay valid).
        ASSERT_TRUE(img.Put("newXline.txt", patternBytes(100, 1)));
        ASSERT_TRUE(img.Put("escXseq.txt", patternBytes(200, 2)));
        ASSERT_TRUE(img.Put("abcdefghijklmnopqrstuvwxyz0123.txt", patternBytes(300, 3)));
        auto image = img.Bytes();

        const size_t nl = findLongNameEntry(image, "newXl");
        const size_t esc = findLongNameEntry(image, "escXs");
        ASSERT_NE(nl, SIZE_MAX);
        ASSERT_NE(esc, SIZE_MAX);
        put16(image, nl + kSlots[3], '\n');
        put16(image, esc + kSlots[3], 0x1B);

        // The 34-character name takes three entries, the last of the name first on disk.
        // Ending the name in the second ("nopqr") leaves the third beyond the terminator;
        // filled with 0xFFFF it holds nothing of the name.
        const size_t second = findLongNameEntry(image, "nopqr");
        ASSERT_NE(second, SIZE_MAX);
        ASSERT_EQ(image[second], 0x02);
        ASSERT_EQ(image[second - 32], 0x43);
        put16(image, second + kSlots[5], 0x0000);
        for (size_t i = 6; i < 13; ++i)
            put16(image, second + kSlots[i], 0xFFFF);
        for (size_t slot : kSlots)
            put16(image, second - 32 + slot, 0xFFFF);
        ASSERT_TRUE(writeWholeFile(img.Path(), image));
    }

    FatImageMaker img;
};

} // namespace

TEST_F(CraftedNames, TextListingsEscapeControlCharacters)
{
    const std::string image = shellQuote(img.Path());
    for (const std::string& command : {"tree " + image, "search " + image + " --build 1"}) {
        SCOPED_TRACE(command);
        const CliRun r = cli(command);
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "an escape reached the terminal";
        const auto all = lines(r.out);
        auto line = [&](const std::string& start) {
            const auto it = std::find_if(all.begin(), all.end(),
                                         [&](const std::string& l) { return l.rfind(start, 0) == 0; });
            return it == all.end() ? std::string() : *it;
        };
        // One line each, the name written out with its escape.
        EXPECT_NE(line("new\\nline.txt\t100\t"), "") << r.out;
        EXPECT_NE(line("esc\\x1bseq.txt\t200\t"), "") << r.out;
        EXPECT_NE(line("abcdefghijklmnopqr\t300\t"), "") << r.out;
        EXPECT_EQ(r.out.find("\xEF\xBF\xBF"), std::string::npos) << "U+FFFF in a name";
        EXPECT_EQ(line("line.txt"), "") << "a name split over two lines";
    }
}

TEST_F(CraftedNames, JsonCarriesTheNamesAsTheyAre)
{
    TempDir dir;
    const std::string json = dir.file("tree.json");
    ASSERT_EQ(cli("tree " + shellQuote(img.Path()) + " --json >" + shellQuote(json)).code, 0);
    std::string check;
    EXPECT_EQ(runShell("python3 -c " +
                           shellQuote("import json,sys; d=json.load(open(sys.argv[1])); "
                                      "n=sorted(c['name'] for c in d['children']); "
                                      "assert n==['abcdefghijklmnopqr','esc\\x1bseq.txt','new\\nline.txt'], n; "
                                      "print('ok')") +
                           " " + shellQuote(json),
                       &check),
              0)
        << check;
}

TEST_F(CraftedNames, SaveLinesEscapeTheNames)
{
    // Cut the image where the files' data starts: the save names each failed file on a line,
    // under the name it would have been saved as (control characters there become '_').
    const auto image = img.Bytes();
    const auto first = patternBytes(100, 1);
    const auto at = std::search(image.begin() + 512, image.end(), first.begin(), first.end());
    ASSERT_NE(at, image.end());
    ASSERT_EQ(::truncate(img.Path().c_str(), off_t((at - image.begin()) / 512 * 512)), 0);
    TempDir dir;
    const CliRun r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(dir.path()) +
                         " --include 'esc*'");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    const auto all = lines(r.out);
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "failed: " + dir.path() + "/1 FAT12/esc_seq.txt (none of its data is on the device)"),
              all.end())
        << r.out;
}

// Names a crafted exFAT volume may hold: a '/' that would read as a folder, and bidirectional
// controls that would make the terminal show "gpj.exe" as "exe.jpg". Text output escapes both;
// JSON keeps the names as they are (the controls as \u escapes) and a path never gains a folder.
TEST(OddExfatNames, SlashesAndBidiControlsAreEscaped)
{
    constexpr uint16_t kArchive = 0x20;
    ExfatImage volume;
    append(volume.rootEntries, fileSet(u"a/b.txt", kArchive, 10, 100, false));
    append(volume.rootEntries, fileSet(u"x\u202Egpj.exe", kArchive, 11, 100, false));
    append(volume.rootEntries, fileSet(u"l\u2066r\u200Fm\u061C", kArchive, 12, 100, false));
    TempDir dir;
    const std::string image = dir.file("odd.img");
    ASSERT_TRUE(writeWholeFile(image, volume.seal()));

    const CliRun text = cli("tree " + shellQuote(image));
    ASSERT_EQ(text.code, 0) << text.out;
    const auto all = lines(text.out);
    auto hasLine = [&](const std::string& start) {
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(hasLine("a\\x2fb.txt\t100\t")) << text.out;
    EXPECT_TRUE(hasLine("x\\u202egpj.exe\t100\t")) << text.out;
    EXPECT_TRUE(hasLine("l\\u2066r\\u200fm\\u061c\t100\t")) << text.out;
    for (const char* raw : {"a/b.txt", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x80\x8F", "\xD8\x9C"})
        EXPECT_EQ(text.out.find(raw), std::string::npos) << "printed raw: " << raw;

    const std::string json = dir.file("tree.json");
    ASSERT_EQ(cli("tree " + shellQuote(image) + " --json >" + shellQuote(json)).code, 0);
    const auto bytes = readWholeFile(json);
    const std::string jsonText(bytes.begin(), bytes.end());
    EXPECT_EQ(jsonText.find("\xE2\x80\xAE"), std::string::npos) << jsonText;
    std::string check;
    EXPECT_EQ(runShell("python3 -c " +
                           shellQuote("import json,sys; d=json.load(open(sys.argv[1])); "
                                      "c={x['name']: x['path'] for x in d['children']}; "
                                      "assert c['a/b.txt']=='a\\\\x2fb.txt', c; "
                                      "assert c['x\\u202egpj.exe']=='x\\u202egpj.exe', c; "
                                      "print('ok')") +
                           " " + shellQuote(json),
                       &check),
              0)
        << check;
}
