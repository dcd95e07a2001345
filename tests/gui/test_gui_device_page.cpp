// The device page: its device lists, the file-type tree and what "Next >" hands to the scan.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "app/log.h"
#include "card_fixture.h"
#include "device_access.h"
#include "device_list_model.h"
#include "device_page.h"
#include "file_type_tree.h"
#include "raw/raw_type_table.h"
#include "raw_settings_dialog.h"
#include "wizard_buttons.h"

using namespace brv;
using namespace brv::gui;

namespace {

// Closes the next message box once it shows; the text it showed lands in the result.
std::shared_ptr<QString> watchForMessageBox()
{
    // Shared, so the text outlives this function and can be filled by the timer callback long
    // after it has returned.
    auto text = std::make_shared<QString>();
    // Has no parent. It polls every 20 ms because the click that opens the box blocks in the box's
    // own modal loop, and the timer still fires inside that loop. It deletes itself once it has
    // closed a box.
    auto timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [text, timer] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            *text = box->text();
            box->accept();
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
    return text;
}

// A device of a given size that is never read: the lists only ask for the size.
class SizedDevice : public IStorageDev {
  public:
    explicit SizedDevice(uint64_t sectors) : m_sectors(sectors) {}
    // Always fails to read; only the size is ever asked for.
    bool ReadSectors(void*, uint64_t, uint64_t) override { return false; }
    uint64_t GetSectorCount() override { return m_sectors; }
    // Reports itself as a partition whatever it stands for.
    int GetDeviceType() override { return DevPartition; }

  private:
    uint64_t m_sectors;
};

// The disk's index is its position in the inventory and its name follows from it. For example, the
// third disk added gets index 2, name "sdc" and path "/dev/sdc". A nonzero openError marks the
// disk as one that could not be opened.
void addDisk(DeviceInventory& inv, const char* name, uint32_t bus, uint64_t sectors, bool removable = false,
             int openError = 0)
{
    EnumeratedDisk d;
    d.index = int(inv.disks.size());
    d.name = "sd" + std::string(1, char('a' + d.index));
    d.path = "/dev/" + d.name;
    d.sectorCount = sectors;
    d.removable = removable;
    d.description.busType = bus;
    d.displayName = name;
    d.openError = openError;
    inv.disks.push_back(std::move(d));
}

// A partition on the last disk added (or on the disks given).
DeviceListEntry& addEntry(DeviceInventory& inv, std::u16string label, const char* mount, uint32_t fs,
                          uint64_t start, uint64_t sectors, bool readable = true)
{
    DeviceListEntry e;
    e.label = std::move(label);
    e.mountPoint = mount;
    e.fileSystemType = fs;
    // The extent refers to the last disk added, or to -1 when the inventory has no disks yet.
    const int disk = int(inv.disks.size()) - 1;
    e.extents.push_back({start, sectors, disk});
    // The number counts entries across all disks, not per disk. The system disk's two entries
    // become "/dev/sda1" and "/dev/sda2", and the next disk's first entry becomes "/dev/sdb3".
    // With no disk the node is "/dev/fd0".
    e.nodePath = inv.disks.empty() ? "/dev/fd0" : inv.disks.back().path + std::to_string(inv.entries.size() + 1);
    // A readable entry gets a device of its own size. An unreadable one copies the last disk's
    // openError, so at least one disk must have been added before.
    if (readable)
        e.device = std::make_unique<SizedDevice>(sectors);
    else
        e.openError = inv.disks.back().openError;
    inv.entries.push_back(std::move(e));
    return inv.entries.back();
}

// At 512 bytes a sector: 1048576000 sectors make 500 GiB ("500.0 GB"), the EFI entry's 1048576
// sectors make 512 MiB, and the root entry's 1047525376 sectors make about 499.5 GB.
void addSystemDisk(DeviceInventory& inv)
{
    addDisk(inv, "Samsung SSD 860 (SATA)", BusSata, 1048576000);
    addEntry(inv, u"EFI", "/boot/efi", FsFat32, 2048, 1048576);
    addEntry(inv, u"", "/", FsNone, 1050624, 1047525376);
}

// Builds the inventory named by a fixture; an unknown name gives an empty inventory. For example,
// the card's 67108864 sectors make 32 GiB and the USB disk's 2147483648 sectors make 1 TiB.
DeviceInventory makeInventory(const QString& name)
{
    DeviceInventory inv;
    if (name == "card") {
        addSystemDisk(inv);
        addDisk(inv, "Generic SD/MMC (SD)", BusSd, 67108864, true);
        addEntry(inv, u"CANON_DC", "/media/u/CANON_DC", FsFat32, 8192, 67100672);
    } else if (name == "usbdisk") {
        addSystemDisk(inv);
        addDisk(inv, "WD Elements (USB)", BusUsb, 2147483648);
        addEntry(inv, u"PHOTOS", "/media/u/PHOTOS", FsNtfs, 2048, 2097152000);
        addEntry(inv, u"", "", FsExfat, 2097154048, 1048576);
    } else if (name == "internal") {
        addSystemDisk(inv);
        addDisk(inv, "WD Black SN770 (NVMe)", BusNvme, 2097152000);
        addEntry(inv, u"DATA", "/data", FsNtfs, 2048, 2097149952);
        // A volume group over both disks.
        DeviceListEntry& vg = addEntry(inv, u"vg0", "", FsNone, 0, 2097152);
        vg.kind = EntryStackedVolume;
        vg.extents = {{1050624, 1048576, 0}, {2048, 1048576, 1}};
        vg.description = "Samsung SSD 860;WD Black SN770";
    } else if (name == "floppy") {
        addSystemDisk(inv);
        DeviceListEntry& fd = addEntry(inv, u"DISK1", "", FsFat12, 0, 2880);
        fd.removable = true;
        // Disk index -1 leaves the floppy on no disk. Its 2880 sectors are 1474560 bytes, shown as
        // 1.406 MB.
        fd.extents = {{0, 2880, -1}};
    } else if (name == "loop") {
        addDisk(inv, "loop0", BusFileBackedVirtual, 98304);
        inv.disks.back().path = "/dev/loop0";
        // The loop disk's information column names this file.
        inv.disks.back().backingFile = "/home/u/backups/sd card.img";
        addEntry(inv, u"LOOPCARD", "", FsFat32, 2048, 40960);
    } else if (name == "locked") {
        // The disk carries EACCES. Its two entries are added unreadable, so they inherit that
        // error and get no device.
        addDisk(inv, "Kingston DataTraveler (USB)", BusUsb, 62914560, false, EACCES);
        addEntry(inv, u"", "", FsNone, 2048, 31455232, false);
        addEntry(inv, u"", "", FsNone, 31457280, 31457280, false);
    }
    return inv;
}

// The list as a person reads it: "[icon] drive | capacity | information", members indented.
QStringList dump(const QAbstractItemModel& model)
{
    QStringList lines;
    // A std::function so the lambda can call itself for the rows under each row.
    std::function<void(const QModelIndex&, const QString&)> walk = [&](const QModelIndex& parent,
                                                                     const QString& indent) {
        for (int r = 0; r < model.rowCount(parent); ++r) {
            const QModelIndex row = model.index(r, 0, parent);
            QStringList cells;
            for (int c = 0; c < model.columnCount(); ++c)
                cells << model.index(r, c, parent).data().toString();
            // Each line is the indent, then the icon kind in brackets, then every column's display
            // text joined with " | ".
            lines << indent + "[" + row.data(FileTypeRecvListModel::IconKindRole).toString() + "] " +
                         cells.join(" | ");
            walk(row, indent + "  ");
        }
    };
    walk({}, "");
    return lines;
}

// Counts each enumeration through calls when it is given; nullptr skips counting.
std::function<DeviceInventory()> enumerator(const QString& name, int* calls = nullptr)
{
    return [name, calls] {
        if (calls)
            ++*calls;
        return makeInventory(name);
    };
}

// A file of `sectors` sectors, sector i starting with the byte i.
QString writeImage(const QTemporaryDir& dir, const QString& name, int sectors)
{
    // Returns an empty path when the file cannot be created. With 0 sectors the file is written
    // empty.
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    for (int i = 0; i < sectors; ++i) {
        QByteArray sector(512, '\0');
        // Only the low byte of i is kept; the tests stay below 64 sectors, so sector 39 begins
        // with 39.
        sector[0] = char(i);
        f.write(sector);
    }
    return path;
}

// Catches what the page hands to the scan.
struct ScanCatcher {
    // Holds the last source emitted and how many were emitted, so a test can tell "none" from
    // "one" from "one more".
    std::optional<ScanSource> source;
    int count = 0;
    explicit ScanCatcher(CDevicePage& page)
    {
        // The connection has no context object and so lasts as long as the page; the catcher must
        // stay alive while the page can emit.
        QObject::connect(&page, &CDevicePage::scanRequested, [this](const ScanSource& s) {
            source = s;
            ++count;
        });
    }
};

// Searches depth first, a row before its children, comparing only column 0's display text. The
// first match wins, and an invalid index means none was found.
QModelIndex findRow(const QAbstractItemModel& model, const QString& drive, const QModelIndex& parent = {})
{
    for (int r = 0; r < model.rowCount(parent); ++r) {
        const QModelIndex index = model.index(r, 0, parent);
        if (index.data().toString() == drive)
            return index;
        const QModelIndex inner = findRow(model, drive, index);
        if (inner.isValid())
            return inner;
    }
    return {};
}

} // namespace

class DevicePageTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_logDir;
  private slots:
    void initTestCase();
    void listRows_data();
    void externalListLogsBusTypes();
    void listRows();
    void sortingKeepsDisksInPlace();
    void emptyListShowsText();
    void showLocalDrivesSwapsModelWithoutEnumerating();
    void refreshEnumeratesAgain();

    void typeTreeStartsAllChecked();
    void groupsFollowTheirItems();
    void otherTogglesAlone();
    void typeChoiceReachesTheScan_data();
    void typeChoiceReachesTheScan();

    void nextWithoutSelectionWarns();
    void imageIsScanned();
    void imagePartitionsAreItsChildren();
    void advancedSettingsDialog();
    void advancedSettingsReachTheScan();
    void imageOpenFailures_data();
    void imageOpenFailures();
    void doubleClickAndEnterScan();
    void lockedDiskIsOpenedOnNext();
    void lockedRowsGiveTrueAdvice_data();
    void lockedRowsGiveTrueAdvice();
    void unreadableVolumeExplainsWhy();
    void fitsTheMinimumWindow();
};

void DevicePageTest::initTestCase()
{
    // The lists log what they see; keep the log out of the working folder.
    LogInitA(QFile::encodeName(m_logDir.filePath("brevindel.log")).constData(), 0, LogKindFile);
    // A user session with the disk service, whoever runs the tests.
    setDeviceAccessHelp({false, true});
}

// What a locked row says depends on who could open it: polkit through UDisks2, or nobody.
void DevicePageTest::lockedRowsGiveTrueAdvice_data()
{
    // asRoot and diskService are fed to setDeviceAccessHelp in the same order as the default pair
    // set in initTestCase.
    QTest::addColumn<bool>("asRoot");
    QTest::addColumn<bool>("diskService");
    QTest::addColumn<int>("openError");
    QTest::addColumn<QString>("said");
    QTest::newRow("user with the disk service")
        << false << true << EACCES << "Your password will be asked for to read it";
    QTest::newRow("user, EPERM") << false << true << EPERM << "Your password will be asked for to read it";
    QTest::newRow("user without the disk service") << false << false << EACCES << "Your user may not read it";
    QTest::newRow("root, disk service or not")
        << true << true << EACCES
        << QStringLiteral("Cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(EACCES)));
    QTest::newRow("root, EPERM")
        << true << false << EPERM
        << QStringLiteral("Cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(EPERM)));
    // Only EACCES and EPERM get advice; any other error is shown as its strerror text, even for a
    // user who has the disk service.
    QTest::newRow("other errors are named")
        << false << true << EIO
        << QStringLiteral("Cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(EIO)));
}

void DevicePageTest::lockedRowsGiveTrueAdvice()
{
    QFETCH(bool, asRoot);
    QFETCH(bool, diskService);
    QFETCH(int, openError);
    QFETCH(QString, said);
    setDeviceAccessHelp({asRoot, diskService});
    // A failing QCOMPARE returns early, so the guard is what puts the default back for the tests
    // that follow.
    auto restore = qScopeGuard([] { setDeviceAccessHelp({false, true}); });
    DeviceInventory inv;
    // The disk has no entries, so row 0 is the disk row itself.
    addDisk(inv, "Kingston DataTraveler (USB)", BusUsb, 64, false, openError);
    NonLocalPartitionListMode model(&inv, nullptr);
    QCOMPARE(model.index(0, FileTypeRecvListModel::InformationColumn).data().toString(), said);
}

void DevicePageTest::externalListLogsBusTypes()
{
    DeviceInventory inv = makeInventory("card");
    // Building the list logs one line for each disk in the inventory, including the system disk
    // that the external-only list leaves out.
    NonLocalPartitionListMode model(&inv, nullptr);
    QFile log(m_logDir.filePath("brevindel.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QList<QByteArray> lines;
    // Lines are trimmed so the check matches whole lines regardless of surrounding whitespace.
    for (const QByteArray& line : text.split('\n'))
        lines << line.trimmed();
    QVERIFY2(lines.contains("Samsung SSD 860 (SATA), bus_type: 11"), text.constData());
    QVERIFY2(lines.contains("Generic SD/MMC (SD), bus_type: 12"), text.constData());
}

void DevicePageTest::listRows_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("showLocal");
    QTest::addColumn<QStringList>("expected");

    // Internal disks and partitions have an empty information column. An unmounted volume shows
    // "*" in place of a mount point, and a missing label is left out.
    const QStringList systemDisk = {"[disk] Samsung SSD 860 (SATA) | 500.0 GB | ",
                                    "  [partition] EFI (/boot/efi, FAT32) | 512.0 MB | ",
                                    "  [partition] (/, UNKNOWN) | 499.5 GB | "};
    // A card alone shows its only volume as a single top-level row, with the disk's name in the
    // information column.
    QTest::newRow("card alone") << "card" << false
                                << QStringList{"[card] CANON_DC (/media/u/CANON_DC, FAT32) | 32.00 GB | Generic "
                                               "SD/MMC (SD)"};
    QTest::newRow("card with local drives")
        << "card" << true
        << QStringList{"[card] Generic SD/MMC (SD) | 32.00 GB | ",
                       "  [card] CANON_DC (/media/u/CANON_DC, FAT32) | 32.00 GB | "} +
               systemDisk;
    // This disk's two volumes are listed under a disk row, unlike the card alone. The exFAT volume
    // has no mount point, hence "*".
    QTest::newRow("usb disk with two partitions")
        << "usbdisk" << false
        << QStringList{"[usb] WD Elements (USB) | 1.000 TB | ", "  [usb] PHOTOS (/media/u/PHOTOS, NTFS) | 1000 GB | ",
                       "  [usb] (*, exFAT) | 512.0 MB | "};
    QTest::newRow("internal disks hidden") << "internal" << false << QStringList{};
    // DATA is 2048 sectors short of 1000 GiB yet rounds to "1000.0 GB". The volume group is a
    // top-level row of its own after both disks, and its description fills the information column.
    QTest::newRow("internal disks shown, spanning volume last")
        << "internal" << true
        << systemDisk + QStringList{"[disk] WD Black SN770 (NVMe) | 1000 GB | ",
                                    "  [partition] DATA (/data, NTFS) | 1000.0 GB | ",
                                    "[partition] vg0 (*, UNKNOWN) | 1.000 GB | Samsung SSD 860;WD Black SN770"};
    QTest::newRow("floppy first") << "floppy" << false << QStringList{"[floppy] DISK1 (*, FAT12) | 1.406 MB | "};
    // The floppy, which sits on no disk, comes before the system disk.
    QTest::newRow("floppy first with local drives")
        << "floppy" << true << QStringList{"[floppy] DISK1 (*, FAT12) | 1.406 MB | "} + systemDisk;
    QTest::newRow("loop device names its file")
        << "loop" << true
        << QStringList{"[disk] loop0 | 48.00 MB | Reads the file /home/u/backups/sd card.img",
                       "  [partition] LOOPCARD (*, FAT32) | 20.00 MB | "};
    // 62914560 sectors make 30 GiB, and each unreadable partition of about 31.46 million sectors
    // shows as 15.00 GB. Every row carries the same advice because the partitions inherit the
    // disk's EACCES.
    QTest::newRow("disk without rights is listed")
        << "locked" << false
        << QStringList{"[usb] Kingston DataTraveler (USB) | 30.00 GB | Your password will be asked for to read it",
                       "  [usb] (*, UNKNOWN) | 15.00 GB | Your password will be asked for to read it",
                       "  [usb] (*, UNKNOWN) | 15.00 GB | Your password will be asked for to read it"};
}

void DevicePageTest::listRows()
{
    QFETCH(QString, fixture);
    QFETCH(bool, showLocal);
    QFETCH(QStringList, expected);
    DeviceInventory inv = makeInventory(fixture);
    std::unique_ptr<FileTypeRecvListModel> model;
    // The full list and the external-only subclass are compared against the same dump format.
    if (showLocal)
        model = std::make_unique<FileTypeRecvListModel>(&inv, nullptr);
    else
        model = std::make_unique<NonLocalPartitionListMode>(&inv, nullptr);
    QCOMPARE(dump(*model), expected);
    // Every top-level row heads its group; no member row does.
    for (int r = 0; r < model->rowCount(); ++r) {
        const QModelIndex top = model->index(r, 0);
        QVERIFY(top.data(FileTypeRecvListModel::GroupRowRole).toBool());
        for (int m = 0; m < model->rowCount(top); ++m)
            QVERIFY(!model->index(m, 0, top).data(FileTypeRecvListModel::GroupRowRole).toBool());
    }
}

void DevicePageTest::sortingKeepsDisksInPlace()
{
    DeviceInventory inv;
    addDisk(inv, "Kingston DataTraveler (USB)", BusUsb, 62914560);
    addEntry(inv, u"b", "", FsFat32, 2048, 4096);
    addEntry(inv, u"C", "", FsFat32, 8192, 2048);
    addEntry(inv, u"a", "", FsFat32, 16384, 8192);
    addDisk(inv, "Generic SD/MMC (SD)", BusSd, 67108864, true);
    addEntry(inv, u"Z", "", FsFat32, 2048, 1024);
    addEntry(inv, u"Y", "", FsFat32, 4096, 512);
    NonLocalPartitionListMode model(&inv, nullptr);
    // Takes the first space-separated word of each child of the given disk row, which is the
    // volume label.
    const auto labels = [&](int disk) {
        QStringList names;
        const QModelIndex parent = model.index(disk, 0);
        for (int r = 0; r < model.rowCount(parent); ++r)
            names << model.index(r, 0, parent).data().toString().section(' ', 0, 0);
        return names;
    };
    // A selection on a partition must follow it when the rows move.
    QPersistentModelIndex picked = model.index(0, 0, model.index(0, 0));
    QCOMPARE(picked.data().toString(), QStringLiteral("b (*, FAT32)"));

    // The disk rows keep inventory order even though the first disk's name sorts after the
    // second's; only the partitions under each disk move.
    model.sort(FileTypeRecvListModel::DriveColumn, Qt::AscendingOrder);
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("Kingston DataTraveler (USB)"));
    QCOMPARE(model.index(1, 0).data().toString(), QStringLiteral("Generic SD/MMC (SD)"));
    // Code-unit order: upper case before lower case.
    QCOMPARE(labels(0), (QStringList{"C", "a", "b"}));
    QCOMPARE(labels(1), (QStringList{"Y", "Z"}));
    // "b" moved from row 0 to row 2 under the name sort, and the persistent index followed it.
    QCOMPARE(picked.row(), 2);
    QCOMPARE(picked.data().toString(), QStringLiteral("b (*, FAT32)"));

    // Capacities are a 8192, b 4096, C 2048 and Z 1024, Y 512 sectors, so descending order puts
    // "b" at row 1.
    model.sort(FileTypeRecvListModel::CapacityColumn, Qt::DescendingOrder);
    QCOMPARE(labels(0), (QStringList{"a", "b", "C"}));
    QCOMPARE(labels(1), (QStringList{"Z", "Y"}));
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("Kingston DataTraveler (USB)"));
    QCOMPARE(picked.row(), 1);

    // A column of -1 brings back inventory order, which puts "b" first again.
    model.sort(-1);
    QCOMPARE(labels(0), (QStringList{"b", "C", "a"}));
    QCOMPARE(labels(1), (QStringList{"Z", "Y"}));
    QCOMPARE(picked.row(), 0);
}

void DevicePageTest::emptyListShowsText()
{
    // The internal fixture has no external disk, so the default list is empty. The label is
    // checked with isVisibleTo because the page is never shown.
    CDevicePage page(enumerator("internal"));
    QCOMPARE(page.deviceModel()->rowCount(), 0);
    QCOMPARE(page.emptyListLabel()->text(),
             QStringLiteral("No card detected. Please connect your card and click the 'Refresh' button."));
    QVERIFY(page.emptyListLabel()->isVisibleTo(&page));
    // Showing local drives lists the internal disks and hides the empty-list text.
    page.showLocalDrivesAction()->trigger();
    QVERIFY(page.deviceModel()->rowCount() > 0);
    QVERIFY(!page.emptyListLabel()->isVisibleTo(&page));
}

void DevicePageTest::showLocalDrivesSwapsModelWithoutEnumerating()
{
    int calls = 0;
    CDevicePage page(enumerator("card", &calls));
    // Enumerated once when the page is built.
    QCOMPARE(calls, 1);
    QVERIFY(!page.showLocalDrivesAction()->isChecked());
    QCOMPARE(page.showLocalDrivesAction()->toolTip(), QStringLiteral("Show/Hide local drives."));
    QCOMPARE(page.deviceModel()->rowCount(), 1);
    QTreeView* view = page.deviceList();

    page.showLocalDrivesAction()->trigger();
    QVERIFY(page.showLocalDrivesAction()->isChecked());
    QVERIFY(!page.deviceModel()->externalOnly());
    // Two top-level rows: the card disk and the system disk.
    QCOMPARE(page.deviceModel()->rowCount(), 2);
    QCOMPARE(view->model(), page.deviceModel());
    // Partitions are shown under their disks without a click.
    QVERIFY(view->isExpanded(page.deviceModel()->index(1, 0)));

    // The chosen card stays chosen when the list changes around it.
    view->setCurrentIndex(findRow(*page.deviceModel(), "CANON_DC (/media/u/CANON_DC, FAT32)"));
    page.showLocalDrivesAction()->trigger();
    QVERIFY(page.deviceModel()->externalOnly());
    QCOMPARE(page.deviceModel()->rowCount(), 1);
    // Toggling back reuses the inventory already held; nothing is enumerated again.
    QCOMPARE(calls, 1);
    const QModelIndexList selected = view->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.front().data().toString(), QStringLiteral("CANON_DC (/media/u/CANON_DC, FAT32)"));
    // The same view widget stays in place across both toggles.
    QCOMPARE(page.deviceList(), view);
}

void DevicePageTest::refreshEnumeratesAgain()
{
    int calls = 0;
    QString fixture = "internal";
    // The lambda captures fixture by reference, so a refresh sees the new fixture name.
    CDevicePage page([&] {
        ++calls;
        return makeInventory(fixture);
    });
    QTreeView* view = page.deviceList();
    QCOMPARE(page.deviceModel()->rowCount(), 0);
    fixture = "card";
    page.refreshAction()->trigger();
    // One enumeration at construction and one on refresh.
    QCOMPARE(calls, 2);
    QCOMPARE(page.deviceList(), view);
    QCOMPARE(view->model(), page.deviceModel());
    QCOMPARE(dump(*page.deviceModel()).value(0).section(" | ", 0, 0),
             QStringLiteral("[card] CANON_DC (/media/u/CANON_DC, FAT32)"));
    QVERIFY(!page.emptyListLabel()->isVisibleTo(&page));
    // The card fixture holds the system disk and the card, which is two disks.
    QCOMPARE(page.inventory().disks.size(), size_t(2));
}

void DevicePageTest::typeTreeStartsAllChecked()
{
    CFileTypeTree tree;
    // Six groups in this order, each starting checked, followed by a separate "Other" item.
    const QStringList groups = {"Graphics", "Documents", "Archives", "Multimedia", "Email", "Databases and Financials"};
    QCOMPARE(tree.groupCount(), int(groups.size()));
    for (int g = 0; g < tree.groupCount(); ++g) {
        QCOMPARE(tree.groupItem(g)->text(0), groups[g]);
        QCOMPARE(tree.groupItem(g)->checkState(0), Qt::Checked);
    }
    QCOMPARE(tree.otherItem()->text(0), QStringLiteral("Other"));
    QVERIFY(tree.otherChecked());

    // Groups in tree order, items in table order: Graphics opens with MAX, the last group
    // ends with SQLite (code 99), and every row of the table is there once.
    const std::vector<int32_t> codes = tree.checkedTypes();
    // Every code in the table appears exactly once among the checked types.
    QCOMPARE(codes.size(), RawFileTypeTable::Get().AllCodes().size());
    QCOMPARE(codes.front(), int32_t(RawMAX));
    QCOMPARE(codes.back(), int32_t{99});
    QVERIFY(tree.uncheckedTypes().empty());
    QCOMPARE(tree.groupItem(0)->child(0)->text(0), QStringLiteral("3d Studio Max file(.max)"));
    QCOMPARE(tree.groupItem(3)->child(0)->text(0), QStringLiteral("3GP Multimedia file(.3gp)"));
    QCOMPARE(tree.typeItem(RawJPG)->parent(), tree.groupItem(0));
    // Type items carry an icon.
    QVERIFY(!tree.typeItem(RawJPG)->icon(0).isNull());
}

void DevicePageTest::groupsFollowTheirItems()
{
    CFileTypeTree tree;
    QTreeWidgetItem* graphics = tree.groupItem(0);
    QTreeWidgetItem* jpg = tree.typeItem(RawJPG);

    // Space on an item toggles it; its group shows partly checked.
    tree.setFocus();
    tree.setCurrentItem(jpg);
    QTest::keyClick(&tree, Qt::Key_Space);
    QCOMPARE(jpg->checkState(0), Qt::Unchecked);
    QCOMPARE(graphics->checkState(0), Qt::PartiallyChecked);
    // Only JPG is reported unchecked; the group's partial state is derived from its items.
    QCOMPARE(tree.uncheckedTypes(), (std::vector<int32_t>{RawJPG}));

    // Toggling a partly checked group checks all of it.
    tree.setCurrentItem(graphics);
    QTest::keyClick(&tree, Qt::Key_Space);
    QCOMPARE(graphics->checkState(0), Qt::Checked);
    QCOMPARE(jpg->checkState(0), Qt::Checked);

    // And toggling it again clears all of it, and nothing outside it.
    QTest::keyClick(&tree, Qt::Key_Space);
    for (int i = 0; i < graphics->childCount(); ++i)
        QCOMPARE(graphics->child(i)->checkState(0), Qt::Unchecked);
    // The count equals the number of Graphics children, so no type outside that group was cleared.
    QCOMPARE(tree.uncheckedTypes().size(), size_t(graphics->childCount()));
    QCOMPARE(tree.groupItem(1)->checkState(0), Qt::Checked);
    QVERIFY(tree.otherChecked());

    // Checking every item one by one checks the group.
    for (int i = 0; i < graphics->childCount(); ++i)
        graphics->child(i)->setCheckState(0, Qt::Checked);
    QCOMPARE(graphics->checkState(0), Qt::Checked);

    // Replaces the whole choice: only PDF stays checked, Documents shows partly checked and
    // Graphics shows unchecked.
    tree.setCheckedTypes({RawPDF});
    QCOMPARE(tree.checkedTypes(), (std::vector<int32_t>{RawPDF}));
    QCOMPARE(tree.groupItem(1)->checkState(0), Qt::PartiallyChecked);
    QCOMPARE(tree.groupItem(0)->checkState(0), Qt::Unchecked);
}

void DevicePageTest::otherTogglesAlone()
{
    CFileTypeTree tree;
    const auto before = tree.checkedTypes();
    tree.setFocus();
    tree.setCurrentItem(tree.otherItem());
    QTest::keyClick(&tree, Qt::Key_Space);
    QVERIFY(!tree.otherChecked());
    // "Other" is not a type code: toggling it leaves checkedTypes unchanged.
    QCOMPARE(tree.checkedTypes(), before);
    QTest::keyClick(&tree, Qt::Key_Space);
    QVERIFY(tree.otherChecked());

    // Clearing every group leaves "Other" as it was.
    for (int g = 0; g < tree.groupCount(); ++g)
        tree.groupItem(g)->setCheckState(0, Qt::Unchecked);
    // Clearing every group empties the type list, while "Other" stays checked on its own.
    QVERIFY(tree.checkedTypes().empty());
    QVERIFY(tree.otherChecked());
}

void DevicePageTest::typeChoiceReachesTheScan_data()
{
    // With "Other" off the scan gets an include list of the checked types; with it on, an exclude
    // list of the unchecked ones.
    QTest::addColumn<QList<int>>("unchecked");
    QTest::addColumn<bool>("other");
    QTest::addColumn<bool>("useInclude");
    QTest::addColumn<QList<int>>("exclude");

    QTest::newRow("one type off, other off: include the rest") << QList<int>{RawJPG} << false << true << QList<int>{};
    QTest::newRow("one type off, other on: exclude it") << QList<int>{RawJPG} << true << false << QList<int>{RawJPG};
    QTest::newRow("all on, other on: exclude nothing") << QList<int>{} << true << false << QList<int>{};
    // The exclude list is expected as BMP then ZIP although ZIP was unchecked first, because the
    // list follows tree order and Graphics comes before Archives.
    QTest::newRow("two off across groups, other on")
        << QList<int>{RawZIP, RawBMP} << true << false << QList<int>{RawBMP, RawZIP};
}

void DevicePageTest::typeChoiceReachesTheScan()
{
    QFETCH(QList<int>, unchecked);
    QFETCH(bool, other);
    QFETCH(bool, useInclude);
    QFETCH(QList<int>, exclude);

    QTemporaryDir dir;
    CDevicePage page(enumerator("internal"));
    // Opening the image lists it and makes it the current row, so "Next" has a device without any
    // other selection.
    QVERIFY(page.openImage(writeImage(dir, "card.img", 16)));
    for (int code : unchecked)
        page.typeTree()->typeItem(code)->setCheckState(0, Qt::Unchecked);
    page.typeTree()->setOtherChecked(other);
    ScanCatcher caught(page);
    page.wizardButtons()->nextButton()->click();
    QCOMPARE(caught.count, 1);
    const ScanSource& s = *caught.source;

    std::vector<int32_t> expectedEnabled = page.typeTree()->checkedTypes();
    // For example, one unchecked type leaves the table's size minus one enabled codes.
    QCOMPARE(s.settings.enabledTypes.size(), RawFileTypeTable::Get().AllCodes().size() - size_t(unchecked.size()));
    QCOMPARE(s.settings.enabledTypes, expectedEnabled);
    for (int code : unchecked)
        QVERIFY(!s.settings.IsTypeEnabled(code));
    QCOMPARE(s.useInclude, useInclude);
    QCOMPARE(s.useExclude, !useInclude);
    QCOMPARE(s.includeTypes, useInclude ? expectedEnabled : std::vector<int32_t>{});
    QCOMPARE(s.excludeTypes, std::vector<int32_t>(exclude.begin(), exclude.end()));
    // Exactly one of the filter's include and exclude pointers is set, matching useInclude.
    const TypeFilter filter = s.typeFilter();
    QCOMPARE(filter.include != nullptr, useInclude);
    QCOMPARE(filter.exclude != nullptr, !useInclude);
}

void DevicePageTest::nextWithoutSelectionWarns()
{
    CDevicePage page(enumerator("card"));
    ScanCatcher caught(page);
    QCOMPARE(page.wizardButtons()->nextButton()->toolTip(),
             QStringLiteral("Click this when you have the drive selected."));
    // Started before the click, because the click blocks until the warning box is closed.
    const auto message = watchForMessageBox();
    page.wizardButtons()->nextButton()->click();
    QCOMPARE(*message, QStringLiteral("Please select the drive you want to recover."));
    // A warning does not emit scanRequested.
    QCOMPARE(caught.count, 0);
}

void DevicePageTest::imageIsScanned()
{
    QTemporaryDir dir;
    // 40 sectors are 20480 bytes, shown as "20.00 KB".
    const QString path = writeImage(dir, "camera.dd", 40);
    CDevicePage page(enumerator("internal"));
    QVERIFY(page.emptyListLabel()->isVisibleTo(&page));
    QString error;
    QVERIFY2(page.openImage(path, &error), qPrintable(error));
    QVERIFY(!page.emptyListLabel()->isVisibleTo(&page));
    QCOMPARE(dump(*page.deviceModel()),
             QStringList{"[image] camera.dd | 20.00 KB | Disk image " + path});
    // Opening it again selects the same row instead of listing it twice.
    page.deviceList()->clearSelection();
    QVERIFY(page.openImage(path));
    QCOMPARE(page.deviceModel()->rowCount(), 1);

    ScanCatcher caught(page);
    page.wizardButtons()->nextButton()->click();
    QCOMPARE(caught.count, 1);
    const ScanSource& s = *caught.source;
    QVERIFY(s.device);
    QCOMPARE(s.device->GetSectorCount(), uint64_t(40));
    uint8_t sector[512];
    // Sector 39 begins with byte 39, which shows that reads reach the file at the right offset.
    QVERIFY(s.device->ReadSectors(sector, 39, 1));
    QCOMPARE(int(sector[0]), 39);
    QCOMPARE(QString::fromStdString(s.imagePath), path);
    QCOMPARE(s.displayName, QStringLiteral("camera.dd"));
    QVERIFY(!s.disk);
    QVERIFY(!s.entry);
    QCOMPARE(s.inventory, &page.inventory());

    // The image stays listed after a refresh, and the same device is handed over.
    page.refreshAction()->trigger();
    QCOMPARE(page.deviceModel()->rowCount(), 1);
    page.deviceList()->setCurrentIndex(page.deviceModel()->index(0, 0));
    IStorageDev* first = s.device;
    page.wizardButtons()->nextButton()->click();
    QCOMPARE(caught.count, 2);
    // The device opened for the image is kept across the refresh and handed over again, not
    // reopened.
    QCOMPARE(caught.source->device, first);
}

// A copy of a card with three partitions reads like the card: the file on top, its
// partitions under it, each scanned as the volume it is.
void DevicePageTest::imagePartitionsAreItsChildren()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("three.img");
    // 48 MiB is 98304 sectors of 512 bytes.
    QVERIFY(brvtest::runTool("truncate", {"-s", "48M", path}));
    QProcess sfdisk;
    sfdisk.start("sfdisk", {"-q", path});
    // Three primary partitions: 40960 sectors at 2048, 40960 at 43008, and the rest from 83968.
    // The last one is 98304 - 83968 = 14336 sectors, which is 7 MiB.
    sfdisk.write("label: dos\nstart=2048, size=40960, type=c\nstart=43008, size=40960, type=6\nstart=83968, "
                 "type=83\n");
    sfdisk.closeWriteChannel();
    QVERIFY(sfdisk.waitForFinished(30000) && sfdisk.exitCode() == 0);
    // mkfs.fat counts the size in 1 KiB blocks, so 20480 blocks fill each 20 MiB partition. The
    // third partition gets no file system and is listed as "Partition 3 (UNKNOWN)".
    QVERIFY(brvtest::runTool("mkfs.fat", {"-F", "32", "-n", "DEMOCARD", "--offset=2048", path, "20480"}));
    QVERIFY(brvtest::runTool("mkfs.fat", {"-F", "16", "-n", "SECOND", "--offset=43008", path, "20480"}));

    CDevicePage page(enumerator("internal"));
    QString error;
    QVERIFY2(page.openImage(path, &error), qPrintable(error));
    QCOMPARE(dump(*page.deviceModel()),
             (QStringList{"[image] three.img | 48.00 MB | Disk image " + path,
                          "  [partition] DEMOCARD (FAT32) | 20.00 MB | Partition 1 of three.img",
                          "  [partition] SECOND (FAT16) | 20.00 MB | Partition 2 of three.img",
                          "  [partition] Partition 3 (UNKNOWN) | 7.000 MB | Partition 3 of three.img"}));
    const QModelIndex image = page.deviceModel()->index(0, 0);
    QVERIFY(image.data(FileTypeRecvListModel::GroupRowRole).toBool());
    QVERIFY(!page.deviceModel()->index(1, 0, image).data(FileTypeRecvListModel::GroupRowRole).toBool());
    // The whole path is in the tooltip, however narrow the column.
    QVERIFY(page.deviceModel()
                ->index(0, FileTypeRecvListModel::InformationColumn)
                .data(Qt::ToolTipRole)
                .toString()
                .contains(path));

    ScanCatcher caught(page);
    page.deviceList()->setCurrentIndex(page.deviceModel()->index(1, 0, image));
    page.wizardButtons()->nextButton()->click();
    QCOMPARE(caught.count, 1);
    const ScanSource& s = *caught.source;
    QVERIFY(s.device);
    QCOMPARE(s.device->GetSectorCount(), uint64_t(40960));
    QCOMPARE(s.device->GetDeviceType(), int(DevPartition));
    // The window starts at the partition: its first sector is the FAT16 boot sector.
    uint8_t sector[512];
    QVERIFY(s.device->ReadSectors(sector, 0, 1));
    // A FAT16 boot sector stores its file system label at byte 54. Finding it in sector 0 of the
    // device shows that the device starts at sector 43008 of the file.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(sector) + 54, 5), QByteArray("FAT16"));
    QCOMPARE(s.displayName, QStringLiteral("SECOND (FAT16)"));
    QCOMPARE(QString::fromStdString(s.imagePath), path);
    QVERIFY(!s.disk);
    QVERIFY(!s.entry);

    // The image row itself is still the whole file.
    page.deviceList()->setCurrentIndex(image);
    page.wizardButtons()->nextButton()->click();
    QCOMPARE(caught.count, 2);
    // The whole file, 98304 sectors.
    QCOMPARE(caught.source->device->GetSectorCount(), uint64_t(98304));
}

// The RAW switches: the size and "only" follow "Recover RAW files:", every other switch of
// the record is left as it was, "Default" restores the defaults.
void DevicePageTest::advancedSettingsDialog()
{
    SearchSettings start;
    start.maxRawFileSize = 5000000000ull; // more than the field takes
    CAdvanceSettingMasterDlg dialog(start);
    // A size too large for the field is clamped to the largest int.
    QCOMPARE(dialog.maxSizeBox()->value(), std::numeric_limits<int>::max());
    QVERIFY(dialog.rawEnabledBox()->isChecked());
    QVERIFY(!dialog.rawOnlyBox()->isChecked());

    dialog.rawOnlyBox()->setChecked(true);
    dialog.rawEnabledBox()->setChecked(false);
    // Turning "Recover RAW files" off also clears "only", and disables both "only" and the size
    // field.
    QVERIFY(!dialog.rawOnlyBox()->isChecked());
    QVERIFY(!dialog.rawOnlyBox()->isEnabled());
    QVERIFY(!dialog.maxSizeBox()->isEnabled());
    dialog.rawEnabledBox()->setChecked(true);
    QVERIFY(dialog.rawOnlyBox()->isEnabled());
    dialog.maxSizeBox()->setValue(-5);
    // The spin box stops at 0, so a negative value cannot be entered.
    QCOMPARE(dialog.maxSizeBox()->value(), 0);
    dialog.maxSizeBox()->setValue(1000000);
    dialog.rawOnlyBox()->setChecked(true);

    SearchSettings other;
    other.useSecondFAT = false;
    other.enabledTypes = {32};
    // apply copies only the RAW fields onto the record it is given; useSecondFAT and enabledTypes
    // keep their values from `other`.
    const SearchSettings applied = dialog.apply(other);
    QVERIFY(applied.rawEnabled);
    QVERIFY(applied.rawOnly);
    QCOMPARE(applied.maxRawFileSize, uint64_t(1000000));
    QVERIFY(!applied.useSecondFAT);
    QCOMPARE(applied.enabledTypes, std::vector<int32_t>{32});

    auto* defaults = dialog.findChild<QPushButton*>(QStringLiteral("defaultButton"));
    QVERIFY(defaults);
    QCOMPARE(defaults->text(), QStringLiteral("Default"));
    // "Default" is found by its object name and checked through what apply returns afterwards.
    defaults->click();
    const SearchSettings restored = dialog.apply(other);
    QVERIFY(restored.rawEnabled);
    QVERIFY(!restored.rawOnly);
    QCOMPARE(restored.maxRawFileSize, kDefaultMaxRawFileSize);
}

void DevicePageTest::advancedSettingsReachTheScan()
{
    CDevicePage page(enumerator("card"));
    ScanCatcher caught(page);
    // Selects the card's only row so that "Next" can emit.
    page.deviceList()->setCurrentIndex(page.deviceModel()->index(0, 0));
    // Answers the dialog the action opens: OK with the values given, or Cancel.
    auto answer = [&](bool ok, int size, bool rawOnly) {
        // Queued before the trigger, so it runs inside the dialog's modal loop. A failing QVERIFY
        // here leaves only the lambda, not the test.
        QTimer::singleShot(0, &page, [=] {
            auto* dialog = qobject_cast<CAdvanceSettingMasterDlg*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            dialog->maxSizeBox()->setValue(size);
            dialog->rawOnlyBox()->setChecked(rawOnly);
            ok ? dialog->accept() : dialog->reject();
        });
        page.advancedSettingsAction()->trigger();
    };
    // Before any dialog, the scan gets the default size and "only" off.
    page.wizardButtons()->nextButton()->click();
    QCOMPARE(caught.count, 1);
    QCOMPARE(caught.source->settings.maxRawFileSize, kDefaultMaxRawFileSize);
    QVERIFY(!caught.source->settings.rawOnly);

    answer(true, 2000000, true);
    answer(false, 7, false); // Cancel keeps what OK stored
    page.wizardButtons()->nextButton()->click();
    QCOMPARE(caught.count, 2);
    QCOMPARE(caught.source->settings.maxRawFileSize, uint64_t(2000000));
    QVERIFY(caught.source->settings.rawOnly);
    QVERIFY(caught.source->settings.rawEnabled);
    // The dialog does not touch the type list, so it reaches the scan filled.
    QVERIFY(!caught.source->settings.enabledTypes.empty());
}

void DevicePageTest::imageOpenFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("empty") << "empty";
    QTest::newRow("folder") << "folder";
}

void DevicePageTest::imageOpenFailures()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString path = dir.filePath("none.img");
    // Three failures: a path that does not exist, a zero-byte file and a folder. Each must be
    // refused with the path in the error and no row added.
    if (kind == "empty")
        path = writeImage(dir, "empty.img", 0);
    else if (kind == "folder")
        path = dir.path();
    CDevicePage page(enumerator("internal"));
    QString error;
    QVERIFY(!page.openImage(path, &error));
    QVERIFY2(error.contains(path), qPrintable(error));
    QCOMPARE(page.deviceModel()->rowCount(), 0);
}

void DevicePageTest::doubleClickAndEnterScan()
{
    CDevicePage page(enumerator("usbdisk"));
    // The page is shown at a real size so that the row has a visible rectangle to click.
    page.resize(900, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    ScanCatcher caught(page);
    QTreeView* view = page.deviceList();
    const QModelIndex photos = findRow(*page.deviceModel(), "PHOTOS (/media/u/PHOTOS, NTFS)");
    QVERIFY(photos.isValid());
    const QRect rect = view->visualRect(photos);
    QVERIFY(!rect.isEmpty());
    // The first click of a double-click arrives as a press of its own.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    QCOMPARE(caught.count, 0);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    QCOMPARE(caught.count, 1);
    // The system disk's entries are 0 and 1, so PHOTOS is entry 2 and exFAT is entry 3, both on
    // disk 1.
    const DeviceListEntry& entry = page.inventory().entries[2];
    QCOMPARE(caught.source->entry, &entry);
    QCOMPARE(caught.source->device, entry.device.get());
    QCOMPARE(caught.source->disk, &page.inventory().disks[1]);
    QCOMPARE(caught.source->displayName, QStringLiteral("PHOTOS (/media/u/PHOTOS, NTFS)"));

    // Enter scans the current row.
    view->setFocus();
    view->setCurrentIndex(findRow(*page.deviceModel(), "(*, exFAT)"));
    // Return on the current row starts the scan just as a double-click does.
    QTest::keyClick(view, Qt::Key_Return);
    QCOMPARE(caught.count, 2);
    QCOMPARE(caught.source->entry, &page.inventory().entries[3]);
    QCOMPARE(caught.source->disk, &page.inventory().disks[1]);
}

void DevicePageTest::lockedDiskIsOpenedOnNext()
{
    // A disk the enumeration could not open, whose node turns out readable on "Next".
    QTemporaryDir dir;
    // A readable 64-sector file stands as the node; the enumeration still reports EACCES for it.
    const QString node = writeImage(dir, "sdz", 64);
    CDevicePage page([&] {
        DeviceInventory inv;
        addDisk(inv, "Kingston DataTraveler (USB)", BusUsb, 64, false, EACCES);
        inv.disks.back().path = node.toStdString();
        return inv;
    });
    // The row gives the advice for a user who has the disk service, which is the default set in
    // initTestCase.
    QCOMPARE(page.deviceModel()->index(0, FileTypeRecvListModel::InformationColumn).data().toString(),
             QStringLiteral("Your password will be asked for to read it"));
    ScanCatcher caught(page);
    page.deviceList()->setCurrentIndex(page.deviceModel()->index(0, 0));
    page.wizardButtons()->nextButton()->click();
    QCOMPARE(caught.count, 1);
    QVERIFY(caught.source->device);
    QCOMPARE(caught.source->device->GetSectorCount(), uint64_t(64));
    uint8_t sector[512];
    // Sector 63 begins with 63, so the device reads the node itself.
    QVERIFY(caught.source->device->ReadSectors(sector, 63, 1));
    QCOMPARE(int(sector[0]), 63);
    QCOMPARE(caught.source->disk, &page.inventory().disks[0]);

    // Opened once: the second "Next" hands over the same device.
    IStorageDev* first = caught.source->device;
    page.wizardButtons()->nextButton()->click();
    QCOMPARE(caught.count, 2);
    // The device opened on the first "Next" is kept and handed over again.
    QCOMPARE(caught.source->device, first);
}

void DevicePageTest::unreadableVolumeExplainsWhy()
{
    CDevicePage page([] {
        DeviceInventory inv;
        addDisk(inv, "Kingston DataTraveler (USB)", BusUsb, 64, false, ENOENT);
        addEntry(inv, u"GONE", "", FsFat32, 0, 64, false);
        // A node that does not exist, so the open on "Next" fails with ENOENT.
        inv.entries.back().nodePath = "/nonexistent/brevindel-test-node";
        return inv;
    });
    ScanCatcher caught(page);
    page.deviceList()->setCurrentIndex(page.deviceModel()->index(0, 0));
    QCOMPARE(page.deviceList()->currentIndex().data().toString(), QStringLiteral("GONE (*, FAT32)"));
    const auto message = watchForMessageBox();
    page.wizardButtons()->nextButton()->click();
    QCOMPARE(caught.count, 0);
    // The box names the row and the system's text for the error; nothing is emitted.
    QVERIFY2(message->contains("GONE (*, FAT32)"), qPrintable(*message));
    QVERIFY2(message->contains(QString::fromLocal8Bit(std::strerror(ENOENT))), qPrintable(*message));
}

void DevicePageTest::fitsTheMinimumWindow()
{
    CDevicePage page(enumerator("usbdisk"));
    const QSize hint = page.minimumSizeHint();
    // The page's minimum size hint must fit within 610x480.
    QVERIFY2(hint.width() <= 610 && hint.height() <= 480,
             qPrintable(QStringLiteral("%1x%2").arg(hint.width()).arg(hint.height())));
    page.resize(610, 480);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    // Both panes and the buttons stay on the page.
    QVERIFY(page.typeTree()->width() > 0);
    // The device list must get more than half the width of the type tree.
    QVERIFY(page.deviceList()->width() > page.typeTree()->width() / 2);
    const QPushButton* nextButton = page.wizardButtons()->nextButton();
    // The whole "Next" button must lie inside the page rectangle.
    QVERIFY(page.rect().contains(QRect(nextButton->mapTo(&page, QPoint(0, 0)), nextButton->size())));
}

QTEST_MAIN(DevicePageTest)
#include "test_gui_device_page.moc"
