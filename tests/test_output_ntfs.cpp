// NTFS specifics of the writer: compressed units, resident data, the EFS import stream,
// and compressed files written by ntfs-3g read back through their runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fs/ntfs/ntfs_tree.h"
#include "output/efs_stream.h"
#include "output/recovery_writer.h"
#include "storage/memory_device.h"
#include "support/output_fixture.h"

using namespace brv;
using namespace brv::test;

namespace {

// Returns `bytes` raw bytes of the image starting at the first byte of `sector` (sector *
// kSectorSize), so expectations can be taken straight from the device contents.
std::string imageBytes(const std::vector<uint8_t>& image, uint64_t sector, size_t bytes)
{
    return std::string(reinterpret_cast<const char*>(image.data()) + sector * kSectorSize, bytes);
}

// A run list that reports itself resident; OutputResident attaches it to a node with no runs, so
// the data can only come from the record reader passed to SetNtfsReaders.
class ResidentList : public IDataRunList {
  public:
    bool IsResident() const override { return true; }
};

const char kResidentText[] = "a small file kept inside its record";

// Stands in for the resident-data reader; `length` is set before the capacity check, so a caller
// whose buffer is too small still learns the size needed, which here is the text without its
// terminating NUL.
bool fakeResident(const CFileNode*, IStorageDev*, uint32_t& length, uint8_t* buffer, uint32_t capacity)
{
    length = sizeof kResidentText - 1;
    if (length > capacity)
        return false;
    std::memcpy(buffer, kResidentText, length);
    return true;
}

// Always fails; used both as the resident reader, where it makes the file fail, and as the EFS
// metadata reader, where the writer falls back to a plain copy.
bool failingReader(const CFileNode*, IStorageDev*, uint32_t&, uint8_t*, uint32_t)
{
    return false;
}

// Twenty bytes 0xA0, 0xA1, ... 0xB3: a fixed pattern so the golden stream can embed them and their
// length (20 + 16 = 36) can be checked.
std::vector<uint8_t> efsMetadata()
{
    std::vector<uint8_t> m(20);
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<uint8_t>(0xA0 + i);
    return m;
}

// Unlike fakeResident, `length` is only written on success, so a too-small buffer leaves it
// untouched.
bool fakeEfsMetadata(const CFileNode*, IStorageDev*, uint32_t& length, uint8_t* buffer, uint32_t capacity)
{
    const auto m = efsMetadata();
    if (m.size() > capacity)
        return false;
    std::memcpy(buffer, m.data(), m.size());
    length = static_cast<uint32_t>(m.size());
    return true;
}

// Little-endian byte string built field by field, for golden layouts.
struct Golden {
    // u32 writes the low half first and text writes each ASCII character as a 16-bit unit, so
    // "NTFS" adds 8 bytes.
    std::string bytes;
    Golden& u16(uint16_t v)
    {
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>(v >> 8));
        return *this;
    }
    Golden& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    Golden& text(const char* ascii)
    {
        while (*ascii)
            u16(static_cast<uint8_t>(*ascii++));
        return *this;
    }
    Golden& zeros(size_t n)
    {
        bytes.append(n, '\0');
        return *this;
    }
    Golden& raw(const std::string& s)
    {
        bytes += s;
        return *this;
    }
};

} // namespace

TEST(OutputCompressed, UnitsAreDecodedStoredOrZeroed)
{
    constexpr uint64_t kFirst = 64; // one cluster is one sector: units of 8 KiB, two LZNT1 chunks
    std::vector<uint8_t> image = patternImage(2048);
    // Unit 0, compressed into 2 clusters at cluster 10: chunk 0 "abcd" repeated to 4096 bytes,
    // chunk 1 "xyz" repeated to 100 bytes, then the end mark.
    const uint8_t packed[] = {0x06, 0xB0, 0x10, 'a', 'b', 'c',  'd',  0xF9, 0x3F, 0x05,
                              0xB0, 0x08, 'x',  'y', 'z', 0x5E, 0x20, 0x00, 0x00};
    // Both clusters of the compressed unit are cleared, so only the packed bytes and zeros lie in
    // it rather than the pattern image.
    std::fill_n(image.begin() + (kFirst + 10) * kSectorSize, 1024, 0);
    std::copy(std::begin(packed), std::end(packed), image.begin() + (kFirst + 10) * kSectorSize);
    // The short last unit: one cluster at 40 holding "hello" as literals, no hole after it.
    const uint8_t last[] = {0x05, 0xB0, 0x00, 'h', 'e', 'l', 'l', 'o', 0x00, 0x00};
    std::fill_n(image.begin() + (kFirst + 40) * kSectorSize, 512, 0);
    std::copy(std::begin(last), std::end(last), image.begin() + (kFirst + 40) * kSectorSize);
    CMemoryDevice device(image);

    TreePtr root(makeRoot(u"C", kFirst, 1));
    root->SetFileSystemType(FsNtfs);
    // Three whole 8192-byte units plus 5 bytes in a fourth; those 5 are "hello".
    const uint64_t size = 3 * 8192 + 5;
    // The hole of 30 clusters ends unit 0 (14) and covers all of unit 1 (16); unit 2 is
    // stored; unit 3 is the short last one, compressed although no hole follows it.
    CFileNode* file = addFile(root.get(), u"c.txt", size, {{10, 2}, {kSparseRunStart, 30}, {20, 16}, {40, 1}},
                              AttrCompressed);
    TempDir dest;
    RecordingSaveSink sink;
    Progress progress(&sink, &sink.token);
    ASSERT_TRUE(RecoverSingleFile(&device, file, dest.file("c.txt"), progress).ok());

    std::string expected;
    for (int i = 0; i < 1024; ++i)
        expected += "abcd";
    std::string xyz;
    while (xyz.size() < 100)
        xyz += "xyz";
    // Chunk 1 decodes to only 100 bytes; the other 3996 of its 4096 stay zero, so 4096 + 100 +
    // 3996 = 8192 fills unit 0.
    expected += xyz.substr(0, 100) + std::string(3996, '\0');
    expected += std::string(8192, '\0');
    // The stored unit is copied byte for byte from clusters 20 to 35.
    expected += imageBytes(image, kFirst + 20, 8192);
    expected += "hello";
    const std::string out = readFile(dest.file("c.txt"));
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_EQ(out.substr(0, 8192), expected.substr(0, 8192)) << "compressed unit";
    EXPECT_EQ(out.substr(8192, 8192), expected.substr(8192, 8192)) << "sparse unit";
    EXPECT_EQ(out.substr(16384, 8192), expected.substr(16384, 8192)) << "stored unit";
    EXPECT_EQ(out.substr(24576), "hello") << "short last unit";
    // The sink counts the logical size, so hole bytes and decoded bytes count as written even
    // though fewer clusters were read.
    EXPECT_EQ(sink.bytes, size);

    // A cancel after the first unit stops the copy there.
    RecordingSaveSink cancelling;
    // A threshold of one byte still lets the whole first unit reach the file, so the cancel is
    // only seen between units.
    cancelling.cancelAfterBytes = 1;
    Progress cancelled(&cancelling, &cancelling.token);
    EXPECT_TRUE(RecoverSingleFile(&device, file, dest.file("c2.txt"), cancelled).cancelled());
    EXPECT_EQ(readFile(dest.file("c2.txt")), expected.substr(0, 8192));
}

TEST(OutputCompressed, RefusedOnLargeClustersAndDamageIsAFailure)
{
    LogCapture log;
    std::vector<uint8_t> image = patternImage(2048);
    // A chunk header that claims more bytes than the unit holds.
    image[0] = 0xFF;
    image[1] = 0xBF;
    CMemoryDevice device(image);
    TempDir dest;

    // Sixteen sectors per cluster: the test's title expects compressed data on such clusters to be
    // refused, whatever the header says.
    TreePtr big(makeRoot(u"B", 0, 16));
    CFileNode* onBig = addFile(big.get(), u"big.txt", 100, {{0, 1}, {kSparseRunStart, 15}}, AttrCompressed);
    Progress progress;
    EXPECT_TRUE(RecoverSingleFile(&device, onBig, dest.file("big.txt"), progress).failed());

    // With one sector per cluster, unit 0 holds a single 512-byte cluster and a 15-cluster hole,
    // so the header at byte 0 claims more than that cluster holds and decoding fails.
    TreePtr small(makeRoot(u"S", 0, 1));
    CFileNode* damaged =
        addFile(small.get(), u"bad.txt", 5000, {{0, 1}, {kSparseRunStart, 15}}, AttrCompressed);
    EXPECT_TRUE(RecoverSingleFile(&device, damaged, dest.file("bad.txt"), progress).failed());
    EXPECT_TRUE(log.contains("recover file fail, :" + dest.file("bad.txt")));
    // Although the copy failed, the output keeps the file's full logical length of 5000 bytes.
    EXPECT_EQ(readFile(dest.file("bad.txt")).size(), 5000u) << "what was decoded is kept";
}

TEST(OutputResident, DataFromTheRecordReader)
{
    std::vector<uint8_t> image = patternImage(64);
    CMemoryDevice device(image);
    TreePtr root(makeRoot(u"N", 0, 8));
    // The size matches the resident text without its NUL, and the empty run list is replaced below
    // by a resident one.
    auto* node = addFile(root.get(), u"r.txt", sizeof kResidentText - 1, {});
    propsOf(node)->SetRuns(std::make_unique<ResidentList>());
    TempDir dest;
    RecordingSaveSink sink;
    Progress progress(&sink, &sink.token);

    RecoveryWriter writer(&device, progress);
    // The first reader serves resident data and the second EFS metadata, going by how each test
    // fills the pair.
    writer.SetNtfsReaders({fakeResident, nullptr});
    EXPECT_TRUE(writer.RecoverFile(node, dest.file("r.txt")).ok());
    EXPECT_EQ(readFile(dest.file("r.txt")), kResidentText);
    EXPECT_EQ(sink.bytes, sizeof kResidentText - 1);

    writer.SetNtfsReaders({failingReader, nullptr});
    EXPECT_TRUE(writer.RecoverFile(node, dest.file("r2.txt")).failed());
    // With no readers set at all, resident data cannot be fetched and the file fails instead of
    // being written empty.
    writer.SetNtfsReaders({});
    EXPECT_TRUE(writer.RecoverFile(node, dest.file("r3.txt")).failed());
}

TEST(OutputEfs, ImportStreamLayoutIsExact)
{
    LogCapture log;
    std::vector<uint8_t> image = patternImage(1024);
    CMemoryDevice device(image);
    TreePtr root(makeRoot(u"Vol", 0, 1));
    root->SetFileSystemType(FsNtfs);
    // A plain file already named like the artifact: the stream must not replace it.
    root->SetCheckState(addFile(root.get(), u"secret.doc.EFS", 10, {{1, 1}}), false, CheckChecked);
    // 64 KiB + 1 bytes: one full block and one of 512 bytes with 1 byte of the file.
    const uint64_t size = 65537;
    // 129 clusters of one sector cover 65537 bytes rounded up to whole 512-byte blocks: 128 full
    // sectors plus one for the last byte.
    CFileNode* secret = addFile(root.get(), u"secret.doc", size, {{200, 129}}, AttrEncrypted);
    // A FILETIME counts 100 ns ticks, so Unix seconds plus the epoch offset times 10^7; the stat
    // check below expects 1600000000 back.
    const FileTime modified = (1600000000ull + kFileTimeUnixEpochSeconds) * 10000000;
    propsOf(secret)->SetTimes(modified, modified, modified);
    root->SetCheckState(secret, false, CheckChecked);
    // One whose artifact name is free keeps its own name plus ".EFS".
    root->SetCheckState(addFile(root.get(), u"notes.txt", 100, {{300, 1}}, AttrEncrypted), false,
                        CheckChecked);

    TempDir dest;
    RecordingSaveSink sink;
    Progress progress(&sink, &sink.token);
    RecoveryWriter writer(&device, progress);
    writer.SetNtfsReaders({nullptr, fakeEfsMetadata});
    std::string created;
    ASSERT_TRUE(writer.RecoverTree(root.get(), dest.path(), created).ok());
    EXPECT_EQ(writer.GetFailedCount(), 0u);
    // The raw intermediate is gone; the stream is the recovered file.
    EXPECT_EQ(listDir(created),
              (std::vector<std::string>{"notes.txt.EFS", "secret.doc.EFS", "secret.doc_000.EFS"}));
    EXPECT_EQ(readFile(created + "/secret.doc.EFS"), imageBytes(image, 1, 10));

    const auto metadata = efsMetadata();
    Golden g;
    // Counting the fields gives 50 bytes of stream header, then the 16-byte metadata record head
    // whose length field is the 20 metadata bytes plus those 16, i.e. 36.
    g.u32(256).text("ROBS").u32(0).u32(0).u32(30).text("NTFS").u32(0).u32(0).u32(0).u32(2).u16(0x1910);
    g.u32(static_cast<uint32_t>(metadata.size() + 16)).text("GURE").u32(0);
    ASSERT_EQ(g.bytes.size(), 66u);
    g.raw(std::string(metadata.begin(), metadata.end()));
    // 4 + 8 + 12 + 4 + 14 = 42: the record's first field is its own length, and 14 is the byte
    // length of the seven UTF-16 units of "::$DATA".
    g.u32(42).text("NTFS").zeros(12).u32(14).text("::$DATA");
    ASSERT_EQ(g.bytes.size(), 66u + 20 + 42);
    // Each data block starts with a header padded to 512 bytes whose first field is the data
    // length plus 512; `belongs` is how many of the block's data bytes are file content.
    const auto blockHeader = [&](uint32_t length, uint16_t number, uint32_t belongs) {
        const size_t at = g.bytes.size();
        g.u32(length + 512).text("GURE").zeros(6).u16(number).u32(0).u32(496).u32(belongs).u32(belongs);
        g.u32(0x10100000).u32(0x0001010B).u32(length);
        g.zeros(512 - (g.bytes.size() - at));
    };
    // The first block carries 65536 bytes, all of them file content.
    blockHeader(65536, 0, 65536);
    g.raw(imageBytes(image, 200, 65536));
    // The second block holds a full 512 bytes of data, but only 1 of them belongs to the file.
    blockHeader(512, 1, 1);
    g.raw(imageBytes(image, 200 + 128, 512)); // the whole last 512-byte block of the encrypted data
    const std::string stream = readFile(created + "/secret.doc_000.EFS");
    ASSERT_EQ(stream.size(), g.bytes.size());
    EXPECT_EQ(stream, g.bytes);

    // notes.txt's 100 bytes need one block: 128 bytes of prefix, a 512-byte block header and 512
    // data bytes.
    EXPECT_EQ(readFile(created + "/notes.txt.EFS").size(), 66u + 20 + 42 + 512 + 512);
    // Encrypted data goes in whole 512-byte blocks; the padding is taken back after each file.
    EXPECT_EQ(writer.GetWrittenBytes(), 10u + 65536 + 512 + 512 - (511 + 412));
    EXPECT_EQ(sink.bytes, writer.GetWrittenBytes());
    EXPECT_EQ(sink.files, 3u);
    struct stat st {};
    ASSERT_EQ(stat((created + "/secret.doc_000.EFS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_NE(log.text().find("secret.doc_000.EFS"), std::string::npos);
}

// With the metadata reader failing, no .EFS artifact appears; the 1000 bytes are copied from
// clusters 200 onward under the file's own name.
TEST(OutputEfs, WithoutMetadataTheEncryptedBytesAreCopiedAsTheyAre)
{
    std::vector<uint8_t> image = patternImage(1024);
    CMemoryDevice device(image);
    TreePtr root(makeRoot(u"Vol", 0, 1));
    CFileNode* secret = addFile(root.get(), u"secret.doc", 1000, {{200, 2}}, AttrEncrypted);
    TempDir dest;
    Progress progress;
    RecoveryWriter writer(&device, progress);
    writer.SetNtfsReaders({nullptr, failingReader});
    EXPECT_TRUE(writer.RecoverFile(secret, dest.file("secret.doc")).ok());
    EXPECT_EQ(listDir(dest.path()), std::vector<std::string>{"secret.doc"});
    EXPECT_EQ(readFile(dest.file("secret.doc")), imageBytes(image, 200, 1000));
}

// ---- Compressed files written by ntfs-3g ------------------------------------------------

namespace {

// Runs the command through the shell and returns std::system's status; callers only compare it
// with 0, and paths are single-quoted inside the command.
int sh(const std::string& cmd)
{
    return std::system(cmd.c_str());
}

// Collects the command's whole standard output; `status` is pclose's result, or -1 when the pipe
// cannot be opened, in which case the output is empty.
std::string capture(const std::string& cmd, int& status)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    status = pclose(p);
    return out;
}

// The unnamed $DATA runs of a file as istat -r lists them.
std::vector<DataRun> istatRuns(const std::string& image, ino_t inode, bool& compressed)
{
    int status = 0;
    const std::string text = capture("istat -r '" + image + "' " + std::to_string(inode), status);
    EXPECT_EQ(status, 0) << text;
    std::vector<DataRun> runs;
    compressed = false;
    bool inData = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // rfind at position 0 is a prefix test.
        if (line.rfind("Type: ", 0) == 0) {
            inData =
                line.find("$DATA (128-") != std::string::npos && line.find("Name: N/A") != std::string::npos;
            if (inData)
                compressed = line.find("Compressed") != std::string::npos;
            continue;
        }
        const std::string key = "  Starting address: ";
        if (!inData || line.rfind(key, 0) != 0)
            continue;
        const std::string rest = line.substr(key.size());
        const size_t comma = rest.find(", length: ");
        if (comma == std::string::npos)
            continue;
        DataRun r;
        r.start = rest[0] == 'X' ? kSparseRunStart : std::stoull(rest.substr(0, comma));
        r.length = std::stoull(rest.substr(comma + 10));
        runs.push_back(r);
    }
    return runs;
}

// A seeded linear congruential generator picks words from the upper bits of its state until at
// least 150000 characters exist, giving repetitive, compressible text that is the same on every
// run.
std::string mixedContent(uint32_t seed)
{
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "recover ", "sector ", "cluster "};
    std::string text;
    uint32_t x = seed;
    auto next = [&x] { return x = x * 1103515245u + 12345u; };
    while (text.size() < 150000)
        text += words[(next() >> 16) % 7];
    return text;
}

// Takes the top byte of each generator step, giving data that does not compress, so its units stay
// stored.
std::string randomBytes(size_t n, uint32_t seed)
{
    std::string s;
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        s.push_back(static_cast<char>(x >> 24));
    }
    return s;
}

// Mounts the image with ntfs-3g's compression option for as long as the object lives; `m_mounted`
// is true only when the mount command returned 0.
class Ntfs3gMount {
  public:
    Ntfs3gMount(const std::string& image, const std::string& dir) : m_dir(dir)
    {
        mkdir(dir.c_str(), 0755);
        m_mounted = sh("ntfs-3g -o compression '" + image + "' '" + dir + "'") == 0;
    }
    ~Ntfs3gMount() { unmount(); }
    bool mounted() const { return m_mounted; }
    bool unmount()
    {
        if (!m_mounted)
            return true;
        // If umount fails the flag stays set, so the destructor tries again and the call returns
        // false.
        m_mounted = sh("umount '" + m_dir + "'") != 0;
        return !m_mounted;
    }

  private:
    std::string m_dir;
    bool m_mounted = false;
};

// A 64 MiB NTFS image made by mkntfs and filled through an ntfs-3g mount with compression on:
// compressed files in "c" (a folder with the compressed attribute), plain ones in "plain".
struct Ntfs3gImage {
    struct File {
        std::string path; // inside the volume
        std::string content;
        bool compressed = false;
        ino_t inode = 0; // ntfs-3g reports the MFT record number
    };
    std::string image;
    std::vector<File> files;
    // Byte count of the zero gap in mixed.bin that is skipped rather than written.
    static constexpr size_t kHole = 200000;

    void build(const TempDir& dir)
    {
        image = dir.file("ntfs.img");
        const std::string text = mixedContent(1);
        files = {
            {"c/text.txt", text, true},
            // Text, a hole (whole units never written), incompressible bytes (stored units),
            // and text again in a short compressed last unit.
            {"c/mixed.bin", text + std::string(kHole, '\0') + randomBytes(200000, 2) + text.substr(0, 5000),
             true},
            {"c/small.txt", text.substr(0, 3000), true},
            {"plain/data.bin", randomBytes(50000, 3)},
            {"plain/tiny.txt", "kept inside the file record", false},
        };
        // truncate gives a 64 MiB file for mkntfs to format in place; device() below checks that
        // size.
        ASSERT_EQ(sh("truncate -s 64M '" + image + "'"), 0);
        ASSERT_EQ(sh("mkntfs -F -f -q '" + image + "' >/dev/null 2>&1"), 0) << "mkntfs (ntfs-3g) is needed";
        Ntfs3gMount mount(image, dir.file("mnt"));
        ASSERT_TRUE(mount.mounted()) << "ntfs-3g mount failed";
        for (const char* folder : {"c", "plain"})
            ASSERT_EQ(mkdir(dir.file(std::string("mnt/") + folder).c_str(), 0755), 0);
        const uint8_t compressedAttr[] = {0x00, 0x00, 0x08, 0x00}; // FILE_ATTRIBUTE_COMPRESSED, big-endian
        // The attribute is set on the folder, so the files created inside it below are written
        // compressed.
        ASSERT_EQ(setxattr(dir.file("mnt/c").c_str(), "system.ntfs_attrib_be", compressedAttr, 4, 0), 0);
        for (File& f : files) {
            const std::string path = dir.file("mnt/" + f.path);
            const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            // The zeros of mixed.bin are skipped, not written, so that they become a hole.
            const size_t skipFrom = f.path == "c/mixed.bin" ? text.size() : f.content.size();
            const size_t skipTo = f.path == "c/mixed.bin" ? text.size() + kHole : f.content.size();
            const auto put = [&](size_t from, size_t to) {
                return pwrite(fd, f.content.data() + from, to - from, static_cast<off_t>(from)) ==
                       static_cast<ssize_t>(to - from);
            };
            ASSERT_TRUE(put(0, skipFrom));
            // pwrite at an offset past the gap leaves those bytes unwritten, so the volume records
            // them as a hole rather than as zeros.
            ASSERT_TRUE(put(skipTo, f.content.size()));
            ASSERT_EQ(close(fd), 0);
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            f.inode = st.st_ino;
        }
        // A known modification time to find on the recovered copy.
        const timespec times[2] = {{1577934245, 0}, {1577934245, 500000000}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file("mnt/plain/data.bin").c_str(), times, 0), 0);
        // Unmounting flushes everything to the image before it is read back as a device.
        ASSERT_TRUE(mount.unmount());
    }

    // Loads the whole image into a memory device; the size check catches a truncated or missing
    // image.
    std::unique_ptr<CMemoryDevice> device() const
    {
        const std::string raw = readFile(image);
        EXPECT_EQ(raw.size(), 64u << 20);
        return std::make_unique<CMemoryDevice>(std::vector<uint8_t>(raw.begin(), raw.end()));
    }
};

} // namespace

TEST(OutputCompressed, Ntfs3gCompressedFilesDecodeToTheirOriginals)
{
    TempDir dir;
    Ntfs3gImage vol;
    vol.build(dir);
    // ASSERT failures inside build() only return from build(), so the test has to check for them
    // here and stop.
    if (HasFatalFailure())
        return;
    auto device = vol.device();
    std::vector<uint8_t> boot(kSectorSize);
    ASSERT_TRUE(device->ReadSectors(boot.data(), 0, 1));
    // Byte 0x0D of the NTFS boot sector is sectors per cluster; the limit keeps clear of the
    // 16-sector case that the refusal test expects to fail.
    const uint32_t spc = boot[0x0D];
    ASSERT_LE(spc, 8u);
    TreePtr root(makeRoot(u"ntfs", 0, spc));
    root->SetFileSystemType(FsNtfs);
    TempDir dest;

    // The units ntfs-3g wrote must include each kind for the check to mean something.
    bool sawCompressedUnit = false, sawSparseUnit = false, sawStoredUnit = false;
    for (const auto& f : vol.files) {
        if (!f.compressed)
            continue;
        SCOPED_TRACE(f.path);
        bool compressed = false;
        const std::vector<DataRun> runs = istatRuns(vol.image, f.inode, compressed);
        ASSERT_FALSE(runs.empty());
        EXPECT_TRUE(compressed);
        for (size_t i = 0; i < runs.size(); ++i) {
            // Each check reads 16 clusters as one compression unit: a hole of at least 16 means a
            // whole sparse unit, data of at least 16 a stored unit, and shorter data followed by a
            // hole a compressed unit.
            if (isSparse(runs[i]) && runs[i].length >= 16)
                sawSparseUnit = true;
            if (!isSparse(runs[i]) && runs[i].length >= 16)
                sawStoredUnit = true;
            if (!isSparse(runs[i]) && runs[i].length < 16 && i + 1 < runs.size() && isSparse(runs[i + 1]))
                sawCompressedUnit = true;
        }
        // The node is built by hand from istat's runs, so this test checks decoding alone without
        // the NTFS tree builder; output is named by inode to keep targets apart.
        auto* node = new CFileNode;
        auto* props = new WriterProps(u"f", f.content.size(), AttrCompressed);
        auto list = std::make_unique<IDataRunList>();
        for (const DataRun& r : runs)
            list->AppendRun(r);
        props->SetRuns(std::move(list));
        node->SetProperties(props);
        root->AppendChild(node);

        const std::string target = dest.file(std::to_string(f.inode));
        Progress progress;
        ASSERT_TRUE(RecoverSingleFile(device.get(), node, target, progress).ok());
        const std::string out = readFile(target);
        ASSERT_EQ(out.size(), f.content.size());
        EXPECT_TRUE(out == f.content) << "decoded bytes differ from what was written";
    }
    EXPECT_TRUE(sawCompressedUnit);
    EXPECT_TRUE(sawSparseUnit);
    EXPECT_TRUE(sawStoredUnit);
}

TEST(OutputNtfsVolume, TreeFromTheNtfsBuilderIsSavedWhole)
{
    TempDir dir;
    Ntfs3gImage vol;
    vol.build(dir);
    if (HasFatalFailure())
        return;
    auto device = vol.device();
    Progress building;
    // Here the tree comes from BuildNtfsTree, so runs, resident data and times are all taken from
    // the volume itself, and every file, plain and compressed, is compared.
    TreePtr root = BuildNtfsTree(device.get(), 0, building).value;
    ASSERT_TRUE(root);
    root->SetCheckState(root.get(), false, CheckChecked);
    LogCapture log;
    TempDir dest;
    RecordingSaveSink sink;
    Progress progress(&sink, &sink.token);
    std::string created;
    RecoveryWriter writer(device.get(), progress);
    // `created` receives the directory the writer made; the volume's own folder paths are found
    // beneath it.
    ASSERT_TRUE(writer.RecoverTree(root.get(), dest.path(), created).ok());
    EXPECT_EQ(writer.GetFailedCount(), 0u) << log.text();
    for (const auto& f : vol.files) {
        SCOPED_TRACE(f.path);
        const std::string out = readFile(created + "/" + f.path);
        ASSERT_EQ(out.size(), f.content.size());
        EXPECT_TRUE(out == f.content);
    }
    struct stat st {};
    ASSERT_EQ(stat((created + "/plain/data.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1577934245);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
}

TEST(OutputEfs, CancelDuringTheStreamKeepsOnlyTheRawForm)
{
    std::vector<uint8_t> image = patternImage(1024);
    TempDir dest;
    // The raw form the writer leaves before the conversion: stream header and metadata, then
    // the encrypted data in whole 512-byte blocks.
    const auto metadata = efsMetadata();
    // The raw form is the stream header, then the metadata, then two whole 512-byte blocks (1024
    // bytes) for a 1000-byte file.
    const auto header = makeEfsStreamHeader(static_cast<uint32_t>(metadata.size()));
    const std::string rawPath = dest.file("secret.doc");
    writeFile(rawPath, std::string(header.begin(), header.end()) +
                           std::string(metadata.begin(), metadata.end()) + imageBytes(image, 200, 1024));
    CancelToken token;
    token.Cancel();
    std::string artifact;
    // A token cancelled beforehand makes conversion give up: no artifact name, and the raw file
    // stays with its full 66 + 20 + 1024 bytes.
    EXPECT_EQ(ConvertToEfsStream(rawPath, 1000, &token, artifact), EfsConversion::Abandoned);
    EXPECT_TRUE(artifact.empty());
    EXPECT_EQ(listDir(dest.path()), std::vector<std::string>{"secret.doc"});
    EXPECT_EQ(readFile(rawPath).size(), 66u + metadata.size() + 1024);

    // Without the cancel the same raw form becomes the stream.
    CancelToken idle;
    // The same raw file converts once the token is idle, and the raw form is replaced by
    // secret.doc.EFS.
    EXPECT_EQ(ConvertToEfsStream(rawPath, 1000, &idle, artifact), EfsConversion::Converted);
    EXPECT_EQ(listDir(dest.path()), std::vector<std::string>{"secret.doc.EFS"});
}
