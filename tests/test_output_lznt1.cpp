// LZNT1 decoding: hand-made chunks, the offset/length split at its boundaries, damage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/lznt1.h"

using namespace brv;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes withHeader(uint16_t header, const Bytes& body)
{
    Bytes c;
    c.reserve(body.size() + 2);
    c.push_back(static_cast<uint8_t>(header));
    c.push_back(static_cast<uint8_t>(header >> 8));
    for (uint8_t b : body)
        c.push_back(b);
    return c;
}

// Builds one compressed chunk body from literals and back-references, and the output a
// plain reading of those tokens gives.
class ChunkBuilder {
  public:
    ChunkBuilder& lit(const std::string& s)
    {
        for (char c : s) {
            token(false);
            m_body.push_back(static_cast<uint8_t>(c));
            m_out.push_back(c);
        }
        return *this;
    }
    ChunkBuilder& ref(size_t offset, size_t length)
    {
        // Offset bits: the fewest that can reach back over everything written so far (at least 4).
        unsigned offBits = 4;
        while ((size_t{1} << offBits) < m_out.size())
            ++offBits;
        const unsigned lenBits = 16 - offBits;
        const auto t = static_cast<uint16_t>(((offset - 1) << lenBits) | (length - 3));
        token(true);
        m_body.push_back(static_cast<uint8_t>(t));
        m_body.push_back(static_cast<uint8_t>(t >> 8));
        for (size_t k = 0; k < length; ++k)
            m_out.push_back(m_out[m_out.size() - offset]);
        return *this;
    }
    // Header + body, as it lies in a compression unit.
    Bytes chunk() const
    {
        const size_t total = m_body.size() + 2;
        return withHeader(static_cast<uint16_t>(kLznt1CompressedFlag | 0x3000 | (total - 3)), m_body);
    }
    const std::string& output() const { return m_out; }

  private:
    void token(bool isRef)
    {
        if (m_count % 8 == 0) {
            m_flagAt = m_body.size();
            m_body.push_back(0);
        }
        if (isRef)
            m_body[m_flagAt] |= static_cast<uint8_t>(1u << (m_count % 8));
        ++m_count;
    }
    Bytes m_body;
    std::string m_out;
    size_t m_flagAt = 0;
    size_t m_count = 0;
};

Bytes storedChunk(const std::string& data)
{
    return withHeader(static_cast<uint16_t>(0x3000 | (data.size() + 2 - 3)), Bytes(data.begin(), data.end()));
}

std::string distinct(size_t n, unsigned seed)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>((i * 131 + seed * 17 + (i >> 8) * 7) & 0xFF));
    return s;
}

std::string decodeAll(const Bytes& in, size_t outSize, bool& ok, size_t& produced)
{
    std::vector<uint8_t> out(outSize, 0xEE);
    ok = lznt1Decompress(in, out, produced);
    return std::string(out.begin(), out.end());
}

} // namespace

TEST(Lznt1, HandEncodedChunksDecode)
{
    // 'a' 'b' 'c', then 9 bytes from 3 back: flag 0x08, token 0x2006.
    const Bytes abc{0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x06, 0x20, 0x00, 0x00};
    // 17 literals, then 5 bytes from 17 back: at 17 bytes out the offset takes 5 bits (token 0x8002).
    Bytes seventeen{0x15, 0xB0, 0x00};
    for (char c = 'A'; c <= 'H'; ++c)
        seventeen.push_back(static_cast<uint8_t>(c));
    seventeen.push_back(0x00);
    for (char c = 'I'; c <= 'P'; ++c)
        seventeen.push_back(static_cast<uint8_t>(c));
    for (uint8_t b : {uint8_t{0x02}, uint8_t{'Q'}, uint8_t{0x02}, uint8_t{0x80}})
        seventeen.push_back(b);
    struct Case {
        const char* what;
        Bytes in;
        std::string out;
    };
    const Case cases[] = {
        {"overlapping run", abc, "abcabcabcabc"},
        {"five offset bits", seventeen, "ABCDEFGHIJKLMNOPQABCDE"},
        {"stored chunk", storedChunk("plain bytes"), "plain bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = false;
        size_t produced = 0;
        const std::string out = decodeAll(c.in, kLznt1ChunkSize, ok, produced);
        EXPECT_TRUE(ok);
        EXPECT_EQ(produced, c.out.size());
        EXPECT_EQ(out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(out.substr(c.out.size()), std::string(kLznt1ChunkSize - c.out.size(), '\0'));
    }
}

TEST(Lznt1, OffsetLengthSplitFollowsThePosition)
{
    // Back-references placed where the split changes: the offset gains a bit each time the
    // output passes a power of two (16, 32, ... 2048).
    struct Case {
        size_t prefix;
        size_t offset;
        size_t length;
    };
    const Case cases[] = {
        {1, 1, 4098 - 1 - 3}, {15, 15, 200},    {16, 16, 4080}, {17, 17, 2050},   {17, 1, 100},
        {32, 32, 1000},       {33, 33, 1026},   {64, 64, 500},  {65, 2, 514},     {1000, 999, 30},
        {2048, 2048, 18},     {2049, 2049, 18}, {2049, 7, 10},  {4000, 3999, 18}, {4090, 4000, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.prefix << "/" << c.offset << "/" << c.length);
        ChunkBuilder b;
        b.lit(distinct(c.prefix, static_cast<unsigned>(c.prefix))).ref(c.offset, c.length);
        if (b.output().size() < kLznt1ChunkSize)
            b.lit("!");
        std::vector<uint8_t> out(kLznt1ChunkSize);
        size_t produced = 0;
        const Bytes chunk = b.chunk();
        ASSERT_TRUE(lznt1DecompressChunk(ByteSpan(chunk).subspan(2), true, out, produced));
        ASSERT_EQ(produced, b.output().size());
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(produced)), b.output());
    }
}

TEST(Lznt1, ChunksKeepTheirPlaceAndAZeroHeaderEnds)
{
    ChunkBuilder first, third;
    first.lit("abc").ref(3, 9); // 12 bytes: the rest of its 4096 stays zero
    third.lit(distinct(40, 3)).ref(40, 200);
    const std::string stored = distinct(kLznt1ChunkSize, 9);
    Bytes in = first.chunk();
    const Bytes s = storedChunk(stored), t = third.chunk();
    in.insert(in.end(), s.begin(), s.end());
    in.insert(in.end(), t.begin(), t.end());
    const Bytes afterEnd{0x00, 0x00, 0x05, 0xB0, 0x08, 'x', 'y', 'z', 0x06, 0x20};
    in.insert(in.end(), afterEnd.begin(), afterEnd.end());

    bool ok = false;
    size_t produced = 0;
    const std::string out = decodeAll(in, 4 * kLznt1ChunkSize, ok, produced);
    EXPECT_TRUE(ok);
    EXPECT_EQ(produced, 2 * kLznt1ChunkSize + third.output().size());
    std::string expected = first.output();
    expected.resize(kLznt1ChunkSize);
    expected += stored + third.output();
    expected.resize(4 * kLznt1ChunkSize);
    EXPECT_EQ(out, expected);

    // Without the zero header the input simply ends: same result.
    in.resize(in.size() - afterEnd.size());
    EXPECT_EQ(decodeAll(in, 4 * kLznt1ChunkSize, ok, produced), expected);
    EXPECT_TRUE(ok);

    // An output that holds only the first chunk stops there.
    EXPECT_EQ(decodeAll(in, kLznt1ChunkSize, ok, produced), expected.substr(0, kLznt1ChunkSize));
    EXPECT_TRUE(ok);
}

TEST(Lznt1, DamagedInputFailsWithoutOverrun)
{
    ChunkBuilder longRun;
    longRun.lit("a").ref(1, 4095);
    Bytes pastEnd = longRun.chunk(); // 4096 bytes out; one more reference runs past the chunk
    pastEnd[2] |= 0x04;              // third token becomes a reference...
    pastEnd.push_back(0x00);         // ...of one token's worth
    pastEnd.push_back(0x00);
    pastEnd[0] = static_cast<uint8_t>(pastEnd[0] + 2);

    struct Case {
        const char* what;
        Bytes in;
        size_t produced;
    };
    const Case cases[] = {
        {"reference before any output", {0x02, 0xB0, 0x01, 0x00, 0x00}, 0},
        {"offset beyond what is out", {0x04, 0xB0, 0x04, 'a', 'b', 0x00, 0x20}, 2},
        {"reference runs past 4096", pastEnd, 4096},
        {"token cut short", {0x02, 0xB0, 0x02, 'a', 0x00}, 1},
        {"chunk longer than the input", {0xFF, 0xB0, 0x00, 'a', 'b'}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = true;
        size_t produced = 99;
        decodeAll(c.in, 2 * kLznt1ChunkSize, ok, produced);
        EXPECT_FALSE(ok);
        EXPECT_EQ(produced, c.produced);
    }
}
