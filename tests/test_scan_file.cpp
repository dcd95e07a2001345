// A scan saved with `search --save-scan` and used again with `--scan-file`: the same
// candidates, trees and saved files as a fresh scan, little of the device read, and files
// that do not fit the device or are damaged refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "raw/raw_type_table.h"
#include "scan/scan_session.h"
#include "storage/memory_device.h"
#include "support/cli_run.h"
#include "support/fat_images.h"

using namespace brv;
using namespace brv::test;

namespace {

// Counts the bytes asked of the device.
class CountingDevice : public IStorageDev {
  public:
    explicit CountingDevice(IStorageDev& inner) : m_inner(inner) {}
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override
    {
        bytes += sectorCount * kSectorSize;
        return m_inner.ReadSectors(buffer, firstSector, sectorCount);
    }
    uint64_t GetSectorCount() override { return m_inner.GetSectorCount(); }
    int GetDeviceType() override { return m_inner.GetDeviceType(); }
    uint64_t bytes = 0;

  private:
    IStorageDev& m_inner;
};

// The CLI's standard output alone; progress goes to stderr.
CliRun runCli(const std::string& args)
{
    CliRun r;
    r.code = runShell("sh -c " + shellQuote(shellQuote(BREVINDEL_CLI_PATH) + " " + args + " 2>/dev/null"), &r.out);
    return r;
}

// Every saved file by its path below dir, with its bytes.
std::map<std::string, std::vector<uint8_t>> savedFiles(const std::string& dir)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[std::filesystem::relative(e.path(), dir).string()] = readWholeFile(e.path().string());
    return files;
}

size_t candidateCount(const std::string& json)
{
    size_t n = 0;
    for (size_t at = json.find("\"index\":"); at != std::string::npos; at = json.find("\"index\":", at + 1))
        ++n;
    return n;
}

// The number of the candidate with the most folders in `search --json` output.
size_t mostFolders(const std::string& json)
{
    size_t best = 1, n = 0;
    uint64_t most = 0;
    const std::string key = "\"folders\":";
    for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
        ++n;
        const uint64_t folders = std::stoull(json.substr(at + key.size()));
        if (folders > most) {
            most = folders;
            best = n;
        }
    }
    return best;
}

class ScanFile : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir();
        // A FAT32 card quick-formatted as FAT16: the new volume from its boot sector, the old
        // one from its folders, so the FAT controller's folder records are what rebuilds it.
        FatImageMaker fat;
        ASSERT_TRUE(fat.Mkfs("-F 32 -s 2 -n OLDCARD", 131072));
        ASSERT_TRUE(fat.Mmd("DCIM"));
        ASSERT_TRUE(fat.Mmd("DCIM/100X"));
        ASSERT_TRUE(fat.Mmd("DOCS"));
        ASSERT_TRUE(fat.Put("DCIM/100X/PHOTO.BIN", patternBytes(30000, 7)));
        ASSERT_TRUE(fat.Put("DOCS/NOTES.TXT", patternBytes(2500, 8)));
        ASSERT_TRUE(fat.Put("DOCS/OLD.TXT", patternBytes(4000, 9)));
        ASSERT_TRUE(fat.Del("DOCS/OLD.TXT"));
        ASSERT_EQ(runShell("mkfs.fat -F 16 -n NEWCARD " + shellQuote(fat.Path())), 0);
        ASSERT_TRUE(writeWholeFile(fatImage(), fat.Bytes()));

        const std::string script = std::string(BREVINDEL_SOURCE_DIR) + "/tests/fixtures/make-ntfs-image.sh";
        std::string log;
        ASSERT_EQ(runShell("bash " + shellQuote(script) + " " + shellQuote(s_dir->path()), &log), 0) << log;
        // Both on one disk, one after the other.
        std::vector<uint8_t> both = readWholeFile(fatImage());
        const std::vector<uint8_t> ntfs = readWholeFile(ntfsImage());
        ASSERT_EQ(ntfs.size(), 64u << 20);
        both.insert(both.end(), ntfs.begin(), ntfs.end());
        ASSERT_TRUE(writeWholeFile(bothImage(), both));
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    static std::string fatImage() { return s_dir->file("fat.img"); }
    static std::string ntfsImage() { return s_dir->file("ntfs.img"); }
    static std::string bothImage() { return s_dir->file("both.img"); }

    // The scan file of an image, made by the engine as `search` makes it.
    static std::vector<uint8_t> scanFileOf(const std::string& image, CMemoryDevice& device)
    {
        SearchSettings settings;
        EnableAllRawTypes(settings);
        ScanSession session(device, settings);
        Progress progress;
        const Status ran = session.Run(progress);
        EXPECT_TRUE(ran.ok()) << ran.reason;
        const std::string path = s_dir->file(std::filesystem::path(image).filename().string() + ".engine.scan");
        EXPECT_TRUE(session.SaveScan(path).ok());
        return readWholeFile(path);
    }

    static TempDir* s_dir;
};

TempDir* ScanFile::s_dir = nullptr;

} // namespace

TEST_F(ScanFile, GivesWhatAFreshScanGives)
{
    for (const std::string& image : {fatImage(), ntfsImage(), bothImage()}) {
        SCOPED_TRACE(image);
        const std::string img = shellQuote(image);
        const std::string file = shellQuote(image + ".scan");
        const CliRun fresh = runCli("search " + img + " --json --save-scan " + file);
        ASSERT_EQ(fresh.code, 0) << fresh.out;
        const CliRun plain = runCli("search " + img + " --json");
        EXPECT_EQ(plain.out, fresh.out);
        const CliRun loaded = runCli("search " + img + " --json --scan-file " + file);
        EXPECT_EQ(loaded.code, fresh.code);
        EXPECT_EQ(loaded.out, fresh.out);
        EXPECT_EQ(runCli("search " + img + " --scan-file " + file).out, runCli("search " + img).out);

        const size_t candidates = candidateCount(fresh.out);
        ASSERT_GE(candidates, 1u);
        for (size_t n = 1; n <= std::min<size_t>(candidates, 4); ++n) {
            SCOPED_TRACE("candidate " + std::to_string(n));
            const std::string build = " --build " + std::to_string(n);
            const CliRun a = runCli("search " + img + build + " --json");
            const CliRun b = runCli("search " + img + build + " --json --scan-file " + file);
            EXPECT_EQ(b.code, a.code);
            EXPECT_EQ(b.out, a.out);
        }

        TempDir outFresh, outLoaded;
        const std::string build = " --build " + std::to_string(mostFolders(fresh.out));
        const CliRun a = runCli("search " + img + build + " --out " + shellQuote(outFresh.path()));
        const CliRun b =
            runCli("search " + img + build + " --out " + shellQuote(outLoaded.path()) + " --scan-file " + file);
        EXPECT_EQ(b.code, a.code);
        const auto filesFresh = savedFiles(outFresh.path());
        EXPECT_FALSE(filesFresh.empty());
        EXPECT_EQ(savedFiles(outLoaded.path()), filesFresh);
    }
}

TEST_F(ScanFile, RebuildsReadingLittleOfTheDevice)
{
    for (const std::string& image : {fatImage(), ntfsImage()}) {
        SCOPED_TRACE(image);
        CMemoryDevice memory(readWholeFile(image));
        const std::vector<uint8_t> file = scanFileOf(image, memory);
        CountingDevice counting(memory);
        Outcome<std::unique_ptr<ScanSession>> loaded = ScanSession::LoadScanBytes(counting, file);
        ASSERT_TRUE(loaded.value) << loaded.status.reason;
        // Loading reads the sectors of the fingerprint and nothing else.
        EXPECT_EQ(counting.bytes, 64u * 1024);
        const uint64_t device = memory.GetSectorCount() * kSectorSize;
        ASSERT_FALSE(loaded.value->Candidates().empty());
        for (size_t n = 0; n < loaded.value->Candidates().size(); ++n) {
            counting.bytes = 0;
            Progress progress;
            Outcome<TreePtr> tree = loaded.value->BuildTree(n, {}, progress);
            if (n == 0) {
                EXPECT_TRUE(tree.value) << tree.status.reason;
            }
            EXPECT_LT(counting.bytes * 20, device) << "candidate " << n + 1 << " read " << counting.bytes;
        }
    }
}

TEST_F(ScanFile, NeverWritesOverTheDevice)
{
    const std::vector<uint8_t> before = readWholeFile(fatImage());
    const CliRun r = runCli("search " + shellQuote(fatImage()) + " --save-scan " + shellQuote(fatImage()));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(readWholeFile(fatImage()) == before);
}

TEST_F(ScanFile, RefusesAnotherDevice)
{
    const std::string file = shellQuote(fatImage() + ".cli.scan");
    ASSERT_EQ(runCli("search " + shellQuote(fatImage()) + " --save-scan " + file).code, 0);

    // The same size, one byte of the boot sector's label changed.
    std::vector<uint8_t> other = readWholeFile(fatImage());
    other[0x2B] ^= 0x20;
    ASSERT_TRUE(writeWholeFile(s_dir->file("relabelled.img"), other));
    // The same first sectors, one sector longer.
    other[0x2B] ^= 0x20;
    other.resize(other.size() + kSectorSize, 0);
    ASSERT_TRUE(writeWholeFile(s_dir->file("longer.img"), other));

    for (const std::string& image : {s_dir->file("relabelled.img"), s_dir->file("longer.img"), ntfsImage()}) {
        SCOPED_TRACE(image);
        CliRun r;
        r.code = runShell(shellQuote(BREVINDEL_CLI_PATH) + " search " + shellQuote(image) + " --scan-file " + file +
                              " --build 1",
                          &r.out);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("made from another device"), std::string::npos) << r.out;
    }
}

TEST_F(ScanFile, RefusesDamagedFiles)
{
    CMemoryDevice device(readWholeFile(bothImage()));
    const std::vector<uint8_t> good = scanFileOf(bothImage(), device);
    ASSERT_TRUE(ScanSession::LoadScanBytes(device, good).value);

    // Where each section's body starts: after the 12-byte header, sections of a 4-byte tag
    // and an 8-byte length, in the order device, settings, statistics, RAW files,
    // controllers, order.
    std::vector<size_t> body;
    for (size_t at = 12; at + 12 <= good.size(); at += 12 + le64(good, at + 4))
        body.push_back(at + 12);
    ASSERT_EQ(body.size(), 6u);
    const size_t device_ = body[0], settings = body[1], raw = body[3], controllers = body[4], order = body[5];
    // The first controller (FAT) after the controller count, its kind and its length.
    const size_t fat = controllers + 8 + 4 + 8;
    const size_t fatFolders = le64(good, fat);
    const size_t fatCandidates = fat + 8 + fatFolders * 16;
    ASSERT_GT(le64(good, order), 1u);

    auto addTo = [](size_t at, int64_t delta) {
        return [at, delta](std::vector<uint8_t>& f) {
            uint64_t v = le64(f, at) + static_cast<uint64_t>(delta);
            for (size_t i = 0; i < 8; ++i)
                f[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
    };
    auto setByte = [](size_t at, uint8_t v) { return [at, v](std::vector<uint8_t>& f) { f[at] = v; }; };
    auto cutTo = [](size_t size) { return [size](std::vector<uint8_t>& f) { f.resize(size); }; };
    struct Damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    const std::vector<Damage> damages = {
        {"empty", cutTo(0)},
        {"header only", cutTo(12)},
        {"cut in the device section", cutTo(device_ + 20)},
        {"cut in the middle", cutTo(good.size() / 2)},
        {"last byte missing", cutTo(good.size() - 1)},
        {"a byte too many", [](std::vector<uint8_t>& f) { f.push_back(0); }},
        {"another magic", setByte(0, 'X')},
        {"an older version", setByte(8, 1)},
        {"device section a byte longer", addTo(device_ - 8, 1)},
        {"device section length huge", setByte(device_ - 1, 0x40)},
        {"section tags swapped", setByte(settings - 12, 3)},
        {"device size", addTo(device_, 1)},
        {"a switch neither 0 nor 1", setByte(settings, 2)},
        {"one more type code", addTo(settings + 11 + 8, 1)},
        {"type count huge", setByte(settings + 11 + 8 + 7, 0x40)},
        {"one more RAW file", addTo(raw, 1)},
        {"RAW file count huge", setByte(raw + 7, 0x40)},
        {"one controller more", addTo(controllers, 1)},
        {"one controller fewer", addTo(controllers, -1)},
        {"controller kind", addTo(controllers + 8, 1)},
        {"one more FAT folder record", addTo(fat, 1)},
        {"FAT folder records huge", setByte(fat + 7, 0x40)},
        {"one more FAT candidate", addTo(fatCandidates, 1)},
        {"one FAT candidate fewer", addTo(fatCandidates, -1)},
        {"a FAT candidate's cluster size", setByte(fatCandidates + 8 + 4, 3)},
        {"one candidate more in the order", addTo(order, 1)},
        {"order names no controller", setByte(order + 8, 7)},
        {"order names the RAW controller", setByte(order + 8, 3)},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::vector<uint8_t> bad = good;
        d.apply(bad);
        Outcome<std::unique_ptr<ScanSession>> loaded = ScanSession::LoadScanBytes(device, bad);
        EXPECT_FALSE(loaded.value);
        EXPECT_TRUE(loaded.status.failed());
    }

    // Any bit flipped or any cut may be refused or, where it only changes a value, loaded;
    // it never crashes (the sanitizer build watches the reads).
    const size_t step = std::max<size_t>(1, good.size() / 3000);
    for (size_t at = 0; at < good.size(); at += at < 512 ? 1 : step) {
        std::vector<uint8_t> bad = good;
        bad[at] ^= static_cast<uint8_t>(1u << (at % 8));
        (void)ScanSession::LoadScanBytes(device, bad);
        (void)ScanSession::LoadScanBytes(device, ByteSpan(good.data(), at));
    }
}
