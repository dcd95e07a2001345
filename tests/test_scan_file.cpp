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
#include "scan/scan_file.h"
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

namespace {

// Where each section's body starts: after the 12-byte header, sections of a 4-byte tag and
// an 8-byte length, in the order device, settings, statistics, RAW files, controllers,
// order; the 32-byte checksum follows them.
std::vector<size_t> sectionBodies(const std::vector<uint8_t>& file)
{
    std::vector<size_t> body;
    const size_t end = file.size() - 32;
    for (size_t at = 12; at + 12 <= end; at += 12 + le64(file, at + 4))
        body.push_back(at + 12);
    return body;
}

// Each controller's state in the controllers section, by its kind.
std::map<uint32_t, size_t> controllerStates(const std::vector<uint8_t>& file, size_t controllers)
{
    std::map<uint32_t, size_t> states;
    size_t at = controllers + 8;
    for (uint64_t i = 0; i < le64(file, controllers); ++i) {
        states[le32(file, at)] = at + 12;
        at += 12 + le64(file, at + 4);
    }
    return states;
}

// A FAT candidate's record: where it starts, its type, and where its own fields (after the
// common ones and the label) start: reserved sectors, sectors per table, clusters, root,
// options.
struct FatCandidateAt {
    size_t at;
    uint32_t type;
    size_t fields;
};

std::vector<FatCandidateAt> fatCandidates(const std::vector<uint8_t>& file, size_t fatState)
{
    size_t at = fatState + 8 + le64(file, fatState) * 16;
    const uint64_t n = le64(file, at);
    at += 8;
    std::vector<FatCandidateAt> out;
    for (uint64_t i = 0; i < n; ++i) {
        const size_t fields = at + 62 + 4 + 2 * size_t{le32(file, at + 62)};
        out.push_back({at, le32(file, at), fields});
        at = fields + 18;
    }
    return out;
}

void putLE(std::vector<uint8_t>& f, size_t at, uint64_t v, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

TEST_F(ScanFile, RefusesDamagedFiles)
{
    CMemoryDevice device(readWholeFile(bothImage()));
    const std::vector<uint8_t> good = scanFileOf(bothImage(), device);
    ASSERT_TRUE(ScanSession::LoadScanBytes(device, good).value);

    const std::vector<size_t> body = sectionBodies(good);
    ASSERT_EQ(body.size(), 6u);
    const size_t device_ = body[0], settings = body[1], raw = body[3], controllers = body[4], order = body[5];
    // The first controller (FAT) after the controller count, its kind and its length.
    const size_t fat = controllers + 8 + 4 + 8;
    const size_t fatFolders = le64(good, fat);
    const size_t fatCandidates = fat + 8 + fatFolders * 16;
    ASSERT_GT(le64(good, order), 1u);
    ASSERT_GT(le64(good, raw), 0u) << "no RAW file to damage";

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
    // Each damaged file gets its checksum written anew, so what refuses it is the check of
    // the field itself.
    const std::vector<Damage> damages = {
        {"empty", cutTo(0)},
        {"header only", cutTo(12)},
        {"cut in the device section", cutTo(device_ + 20)},
        {"cut in the middle", cutTo(good.size() / 2)},
        {"last byte missing", cutTo(good.size() - 1)},
        {"a byte too many", [](std::vector<uint8_t>& f) { f.insert(f.end() - 32, 0); }},
        {"another magic", setByte(0, 'X')},
        {"an older version", setByte(8, 1)},
        {"a newer version", setByte(8, 4)},
        {"device section a byte longer", addTo(device_ - 8, 1)},
        {"device section length huge", setByte(device_ - 1, 0x40)},
        {"section tags swapped", setByte(settings - 12, 3)},
        {"device size", addTo(device_, 1)},
        {"a switch neither 0 nor 1", setByte(settings, 2)},
        {"one more type code", addTo(settings + 11 + 8, 1)},
        {"type count huge", setByte(settings + 11 + 8 + 7, 0x40)},
        {"one more RAW file", addTo(raw, 1)},
        {"RAW file count huge", setByte(raw + 7, 0x40)},
        {"a RAW file's type not a type", setByte(raw + 8 + 16 + 3, 0x80)},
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
        SealScanFile(bad);
        Outcome<std::unique_ptr<ScanSession>> loaded = ScanSession::LoadScanBytes(device, bad);
        EXPECT_FALSE(loaded.value);
        EXPECT_TRUE(loaded.status.failed());
    }

    // Any bit flipped or any cut is refused by the checksum, whatever it hits.
    const size_t step = std::max<size_t>(1, good.size() / 3000);
    size_t accepted = 0, tried = 0;
    for (size_t at = 0; at < good.size(); at += at < 512 ? 1 : step) {
        std::vector<uint8_t> bad = good;
        bad[at] ^= static_cast<uint8_t>(1u << (at % 8));
        ++tried;
        if (ScanSession::LoadScanBytes(device, bad).value) {
            ++accepted;
            ADD_FAILURE() << "a bit flipped at byte " << at << " of " << good.size() << " was accepted";
        }
        EXPECT_FALSE(ScanSession::LoadScanBytes(device, ByteSpan(good.data(), at)).value) << "cut at " << at;
        if (accepted > 5)
            break;
    }
    EXPECT_EQ(accepted, 0u) << "of " << tried;
}

// Every field of a candidate is held to what the pass makes and the device allows, so a file
// whose checksum was made to fit cannot ask a rebuild for memory or reads past the volume:
// a FAT16 root folder of 2^32 sectors was once read into one buffer of 2 TiB.
TEST_F(ScanFile, RefusesCandidateFieldsTheDeviceCannotHold)
{
    CMemoryDevice device(readWholeFile(bothImage()));
    const std::vector<uint8_t> good = scanFileOf(bothImage(), device);
    const std::vector<size_t> body = sectionBodies(good);
    ASSERT_EQ(body.size(), 6u);
    const auto states = controllerStates(good, body[4]);
    ASSERT_TRUE(states.count(ControllerFat) && states.count(ControllerNtfs));
    const std::vector<FatCandidateAt> fat = fatCandidates(good, states.at(ControllerFat));
    const auto fat16 =
        std::find_if(fat.begin(), fat.end(), [](const FatCandidateAt& c) { return c.type == FsFat16; });
    ASSERT_NE(fat16, fat.end());

    // The NTFS controller's first candidate, past its $MFT locations and record runs.
    const size_t ntfsState = states.at(ControllerNtfs);
    size_t at = ntfsState;
    const uint64_t mfts = le64(good, at);
    at += 8;
    for (uint64_t i = 0; i < mfts; ++i)
        at += 18 + 24 * le64(good, at + 10);
    at += 8 + 16 * le64(good, at);
    ASSERT_GT(le64(good, at), 0u) << "no NTFS candidate";
    const size_t ntfs = at + 8;

    struct Field {
        const char* what;
        size_t at;
        uint64_t value;
        size_t bytes;
    };
    const uint64_t sectors = device.GetSectorCount();
    const std::vector<Field> fields = {
        {"FAT16 root folder of 2^32 - 1 sectors", fat16->fields + 10, 0xFFFFFFFF, 4},
        {"FAT16 root folder one sector longer", fat16->fields + 10, le32(good, fat16->fields + 10) + 1, 4},
        {"FAT16 tables one sector longer", fat16->fields + 2, le32(good, fat16->fields + 2) + 1, 4},
        {"FAT16 one cluster more", fat16->fields + 6, le32(good, fat16->fields + 6) + 1, 4},
        {"FAT16 an unknown option", fat16->fields + 14, le32(good, fat16->fields + 14) | 0x20000, 4},
        {"FAT16 no reserved sector", fat16->fields, 0, 2},
        {"NTFS volume a sector longer than its clusters", ntfs + 37, le64(good, ntfs + 37) + 1, 8},
        {"NTFS an unknown evidence kind", ntfs + 74, le32(good, ntfs + 74) | 0x100, 4},
        {"NTFS $MFT record past the device", ntfs + 118, sectors, 8},
        {"NTFS bitmap not the volume's size", ntfs + 150, 12345, 8},
    };
    auto expectRefused = [](CMemoryDevice& dev, const std::vector<uint8_t>& file, const Field& f) {
        SCOPED_TRACE(f.what);
        std::vector<uint8_t> bad = file;
        putLE(bad, f.at, f.value, f.bytes);
        ASSERT_NE(bad, file);
        ASSERT_TRUE(SealScanFile(bad));
        Outcome<std::unique_ptr<ScanSession>> loaded = ScanSession::LoadScanBytes(dev, bad);
        EXPECT_FALSE(loaded.value);
        EXPECT_NE(loaded.status.reason.find("damaged"), std::string::npos) << loaded.status.reason;
    };
    for (const Field& f : fields)
        expectRefused(device, good, f);

    // A FAT32 card of its own: its root is a cluster, which must lie in the volume.
    FatImageMaker fat32Card;
    ASSERT_TRUE(fat32Card.Mkfs("-F 32 -n F32", 66000));
    ASSERT_TRUE(fat32Card.Put("NOTE.TXT", patternBytes(1000, 3)));
    CMemoryDevice fat32Device(fat32Card.Bytes());
    const std::vector<uint8_t> file32 = scanFileOf(fat32Card.Path(), fat32Device);
    const std::vector<size_t> body32 = sectionBodies(file32);
    ASSERT_EQ(body32.size(), 6u);
    const std::vector<FatCandidateAt> fat32 =
        fatCandidates(file32, controllerStates(file32, body32[4]).at(ControllerFat));
    const auto c32 =
        std::find_if(fat32.begin(), fat32.end(), [](const FatCandidateAt& c) { return c.type == FsFat32; });
    ASSERT_NE(c32, fat32.end());
    ASSERT_TRUE(ScanSession::LoadScanBytes(fat32Device, file32).value);
    const Field fat32Fields[] = {
        {"FAT32 root cluster past the volume", c32->fields + 10, le32(file32, c32->fields + 6) + 1, 4},
        {"FAT32 tables of 2^32 - 1 sectors", c32->fields + 2, 0xFFFFFFFF, 4},
    };
    for (const Field& f : fat32Fields)
        expectRefused(fat32Device, file32, f);
}

// A file of the previous version, without a checksum, is still read as it was.
TEST_F(ScanFile, ReadsTheVersionBeforeTheChecksum)
{
    CMemoryDevice device(readWholeFile(bothImage()));
    std::vector<uint8_t> file = scanFileOf(bothImage(), device);
    Outcome<std::unique_ptr<ScanSession>> now = ScanSession::LoadScanBytes(device, file);
    ASSERT_TRUE(now.value);
    file.resize(file.size() - 32);
    file[8] = 2;
    Outcome<std::unique_ptr<ScanSession>> old = ScanSession::LoadScanBytes(device, file);
    ASSERT_TRUE(old.value) << old.status.reason;
    ASSERT_EQ(old.value->Candidates().size(), now.value->Candidates().size());
    for (size_t i = 0; i < now.value->Candidates().size(); ++i) {
        EXPECT_EQ(old.value->Candidates()[i]->partitionStart, now.value->Candidates()[i]->partitionStart);
        EXPECT_EQ(old.value->Candidates()[i]->sectorCount, now.value->Candidates()[i]->sectorCount);
    }
    EXPECT_EQ(old.value->RawFiles().Size(), now.value->RawFiles().Size());
}
