// The roles of the `brevindel` executable as real processes: the launcher and its watchdog,
// the interactive child, the crash handler and the reporter (unattended, so it writes its
// archive and ends). Every run has private XDG folders.
#include <QProcess>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "gui_test_support.h"

using brvtest::childrenOf;
using brvtest::processAlive;
using brvtest::readWhole;
using brvtest::waitUntil;
using brvtest::XdgSandbox;

namespace {

const QString kProgram = QStringLiteral(BREVINDEL_GUI_PATH);
// One flush interval of the watchdog, and some room for a slow machine.
constexpr int kFlushMs = 5000;
constexpr int kSlackMs = 4000;
constexpr int kCrashGraceMs = 5000;

// A launcher started in the background, with its interactive child.
class Launcher {
  public:
    Launcher()
    {
        m_process.setProgram(kProgram);
        m_process.start();
    }
    ~Launcher()
    {
        if (m_process.state() != QProcess::NotRunning) {
            for (qint64 child : childrenOf(m_process.processId()))
                ::kill(static_cast<pid_t>(child), SIGKILL);
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    qint64 pid() const { return m_process.processId(); }
    // The current interactive child, waiting for one other than `previous`; 0 when none came.
    qint64 child(qint64 previous = 0) const
    {
        qint64 found = 0;
        waitUntil(
            [&] {
                for (qint64 c : childrenOf(pid()))
                    if (c != previous)
                        found = c;
                return found != 0;
            },
            10000);
        return found;
    }
    bool waitForEnd(int ms) { return m_process.waitForFinished(ms); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    int exitCode() const { return m_process.exitCode(); }

  private:
    QProcess m_process;
};

struct Run {
    int exitCode = -1;
    QByteArray out, err;
};

Run runProgram(const QStringList& arguments)
{
    QProcess p;
    p.start(kProgram, arguments);
    Run r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Writes into the crash pipe the watchdog gave `child`, as its crash handler would.
bool reportCrashFor(qint64 child)
{
    const QList<QByteArray> environment =
        readWhole(QStringLiteral("/proc/%1/environ").arg(child)).split('\0');
    for (const QByteArray& entry : environment) {
        if (!entry.startsWith("BREVINDEL_CRASH_FD="))
            continue;
        const QByteArray fdPath = "/proc/" + QByteArray::number(child) + "/fd/" + entry.mid(19);
        const int fd = ::open(fdPath.constData(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = ::write(fd, "C", 1) == 1;
        ::close(fd);
        return ok;
    }
    return false;
}

} // namespace

class RolesTest : public QObject {
    Q_OBJECT
  private slots:
    void unknownFirstArgumentIsLogged_data();
    void unknownFirstArgumentIsLogged();
    void versionAndHelp();
    void secondLauncherAndSecondInstanceRefuse();
    void logReachesTheFileWithinOneFlush();
    void crashWritesCrashFileAndStartsTheReporter();
    void crashInFirstWaitAfterRestartIsIgnored();
};

void RolesTest::unknownFirstArgumentIsLogged_data()
{
    QTest::addColumn<QString>("argument");
    QTest::newRow("upper case") << "-RUN";
    QTest::newRow("without dash") << "run";
    QTest::newRow("unknown option") << "--bogus";
    QTest::newRow("report upper case") << "-Report";
}

void RolesTest::unknownFirstArgumentIsLogged()
{
    QFETCH(QString, argument);
    XdgSandbox sandbox;
    const Run r = runProgram({argument, "-run"});
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(readWhole(sandbox.stateFile("default.log")), QByteArray("Invlidate command line param.\r\n"));
    // Nothing else was started: no collected log, no lock.
    QVERIFY(!QFile::exists(sandbox.stateFile("brevindel.log")));
}

void RolesTest::versionAndHelp()
{
    XdgSandbox sandbox;
    const Run version = runProgram({"--version"});
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(version.out.startsWith("Brevindel 0."), version.out.constData());
    const Run help = runProgram({"--help"});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.contains("-report"));
    QVERIFY(help.out.contains("--version"));
}

void RolesTest::secondLauncherAndSecondInstanceRefuse()
{
    XdgSandbox sandbox;
    Launcher launcher;
    const qint64 child = launcher.child();
    QVERIFY(child != 0);

    for (const QStringList& arguments : {QStringList{}, QStringList{"-run"}}) {
        const Run second = runProgram(arguments);
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.err.contains("This program is already running!"), second.err.constData());
    }
    QVERIFY(processAlive(child));
    QCOMPARE(childrenOf(launcher.pid()).size(), size_t(1));

    // Closing the application (a polite signal) ends the watchdog without a report.
    ::kill(static_cast<pid_t>(child), SIGTERM);
    QVERIFY(launcher.waitForEnd(kFlushMs + kSlackMs));
    QCOMPARE(launcher.exitCode(), 0);
    QVERIFY(!QFile::exists(sandbox.stateFile("brevindel.zip")));
    // Both locks went with their holders.
    Launcher again;
    QVERIFY(again.child() != 0);
}

void RolesTest::logReachesTheFileWithinOneFlush()
{
    XdgSandbox sandbox;
    QDir().mkpath(sandbox.path("state") + "/brevindel");
    QFile stale(sandbox.stateFile("brevindel.log"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("text of an earlier run\r\n");
    stale.close();

    Launcher launcher;
    const qint64 child = launcher.child();
    QVERIFY(child != 0);
    const QByteArray line = "started, pid " + QByteArray::number(child) + "\r\n";
    QVERIFY2(waitUntil([&] { return readWhole(sandbox.stateFile("brevindel.log")).contains(line); },
                       kFlushMs + kSlackMs),
             readWhole(sandbox.stateFile("brevindel.log")).constData());
    // The first write replaced the file of the earlier run.
    QVERIFY(!readWhole(sandbox.stateFile("brevindel.log")).contains("earlier run"));
}

void RolesTest::crashWritesCrashFileAndStartsTheReporter()
{
    XdgSandbox sandbox;
    Launcher launcher;
    const qint64 child = launcher.child();
    QVERIFY(child != 0);
    // Let the start line reach the shared log before the crash.
    QVERIFY(waitUntil([&] { return readWhole(sandbox.stateFile("brevindel.log")).contains("started"); },
                      kFlushMs + kSlackMs));

    ::kill(static_cast<pid_t>(child), SIGSEGV);
    QVERIFY(launcher.waitForEnd(kFlushMs + kSlackMs));
    const QByteArray crash = readWhole(sandbox.stateFile("crash0.txt"));
    QVERIFY2(crash.contains("signal: 11 (SIGSEGV)\n"), crash.constData());
    QVERIFY(crash.contains("pid: " + QByteArray::number(child) + "\n"));

    // The reporter runs detached from the watchdog; it writes its archive and ends.
    const QString zip = sandbox.stateFile("brevindel.zip");
    QVERIFY(waitUntil([&] { return brvtest::zipEntries(zip).size() == 2; }, 10000));
    const QMap<QString, QByteArray> entries = brvtest::zipEntries(zip);
    QCOMPARE(entries.value("crash0.txt"), crash);
    QVERIFY(entries.value("brevindel.log").contains("started, pid " + QByteArray::number(child)));
}

void RolesTest::crashInFirstWaitAfterRestartIsIgnored()
{
    XdgSandbox sandbox;
    Launcher launcher;
    const qint64 first = launcher.child();
    QVERIFY(first != 0);
    QVERIFY(waitUntil([&] { return readWhole(sandbox.stateFile("brevindel.log")).contains("started"); },
                      kFlushMs + kSlackMs));

    // The restart request ends the running application and starts a new one.
    ::kill(static_cast<pid_t>(launcher.pid()), SIGUSR1);
    const qint64 second = launcher.child(first);
    QVERIFY(second != 0);
    QVERIFY(waitUntil([&] { return !processAlive(first); }, 10000));

    // A crash reported within the first wait after the restart is not reported.
    // Retried until the child has replaced the watchdog's copy of itself.
    QVERIFY(waitUntil([&] { return reportCrashFor(second); }, 3000));
    // Longer than the watchdog gives a crashing child to end before it reports anyway.
    QTest::qWait(kCrashGraceMs + 1500);
    QVERIFY(launcher.running());
    QVERIFY(processAlive(second));
    QVERIFY(!QFile::exists(sandbox.stateFile("brevindel.zip")));

    // The next one is.
    ::kill(static_cast<pid_t>(second), SIGSEGV);
    QVERIFY(launcher.waitForEnd(kFlushMs + kSlackMs));
    QVERIFY(waitUntil([&] { return brvtest::zipEntries(sandbox.stateFile("brevindel.zip")).size() == 2; },
                      10000));

    // Both runs' lines are in the log: later flushes append.
    const QByteArray log = readWhole(sandbox.stateFile("brevindel.log"));
    QVERIFY2(log.contains("started, pid " + QByteArray::number(first) + "\r\n"), log.constData());
    QVERIFY2(log.contains("started, pid " + QByteArray::number(second) + "\r\n"), log.constData());
}

QTEST_GUILESS_MAIN(RolesTest)
#include "test_gui_roles.moc"
