// A scan session: its own settings in two sessions that run at once, a cancel from another
// thread, and scans that fail.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/file_node.h"
#include "common/text.h"
#include "raw/raw_type_table.h"
#include "scan/scan_session.h"
#include "storage/memory_device.h"
#include "support/fat_images.h"
#include "support/progress_sinks.h"
#include "support/raw_fixtures.h"

namespace brv {
namespace {

constexpr uint64_t kVolumeSectors = 8192; // the FAT16 volume at the start of the card
constexpr uint64_t kCardSectors = 14000;
constexpr uint64_t kLooseJpeg = 9000; // files found by content after the volume
constexpr uint64_t kLoosePng = 9500;
constexpr uint64_t kLateJpeg = 12000; // behind the block where the cancel test stops

// A FAT16 volume (with pictures, one of them deleted) followed by random data holding
// more pictures.
class ScanSessionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        rawtest::TempDir dir;
        const auto jpeg = rawtest::makeImage(dir, "a.jpg");
        const auto png = rawtest::makeImage(dir, "a.png");
        test::FatImageMaker fat;
        ASSERT_TRUE(fat.Mkfs("-F 16 -s 1 -n SESSION", 4096));
        ASSERT_TRUE(fat.Mmd("DCIM"));
        ASSERT_TRUE(fat.Put("DCIM/A.JPG", jpeg));
        ASSERT_TRUE(fat.Put("DCIM/B.PNG", png));
        ASSERT_TRUE(fat.Put("DCIM/C.JPG", jpeg));
        ASSERT_TRUE(fat.Del("DCIM/C.JPG"));
        s_card = fat.Bytes();
        ASSERT_EQ(s_card.size(), kVolumeSectors * kSectorSize);
        const auto tail = rawtest::randomBytes((kCardSectors - kVolumeSectors) * kSectorSize, 17);
        s_card.insert(s_card.end(), tail.begin(), tail.end());
        rawtest::place(s_card, kLooseJpeg, jpeg);
        rawtest::place(s_card, kLoosePng, png);
        rawtest::place(s_card, kLateJpeg, jpeg);
    }
    static void TearDownTestSuite() { s_card.clear(); }

    static std::vector<uint8_t> s_card;
};
std::vector<uint8_t> ScanSessionTest::s_card;

SearchSettings allTypes()
{
    SearchSettings settings;
    EnableAllRawTypes(settings);
    return settings;
}

void dumpNode(const CFileNode* node, int depth, std::string& out)
{
    const IFileProperties* p = node->GetProperties();
    out += std::string(static_cast<size_t>(depth) * 2, ' ');
    if (p) {
        out += toUtf8(p->NameView()) + " size=" + std::to_string(p->GetSize()) +
               " attr=" + std::to_string(p->GetAttributes()) + " state=" + std::to_string(p->GetStateFlags());
        if (const IDataRunList* runs = p->GetDataRunList(); runs && runs->GetRunCount() > 0)
            out += " at=" + std::to_string(runs->GetRun(0).start);
    }
    out += "\n";
    for (const CFileNode* c = node->GetFirstChild(); c; c = c->GetNextSibling())
        dumpNode(c, depth + 1, out);
}

// Everything a run leaves behind, as text: status, counters, candidates, RAW files, the
// tree of every candidate and the "Raw Files" tree.
std::string runAndDescribe(const std::vector<uint8_t>& image, const SearchSettings& settings)
{
    CMemoryDevice device(image);
    ScanSession session(device, settings);
    Progress progress;
    std::string out = "status " + ToString(session.Run(progress)) + "\ncounters";
    for (uint64_t v : session.Statistics().Reported())
        out += " " + std::to_string(v);
    out += "\n";
    const CandidateList& candidates = session.Candidates();
    for (size_t i = 0; i < candidates.size(); ++i) {
        const CSearchedPartitionInfo& c = *candidates[i];
        out += "candidate kind=" + std::to_string(c.GetCandidateKind()) +
               " fs=" + std::to_string(c.fileSystemType) + " start=" + std::to_string(c.partitionStart) +
               " sectors=" + std::to_string(c.sectorCount) + " score=" + std::to_string(c.score) +
               " rank=" + std::to_string(c.rank) + " folders=" + std::to_string(c.foldersMatched) +
               " files=" + std::to_string(c.filesMatched) + (c.suggested ? " suggested" : "") + "\n";
        auto tree = session.BuildTree(i, {}, progress);
        out += "tree " + ToString(tree.status) + "\n";
        if (tree.value)
            dumpNode(tree.value.get(), 1, out);
    }
    for (const auto& [sector, record] : session.RawFiles())
        out += "raw " + std::to_string(sector) + " type=" + std::to_string(record->fileType) +
               " length=" + std::to_string(record->length) + "\n";
    auto raw = session.BuildRawFilesTree(progress);
    out += "raw tree " + ToString(raw.status) + "\n";
    if (raw.value)
        dumpNode(raw.value.get(), 1, out);
    return out;
}

// A sink that hears the found files too keeps the last count of every type.
struct FoundFilesSink : test::RecordingSink, IFoundFilesSink {
    std::map<int32_t, uint64_t> last;
    int reports = 0;
    bool emptyReport = false;
    std::vector<uint64_t> countersSeen;
    void OnFilesFound(std::span<const FoundCount> counts) override
    {
        ++reports;
        emptyReport |= counts.empty();
        for (const FoundCount& c : counts)
            last[c.fileType] = c.count;
    }
    void OnCounters(std::span<const uint64_t> counters) override
    {
        countersSeen.assign(counters.begin(), counters.end());
    }
};

// The files found by content reach a sink that asks for them, counted by type, and the
// scan's other reports still arrive as they do without it.
TEST_F(ScanSessionTest, FoundFilesAreCountedByTypeForASinkThatListens)
{
    CMemoryDevice device(s_card);
    ScanSession session(device, allTypes());
    FoundFilesSink sink;
    Progress progress(&sink, nullptr);
    ASSERT_TRUE(session.Run(progress).ok());

    std::map<int32_t, uint64_t> expected;
    for (const auto& [sector, record] : session.RawFiles())
        ++expected[record->fileType];
    ASSERT_GE(expected.size(), 2u); // JPEG and PNG
    EXPECT_EQ(sink.last, expected);
    EXPECT_GE(sink.reports, 1);
    EXPECT_FALSE(sink.emptyReport);
    // The bar and the counters arrive as before.
    ASSERT_FALSE(sink.stages.empty());
    EXPECT_EQ(sink.stages.front().total, kCardSectors);
    ASSERT_FALSE(sink.positions.empty());
    EXPECT_EQ(sink.positions.back().first, kCardSectors);
    const auto reported = session.Statistics().Reported();
    EXPECT_EQ(sink.countersSeen, std::vector<uint64_t>(reported.begin(), reported.end()));
    ASSERT_EQ(sink.finishes.size(), 1u);
    EXPECT_TRUE(sink.finishes.front().ok());
}

// Two sessions with different switches, run on two threads at once, each give what they
// give when run alone: nothing one of them reads belongs to the other.
TEST_F(ScanSessionTest, SessionsWithOtherSettingsRunAtOnceAsTheyRunAlone)
{
    const SearchSettings everything = allTypes();
    SearchSettings narrow;
    narrow.enabledTypes = {RawPNG};
    narrow.maxRawFileSize = 20000;
    narrow.useFoundBootSectors = false;
    narrow.checkEntryDates = false;
    narrow.useSecondFAT = false;

    const std::string aloneWide = runAndDescribe(s_card, everything);
    const std::string aloneNarrow = runAndDescribe(s_card, narrow);
    // The switches matter here: the wide scan finds JPEGs, the narrow one PNGs only, and
    // the "Raw Files" trees list what each session enabled.
    EXPECT_NE(aloneWide, aloneNarrow);
    EXPECT_NE(aloneWide.find("raw " + std::to_string(kLooseJpeg) + " type=32"), std::string::npos)
        << aloneWide;
    EXPECT_EQ(aloneNarrow.find("type=32"), std::string::npos) << aloneNarrow;
    EXPECT_NE(aloneWide.find("A.JPG"), std::string::npos) << aloneWide;
    EXPECT_NE(aloneWide.find("FILE001.JPG"), std::string::npos) << aloneWide;
    EXPECT_NE(aloneNarrow.find("FILE001.PNG"), std::string::npos) << aloneNarrow;
    EXPECT_EQ(aloneNarrow.find("FILE001.JPG"), std::string::npos) << aloneNarrow;

    for (int round = 0; round < 2; ++round) {
        std::string wide, narrowed;
        std::latch start(2);
        std::thread a([&] {
            start.arrive_and_wait();
            wide = runAndDescribe(s_card, everything);
        });
        std::thread b([&] {
            start.arrive_and_wait();
            narrowed = runAndDescribe(s_card, narrow);
        });
        a.join();
        b.join();
        EXPECT_EQ(wide, aloneWide) << round;
        EXPECT_EQ(narrowed, aloneNarrow) << round;
    }
}

// The pass spreads the controllers and the read-ahead over threads: any number of them
// must give the scan one thread gives, counters, candidates, trees and RAW files alike.
TEST_F(ScanSessionTest, AnyNumberOfThreadsGivesTheSameScan)
{
    SearchSettings settings = allTypes();
    settings.scanThreads = 1;
    const std::string one = runAndDescribe(s_card, settings);
    ASSERT_NE(one.find("A.JPG"), std::string::npos) << one;
    for (const unsigned threads : {2u, 3u, 8u}) {
        settings.scanThreads = threads;
        EXPECT_EQ(runAndDescribe(s_card, settings), one) << threads << " threads";
    }
}

// Holds the read that reaches `gate` until released, so that another thread can act while
// the scan is known to be in that block.
class GateDevice : public IStorageDev {
  public:
    GateDevice(std::vector<uint8_t> image, uint64_t gate) : m_inner(std::move(image)), m_gate(gate) {}
    bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
    {
        if (first <= m_gate && m_gate < first + count) {
            std::unique_lock lock(m_mutex);
            if (!m_reached) {
                m_reached = true;
                m_changed.notify_all();
                m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_released; });
            }
        }
        return m_inner.ReadSectors(buffer, first, count);
    }
    uint64_t GetSectorCount() override { return m_inner.GetSectorCount(); }
    int GetDeviceType() override { return DevDisk; }

    bool WaitUntilReached()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_reached; });
    }
    void Release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

  private:
    CMemoryDevice m_inner;
    uint64_t m_gate;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_released = false;
};

class PositionLog : public IProgressSink {
  public:
    void OnPosition(uint64_t position, uint64_t) override { last = position; }
    void OnFinish(const Status& status) override { finished = ToString(status); }
    uint64_t last = 0;
    std::string finished;
};

// The user cancels from another thread while block 10 is being read (ahead, while block 9 is
// examined): block 9 finishes, block 10 is not examined, and what was found so far is kept,
// ranked and can be built.
TEST_F(ScanSessionTest, CancelFromAnotherThreadKeepsWhatWasFound)
{
    GateDevice device(s_card, 10000);
    ScanSession session(device, allTypes());
    CancelToken token;
    PositionLog log;
    Status status;
    std::thread scan([&] {
        Progress progress(&log, &token);
        status = session.Run(progress);
    });
    const bool reached = device.WaitUntilReached();
    token.Cancel();
    device.Release();
    scan.join();
    ASSERT_TRUE(reached);

    EXPECT_TRUE(status.cancelled()) << ToString(status);
    EXPECT_EQ(log.finished, "cancelled");
    EXPECT_EQ(log.last, 10000u);
    const ScanStatistics& stats = session.Statistics();
    EXPECT_GE(stats[ScanStatistics::FatBootRecords], 1u);
    EXPECT_GE(stats[ScanStatistics::FilesIdentified], 5u);
    // Files before the stop are there, the one behind it is not.
    EXPECT_NE(session.RawFiles().FindByStartSector(kLooseJpeg), nullptr);
    EXPECT_NE(session.RawFiles().FindByStartSector(kLoosePng), nullptr);
    EXPECT_EQ(session.RawFiles().FindByStartSector(kLateJpeg), nullptr);
    // The volume is still a suggested candidate and its tree can be built.
    ASSERT_FALSE(session.Candidates().empty());
    const CSearchedPartitionInfo& best = *session.Candidates().front();
    EXPECT_EQ(best.fileSystemType, uint32_t{FsFat16});
    EXPECT_EQ(best.partitionStart, 0u);
    EXPECT_TRUE(best.suggested);
    Progress buildProgress;
    auto tree = session.BuildTree(0, {}, buildProgress);
    ASSERT_TRUE(tree.ok()) << ToString(tree.status);
    EXPECT_NE(test::findPath(tree.value.get(), "DCIM/A.JPG"), nullptr);
}

// Every read fails.
class DeadDevice : public IStorageDev {
  public:
    bool ReadSectors(void*, uint64_t, uint64_t) override { return false; }
    uint64_t GetSectorCount() override { return 2500; }
    int GetDeviceType() override { return DevDisk; }
};

// A scan that cannot read anything fails with a reason; a cancel before the first block
// is a cancel, not a failure; a session runs once and builds only candidates it has.
TEST(ScanSessionEnds, FailuresAreToldApartFromCancels)
{
    CMemoryDevice empty;
    DeadDevice dead;
    CMemoryDevice readable(std::vector<uint8_t>(3000 * kSectorSize, 0));
    struct Case {
        const char* what;
        IStorageDev* device;
        bool cancelFirst;
        StatusCode code;
        std::string reason;
    };
    const Case cases[] = {
        {"no sectors", &empty, false, StatusCode::Failed, "the device has no sectors"},
        {"every read fails", &dead, false, StatusCode::Failed, "no sector of the device could be read"},
        {"cancelled before the first block", &readable, true, StatusCode::Cancelled, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanSession session(*c.device, allTypes());
        CancelToken token;
        if (c.cancelFirst)
            token.Cancel();
        PositionLog log;
        Progress progress(&log, &token);
        const Status status = session.Run(progress);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.reason, c.reason);
        EXPECT_EQ(log.finished, ToString(status));
        EXPECT_TRUE(session.Candidates().empty());
        EXPECT_EQ(session.RawFiles().Size(), 0u);

        const Status again = session.Run(progress);
        EXPECT_TRUE(again.failed());
        EXPECT_FALSE(again.reason.empty());
        EXPECT_TRUE(session.BuildTree(0, {}, progress).status.failed());
    }
}

} // namespace
} // namespace brv
