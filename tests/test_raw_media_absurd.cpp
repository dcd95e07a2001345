// Crafted multimedia headers with absurd sizes and files cut by the device end: no
// analyser reads outside what it was given (ASan), runs away, or wraps a length.
#include <gtest/gtest.h>

#include "raw/analyser_registry.h"
#include "raw/analysers/analyser_support.h"
#include "support/raw_scan.h"

using namespace brv;
using namespace brv::rawtest;

namespace {

class RawMediaAbsurd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        BuildAnalyserList(m_owned, settings);
        for (auto& a : m_owned)
            list.push_back(a.get());
    }
    // For the analysers of the list and those of a scan.
    void setMaxSize(uint64_t bytes)
    {
        settings.maxRawFileSize = bytes;
        for (auto& a : m_owned)
            a->SetMaxFileSize(bytes);
    }

    SearchSettings settings = allRawTypes();
    std::vector<IRawFileAnalyser*> list;

  private:
    RawAnalyserList m_owned;
};

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b)
{
    return b;
}

} // namespace

TEST_F(RawMediaAbsurd, CraftedHeadersEndQuietly)
{
    std::vector<std::vector<uint8_t>> heads;
    auto add = [&](std::vector<uint8_t> h, size_t size = 1536) {
        auto v = randomBytes(size, static_cast<uint32_t>(heads.size()) + 300);
        putBytes(v, 0, h.data(), h.size());
        heads.push_back(v);
        return heads.size() - 1;
    };
    add(bytes({'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}));        // 256 MiB tag
    add(bytes({'I', 'D', '3', 3, 0, 0, 0x00, 0x00, 0x00, 0x80}));        // bit 7 in the size
    add(bytes({0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'})); // box into random data
    add(bytes({0xFF, 0xFF, 0xFF, 0xFE, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'}));
    add(bytes({0, 0, 0, 1, 'm', 'd', 'a', 't', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}));
    add(bytes({0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 3}));
    add(bytes({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA,
               0x00, 0x62, 0xCE, 0x6C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    add(bytes(
        {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xF0}));
    add(bytes({'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'A', 'V', 'I', ' ', 'L', 'I', 'S', 'T'}));
    add(bytes({'.', 's', 'n', 'd', 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 0xF0}));
    {
        // An MP3 whose frames run to the last byte of the device, and one cut in a frame.
        auto mp3 = bytes({'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0});
        while (mp3.size() < 3 * 512) {
            const size_t at = mp3.size();
            mp3.resize(at + 417, 0x11);
            putBE32(mp3, at, 0xFFFB9064);
        }
        heads.push_back(mp3);
    }
    for (uint64_t max : {uint64_t{50000000}, uint64_t{1} << 40}) {
        setMaxSize(max);
        for (size_t h = 0; h < heads.size(); ++h) {
            SCOPED_TRACE(h);
            // In the middle of random data, then as the last bytes of the device.
            auto middle = randomBytes(512 * 3, 5);
            middle.insert(middle.end(), heads[h].begin(), heads[h].end());
            middle.resize(middle.size() + 512 * 30, 0x5A);
            exerciseAnalysers(list, middle, 3);
            auto atEnd = randomBytes(512 * 3, 6);
            atEnd.insert(atEnd.end(), heads[h].begin(), heads[h].end());
            atEnd.resize((atEnd.size() + 511) / 512 * 512, 0);
            exerciseAnalysers(list, atEnd, 3);
            // The whole scan with feelers and pending measurement.
            auto result = scanImage(middle, 4, settings);
            ASSERT_NE(result->at(3), nullptr);
        }
    }
}

// Measured walks give up instead of guessing when their start is broken, and a walk
// that reaches the device end keeps what it measured.
TEST_F(RawMediaAbsurd, WalkEndsAtTheDeviceEnd)
{
    auto mp3Owned = MakeAnalyser("FileMP3Analyser");
    IRawFileAnalyser& mp3 = *mp3Owned;
    std::vector<uint8_t> tagTooLarge = {'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
    tagTooLarge.resize(2048, 0);
    CMemoryDevice dev1(tagTooLarge);
    RawFileRecord r1;
    mp3.MeasureFile(&r1, &dev1);
    EXPECT_EQ(r1.length, 0u);

    // Frames filling the device to its last byte: measured to the end, not given up.
    const size_t frames = 40;
    const size_t pad = (512 - (10 + frames * 417) % 512) % 512;
    std::vector<uint8_t> file = {
        'I', 'D', '3', 3, 0, 0, 0, 0, static_cast<uint8_t>(pad >> 7), static_cast<uint8_t>(pad & 0x7F)};
    file.resize(10 + pad, 0);
    for (size_t i = 0; i < frames; ++i) {
        const size_t at = file.size();
        file.resize(at + 417, 0x11);
        putBE32(file, at, 0xFFFB9064);
    }
    ASSERT_EQ(file.size() % 512, 0u);
    CMemoryDevice dev2(file);
    RawFileRecord r2;
    EXPECT_TRUE(mp3.MeasureFile(&r2, &dev2));
    EXPECT_EQ(r2.length, file.size());
}
