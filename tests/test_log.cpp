/*
 * Tests the logging layer: file logs, their routing by level and by the BREVINDEL_DEBUG_LOG
 * switch, logging before any init, and the refusal to write through files or folders that are not
 * the process's own. The rest covers the shared-memory log. A creator CFMappingLog owns a buffer
 * whose first four bytes hold the used length, openers append to it under a named CSharedLock, and
 * the creator's SaveAsFile empties it into a file descriptor. LogTest gives each test fresh map
 * and lock names and resets the global log before and after each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/log.h"
#include "platform/linux/shared_memory.h"
#include "test_tempdir.h"

using namespace brv;
using brvtest::readFile;
using brvtest::TempDir;

namespace {

// Names no other test process uses at the same time.
std::string uniqueName(const char* what)
{
    // The counter makes names unique within this process, and the process id keeps them apart from
    // other test processes running at the same time.
    static int counter = 0;
    return std::string("brvtest-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        // The switch is cleared so that a value left in the environment cannot send debug lines to
        // stderr in a test that does not expect it.
        unsetenv("BREVINDEL_DEBUG_LOG");
        mapName = uniqueName("map");
        mutexName = uniqueName("mutex");
        // Points the global shared-memory log at this test's own map and lock names, so no test
        // meets a buffer or lock left by another.
        LogResetForTests(mapName.c_str(), mutexName.c_str());
    }
    void TearDown() override
    {
        unsetenv("BREVINDEL_DEBUG_LOG");
        LogResetForTests();
        // Openers create the lock object too; only a creator removes names.
        shmRemove(mapName);
        shmRemove(mutexName);
    }
    // Empties a creator's buffer into a file and returns what was in it.
    std::string drain(CFMappingLog& creator)
    {
        // The file is truncated on each call, so the returned text is only what this SaveAsFile
        // call wrote and not what earlier drains left there.
        const std::string path = dir.file("drain.log");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(creator.SaveAsFile(fd));
        ::close(fd);
        return readFile(path);
    }
    TempDir dir;
    std::string mapName, mutexName;
};

} // namespace

// As the expectations show, the narrow level-1 line goes only to stderr. The wide level-1 line
// goes to the file, converted to UTF-8 (é becomes C3 A9). Levels 5 and -1 appear nowhere, and
// every file line ends in CRLF.
TEST_F(LogTest, FileLogRoutesLevelsAndKindsOfLines)
{
    const std::string path = dir.file("a.log");
    LogInitA(path.c_str(), 0, LogKindFile);
    LogInitA(dir.file("b.log").c_str(), 3, LogKindFile); // ignored: first call wins

    setenv("BREVINDEL_DEBUG_LOG", "1", 1);
    testing::internal::CaptureStderr();
    LogWriteW(1, L"wide %d %ls", 1, L"caf\u00e9");
    LogWriteA(1, "narrow one %s", "x");
    LogWriteA(2, "narrow two");
    LogWrite4W(L"wide four");
    LogWrite3A("narrow %d", 3);
    LogWriteW(5, L"wide five");
    LogWriteA(-1, "narrow minus");
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(readFile(path), "wide 1 caf\xC3\xA9\r\nnarrow two\r\nwide four\r\nnarrow 3\r\n");
    EXPECT_EQ(err, "narrow one x\r\n");
    // The second LogInitA never creates b.log, which shows that its path was not used at all.
    EXPECT_FALSE(access(dir.file("b.log").c_str(), F_OK) == 0);

    // Without the switch the debug output goes nowhere.
    unsetenv("BREVINDEL_DEBUG_LOG");
    testing::internal::CaptureStderr();
    LogWriteA(0, "quiet");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A line before any LogInit goes to the state folder, made private, and never to the current
// folder, which may lie on the device being recovered.
TEST_F(LogTest, LoggingBeforeInitialisationWritesToTheStateFolder)
{
    // XDG_STATE_HOME and the working folder are both changed for the test and restored before any
    // expectation runs, so a failure cannot leave them pointing into the temporary folder.
    const std::string cwd = dir.file("cwd");
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    const char* oldState = getenv("XDG_STATE_HOME");
    const std::string savedState = oldState ? oldState : "";
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    // getcwd with a null buffer allocates the path, which is why it is released with free after
    // returning.
    char* old = getcwd(nullptr, 0);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    LogWriteW(0, L"level %d", 0);
    LogWriteA(4, "level %d", 4);
    LogResetForTests(); // closes the file
    ASSERT_EQ(chdir(old), 0);
    free(old);
    if (oldState)
        setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");

    EXPECT_EQ(readFile(dir.file("state/brevindel/default.log")), "level 0\r\nlevel 4\r\n");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("state/brevindel").c_str(), &st), 0);
    // Only the permission bits are compared; 0700 means no other user can list or enter the log
    // folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(cwd));
}

// What may sit under the log's name in a folder someone else can reach (a user's state folder
// met under sudo -E): the log never writes through it nor empties it. Needs root for the other
// user's file.
TEST_F(LogTest, FileLogLeavesWhatIsNotOursAlone)
{
    // Each case plants something at the log's path that points at, shares or belongs elsewhere.
    // Opening must fail, writing must fail, and neither the victim's "secret" nor a foreign file's
    // "theirs" may change.
    const std::string victim = dir.file("victim");
    const std::string path = dir.file("planted.log");
    const struct {
        const char* what;
        std::function<bool()> plant;
    } cases[] = {
        {"symlink", [&] { return ::symlink(victim.c_str(), path.c_str()) == 0; }},
        {"hard link", [&] { return ::link(victim.c_str(), path.c_str()) == 0; }},
        {"another user's file",
         [&] { return brvtest::writeFile(path, "theirs") && ::chown(path.c_str(), 65534, 65534) == 0; }},
        {"FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        ASSERT_TRUE(brvtest::writeFile(victim, "secret"));
        if (!c.plant()) {
            // Only the chown case is allowed to fail to plant, and only when not running as root;
            // for root, failing to plant any case is an error.
            ASSERT_NE(geteuid(), 0u) << "as root every case can be planted";
            continue; // another user's file needs root
        }
        CFileLog log;
        EXPECT_FALSE(log.OpenA(path.c_str()));
        EXPECT_FALSE(log.Write("x", 1));
        EXPECT_EQ(readFile(victim), "secret");
        if (std::string(c.what) == "another user's file") {
            EXPECT_EQ(readFile(path), "theirs");
        }
    }
    // A log of ours from an earlier run is replaced.
    ::unlink(path.c_str());
    // A regular file of our own is truncated and rewritten, so the earlier run's line disappears.
    ASSERT_TRUE(brvtest::writeFile(path, "earlier run\r\n"));
    CFileLog log;
    ASSERT_TRUE(log.OpenA(path.c_str()));
    ASSERT_TRUE(log.Write("now\r\n", 5));
    log.Close();
    EXPECT_EQ(readFile(path), "now\r\n");
}

// A fallback folder that is not ours alone (writable by others, or a symlink to one) keeps no
// log: nothing is created in it or through it.
TEST_F(LogTest, FallbackFolderNotOursAloneKeepsNoLog)
{
    const std::string open = dir.file("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // chmod sets the exact 0777 bits, which mkdir alone would not guarantee because of the umask.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const std::string linked = dir.file("linked");
    const std::string target = dir.file("target");
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
    for (const std::string& folder : {open, linked}) {
        SCOPED_TRACE(folder);
        // The log is reset before each folder so the fallback path is taken fresh. It is reset
        // again after writing so any file would be closed before the folder is checked.
        LogResetForTests(mapName.c_str(), mutexName.c_str());
        LogUseFallbackFile((folder + "/cli.log").c_str());
        LogWriteA(3, "a line");
        LogResetForTests(mapName.c_str(), mutexName.c_str());
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no log made";
    }
    // The link's target stays empty too, so nothing was written through the symlink.
    EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST_F(LogTest, FallbackFileAndStandardError)
{
    const std::string path = dir.file("made/here/cli.log");
    // The missing folders made/here are created for the fallback file, and its line is complete
    // once LogResetForTests closes it.
    LogUseFallbackFile(path.c_str());
    LogWriteA(3, "to the %s", "fallback");
    LogResetForTests();
    EXPECT_EQ(readFile(path), "to the fallback\r\n");

    // Verbose: lines on stderr with plain newlines, and no file anywhere.
    LogUseFallbackFile(dir.file("unused.log").c_str());
    // The stderr kind replaces the fallback, so unused.log must never appear.
    LogInitA(nullptr, 0, LogKindStderr);
    testing::internal::CaptureStderr();
    LogWriteA(2, "narrow %d", 2);
    LogWriteW(0, L"wide %d", 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "narrow 2\nwide 0\n");
    EXPECT_NE(access(dir.file("unused.log").c_str(), F_OK), 0);
}

TEST_F(LogTest, OpeningReplacesAnExistingFile)
{
    const std::string path = dir.file("old.log");
    {
        // The old content is longer than the new line, so the exact match shows that the file was
        // truncated rather than overwritten in place.
        std::ofstream(path) << "previous content that is longer\n";
    }
    // Widening byte by byte gives the same path only because it is plain ASCII.
    LogInitW(std::wstring(path.begin(), path.end()).c_str(), 0, LogKindFile);
    LogWriteA(2, "new");
    EXPECT_EQ(readFile(path), "new\r\n");
}

// Lines are cut to at most 2046 bytes of text before CRLF. Narrow plain text keeps exactly 2046
// bytes, and wide text written as plain 'w' keeps 2045. Text with euro signs, whether narrow or
// wide, stops at the last character that fits whole: 1 + 681 × 3 = 2044 bytes, since one more euro
// would make 2047.
TEST_F(LogTest, LongLinesAreCutWithoutSplittingACharacter)
{
    const std::string path = dir.file("long.log");
    LogInitA(path.c_str(), 0, LogKindFile);

    std::wstring wideEuro = L"x" + std::wstring(1000, L'\u20AC');
    std::string narrowEuro = "x";
    for (int i = 0; i < 1000; ++i)
        narrowEuro += "\xE2\x82\xAC";
    const std::string narrowPlain(5000, 'n');

    LogWriteW(2, L"%ls", wideEuro.c_str());
    LogWriteA(2, "%s", narrowEuro.c_str());
    LogWriteA(2, "%s", narrowPlain.c_str());
    LogWriteW(2, L"%ls", std::wstring(5000, L'w').c_str());

    std::string x = "x";
    for (int i = 0; i < 681; ++i)
        x += "\xE2\x82\xAC"; // 2044 bytes: the 682nd euro would not fit whole into 2046
    const std::string expected =
        x + "\r\n" + x + "\r\n" + std::string(2046, 'n') + "\r\n" + std::string(2045, 'w') + "\r\n";
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(LogTest, SharedBufferHonoursMinimumLevel)
{
    // The creator must exist before LogInitA, because openers of the shared kind find nothing to
    // map without it.
    CFMappingLog creator(CFMappingLog::ModeCreate, mapName, mutexName);
    ASSERT_TRUE(creator.IsMapped());
    // Minimum level 2: both level-1 lines are dropped, and levels 4 and 2 are kept. The file name
    // is ignored, and no file appears in the working folder.
    LogInitA("ignored.log", 2, LogKindSharedMemory);
    LogWriteW(1, L"wide one");
    LogWriteA(1, "narrow one");
    LogWriteW(4, L"wide four");
    LogWriteA(2, "narrow two");
    EXPECT_EQ(drain(creator), "wide four\r\nnarrow two\r\n");
    EXPECT_EQ(access("ignored.log", F_OK), -1);
}

// Without a creator nothing can be mapped, so every call fails or returns zero. The global
// shared-memory log must then drop its line without crashing.
TEST_F(LogTest, OpenModeWithoutCreatorDropsLinesSilently)
{
    CFMappingLog reader(CFMappingLog::ModeOpen, mapName, mutexName);
    EXPECT_FALSE(reader.IsMapped());
    EXPECT_FALSE(reader.Write("x", 1));
    EXPECT_EQ(reader.GetUsedLength(), 0u);
    EXPECT_FALSE(reader.SaveAsFile(1));
    LogInitA(nullptr, 0, LogKindSharedMemory);
    LogWriteA(3, "lost"); // must not crash
}

TEST_F(LogTest, FullBufferDropsLineAndShorterLinesStillFit)
{
    CFMappingLog creator(CFMappingLog::ModeCreate, mapName, mutexName);
    CFMappingLog writer(CFMappingLog::ModeOpen, mapName, mutexName);
    ASSERT_TRUE(writer.IsMapped());

    // The buffer holds kLogMappingSize - 4 bytes of text after the length field. This line leaves
    // exactly 10 bytes free.
    const std::string big(kLogMappingSize - 4 - 10, 'a');
    ASSERT_TRUE(writer.Write(big.data(), big.size()));
    EXPECT_EQ(creator.GetUsedLength(), big.size());
    // A line that does not fit is refused whole: the used length stays the same, so nothing of it
    // is stored.
    EXPECT_FALSE(writer.Write("0123456789X", 11)); // one byte too many
    EXPECT_EQ(creator.GetUsedLength(), big.size());
    EXPECT_TRUE(writer.Write("0123456789", 10)); // exactly fills the buffer
    EXPECT_FALSE(writer.Write("z", 1));
    EXPECT_EQ(creator.GetUsedLength(), kLogMappingSize - 4);
    const std::string saved = drain(creator);
    EXPECT_EQ(saved, big + "0123456789");
}

// SaveAsFile appends the buffered bytes to fd and resets the used length to zero. Saving an empty
// buffer still succeeds and adds nothing, while a bad descriptor makes it fail.
TEST_F(LogTest, SaveWritesEachBatchOnceAndEmptiesBuffer)
{
    CFMappingLog creator(CFMappingLog::ModeCreate, mapName, mutexName);
    CFMappingLog writer(CFMappingLog::ModeOpen, mapName, mutexName);
    const std::string path = dir.file("zqjlog.log");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(writer.Write("a\r\n", 3));
    ASSERT_TRUE(writer.Write("b\r\n", 3));
    EXPECT_TRUE(creator.SaveAsFile(fd));
    EXPECT_EQ(creator.GetUsedLength(), 0u);
    EXPECT_TRUE(creator.SaveAsFile(fd)); // nothing new
    ASSERT_TRUE(writer.Write("c\r\n", 3));
    EXPECT_TRUE(creator.SaveAsFile(fd));
    ::close(fd);
    EXPECT_EQ(readFile(path), "a\r\nb\r\nc\r\n");
    EXPECT_FALSE(creator.SaveAsFile(-1));
}

TEST_F(LogTest, CorruptUsedLengthNeverLeadsOutsideTheBuffer)
{
    CFMappingLog creator(CFMappingLog::ModeCreate, mapName, mutexName);
    int fd = -1;
    // A second mapping of the same object gives raw access to the length field, here set to
    // 0xFFFFFFFF.
    uint8_t* raw = shmMapNamed(mapName, kLogMappingSize, false, fd);
    ASSERT_NE(raw, nullptr);
    raw[0] = raw[1] = raw[2] = raw[3] = 0xFF;
    // With the length past the end, a write is refused. Saving writes at most the buffer's
    // capacity of kLogMappingSize - 4 bytes and then resets the length to zero.
    EXPECT_FALSE(creator.Write("x", 1));
    const std::string saved = drain(creator);
    EXPECT_EQ(saved.size(), kLogMappingSize - 4u);
    EXPECT_EQ(creator.GetUsedLength(), 0u);
    shmUnmap(raw, kLogMappingSize, fd);
}

TEST_F(LogTest, LockHeldElsewhereTimesOutAfterAboutOneSecond)
{
    CFMappingLog creator(CFMappingLog::ModeCreate, mapName, mutexName);
    std::unique_ptr<CSharedLock> other(CSharedLock::Open(mutexName));
    ASSERT_NE(other, nullptr);
    bool held = false, release = false;
    std::mutex m;
    std::condition_variable cv;
    // The holder takes the lock through its own handle and signals once it holds it, so the timing
    // below starts only while the lock is really taken.
    std::thread holder([&] {
        other->Acquire(1000);
        std::unique_lock<std::mutex> lk(m);
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        other->Release();
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return held; });
    }
    const auto start = std::chrono::steady_clock::now();
    // The write waits for the lock for about a second and then gives up. The bounds of 950 to 3000
    // ms allow for scheduling delay.
    EXPECT_FALSE(creator.Write("x", 1));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
        cv.notify_all();
    }
    holder.join();
    // Once the holder has released the lock, the same write succeeds.
    EXPECT_TRUE(creator.Write("x", 1));
}

TEST_F(LogTest, LockAbandonedByDeadProcessIsTakenOver)
{
    CFMappingLog creator(CFMappingLog::ModeCreate, mapName, mutexName);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child uses _exit so that gtest's and the C library's exit handlers do not run in the
    // copied process. It exits without Release, and an exit code of 0 shows it did take the lock.
    if (child == 0) {
        CSharedLock* lock = CSharedLock::Open(mutexName);
        _exit(lock && lock->Acquire(1000) ? 0 : 1); // dies holding the lock
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The write succeeds although the lock's owner died holding it, so the lock was taken over
    // instead of timing out.
    EXPECT_TRUE(creator.Write("after crash\r\n", 13));
    EXPECT_EQ(drain(creator), "after crash\r\n");
}

TEST(SharedMemoryName, IsAValidShmName)
{
    EXPECT_EQ(shmObjectName(kLogMappingName), "/ZQJ{6A953C86-C2A8-477e-A877-EE93FFD91009}");
    // Slashes inside a name become underscores behind the single leading slash that shm object
    // names need.
    EXPECT_EQ(shmObjectName("a/b/c"), "/a_b_c");
}
