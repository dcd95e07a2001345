// Reading a disk through UDisks2: a stand-in UDisks2 service on a private bus hands over
// descriptors of an image file, or refuses, the way the real one answers.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <fcntl.h>
#include <unistd.h>

#include "device_access.h"
#include "gui_test_support.h"

using namespace brv::gui;

namespace {

// Only this object path answers the Open calls; ResolveDevice hands it out for "/dev/fake0", and a
// call aimed at any other path below the registered root gets UnknownObject.
const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kObject = QStringLiteral("/org/freedesktop/UDisks2/block_devices/fake0");

// How the stand-in answers Block.OpenForBackup and Block.OpenDevice.
enum class Answer { Backup, BusyThenDevice, NotAuthorized, Writable, UnknownDevice };

// Receives every message sent to a path under the registered root. Each call is answered with
// exactly one reply, sent explicitly, and is marked handled. The member names are recorded in
// arrival order so a test can compare the whole conversation.
class FakeUDisks : public QDBusVirtualObject {
  public:
    FakeUDisks(QString image, Answer answer) : m_image(std::move(image)), m_answer(answer) {}
    // Publishes no introspection data; only handleMessage answers calls.
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Recorded before any branch, so refused and unknown calls also appear in the sequence the
        // tests compare.
        calls.append(message.member());
        QDBusMessage reply;
        // ResolveDevice is checked before the path test, so it answers on any path under the root.
        if (message.member() == "ResolveDevice") {
            const QVariantMap devspec = qdbus_cast<QVariantMap>(message.arguments().value(0));
            QList<QDBusObjectPath> found;
            // Only the spec whose "path" is "/dev/fake0" resolves, and not in UnknownDevice mode.
            // Otherwise the reply is an empty list, not an error, so the client sees "no device"
            // rather than a failed call.
            if (m_answer != Answer::UnknownDevice && devspec.value("path").toString() == "/dev/fake0")
                found.append(QDBusObjectPath(kObject));
            reply = message.createReply(QVariant::fromValue(found));
        } else if (message.path() != kObject) {
            reply = message.createErrorReply("org.freedesktop.DBus.Error.UnknownObject", "no such object");
        } else if (m_answer == Answer::NotAuthorized) {
            reply = message.createErrorReply("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain",
                                             "Not authorized to perform operation");
        } else if (message.member() == "OpenForBackup" && m_answer == Answer::BusyThenDevice) {
            reply = message.createErrorReply("org.freedesktop.UDisks2.Error.Failed",
                                             "Error opening /dev/fake0: Device or resource busy");
        } else if (message.member() == "OpenForBackup" ||
                   (message.member() == "OpenDevice" && message.arguments().value(0).toString() == "r")) {
            // Writable mode hands out a read-write descriptor, so the client's own refusal of
            // writable descriptors can be tested.
            const int flags = m_answer == Answer::Writable ? O_RDWR : O_RDONLY;
            const int fd = ::open(QFile::encodeName(m_image).constData(), flags | O_CLOEXEC);
            // The QDBusUnixFileDescriptor wrapper keeps its own duplicate of the descriptor, which
            // is why the local descriptor is closed right after the reply is built.
            reply = message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fd)));
            ::close(fd);
        } else {
            // Any other member on the device object, for example OpenDevice with a writing mode,
            // is rejected with its own name as the message.
            reply = message.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod", message.member());
        }
        connection.send(reply);
        return true;
    }
    // Read by ServiceThread only after the event loop has ended, so no locking is needed.
    QStringList calls;

  private:
    QString m_image;
    Answer m_answer;
};

// The stand-in lives on a thread of its own: the code under test blocks on its calls.
class ServiceThread : public QThread {
  public:
    ServiceThread(QString address, QString image, Answer answer)
        : m_address(std::move(address)), m_image(std::move(image)), m_answer(answer)
    {
    }
    // Filled from the handler's list after exec() returns; read it only after wait().
    QStringList calls;
    // Released once the object and the service name are registered, so a client that acquires it
    // never calls before the name exists on the bus.
    QSemaphore ready;

  protected:
    void run() override
    {
        {
            // The connection is made on this thread, so incoming calls are handled here while the
            // test thread blocks in its own call.
            QDBusConnection bus = QDBusConnection::connectToBus(m_address, "fake-udisks");
            FakeUDisks fake(m_image, m_answer);
            // SubPath hands every path below the root to the handler, so one object serves both
            // ResolveDevice and the block device.
            bus.registerVirtualObject("/org/freedesktop/UDisks2", &fake, QDBusConnection::SubPath);
            bus.registerService(kService);
            ready.release();
            // Runs until the test thread calls quit().
            exec();
            bus.unregisterObject("/org/freedesktop/UDisks2");
            bus.unregisterService(kService);
            // Copied before the handler goes out of scope at the end of the block.
            calls = fake.calls;
        }
        // Disconnecting by name comes after the inner block, so the connection object and the
        // handler are gone first.
        QDBusConnection::disconnectFromBus("fake-udisks");
    }

  private:
    QString m_address, m_image;
    Answer m_answer;
};

} // namespace

class DeviceAccessTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanupTestCase();
    void answersOfTheDiskService_data();
    void answersOfTheDiskService();
    void withoutTheServiceTheAdviceNamesBothWays();
    void directOpenNeedsNoService();

  private:
    // One private bus daemon is shared by every test of the class and is stopped in
    // cleanupTestCase.
    QProcess m_daemon;
    QString m_address;
    QTemporaryDir m_dir;
    QString m_image;
};

void DeviceAccessTest::initTestCase()
{
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty())
        QSKIP("dbus-daemon is not installed");
    // --nofork keeps the daemon a child that can be terminated, and --print-address=1 writes its
    // address to stdout as the first line.
    m_daemon.start(daemon, {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    // Waits up to 10 s for the address line before reading it.
    QVERIFY(m_daemon.waitForReadyRead(10000));
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    QVERIFY(!m_address.isEmpty());

    // The image has 8 sectors of 512 bytes (4096 bytes), and each sector begins with "FAKECARD". A
    // successful open therefore reports 8 sectors and reads the marker from sector 0.
    m_image = m_dir.path() + "/card.img";
    QFile image(m_image);
    QVERIFY(image.open(QIODevice::WriteOnly));
    QByteArray sector(512, '\0');
    sector.replace(0, 8, "FAKECARD");
    image.write(sector.repeated(8));
}

void DeviceAccessTest::cleanupTestCase()
{
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }
}

void DeviceAccessTest::answersOfTheDiskService_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("calls");
    // Each row gives the handler mode, whether a descriptor comes back, a fragment of the failure
    // text, and the exact sequence of method names the handler must see.
    QTest::newRow("backup") << int(Answer::Backup) << true << QString()
                            << QStringList{"ResolveDevice", "OpenForBackup"};
    QTest::newRow("mounted card: busy, then plain read-only open")
        << int(Answer::BusyThenDevice) << true << QString()
        << QStringList{"ResolveDevice", "OpenForBackup", "OpenDevice"};
    QTest::newRow("polkit said no") << int(Answer::NotAuthorized) << false
                                    << "Reading /dev/fake0 was not allowed."
                                    << QStringList{"ResolveDevice", "OpenForBackup"};
    // The node does not resolve, so the client must stop after ResolveDevice without trying to
    // open anything.
    QTest::newRow("unknown node") << int(Answer::UnknownDevice) << false << "cannot read /dev/fake0"
                                  << QStringList{"ResolveDevice"};
}

void DeviceAccessTest::answersOfTheDiskService()
{
    QFETCH(int, answer);
    QFETCH(bool, opened);
    QFETCH(QString, error);
    QFETCH(QStringList, calls);
    // The handler thread is started and awaited before the client connects, so the service name is
    // already owned.
    ServiceThread service(m_address, m_image, Answer(answer));
    service.start();
    service.ready.acquire();
    QDBusConnection client = QDBusConnection::connectToBus(m_address, "client");
    QVERIFY(client.isConnected());

    QString reason;
    // Blocks this thread until the replies arrive; they are answered on the service thread.
    const int fd = openThroughUDisks(client, "/dev/fake0", reason);
    // The service must be stopped and joined before service.calls is read, because the list is
    // filled only after its event loop returns.
    service.quit();
    service.wait();
    QDBusConnection::disconnectFromBus("client");

    QCOMPARE(service.calls, calls);
    QCOMPARE(fd >= 0, opened);
    if (!opened) {
        QVERIFY2(reason.contains(error), qPrintable(reason));
        return;
    }
    // The disk takes the descriptor over; its sector count must match the 4096-byte image, which
    // is 8 sectors.
    brv::CDiskDev disk(brv::AdoptedDescriptor{fd}, "/dev/fake0");
    QVERIFY(disk.IsOpen());
    QCOMPARE(disk.GetSectorCount(), uint64_t(8));
    QByteArray sector(512, '\0');
    QVERIFY(disk.ReadSectors(sector.data(), 0, 1));
    QVERIFY(sector.startsWith("FAKECARD"));
}

void DeviceAccessTest::withoutTheServiceTheAdviceNamesBothWays()
{
    // A bus on which nobody offers UDisks2, and no bus at all.
    QDBusConnection client = QDBusConnection::connectToBus(m_address, "lonely");
    // Two cases: a live bus on which no one owns the UDisks2 name, and a named connection that was
    // never opened and so is not connected.
    for (const QDBusConnection& bus : {client, QDBusConnection(QStringLiteral("never-connected"))}) {
        QString reason;
        QCOMPARE(openThroughUDisks(bus, "/dev/sdz", reason), -1);
        // The failure text must name the node and both other ways in: membership in the "disk"
        // group and sudo.
        QVERIFY2(reason.contains("/dev/sdz") && reason.contains("\"disk\" group") && reason.contains("sudo"),
                 qPrintable(reason));
    }
    QDBusConnection::disconnectFromBus("lonely");

    // A descriptor open for writing is never taken, whoever hands it over.
    ServiceThread service(m_address, m_image, Answer::Writable);
    service.start();
    service.ready.acquire();
    QDBusConnection writer = QDBusConnection::connectToBus(m_address, "writer");
    QString reason;
    const int fd = openThroughUDisks(writer, "/dev/fake0", reason);
    service.quit();
    service.wait();
    QDBusConnection::disconnectFromBus("writer");
    // openThroughUDisks itself returns the writable descriptor; the refusal happens when CDiskDev
    // adopts it.
    QVERIFY(fd >= 0);
    brv::CDiskDev disk(brv::AdoptedDescriptor{fd}, "/dev/fake0");
    // CDiskDev refuses a descriptor that is open for writing and reports not open.
    QVERIFY(!disk.IsOpen());
    QCOMPARE(::fcntl(fd, F_GETFD), -1); // closed, not leaked
}

void DeviceAccessTest::directOpenNeedsNoService()
{
    // A regular file opens directly even though the bus given is not connected, and throughUDisks
    // stays false.
    const DiskOpening image = openDiskForReading(m_image, QDBusConnection(QStringLiteral("never-connected")));
    QVERIFY(image.disk && image.disk->IsOpen());
    QVERIFY(!image.throughUDisks);
    // Called with the default bus; the error text must name the missing file.
    const DiskOpening missing = openDiskForReading(m_dir.path() + "/missing.img");
    QVERIFY(!missing.disk);
    QVERIFY2(missing.error.contains("missing.img"), qPrintable(missing.error));
}

QTEST_GUILESS_MAIN(DeviceAccessTest)
#include "test_gui_device_access.moc"
