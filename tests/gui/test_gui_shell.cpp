// The Qt-free parts of the shell: folders, locks, crash files and report archives.
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gui_test_support.h"
#include "shell/app_paths.h"
#include "shell/crash_handler.h"
#include "shell/instance_lock.h"
#include "shell/report_files.h"

using namespace brv::shell;
using brvtest::XdgSandbox;

class ShellTest : public QObject {
    Q_OBJECT
  private slots:
    void foldersFollowXdgVariables_data();
    void foldersFollowXdgVariables();
    void sharedNamesDifferPerStateFolder();
    void secondLockIsRefusedUntilTheFirstIsGone();
    void crashFilesAreNumberedPerProcess();
    void crashPipeIsTakenOnlyWhenItIsAWritablePipe();
    void reportFilesAreTheLogAndTheNewestCrash();
    void archiveHoldsTheFilesAndFailsCleanly();
};

void ShellTest::foldersFollowXdgVariables_data()
{
    QTest::addColumn<QByteArray>("stateHome");
    QTest::addColumn<QByteArray>("runtimeDir");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("runtime");
    // Expected rule: an absolute XDG_STATE_HOME gives <it>/brevindel, otherwise
    // $HOME/.local/state/brevindel. An absolute XDG_RUNTIME_DIR gives <it>/brevindel; otherwise
    // the runtime folder is the same as the state folder.
    QTest::newRow("both set") << QByteArray("/s") << QByteArray("/r") << "/s/brevindel"
                              << "/r/brevindel";
    QTest::newRow("relative state ignored")
        << QByteArray("rel/s") << QByteArray("/r") << "/home/u/.local/state/brevindel"
        << "/r/brevindel";
    QTest::newRow("no runtime dir") << QByteArray("/s") << QByteArray() << "/s/brevindel"
                                    << "/s/brevindel";
    QTest::newRow("relative runtime dir")
        << QByteArray() << QByteArray("run") << "/home/u/.local/state/brevindel"
        << "/home/u/.local/state/brevindel";
}

void ShellTest::foldersFollowXdgVariables()
{
    QFETCH(QByteArray, stateHome);
    QFETCH(QByteArray, runtimeDir);
    QFETCH(QString, state);
    QFETCH(QString, runtime);
    // HOME is saved and restored at the end; the two XDG variables are set or cleared fresh in
    // every row.
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", "/home/u");
    // A null QByteArray (from QByteArray()) unsets the variable, while a non-null one sets it, so
    // a row can test a variable that is missing altogether.
    stateHome.isNull() ? qunsetenv("XDG_STATE_HOME") : qputenv("XDG_STATE_HOME", stateHome);
    runtimeDir.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", runtimeDir);
    QCOMPARE(QString::fromStdString(stateFolder()), state);
    QCOMPARE(QString::fromStdString(runtimeFolder()), runtime);
    // The collected log always lives directly in the state folder.
    QCOMPARE(QString::fromStdString(collectedLogPath()), state + "/brevindel.log");
    qputenv("HOME", oldHome);
}

void ShellTest::sharedNamesDifferPerStateFolder()
{
    qputenv("XDG_STATE_HOME", "/one");
    // Calling twice with one state folder must give the same name; changing the folder must change
    // it. The name starts with the prefix, then the user id, each followed by a dot.
    const std::string first = sharedObjectName("ZQJ");
    QCOMPARE(sharedObjectName("ZQJ"), first);
    qputenv("XDG_STATE_HOME", "/two");
    QVERIFY(sharedObjectName("ZQJ") != first);
    QVERIFY(QString::fromStdString(first).startsWith(QStringLiteral("ZQJ.%1.").arg(getuid())));
}

void ShellTest::secondLockIsRefusedUntilTheFirstIsGone()
{
    XdgSandbox sandbox;
    const std::string path = sandbox.path("run").toStdString() + "/launcher.lock";
    {
        CInstanceLock first(path);
        QCOMPARE(first.state(), CInstanceLock::State::Held);
        CInstanceLock second(path);
        QCOMPARE(second.state(), CInstanceLock::State::Busy);
    }
    CInstanceLock again(path);
    QCOMPARE(again.state(), CInstanceLock::State::Held);
    // A lock whose folder does not exist reports Failed rather than Busy.
    CInstanceLock nowhere("/nonexistent-folder/x.lock");
    QCOMPARE(nowhere.state(), CInstanceLock::State::Failed);
}

void ShellTest::crashFilesAreNumberedPerProcess()
{
    XdgSandbox sandbox;
    const QString folder = sandbox.path("state");
    QVERIFY(installCrashHandler(folder.toStdString(), -1));
    siginfo_t info{};
    // With the fields set by hand, the output is known in advance: 0xdead0 is printed zero-padded
    // to 16 hex digits.
    info.si_code = SEGV_MAPERR;
    info.si_addr = reinterpret_cast<void*>(0xdead0);
    QVERIFY(writeCrashFile(SIGSEGV, &info));
    // A null siginfo is accepted. Files are numbered by call order within the process: crash0 for
    // the first write, crash1 for the second.
    QVERIFY(writeCrashFile(SIGABRT, nullptr));

    const QByteArray first = brvtest::readWhole(folder + "/crash0.txt");
    QVERIFY2(first.startsWith("Brevindel "), first.constData());
    QVERIFY(first.contains("signal: 11 (SIGSEGV)\n"));
    QVERIFY(first.contains(QByteArray("code: ") + QByteArray::number(SEGV_MAPERR) + "\n"));
    QVERIFY(first.contains("address: 0x00000000000dead0\n"));
    QVERIFY(first.contains(QByteArray("pid: ") + QByteArray::number(getpid()) + "\n"));
    // At least this test function's frame is in the backtrace.
    const QByteArray trace = first.mid(first.indexOf("backtrace:\n") + 11);
    QVERIFY(trace.count('\n') >= 2);
    QVERIFY(brvtest::readWhole(folder + "/crash1.txt").contains("signal: 6 (SIGABRT)\n"));
    // Crash files must not be readable by the group or by others.
    QCOMPARE(QFileInfo(folder + "/crash0.txt").permissions() & (QFile::ReadOther | QFile::ReadGroup),
             QFile::Permissions());
    // Put the default actions back: this process should not report its own test failures.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        std::signal(sig, SIG_DFL);
}

void ShellTest::crashPipeIsTakenOnlyWhenItIsAWritablePipe()
{
    int fds[2];
    // fds[0] is the read end and fds[1] is the write end, as pipe() defines them.
    QVERIFY(::pipe(fds) == 0);
    QFile plain(QDir::tempPath() + "/brv-not-a-pipe");
    QVERIFY(plain.open(QIODevice::WriteOnly));
    const struct {
        QByteArray value;
        bool taken;
    } cases[] = {
        {QByteArray::number(fds[1]), true},
        {QByteArray::number(fds[0]), false}, // the read end
        {QByteArray::number(plain.handle()), false},
        {"1", false},
        {"12x", false},
        {"", false},
        {"99999", false},
    };
    for (const auto& c : cases) {
        qputenv(kCrashPipeVariable, c.value);
        // A descriptor of 0 or more means it was taken; -1 means it was refused.
        const int fd = takeCrashPipeFromEnvironment();
        QVERIFY2((fd >= 0) == c.taken, c.value.constData());
        // The variable is removed whether or not the descriptor was taken.
        QVERIFY2(!qEnvironmentVariableIsSet(kCrashPipeVariable), c.value.constData());
        if (c.taken)
            QCOMPARE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // With the variable already removed by the last case, there is nothing to take.
    QCOMPARE(takeCrashPipeFromEnvironment(), -1); // nothing set
    plain.remove();
    ::close(fds[0]);
    ::close(fds[1]);
}

void ShellTest::reportFilesAreTheLogAndTheNewestCrash()
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    // An empty folder gives no report files.
    QVERIFY(findReportFiles(folder.toStdString()).empty());
    auto write = [&](const char* name, const QByteArray& data) {
        QFile f(folder + "/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
    };
    write("brevindel.log", QByteArray(3000, 'x'));
    write("crash0.txt", "old");
    write("crash12.txt", "newest");
    // Names that do not exactly match crash<number>.txt are ignored.
    write("crash1.txt.bak", "not a crash file");
    write("crashX.txt", "not a crash file");
    // Make crash12 the most recent whatever the file system's time resolution.
    QFile old(folder + "/crash0.txt");
    QVERIFY(old.open(QIODevice::ReadWrite));
    // Backdates crash0 by 60 seconds, so crash12 is newer even on file systems with coarse time
    // stamps.
    QVERIFY(old.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));

    const std::vector<ReportFile> files = findReportFiles(folder.toStdString());
    // Only two files are returned: the log first, with its size, then the newest crash file alone.
    QCOMPARE(files.size(), size_t(2));
    QCOMPARE(files[0].kind, ReportFile::Kind::Log);
    QCOMPARE(files[0].size, uint64_t(3000));
    QCOMPARE(files[1].kind, ReportFile::Kind::Crash);
    QCOMPARE(QFileInfo(QString::fromStdString(files[1].path)).fileName(), QStringLiteral("crash12.txt"));
}

void ShellTest::archiveHoldsTheFilesAndFailsCleanly()
{
    QTemporaryDir dir;
    const QString log = dir.path() + "/brevindel.log";
    const QString crash = dir.path() + "/crash0.txt";
    for (const QString& path : {log, crash}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(("content of " + QFileInfo(path).fileName()).toUtf8());
    }
    const QString zipPath = dir.path() + "/brevindel.zip";
    std::string error;
    QVERIFY(writeReportArchive({log.toStdString(), crash.toStdString()}, zipPath.toStdString(), error));
    const QMap<QString, QByteArray> entries = brvtest::zipEntries(zipPath);
    // Entries are keyed by base name; QMap keeps the keys sorted.
    QCOMPARE(entries.keys(), (QStringList{"brevindel.log", "crash0.txt"}));
    QCOMPARE(entries.value("crash0.txt"), QByteArray("content of crash0.txt"));
    // The archive, like the crash files, gets no group or other read permission.
    QCOMPARE(QFileInfo(zipPath).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());

    // A file that vanished: no archive is left behind, and the reason names the file.
    QVERIFY(!writeReportArchive({log.toStdString(), (dir.path() + "/gone.txt").toStdString()},
                                zipPath.toStdString(), error));
    QVERIFY(QString::fromStdString(error).contains("gone.txt"));
    QVERIFY(!QFileInfo::exists(zipPath));
    // A destination folder that does not exist fails, and the error text is filled in.
    QVERIFY(!writeReportArchive({log.toStdString()}, "/nonexistent-folder/x.zip", error));
    QVERIFY(!error.empty());
}

// No widgets are used, so QTEST_GUILESS_MAIN creates only a QCoreApplication.
QTEST_GUILESS_MAIN(ShellTest)
#include "test_gui_shell.moc"
