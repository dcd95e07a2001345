// A card served through the FUSE fault server, stopped half way through a command: by Ctrl-C
// or by being pulled out. `scan --resume` goes on from where it stopped, reading little of
// the card again, and lists what a scan that ran through lists; `search` and `carve` stop at
// once, say why, keep what they found and exit with 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_run.h"
#include "support/fault_fs.h"
#include "support/raw_fixtures.h"

using namespace brv::test;

namespace {

std::string cliLine(const std::string& args)
{
    return shellQuote(BREVINDEL_CLI_PATH) + " " + args;
}

// The command with its standard error dropped (runShell keeps both).
std::string stdoutOnly(const std::string& command)
{
    return "sh -c " + shellQuote(command + " 2>/dev/null");
}

bool hasLine(const std::string& text, const std::string& line)
{
    const auto all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

bool hasLineStarting(const std::string& text, const std::string& start)
{
    for (const std::string& l : lines(text))
        if (l.rfind(start, 0) == 0)
            return true;
    return false;
}

// The server's counts: "reads N", "failed reads N", "bytes read N".
struct ServerCounts {
    uint64_t reads = 0, failed = 0, bytes = 0;
};

bool readCounts(const std::string& file, ServerCounts& out)
{
    std::ifstream in(file);
    std::string line;
    int seen = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string a, b;
        words >> a;
        if (a == "reads" && (words >> out.reads))
            ++seen;
        else if (a == "failed" && (words >> b >> out.failed))
            ++seen;
        else if (a == "bytes" && (words >> b >> out.bytes))
            ++seen;
    }
    return seen == 3;
}

// Bytes the process has read so far (its read calls, whatever they read).
uint64_t bytesReadBy(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// A 20 MB card of random data with pictures near its start, across its middle and near its end.
class CardStopped : public ::testing::Test {
  protected:
    static constexpr uint64_t kSectors = 40000;
    static constexpr uint64_t kPictures[] = {100, 1100, 19990, 37000, 38500};

    void SetUp() override
    {
        auto image = brv::rawtest::quietRandom(kSectors * 512, 12);
        int quality = 50;
        for (uint64_t sector : kPictures) {
            const std::string name = "q" + std::to_string(quality) + ".jpg";
            const auto picture = brv::rawtest::makeImage(m_raw, name, "-quality " + std::to_string(quality), "320x240");
            brv::rawtest::place(image, sector, picture);
            m_sizes.push_back(picture.size());
            quality += 5;
        }
        m_image = m_raw.file("card.img");
        ASSERT_TRUE(brv::rawtest::writeFile(m_image, image));
    }

    brv::rawtest::TempDir m_raw;
    TempDir m_dir;
    std::string m_image;
    std::vector<size_t> m_sizes; // of the pictures, in place order
};

} // namespace

TEST_F(CardStopped, AScanGoesOnFromWhereItStopped)
{
    // The scan that runs through: its listing, and what it read.
    std::string whole;
    {
        FaultyImageMount::Options options;
        options.statsPath = m_dir.file("whole.stats");
        FaultyImageMount card(m_image, options);
        if (!card.mounted())
            GTEST_SKIP() << card.skipReason();
        ASSERT_EQ(runShell(stdoutOnly(cliLine("scan " + shellQuote(card.path()))), &whole), 0) << whole;
    }
    ServerCounts all;
    ASSERT_TRUE(readCounts(m_dir.file("whole.stats"), all));
    ASSERT_GT(all.reads, 10u);
    for (size_t size : m_sizes)
        EXPECT_NE(whole.find("\t" + std::to_string(size) + "\t"), std::string::npos) << whole;

    enum class Stop { CtrlC, PulledOut };
    for (Stop stop : {Stop::CtrlC, Stop::PulledOut}) {
        SCOPED_TRACE(stop == Stop::CtrlC ? "Ctrl-C" : "pulled out");
        const std::string checkpoint = m_dir.file(stop == Stop::CtrlC ? "ctrlc.resume" : "gone.resume");
        std::string first;
        {
            FaultyImageMount::Options options;
            if (stop == Stop::PulledOut) {
                options.goneAfter = all.reads / 2;
                options.goneErrno = ENODEV;
            } else {
                // Slow enough for the signal to land half way.
                options.delayMs = 20;
            }
            FaultyImageMount card(m_image, options);
            ASSERT_TRUE(card.mounted()) << card.skipReason();
            const std::string args = "scan " + shellQuote(card.path()) + " --resume " + shellQuote(checkpoint);
            if (stop == Stop::PulledOut) {
                EXPECT_EQ(runShell(cliLine(args) + " 2>&1", &first), 1) << first;
                EXPECT_TRUE(hasLine(first, "brevindel-cli: the device disappeared; keeping what was found so far"))
                    << first;
            } else {
                CliProcess scan(args, m_dir.file("ctrlc.log"));
                ASSERT_TRUE(scan.started());
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                while (bytesReadBy(scan.pid()) < kSectors * 512 / 2 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ASSERT_TRUE(scan.signalAndWait(SIGINT));
                first = scan.log();
                ASSERT_TRUE(WIFEXITED(scan.status())) << first;
                EXPECT_EQ(WEXITSTATUS(scan.status()), 130) << first;
            }
        }
        EXPECT_TRUE(hasLineStarting(first, "brevindel-cli: the scan stopped at sector ")) << first;
        ASSERT_TRUE(std::filesystem::exists(checkpoint)) << first;

        std::string listing;
        {
            FaultyImageMount::Options options;
            options.statsPath = m_dir.file("again.stats");
            FaultyImageMount card(m_image, options);
            ASSERT_TRUE(card.mounted()) << card.skipReason();
            EXPECT_EQ(runShell(stdoutOnly(cliLine("scan " + shellQuote(card.path()) + " --resume " +
                                                  shellQuote(checkpoint))),
                               &listing),
                      0);
        }
        EXPECT_EQ(listing, whole);
        ServerCounts again;
        ASSERT_TRUE(readCounts(m_dir.file("again.stats"), again));
        EXPECT_LT(double(again.bytes), 0.6 * double(all.bytes))
            << again.bytes << " of " << all.bytes << " bytes read again";
        // A scan that went to the end has used up what was kept.
        EXPECT_FALSE(std::filesystem::exists(checkpoint));
    }
}

TEST_F(CardStopped, AScanRefusesACheckpointOfAnotherCard)
{
    const std::string checkpoint = m_dir.file("card.resume");
    std::string first;
    {
        FaultyImageMount::Options options;
        options.goneAfter = 10;
        FaultyImageMount card(m_image, options);
        if (!card.mounted())
            GTEST_SKIP() << card.skipReason();
        EXPECT_EQ(
            runShell(cliLine("scan " + shellQuote(card.path()) + " --resume " + shellQuote(checkpoint)) + " 2>&1",
                     &first),
            1);
    }
    ASSERT_TRUE(std::filesystem::exists(checkpoint)) << first;

    auto other = brv::rawtest::quietRandom(kSectors * 512, 13);
    const std::string otherImage = m_raw.file("other.img");
    ASSERT_TRUE(brv::rawtest::writeFile(otherImage, other));
    std::vector<uint8_t> damaged = readWholeFile(checkpoint);
    damaged[damaged.size() / 2] ^= 1;
    const std::string damagedPath = m_dir.file("damaged.resume");
    ASSERT_TRUE(writeWholeFile(damagedPath, damaged));

    const struct {
        std::string image, checkpoint, reason;
    } cases[] = {
        {otherImage, checkpoint, "the scan file was made from another device"},
        {m_image, damagedPath, "the scan file is damaged or incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::string out;
        EXPECT_EQ(runShell(cliLine("scan " + shellQuote(c.image) + " --resume " + shellQuote(c.checkpoint)) + " 2>&1",
                           &out),
                  1);
        EXPECT_TRUE(hasLineStarting(out, "brevindel-cli: cannot go on with the scan kept in '" + c.checkpoint +
                                             "': " + c.reason))
            << out;
    }
    // Refused, the checkpoint stays for the card it belongs to.
    EXPECT_EQ(readWholeFile(checkpoint).size(), damaged.size());
}

TEST_F(CardStopped, SearchAndCarveStopWhenTheCardIsPulledOut)
{
    ServerCounts all;
    {
        FaultyImageMount::Options options;
        options.statsPath = m_dir.file("whole.stats");
        FaultyImageMount card(m_image, options);
        if (!card.mounted())
            GTEST_SKIP() << card.skipReason();
        std::string out;
        ASSERT_EQ(runShell(stdoutOnly(cliLine("carve " + shellQuote(card.path()) + " --list")), &out), 0) << out;
    }
    ASSERT_TRUE(readCounts(m_dir.file("whole.stats"), all));

    const std::string saved = m_dir.file("saved");
    const struct {
        std::string args;
        bool listsPictures; // carve lists the files it found before
        bool saveRefused;
    } cases[] = {
        {"search", false, false},
        {"carve --list", true, false},
        {"carve --out " + shellQuote(saved), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string stats = m_dir.file("gone.stats");
        std::string out;
        int rc = -1;
        {
            FaultyImageMount::Options options;
            options.goneAfter = all.reads / 2;
            options.statsPath = stats;
            FaultyImageMount card(m_image, options);
            ASSERT_TRUE(card.mounted()) << card.skipReason();
            const std::string command = c.args.substr(0, c.args.find(' '));
            const std::string rest = c.args.size() > command.size() ? c.args.substr(command.size()) : "";
            rc = runShell(cliLine(command + " " + shellQuote(card.path()) + rest) + " 2>&1", &out);
        }
        EXPECT_EQ(rc, 1) << out;
        EXPECT_TRUE(hasLine(out, "brevindel-cli: the device disappeared; keeping what was found so far")) << out;
        EXPECT_EQ(hasLine(out, "brevindel-cli: nothing saved; plug the device in again and run the command once more"),
                  c.saveRefused)
            << out;
        if (c.listsPictures) {
            // The picture across the middle may or may not be found before the card goes.
            for (uint64_t sector : kPictures)
                if (sector != 19990) {
                    EXPECT_EQ(hasLineStarting(out, std::to_string(sector) + "\t"), sector < 19000) << sector << "\n"
                                                                                                << out;
                }
        }
        ServerCounts gone;
        ASSERT_TRUE(readCounts(stats, gone));
        // Eight failures in a row, then the sector that read last fails too.
        EXPECT_LE(gone.failed, 10u) << "the command went on reading a card that was gone";
    }
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(saved, ec) || std::filesystem::is_empty(saved, ec));
}

// Two bad runs inside one read, good sectors between them: the rescue trims the failed area
// from its edges and leaves its middle unread, unless the scrape pass is asked for, which
// reads every sector of the middle once, so nothing readable is left unread.
TEST(ScrapePass, LeavesNothingReadableUnread)
{
    brv::rawtest::TempDir raw;
    const auto source = brv::rawtest::quietRandom(5000 * 512, 21);
    const std::string path = raw.file("card.img");
    ASSERT_TRUE(brv::rawtest::writeFile(path, source));
    FaultyImageMount card(path, {{{1000, 1009}, {1100, 1109}}, 0, 0});
    if (!card.mounted())
        GTEST_SKIP() << card.skipReason();

    auto expected = source;
    for (uint64_t first : {1000, 1100})
        std::fill(expected.begin() + std::ptrdiff_t(first * 512), expected.begin() + std::ptrdiff_t((first + 10) * 512),
                  uint8_t{0});
    const struct {
        const char* flag;
        bool middleRead;
    } cases[] = {{"", false}, {" --retry-bad-areas", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        TempDir dir;
        const std::string out = dir.file("rescued.img"), map = dir.file("rescued.map");
        std::string printed;
        EXPECT_EQ(runShell(cliLine("image " + shellQuote(card.path()) + " " + shellQuote(out) + " --map " +
                                   shellQuote(map) + c.flag + " 2>&1"),
                           &printed),
                  1)
            << printed;
        const auto text = readWholeFile(map);
        const std::string mapText(text.begin(), text.end());
        // A run left unread inside a bad area is '/' (non-scraped) in the mapfile.
        bool unscraped = false;
        for (const std::string& l : lines(mapText))
            if (!l.empty() && l[0] != '#') {
                std::istringstream words(l);
                std::string position, size, state;
                if ((words >> position >> size >> state) && state == "/")
                    unscraped = true;
            }
        EXPECT_EQ(unscraped, !c.middleRead) << mapText;
        EXPECT_EQ(hasLine(printed, "unreadable sectors: 20"), c.middleRead) << printed;
        if (c.middleRead) {
            EXPECT_EQ(readWholeFile(out), expected);
        }
    }
}
