// A scan stopped part way and continued from its checkpoint: the same candidates, files found
// by content, counters and trees as a scan that ran through, the first part of the device
// not read again, and checkpoints of another device, damaged ones or finished scans refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "raw/raw_type_table.h"
#include "scan/scan_session.h"
#include "storage/bad_sector_map.h"
#include "storage/memory_device.h"
#include "support/fat_images.h"
#include "support/raw_fixtures.h"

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

// Cancels the scan once its position passes a sector, as Ctrl-C part way does.
class StopAt : public IProgressSink {
  public:
    StopAt(uint64_t sector, CancelToken& token) : m_sector(sector), m_token(token) {}
    void OnPosition(uint64_t position, uint64_t) override
    {
        if (position >= m_sector)
            m_token.Cancel();
    }

  private:
    uint64_t m_sector;
    CancelToken& m_token;
};

void describeTree(const CFileNode* node, const std::string& path, std::ostringstream& out)
{
    for (const CFileNode* c = node->GetFirstChild(); c; c = c->GetNextSibling()) {
        const IFileProperties* p = c->GetProperties();
        const std::string name = p ? toUtf8(p->NameView()) : "?";
        out << path << "/" << name << " " << (p ? p->GetSize() : 0) << " " << (p ? p->GetStateFlags() : 0) << "\n";
        describeTree(c, path + "/" + name, out);
    }
}

// Everything a finished session holds that a person or a later build sees: the counters, the
// files found by content, the ranked candidates and the tree of each.
std::string describe(ScanSession& session)
{
    std::ostringstream out;
    const ScanStatistics& s = session.Statistics();
    for (size_t i = 0; i < 8; ++i)
        out << s[i] << " ";
    out << "unreadable " << s.unreadableSectors << "\n";
    for (const auto& [sector, r] : session.RawFiles())
        out << "raw " << r->startSector << " " << r->length << " " << r->fileType << "\n";
    for (size_t i = 0; i < session.Candidates().size(); ++i) {
        const CSearchedPartitionInfo& c = *session.Candidates()[i];
        out << "candidate " << c.fileSystemType << " " << c.partitionStart << " " << c.sectorCount << " "
            << int(c.sectorsPerCluster) << " " << c.score << " " << c.filesMatched << " " << c.foldersMatched << " "
            << c.rank << " " << c.suggested << "\n";
        Progress quiet;
        Outcome<TreePtr> tree = session.BuildTree(i, {}, quiet);
        if (tree.value)
            describeTree(tree.value.get(), "", out);
        else
            out << "no tree: " << tree.status.reason << "\n";
    }
    return out.str();
}

SearchSettings allTypes()
{
    SearchSettings settings;
    EnableAllRawTypes(settings);
    return settings;
}

class ScanResume : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir();
        // A FAT32 card quick-formatted as FAT16 (its old volume comes back from its folders)
        // followed by an NTFS volume: the FAT, exFAT and NTFS controllers all gather evidence.
        FatImageMaker fat;
        ASSERT_TRUE(fat.Mkfs("-F 32 -s 2 -n OLDCARD", 131072));
        ASSERT_TRUE(fat.Mmd("DCIM"));
        ASSERT_TRUE(fat.Mmd("DCIM/100X"));
        ASSERT_TRUE(fat.Put("DCIM/100X/PHOTO.BIN", patternBytes(30000, 7)));
        ASSERT_TRUE(fat.Put("NOTES.TXT", patternBytes(2500, 8)));
        ASSERT_TRUE(fat.Put("OLD.TXT", patternBytes(4000, 9)));
        ASSERT_TRUE(fat.Del("OLD.TXT"));
        ASSERT_EQ(runShell("mkfs.fat -F 16 -n NEWCARD " + shellQuote(fat.Path())), 0);
        const std::string script = std::string(BREVINDEL_SOURCE_DIR) + "/tests/fixtures/make-ntfs-image.sh";
        std::string log;
        ASSERT_EQ(runShell("bash " + shellQuote(script) + " " + shellQuote(s_dir->path()), &log), 0) << log;
        std::vector<uint8_t> disks = fat.Bytes();
        const std::vector<uint8_t> ntfs = readWholeFile(s_dir->file("ntfs.img"));
        ASSERT_FALSE(ntfs.empty());
        disks.insert(disks.end(), ntfs.begin(), ntfs.end());
        s_volumes = new std::vector<uint8_t>(std::move(disks));

        // Pictures and a video carved from random data, some across the middle of the card
        // (sector 12000 starts block 12 of 24), where files wait for their length or are
        // followed through their boxes when the scan stops.
        brv::rawtest::TempDir pictures;
        auto card = brv::rawtest::quietRandom(24000 * 512, 3);
        brv::rawtest::place(card, 500, brv::rawtest::makeImage(pictures, "a.jpg", "-quality 60", "320x240"));
        brv::rawtest::place(card, 6000, brv::rawtest::makeImage(pictures, "b.png", "", "160x120"));
        brv::rawtest::place(card, 11990, brv::rawtest::makeImage(pictures, "c.jpg", "-quality 80", "320x240"));
        const std::string video = pictures.file("d.mp4");
        if (runShell("ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=160x120:rate=10 -pix_fmt yuv420p " +
                     shellQuote(video)) == 0)
            brv::rawtest::place(card, 11900, brv::rawtest::readFile(video));
        brv::rawtest::place(card, 20000, brv::rawtest::makeImage(pictures, "e.jpg", "-quality 70", "320x240"));
        s_card = new std::vector<uint8_t>(std::move(card));
    }
    static void TearDownTestSuite()
    {
        delete s_volumes;
        delete s_card;
        delete s_dir;
        s_volumes = s_card = nullptr;
        s_dir = nullptr;
    }

    // Runs a scan of device to its end, stopping at each of the sectors given (in order) and
    // going on from a checkpoint written to a file each time; counting holds the bytes the
    // last part read.
    static std::string resumedRun(CMemoryDevice& device, const std::vector<uint64_t>& stops, CountingDevice& counting)
    {
        const std::string path = s_dir->file("resume.ckpt");
        auto session = std::make_unique<ScanSession>(device, allTypes());
        for (uint64_t stop : stops) {
            CancelToken token;
            StopAt sink(stop, token);
            Progress progress(&sink, &token);
            EXPECT_TRUE(session->Run(progress).cancelled());
            EXPECT_TRUE(session->CanContinue());
            EXPECT_GE(session->StoppedAtSector(), stop);
            const Status kept = session->SaveCheckpoint(path);
            EXPECT_TRUE(kept.ok()) << kept.reason;
            session.reset();
            auto loaded = ScanSession::LoadCheckpoint(device, path);
            if (!loaded.value) {
                ADD_FAILURE() << loaded.status.reason;
                return {};
            }
            session = std::move(loaded.value);
        }
        // The last part reads through the counter; the session is loaded again on it.
        auto last = ScanSession::LoadCheckpoint(counting, path);
        if (!last.value) {
            ADD_FAILURE() << last.status.reason;
            return {};
        }
        counting.bytes = 0;
        Progress progress;
        const Status ran = last.value->Run(progress);
        EXPECT_TRUE(ran.ok()) << ran.reason;
        EXPECT_FALSE(last.value->CanContinue());
        return describe(*last.value);
    }

    static TempDir* s_dir;
    static std::vector<uint8_t>* s_volumes;
    static std::vector<uint8_t>* s_card;
};

TempDir* ScanResume::s_dir = nullptr;
std::vector<uint8_t>* ScanResume::s_volumes = nullptr;
std::vector<uint8_t>* ScanResume::s_card = nullptr;

} // namespace

TEST_F(ScanResume, GoesOnToWhatAnUninterruptedScanFinds)
{
    for (const auto* image : {s_volumes, s_card}) {
        CMemoryDevice device(*image);
        const uint64_t sectors = device.GetSectorCount();
        CountingDevice wholeCount(device);
        ScanSession whole(wholeCount, allTypes());
        Progress progress;
        ASSERT_TRUE(whole.Run(progress).ok());
        // Besides one pass, the controllers read some structures again at the pass's end.
        const uint64_t deviceBytes = sectors * kSectorSize;
        const double beyondOnePass = wholeCount.bytes > deviceBytes ? double(wholeCount.bytes - deviceBytes) : 0.0;
        EXPECT_FALSE(whole.CanContinue());
        const std::string expected = describe(whole);
        ASSERT_NE(expected.find("raw "), std::string::npos) << expected;

        // What the last part may read: the rest of the device, what any run reads beyond one
        // pass, and the files that were waiting for their length when the scan stopped, which
        // are measured again from the device instead of from the blocks the scan held: at most
        // the twenty blocks the RAW search looks back over.
        const double slack = beyondOnePass + 20.0 * 1000 * kSectorSize;
        const struct {
            const char* name;
            std::vector<uint64_t> stops;
            double mostReadAgain; // of the device, by the last part, besides the slack
        } cases[] = {
            {"half way", {sectors / 2}, 0.5},
            {"a third, then two thirds", {sectors / 3, 2 * sectors / 3}, 0.34},
            {"after the first block", {1}, 1.0},
            {"in the last block", {sectors - 1500}, 1000.0 / double(sectors)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(sectors) + " sectors");
            CountingDevice counting(device);
            EXPECT_EQ(resumedRun(device, c.stops, counting), expected);
            EXPECT_LE(double(counting.bytes), c.mostReadAgain * double(sectors * kSectorSize) + slack)
                << counting.bytes << " bytes read after the last stop";
            // On the large disk the slack hardly counts: a scan stopped half way reads well
            // under 60 % of it again.
            if (c.stops.size() == 1 && c.stops[0] == sectors / 2 && sectors > 100000) {
                EXPECT_LT(double(counting.bytes), 0.6 * double(sectors * kSectorSize)) << counting.bytes;
            }
        }
    }
}

TEST_F(ScanResume, KeepsTheMapWithTheCheckpoint)
{
    CMemoryDevice device(*s_card);
    ScanSession session(device, allTypes());
    CancelToken token;
    StopAt sink(5000, token);
    Progress progress(&sink, &token);
    ASSERT_TRUE(session.Run(progress).cancelled());
    BadSectorMap map(device.GetSectorCount());
    map.Mark(0, 5000, SectorState::Finished);
    map.Mark(700, 3, SectorState::Bad);
    const std::string path = s_dir->file("map.ckpt");
    ASSERT_TRUE(session.SaveCheckpoint(path, &map).ok());

    BadSectorMap loaded(device.GetSectorCount());
    auto resumed = ScanSession::LoadCheckpoint(device, path, &loaded);
    ASSERT_TRUE(resumed.value) << resumed.status.reason;
    EXPECT_EQ(resumed.value->ResumeSector(), 5000u);
    EXPECT_EQ(loaded.Runs(0, device.GetSectorCount()), map.Runs(0, device.GetSectorCount()));
    EXPECT_EQ(loaded.SectorsIn(SectorState::Bad), 3u);
    EXPECT_EQ(loaded.SectorsIn(SectorState::Finished), 4997u);
}

TEST_F(ScanResume, RefusesWhatCannotBeContinued)
{
    CMemoryDevice device(*s_card);
    const std::string path = s_dir->file("refuse.ckpt");
    {
        ScanSession session(device, allTypes());
        CancelToken token;
        StopAt sink(8000, token);
        Progress progress(&sink, &token);
        ASSERT_TRUE(session.Run(progress).cancelled());
        ASSERT_TRUE(session.SaveCheckpoint(path).ok());
    }
    const std::vector<uint8_t> checkpoint = readWholeFile(path);
    ASSERT_FALSE(checkpoint.empty());

    // A finished scan has no checkpoint, and its scan file is not one.
    ScanSession finished(device, allTypes());
    Progress progress;
    ASSERT_TRUE(finished.Run(progress).ok());
    EXPECT_TRUE(finished.SaveCheckpoint(s_dir->file("none.ckpt")).failed());
    ASSERT_TRUE(finished.SaveScan(s_dir->file("finished.scan")).ok());
    const std::vector<uint8_t> scanFile = readWholeFile(s_dir->file("finished.scan"));

    auto flipped = [&](size_t at) {
        std::vector<uint8_t> b = checkpoint;
        b[at] ^= 0x40;
        return b;
    };
    std::vector<uint8_t> otherCard = *s_card;
    otherCard[100] ^= 1; // the first sectors differ
    CMemoryDevice other(otherCard);
    CMemoryDevice smaller(std::vector<uint8_t>(s_card->begin(), s_card->end() - 512));

    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        IStorageDev* device;
        const char* reason;
    } cases[] = {
        {"another device", checkpoint, &other, "the scan file was made from another device"},
        {"a smaller device", checkpoint, &smaller, "the scan file was made from another device"},
        {"a flipped bit", flipped(checkpoint.size() / 2), &device, "the scan file is damaged or incomplete"},
        {"cut short", std::vector<uint8_t>(checkpoint.begin(), checkpoint.end() - 40), &device,
         "the scan file is damaged or incomplete"},
        {"a finished scan", scanFile, &device, "the scan file holds a finished scan, not an interrupted one"},
        {"not a scan file", std::vector<uint8_t>(64, 'x'), &device, "not a scan file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = ScanSession::LoadCheckpointBytes(*c.device, c.bytes);
        EXPECT_FALSE(loaded.value);
        EXPECT_EQ(loaded.status.reason.rfind(c.reason, 0), 0u) << loaded.status.reason;
    }

    // A checkpoint is not a finished scan to rebuild from.
    auto asScan = ScanSession::LoadScanBytes(device, checkpoint);
    EXPECT_FALSE(asScan.value);
    EXPECT_EQ(asScan.status.reason, "the scan file holds a scan that was interrupted: continue it first");
}
