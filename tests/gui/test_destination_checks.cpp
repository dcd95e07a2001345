// The destination checks against real folders, and against fake mountinfo, sysfs and udev
// trees for the file-system kind and for "is this folder on the scanned device".
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/destination_checks.h"

using namespace brv;
using namespace brv::shell;

namespace {

// Makes every missing parent folder first, because the fake sysfs and udev files are written deep
// inside trees that do not exist yet; true only when the whole text was written.
bool writeText(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// Converts to the byte form Qt uses for file names on this system, which is what the checks take
// as a std::string.
std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// Resolves symlinks, so the mount points written into the fake table and the folders handed to the
// checks are the same string even when the temporary folder sits behind a link; it gives an empty
// string for a path that does not exist.
QString realDir(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

// Qt Test runs the private slots in declaration order; the fake system tree is built by the first
// slot that needs it and then shared by the later ones.
class DestinationChecksTest : public QObject {
    Q_OBJECT
  private slots:
    void validate_data();
    void validate();
    void probeLeavesNothingBehind();
    void readOnlyFolder();
    void kindOfFileSystem_data();
    void kindOfFileSystem();
    void fileSystemFromMountInfo();
    void onSource_data();
    void onSource();
    void entryWithoutNodeMatchesByExtents();

  private:
    void makeFakeSystem();
    // Holds the fake sysfs, udev and mountinfo tree and the folders standing for mount points; it
    // lives as long as the test object.
    QTemporaryDir m_fake;
    // Points the checks at the fake files in m_fake instead of the system's own.
    DestinationPaths m_paths;
    // Set once makeFakeSystem has finished, so the links it makes are not created a second time.
    bool m_fakeMade = false;
};

void DestinationChecksTest::validate_data()
{
    QTest::addColumn<QString>("relative"); // below a fresh temp folder; "" for the folder itself
    QTest::addColumn<QByteArray>("absolute"); // used instead when not empty
    QTest::addColumn<int>("code");
    // "\x01" marks an empty path, because an empty absolute column already means "use the relative
    // column".
    QTest::newRow("empty") << QString() << QByteArray("\x01") << 12;
    QTest::newRow("relative") << QString() << QByteArray("Pictures/saved") << 8;
    QTest::newRow("dot component") << QStringLiteral("./x") << QByteArray() << 4;
    QTest::newRow("dot-dot component") << QStringLiteral("a/../b") << QByteArray() << 4;
    QTest::newRow("dot at the end") << QStringLiteral("sub/.") << QByteArray() << 4;
    // Names short enough each, too many of them together.
    QTest::newRow("path beyond PATH_MAX") << (QString(200, QLatin1Char('d')) + QLatin1Char('/')).repeated(25)
                                          << QByteArray() << 11;
    // A single component of 300 characters is over Linux's 255-byte name limit, whereas in the row
    // above each name is only 200 characters but 25 of them with slashes make 5025 bytes, over
    // PATH_MAX.
    QTest::newRow("name beyond NAME_MAX") << QString(300, QLatin1Char('n')) << QByteArray() << 11;
    QTest::newRow("missing") << QStringLiteral("missing") << QByteArray() << 2;
    QTest::newRow("a file, not a folder") << QStringLiteral("plain.txt") << QByteArray() << 2;
    QTest::newRow("hidden folder is fine") << QStringLiteral(".hidden") << QByteArray() << 0;
    QTest::newRow("writable folder") << QString() << QByteArray() << 0;
    QTest::newRow("writable, trailing slash") << QStringLiteral("sub/") << QByteArray() << 0;
}

void DestinationChecksTest::validate()
{
    QFETCH(QString, relative);
    QFETCH(QByteArray, absolute);
    QFETCH(int, code);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("sub")));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral(".hidden")));
    QVERIFY(writeText(dir.filePath(QStringLiteral("plain.txt")), "x"));
    std::string path;
    // Three ways to build the path: the sentinel gives "", a non-empty absolute column is taken as
    // it is, and otherwise the relative part is joined under the fresh folder.
    if (absolute == "\x01")
        path.clear();
    else if (!absolute.isEmpty())
        path = absolute.toStdString();
    else
        path = local(relative.isEmpty() ? dir.path() : dir.path() + QLatin1Char('/') + relative);
    QCOMPARE(ValidateDestination(path), code);
}

void DestinationChecksTest::probeLeavesNothingBehind()
{
    QTemporaryDir dir;
    // Validation of a writable folder returns 0; the next line then requires the folder to be
    // empty, including hidden entries, so nothing the check created may remain.
    QCOMPARE(ValidateDestination(local(dir.path())), 0);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    // A NUL inside the name is the one character a Linux path cannot hold.
    QCOMPARE(ValidateDestination(local(dir.path()) + std::string("/a\0b", 4)), 10);
}

void DestinationChecksTest::readOnlyFolder()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("ro"));
    QVERIFY(QDir().mkpath(folder));
    // Only a non-root user is stopped by mode 0555; root takes the mount branch below.
    if (::geteuid() != 0) {
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
        QCOMPARE(ValidateDestination(local(folder)), 7);
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        return;
    }
    // As root permission bits do not stop writes: only a read-only mount shows it.
    QProcess mount;
    // A 1 MiB tmpfs mounted read-only over the folder makes writes fail even for root.
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("ro,size=1m"), QStringLiteral("tmpfs"), folder});
    if (!mount.waitForFinished(10000) || mount.exitCode() != 0)
        QSKIP("running as root without the right to mount: a read-only folder cannot be made here");
    // The result is taken before unmounting so the folder is unmounted even when the comparison
    // fails and returns early.
    const int code = ValidateDestination(local(folder));
    QProcess::execute(QStringLiteral("umount"), {folder});
    QCOMPARE(code, 7);
}

void DestinationChecksTest::kindOfFileSystem_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("udev");
    QTest::addColumn<qulonglong>("bytes");
    QTest::addColumn<uint>("kind");
    // The vfat rows pin the width boundaries: 16777215 bytes is still FAT12, 16777216 is FAT16, 1
    // GiB is FAT16, and 2 GiB and 32 GiB are FAT32.
    constexpr qulonglong MiB = 1024 * 1024;
    QTest::newRow("vfat floppy") << "vfat" << "" << 1440ull * 1024 << uint(FsFat12);
    QTest::newRow("vfat just under 16 MiB") << "vfat" << "" << 16 * MiB - 1 << uint(FsFat12);
    QTest::newRow("vfat 16 MiB") << "vfat" << "" << 16 * MiB << uint(FsFat16);
    QTest::newRow("vfat 1 GiB") << "vfat" << "" << 1024 * MiB << uint(FsFat16);
    QTest::newRow("vfat 2 GiB") << "vfat" << "" << 2048 * MiB << uint(FsFat32);
    QTest::newRow("vfat 32 GiB card") << "vfat" << "" << 32768 * MiB << uint(FsFat32);
    QTest::newRow("exfat") << "exfat" << "" << 64 * MiB << uint(FsExfat);
    QTest::newRow("ntfs3") << "ntfs3" << "" << 64 * MiB << uint(FsNtfs);
    QTest::newRow("ntfs (old driver)") << "ntfs" << "" << 64 * MiB << uint(FsNtfs);
    // fuseblk names no file system, so the udev column decides; with it empty the result is
    // FsNone.
    QTest::newRow("ntfs-3g via fuseblk") << "fuseblk" << "ntfs" << 64 * MiB << uint(FsNtfs);
    QTest::newRow("exfat-fuse via fuseblk") << "fuseblk" << "exfat" << 64 * MiB << uint(FsExfat);
    QTest::newRow("fuseblk, unknown") << "fuseblk" << "" << 64 * MiB << uint(FsNone);
    // The text after "fuse." is looked at: ntfs-3g maps to NTFS while sshfs maps to nothing.
    QTest::newRow("fuse subtype") << "fuse.ntfs-3g" << "" << 64 * MiB << uint(FsNtfs);
    QTest::newRow("sshfs") << "fuse.sshfs" << "" << 64 * MiB << uint(FsNone);
    QTest::newRow("ext4") << "ext4" << "" << 64 * MiB << uint(FsNone);
    // The type is matched without regard to case.
    QTest::newRow("upper-case type") << "VFAT" << "" << 4096 * MiB << uint(FsFat32);
}

void DestinationChecksTest::kindOfFileSystem()
{
    QFETCH(QString, type);
    QFETCH(QString, udev);
    QFETCH(qulonglong, bytes);
    QFETCH(uint, kind);
    QCOMPARE(FileSystemKindOf(type.toStdString(), udev.toStdString(), bytes), kind);
}

// Fake /sys, udev and mountinfo. Disk sdz (240:0) with partitions sdz1 (240:1) and sdz2
// (240:2); disk sdy (240:16) with sdy1 (240:17); dm-0 (241:0) built on sdz2. Device numbers
// 240-241 are for local use, so the real folders' own numbers never land in this tree.
void DestinationChecksTest::makeFakeSystem()
{
    if (m_fakeMade)
        return;
    // Canonical so the mount points in the table match the canonical folders the tests pass.
    const QString root = realDir(m_fake.path());
    const QString sys = root + QStringLiteral("/sys");
    struct Node {
        const char* dir;  // below sys/block
        const char* dev;
        bool partition;
    } nodes[] = {{"sdz", "240:0", false},   {"sdz/sdz1", "240:1", true}, {"sdz/sdz2", "240:2", true},
                 {"sdy", "240:16", false},  {"sdy/sdy1", "240:17", true}, {"dm-0", "241:0", false}};
    // sysfs reaches a block device both by "major:minor" under dev/block and by name under
    // class/block; both are links to the folder under block.
    QDir().mkpath(sys + QStringLiteral("/dev/block"));
    QDir().mkpath(sys + QStringLiteral("/class/block"));
    for (const Node& n : nodes) {
        const QString dir = sys + QStringLiteral("/block/") + QLatin1String(n.dir);
        QVERIFY(writeText(dir + QStringLiteral("/dev"), QByteArray(n.dev) + "\n"));
        if (n.partition)
            QVERIFY(writeText(dir + QStringLiteral("/partition"), "1\n"));
        QVERIFY(QFile::link(dir, sys + QStringLiteral("/dev/block/") + QLatin1String(n.dev)));
        QVERIFY(QFile::link(dir, sys + QStringLiteral("/class/block/") + QFileInfo(dir).fileName()));
    }
    // The slaves link makes dm-0 a holder of sdz2, which is how a mapper volume is tied back to
    // the partition and disk under it.
    QDir().mkpath(sys + QStringLiteral("/block/dm-0/slaves"));
    QVERIFY(QFile::link(sys + QStringLiteral("/block/sdz/sdz2"), sys + QStringLiteral("/block/dm-0/slaves/sdz2")));

    // Folders standing for mount points, and the table that mounts them.
    const char* const mounts[][4] = {
        {"onsdz1", "240:1", "vfat", "/dev/sdz1"},     {"onsdz2", "240:2", "ext4", "/dev/sdz2"},
        {"onsdy1", "240:17", "ntfs3", "/dev/sdy1"},   {"ondm", "241:0", "ext4", "/dev/mapper/vg-data"},
        {"btrfs", "0:55", "btrfs", "/dev/sdz1"},      {"exfat", "240:3", "exfat", "/dev/sdx1"},
        {"onsdz1/inner", "240:4", "exfat", "/dev/sdw1"}, {"onsdz1x", "240:5", "ext4", "/dev/sdv1"},
        {"fuse", "240:6", "fuseblk", "/dev/sdu1"},
    };
    // The root mount on 8:1 makes every path match at least "/"; each following line uses the
    // mountinfo layout: mount id, parent id, major:minor, root, mount point, options, optional
    // fields, "-", type, source and super options.
    QByteArray table = "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    int id = 100;
    for (const auto& m : mounts) {
        const QString point = root + QStringLiteral("/mnt/") + QLatin1String(m[0]);
        // Every mount point gets a photos subfolder, so a folder below a mount point can be
        // checked as well as the point itself.
        QDir().mkpath(point + QStringLiteral("/photos"));
        table += QByteArray::number(id++) + " 21 " + m[1] + " / " + QFile::encodeName(point) +
                 " rw,relatime shared:2 - " + m[2] + " " + m[3] + " rw\n";
    }
    QVERIFY(writeText(root + QStringLiteral("/mountinfo"), table));
    // The udev record is named after the fuse mount's device number 240:6 and gives
    // ID_FS_TYPE=ntfs, the only source of the kind for that fuseblk entry.
    QVERIFY(writeText(root + QStringLiteral("/udev/b240:6"), "S:disk/by-uuid/1234\nE:ID_FS_TYPE=ntfs\n"));
    m_paths.mountInfo = local(root + QStringLiteral("/mountinfo"));
    m_paths.sysfsRoot = local(sys);
    m_paths.udevData = local(root + QStringLiteral("/udev"));
    m_fakeMade = true;
}

void DestinationChecksTest::fileSystemFromMountInfo()
{
    makeFakeSystem();
    const QString mnt = realDir(m_fake.path()) + QStringLiteral("/mnt/");
    auto kindOf = [&](const char* folder) { return GetDestinationFileSystem(local(mnt + QLatin1String(folder)), m_paths); };
    uint64_t freeBytes = 0, totalBytes = 0;
    // Free and total space come from the real file system under the temporary folder; total feeds
    // the vfat width expected below.
    QVERIFY(DestinationSpace(local(mnt), freeBytes, totalBytes));
    QVERIFY(totalBytes > 0);
    QVERIFY(freeBytes <= totalBytes);
    // vfat: the width follows from the size of the volume the folder is really on.
    QCOMPARE(kindOf("onsdz1/photos"), FileSystemKindOf("vfat", "", totalBytes));
    QCOMPARE(kindOf("exfat/photos"), uint32_t(FsExfat));
    QCOMPARE(kindOf("onsdy1"), uint32_t(FsNtfs));
    // The longest mount point wins; a name that merely starts like a mount point does not.
    QCOMPARE(kindOf("onsdz1/inner/photos"), uint32_t(FsExfat));
    QCOMPARE(kindOf("onsdz1x/photos"), uint32_t(FsNone));
    // fuseblk says nothing; udev's record of the device does.
    QCOMPARE(kindOf("fuse/photos"), uint32_t(FsNtfs));
    // onsdz2 is ext4, which maps to no kind.
    QCOMPARE(kindOf("onsdz2"), uint32_t(FsNone));
    // A folder that does not exist matches no mount; DestinationSpace then fails and leaves free
    // bytes at 0.
    QCOMPARE(GetDestinationFileSystem(local(mnt + QStringLiteral("no-such-folder")), m_paths), uint32_t(FsNone));
    QVERIFY(!DestinationSpace(local(mnt + QStringLiteral("no-such-folder")), freeBytes, totalBytes));
    QCOMPARE(freeBytes, uint64_t(0));
}

void DestinationChecksTest::onSource_data()
{
    QTest::addColumn<QString>("scanned"); // "disk:NAME", "entry:/dev/NODE" or "image"
    QTest::addColumn<QString>("folder");  // below the fake mount folders
    QTest::addColumn<bool>("onSource");
    QTest::newRow("disk, folder on its first partition") << "disk:sdz" << "onsdz1/photos" << true;
    QTest::newRow("disk, folder on its second partition") << "disk:sdz" << "onsdz2" << true;
    QTest::newRow("disk, folder on another disk") << "disk:sdz" << "onsdy1" << false;
    QTest::newRow("disk, folder on a mapper volume on it") << "disk:sdz" << "ondm/photos" << true;
    // btrfs reports the anonymous device 0:55, which is absent from the fake sysfs, so only its
    // source /dev/sdz1 ties it to sdz.
    QTest::newRow("disk, btrfs named by its source") << "disk:sdz" << "btrfs" << true;
    QTest::newRow("other disk, mapper volume") << "disk:sdy" << "ondm" << false;
    QTest::newRow("partition, folder on it") << "entry:/dev/sdz1" << "onsdz1/photos" << true;
    QTest::newRow("partition, folder on its sibling") << "entry:/dev/sdz1" << "onsdz2" << false;
    // dm-0 is built on sdz2 only, so it is not on sdz1.
    QTest::newRow("partition, mapper volume on its sibling") << "entry:/dev/sdz1" << "ondm" << false;
    QTest::newRow("partition under a mapper volume") << "entry:/dev/sdz2" << "ondm/photos" << true;
    QTest::newRow("partition, btrfs named by its source") << "entry:/dev/sdz1" << "btrfs" << true;
    QTest::newRow("mapper volume itself") << "entry:/dev/dm-0" << "ondm" << true;
    // The image path lies under onsdz1 yet the expected answer is false: an image source is never
    // treated as a device here.
    QTest::newRow("image file, folder anywhere") << "image" << "onsdz1/photos" << false;
}

void DestinationChecksTest::onSource()
{
    QFETCH(QString, scanned);
    QFETCH(QString, folder);
    QFETCH(bool, onSource);
    makeFakeSystem();
    EnumeratedDisk disk;
    DeviceListEntry entry;
    // Exactly one of disk, entry or imagePath is set per row; the locals outlive the call, which
    // takes their addresses.
    ScannedSource source;
    if (scanned.startsWith(QLatin1String("disk:"))) {
        disk.name = scanned.mid(5).toStdString();
        source.disk = &disk;
    } else if (scanned.startsWith(QLatin1String("entry:"))) {
        entry.nodePath = scanned.mid(6).toStdString();
        source.entry = &entry;
    } else {
        source.imagePath = local(m_fake.filePath(QStringLiteral("mnt/onsdz1/card.img")));
    }
    const QString path = realDir(m_fake.path()) + QStringLiteral("/mnt/") + folder;
    QCOMPARE(DestinationOnSource(local(path), source, m_paths), onSource);
}

void DestinationChecksTest::entryWithoutNodeMatchesByExtents()
{
    makeFakeSystem();
    DeviceInventory inventory;
    DeviceListEntry listed;
    listed.nodePath = "/dev/sdz1";
    // Third field is 0 for both extents here: sectors 2500 to 2599 lie inside 2048 to 3047, so the
    // scanned entry is matched to the listed /dev/sdz1 and the folder on onsdz1 counts as on the
    // source.
    listed.extents = {{2048, 1000, 0}};
    inventory.entries.push_back(std::move(listed));
    DeviceListEntry scanned;
    scanned.extents = {{2500, 100, 0}};
    ScannedSource source;
    source.entry = &scanned;
    source.inventory = &inventory;
    const std::string folder = local(realDir(m_fake.path()) + QStringLiteral("/mnt/onsdz1/photos"));
    QVERIFY(DestinationOnSource(folder, source, m_paths));
    // A different third field, with the same sectors, must not match.
    scanned.extents = {{2500, 100, 1}}; // the same sectors of another disk
    QVERIFY(!DestinationOnSource(folder, source, m_paths));
}

// Runs the slots with Qt Test's command-line handling; the return value is 0 only when every test
// passed.
int runDestinationChecksTests(int argc, char** argv)
{
    DestinationChecksTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_destination_checks.moc"
