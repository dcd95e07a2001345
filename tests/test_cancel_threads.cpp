// A tree build and a save cancelled from another thread while they run, on a card image made
// by mkfs.fat and mtools: both end Cancelled, which a failed build or save (Failed, with a
// reason) never is. The engine reports on the thread that called it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/volume_opener.h"
#include "output/recovery_writer.h"
#include "storage/memory_device.h"
#include "support/fat_images.h"

using namespace brv;
using namespace brv::test;

namespace {

// Holds the engine at its n-th stage or position report until a thread of its own has
// cancelled the token, so the cancel lands while the call runs whatever the scheduling.
class CancelFromAnotherThread : public IRecoverSink {
  public:
    explicit CancelFromAnotherThread(int atReport) : m_left(atReport)
    {
        m_canceller = std::thread([this] {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_reached || m_stop; });
            if (m_stop)
                return;
            cancellerThread = std::this_thread::get_id();
            token.Cancel();
            m_cancelled = true;
            m_changed.notify_all();
        });
    }
    ~CancelFromAnotherThread() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_canceller.join();
    }

    void OnStage(uint32_t, std::u16string_view, uint64_t) override { report(); }
    void OnPosition(uint64_t, uint64_t) override { report(); }
    void OnFinish(const Status& status) override { finishes.push_back(status); }

    CancelToken token;
    std::vector<std::thread::id> reportThreads;
    std::thread::id cancellerThread;
    std::vector<Status> finishes;

  private:
    void report()
    {
        reportThreads.push_back(std::this_thread::get_id());
        if (--m_left != 0)
            return;
        std::unique_lock lock(m_mutex);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_cancelled; });
    }

    int m_left;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_cancelled = false;
    bool m_stop = false;
    std::thread m_canceller;
};

// A FAT16 card with enough folders and data that a build and a save take many steps.
class CancelAcrossThreads : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        FatImageMaker card;
        bool ok = card.Mkfs("-F 16 -n CANCEL", 16384);
        for (int d = 0; ok && d < 24; ++d) {
            const std::string folder = "DIR" + std::to_string(d);
            ok = card.Mmd(folder) && card.Put(folder + "/photo.jpg", patternBytes(150000, d + 1));
        }
        ASSERT_TRUE(ok) << "could not make the card";
        s_image = new std::vector<uint8_t>(card.Bytes());
    }
    static void TearDownTestSuite()
    {
        delete s_image;
        s_image = nullptr;
    }

    static Outcome<OpenedVolume> open(IStorageDev& device, Progress& progress)
    {
        const FileSystemOpener* fat = FindFileSystemOpener(FsFat16);
        EXPECT_NE(fat, nullptr);
        return fat ? fat->open(device, 0, 0, progress) : Outcome<OpenedVolume>{};
    }

    static std::vector<uint8_t>* s_image;
};

std::vector<uint8_t>* CancelAcrossThreads::s_image = nullptr;

// Sizes of the files below folder, smallest first.
std::vector<uintmax_t> fileSizes(const std::string& folder)
{
    std::vector<uintmax_t> sizes;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            sizes.push_back(e.file_size());
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

} // namespace

TEST_F(CancelAcrossThreads, TreeBuild)
{
    CMemoryDevice device(*s_image);
    // Report 6 lies inside the folder walk: two stages and the boot-sector steps come first.
    CancelFromAnotherThread sink(6);
    Progress progress(&sink, &sink.token);
    const Outcome<OpenedVolume> cancelled = open(device, progress);
    EXPECT_TRUE(cancelled.status.cancelled()) << ToString(cancelled.status);
    EXPECT_EQ(cancelled.value.root, nullptr) << "a cancelled build keeps no tree";
    ASSERT_EQ(sink.finishes.size(), 1u);
    EXPECT_TRUE(sink.finishes[0].cancelled());
    ASSERT_GE(sink.reportThreads.size(), 6u);
    for (const std::thread::id id : sink.reportThreads)
        EXPECT_EQ(id, std::this_thread::get_id()) << "reports come on the calling thread";
    EXPECT_NE(sink.cancellerThread, std::this_thread::get_id());

    // Without the cancel the same build gives the whole card.
    Progress plain;
    const Outcome<OpenedVolume> built = open(device, plain);
    ASSERT_TRUE(built.ok()) << ToString(built.status);
    ASSERT_TRUE(built.value.root);
    EXPECT_TRUE(findPath(built.value.root.get(), "DIR23/photo.jpg"));

    // A device without a file system fails, with a reason, and is no cancel.
    CMemoryDevice blank(std::vector<uint8_t>(s_image->size(), 0));
    const Outcome<OpenedVolume> failed = open(blank, plain);
    EXPECT_TRUE(failed.status.failed());
    EXPECT_FALSE(failed.status.reason.empty());
    EXPECT_EQ(failed.value.root, nullptr);
}

TEST_F(CancelAcrossThreads, Save)
{
    CMemoryDevice device(*s_image);
    Progress building;
    Outcome<OpenedVolume> opened = open(device, building);
    ASSERT_TRUE(opened.ok()) << ToString(opened.status);
    CFileSystemNode* root = opened.value.root.get();
    root->SetCheckState(root, false, CheckChecked);
    SelectionCounters selection;
    root->GetSelectionCounters(selection);
    ASSERT_EQ(selection.checkedFiles, 24u);

    // Report 1 is the stage; each 64 KiB written is one more, so report 8 falls in the third file.
    TempDir dest;
    CancelFromAnotherThread sink(8);
    Progress progress(&sink, &sink.token);
    RecoveryWriter writer(opened.value.readDevice, progress);
    std::string created;
    const Status cancelled = writer.RecoverTree(root, dest.path(), created);
    EXPECT_TRUE(cancelled.cancelled()) << ToString(cancelled);
    EXPECT_EQ(writer.GetRecoveredCount(), 2u);
    EXPECT_EQ(writer.GetFailedCount(), 0u) << "the interrupted file is no failure";
    // The file being written stays as far as it got: one 64 KiB chunk.
    EXPECT_EQ(fileSizes(created), (std::vector<uintmax_t>{65536, 150000, 150000}));
    ASSERT_EQ(sink.finishes.size(), 1u);
    EXPECT_TRUE(sink.finishes[0].cancelled());
    for (const std::thread::id id : sink.reportThreads)
        EXPECT_EQ(id, std::this_thread::get_id());

    // A destination that is no folder fails, with a reason, and is no cancel.
    Progress plain;
    RecoveryWriter refused(opened.value.readDevice, plain);
    const Status failed = refused.RecoverTree(root, dest.file("missing"), created);
    EXPECT_TRUE(failed.failed());
    EXPECT_FALSE(failed.reason.empty());

    // Uncancelled, every file is written.
    TempDir whole;
    RecoveryWriter full(opened.value.readDevice, plain);
    EXPECT_TRUE(full.RecoverTree(root, whole.path(), created).ok());
    EXPECT_EQ(full.GetRecoveredCount(), 24u);
    EXPECT_EQ(fileSizes(created), std::vector<uintmax_t>(24, 150000));
}
