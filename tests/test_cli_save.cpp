// Saving end to end where it goes wrong for a user: a destination that fills up and an image
// cut short. What is left on disk must be either the file, a named partial copy, or nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/fat_images.h"
#include "support/fault_fs.h"

using namespace brv::test;

namespace {

using brv::test::CliRun;
using brv::test::cli;

// A small tmpfs that fills up after about 1 MiB; unmounted on destruction.
class SmallDestination {
  public:
    // Mounting a 1 MiB tmpfs over the fresh temporary folder lets a save run out of room after
    // about 1 MiB. If the mount fails, m_mounted stays false and the test skips instead of writing
    // to the ordinary disk.
    SmallDestination()
    {
        if (::mount("tmpfs", m_dir.path().c_str(), "tmpfs", 0, "size=1m") == 0)
            m_mounted = true;
    }
    // Unmounts only what this object mounted. Member destructors run after this body, so the tmpfs
    // is gone before m_dir's destructor gets the folder.
    ~SmallDestination()
    {
        if (m_mounted)
            ::umount(m_dir.path().c_str());
    }
    // Copying is deleted so that only one object can unmount a given mount.
    SmallDestination(const SmallDestination&) = delete;
    SmallDestination& operator=(const SmallDestination&) = delete;
    bool mounted() const { return m_mounted; }
    const std::string& path() const { return m_dir.path(); }

  private:
    // Declared first and built before the constructor body runs, so its path already exists when
    // mount is called on it.
    TempDir m_dir;
    bool m_mounted = false;
};

} // namespace

TEST(CliSave, FullDestinationStopsAtOnceAndLeavesNoEmptyFiles)
{
    SmallDestination dest;
    if (!dest.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n FULL", 16384));
    std::map<std::string, std::vector<uint8_t>> originals;
    // Six files of 300000 to 305000 bytes, 1815000 bytes in all, are far more than the 1 MiB
    // destination holds. Seeds i+1 give each file distinct content, so a mixed-up file would fail
    // the comparison.
    for (int i = 0; i < 6; ++i) {
        const std::string name = "PART" + std::to_string(i) + ".BIN";
        originals[name] = patternBytes(300000 + size_t(i) * 1000, uint32_t(i + 1));
        ASSERT_TRUE(img.Put(name, originals[name]));
    }

    // The save is expected to stop with exit code 1 and report the device error text.
    const CliRun r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(dest.path()));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("brevindel-cli: saving stopped: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;

    // Exactly one file met the full disk; the save tried none after it.
    const auto partial = linesStarting(r.out, "partial: ");
    const auto failed = linesStarting(r.out, "failed: ");
    // Exactly one file is reported as partial or failed. That one file met the full disk, and none
    // after it was attempted.
    ASSERT_EQ(partial.size() + failed.size(), 1u) << r.out;
    // Whichever of the two lists is non-empty holds the single problem line checked below.
    const std::string problem = partial.empty() ? failed[0] : partial[0];
    EXPECT_NE(problem.find("(cannot write "), std::string::npos) << problem;
    EXPECT_NE(problem.find(": No space left on device)"), std::string::npos) << problem;

    const auto saved = savedByName(dest.path());
    ASSERT_FALSE(saved.empty()) << r.out;
    // At least one file fit, but not all of them. An empty saved map would mean the save wrote
    // nothing at all.
    ASSERT_LT(saved.size(), originals.size()) << "1 MiB cannot hold 1.8 MB";
    for (const auto& [name, path] : saved) {
        SCOPED_TRACE(name);
        const auto bytes = readWholeFile(path);
        ASSERT_FALSE(bytes.empty()) << "an empty file passed off as saved";
        const auto& original = originals.at(name);
        // The problem line names the affected file's saved path. A match here picks out the one
        // file allowed to be short.
        if (problem.find(path) != std::string::npos) {
            // The file that hit the full disk keeps its bytes as far as they went.
            ASSERT_FALSE(partial.empty()) << "a kept file must be reported as partial";
            ASSERT_LT(bytes.size(), original.size());
            // A partial copy must be a true prefix of the original, with no padding or garbage at
            // its end.
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), original.begin()));
        } else {
            EXPECT_EQ(bytes, original);
        }
    }
}

TEST(CliSave, CutImageKeepsWhatWasReadAndDropsWhatWasNot)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n HALF", 16384));
    const auto early = patternBytes(20000, 1);
    const auto middle = patternBytes(400000, 2);
    const auto late = patternBytes(50000, 3);
    ASSERT_TRUE(img.Put("EARLY.BIN", early));
    ASSERT_TRUE(img.Put("MIDDLE.BIN", middle));
    ASSERT_TRUE(img.Put("LATE.BIN", late));
    const auto image = img.Bytes();
    const uint64_t middleStart = startSector(image, middle);
    const uint64_t lateStart = startSector(image, late);
    ASSERT_GT(middleStart, startSector(image, early));
    // MIDDLE takes up 400000 / 512 = 781 whole sectors. LATE must start past that span so that a
    // cut inside MIDDLE leaves none of LATE.
    ASSERT_GT(lateStart, middleStart + 400000 / 512) << "files must lie one after another";
    // Cut the image 100 sectors into MIDDLE.BIN: LATE.BIN lies wholly past the end.
    const uint64_t cutSector = middleStart + 100;
    // Truncating at cutSector * 512 bytes keeps exactly 100 sectors of MIDDLE. For example, if
    // middleStart were 1000, the file would end at byte 563200, after 51200 bytes of MIDDLE.
    ASSERT_EQ(::truncate(img.Path().c_str(), off_t(cutSector * 512)), 0);

    TempDir out;
    const CliRun r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(out.path()));
    EXPECT_EQ(r.code, 1) << r.out;
    const auto saved = savedByName(out.path());

    ASSERT_TRUE(saved.count("EARLY.BIN")) << r.out;
    EXPECT_EQ(readWholeFile(saved.at("EARLY.BIN")), early);

    ASSERT_TRUE(saved.count("MIDDLE.BIN")) << r.out;
    const auto kept = readWholeFile(saved.at("MIDDLE.BIN"));
    // The kept copy must hold at least the 51200 bytes that were still in the image.
    ASSERT_GE(kept.size(), 100u * 512);
    EXPECT_TRUE(std::equal(middle.begin(), middle.begin() + 100 * 512, kept.begin()));
    const auto partial = linesStarting(r.out, "partial: ");
    ASSERT_EQ(partial.size(), 1u) << r.out;
    // The partial line has the exact form "partial: <saved path> (some of its data is not on the
    // device)".
    EXPECT_EQ(partial[0], "partial: " + saved.at("MIDDLE.BIN") + " (some of its data is not on the device)");

    EXPECT_FALSE(saved.count("LATE.BIN")) << "a file made only of zeros is no recovered file";
    const auto failed = linesStarting(r.out, "failed: ");
    ASSERT_EQ(failed.size(), 1u) << r.out;
    EXPECT_NE(failed[0].find("/LATE.BIN (none of its data is on the device)"), std::string::npos)
        << failed[0];
    // MIDDLE is on disk, yet the summary counts only EARLY. The partial copy is not counted as a
    // saved file.
    EXPECT_NE(r.out.find("files: 1 of 3"), std::string::npos) << r.out;
}

TEST(CliSave, UnwritableDestinationSaysWhy)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n RO", 16384));
    ASSERT_TRUE(img.Put("A.BIN", patternBytes(5000, 1)));
    TempDir dest;
    // A read-only tmpfs stands in for a write-protected card.
    if (::mount("tmpfs", dest.path().c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const CliRun r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(dest.path()));
    ::umount(dest.path().c_str());
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("brevindel-cli: saving stopped: cannot make the folder "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(": Read-only file system"), std::string::npos) << r.out;
}

// A missing output folder is made with its parents, for every command that saves.
TEST(CliSave, MissingOutputFolderIsMade)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n NEW", 16384));
    const auto data = patternBytes(7000, 4);
    ASSERT_TRUE(img.Put("A.BIN", data));
    TempDir base;
    for (const std::string& command : {std::string("recover"), std::string("scan"), std::string("search --build 1")}) {
        SCOPED_TRACE(command);
        // substr(0, 4) gives "reco", "scan" and "sear". Each command therefore starts from its own
        // missing folder, two levels below another missing one.
        const std::string out = base.path() + "/" + command.substr(0, 4) + "/not/yet";
        const CliRun r = cli(command + " " + shellQuote(img.Path()) + " --out " + shellQuote(out));
        // Exit code 0 shows that making the folder counts as part of a normal save and is not an
        // error.
        EXPECT_EQ(r.code, 0) << r.out;
        const auto saved = savedByName(out);
        ASSERT_TRUE(saved.count("A.BIN")) << r.out;
        EXPECT_EQ(readWholeFile(saved.at("A.BIN")), data);
    }
}

// Ctrl-C on a save from a slow card: the file being written is finished, nothing after it is
// started, the summary names what was saved, and the command exits 130.
TEST(CliSave, InterruptStopsAfterTheCurrentFile)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n SLOW", 16384));
    constexpr int kFiles = 40;
    std::map<std::string, std::vector<uint8_t>> originals;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "F" + std::to_string(i) + ".BIN";
        originals[name] = patternBytes(40000, uint32_t(i + 1));
        ASSERT_TRUE(img.Put(name, originals[name]));
    }
    FaultyImageMount slow(img.Path(), {{}, 30, 0});
    if (!slow.mounted())
        GTEST_SKIP() << slow.skipReason();

    // Each command gets a fresh TempDir. The saved folder is made beforehand so that the wait
    // below has a folder to watch.
    const std::vector<std::string> commands = {"recover", "search --build 1"};
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        TempDir out;
        const std::string log = out.file("cli.log");
        const std::string saveDir = out.file("saved");
        ASSERT_EQ(::mkdir(saveDir.c_str(), 0755), 0);
        CliProcess run(command + " " + shellQuote(slow.path()) + " --out " + shellQuote(saveDir), log);
        ASSERT_TRUE(run.started());

        // Interrupt once the first file is on disk.
        const bool started = waitForFileBelow(saveDir, [](const std::filesystem::directory_entry&) { return true; });
        // The signal is sent and the child reaped before `started` is asserted. A failed assertion
        // therefore never leaves the CLI process running.
        ASSERT_TRUE(run.signalAndWait(SIGINT));
        const int status = run.status();
        const std::string text = run.log();
        ASSERT_TRUE(started) << text;
        ASSERT_TRUE(WIFEXITED(status)) << text;
        // 130 is the usual shell exit status for a process ended by SIGINT (128 + 2).
        EXPECT_EQ(WEXITSTATUS(status), 130) << text;
        EXPECT_NE(text.find("brevindel-cli: interrupted; the files saved so far are whole"),
                  std::string::npos)
            << text;

        const auto saved = savedByName(saveDir);
        // Fewer than 40 files saved shows that the interrupt stopped the run early and did not
        // simply arrive after it finished.
        EXPECT_LT(saved.size(), size_t(kFiles)) << text;
        // The printed "files: N of 40" must match what is actually on disk, so the summary counts
        // the file that was finishing when the signal arrived.
        EXPECT_NE(text.find("files: " + std::to_string(saved.size()) + " of " + std::to_string(kFiles)),
                  std::string::npos)
            << text;
        // Every saved file must match its original byte for byte. Here a truncated file counts as
        // a failure, not a partial.
        for (const auto& [name, path] : saved)
            EXPECT_EQ(readWholeFile(path), originals.at(name)) << name;
    }
}
