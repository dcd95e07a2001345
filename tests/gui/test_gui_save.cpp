// Saving from the GUI: the checks refuse before anything is read, a save of checked files
// out of a real FAT image gives the same bytes, cancels end the run, and the one-file save
// removes what a cancel left.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "card_fixture.h"
#include "catalogue/file_node.h"
#include "fs/volume_opener.h"
#include "gui_test_support.h"
#include "location_opener.h"
#include "save_dialogs.h"
#include "save_flow.h"
#include "storage/disk_dev.h"
#include "support/fake_properties.h"
#include "wizard_buttons.h"

using namespace brv;
using namespace brvtest;
using namespace brv::gui;

// Defined in another source of this test program; main runs it before the save-flow tests and ORs
// its status with theirs, so a failure in either gives a nonzero exit.
int runDestinationChecksTests(int argc, char** argv);

namespace {

// Compared for equality with the message box text, so every space and line break, including the "
// \n " pairs, must match the refusal character for character.
const QString kFatMessage = QStringLiteral(
    "The file system of the destination volume is FAT, \n FAT format can't support single file larger than 4GB, "
    "\nPlease save on the NTFS volume or other volumes that support single file larger than 4GB.");
// The refusal for an encrypted file going to a destination that refusesBeforeReading_data marks as
// vfat or exfat.
const QString kEncryptedMessage =
    QStringLiteral("Encrypted file must be recovered on an NTFS partition,\nplease assign it to other drives.");
// The only message refusesBeforeReading accepts when a run that passed the FAT and encryption
// checks still stops.
const QString kFreeSpaceMessage = QStringLiteral("The free space is not enough, please select other drives!");

// Counts reads, and makes each one slow when asked, so that a cancel lands mid-save.
class WatchedDevice : public IStorageDev {
  public:
    // inner may be null: then every read fails, but it is still counted, and the device reports 1
    // << 20 sectors and type 0. A delayMs of 0 means no sleep at all.
    explicit WatchedDevice(IStorageDev* inner, int delayMs = 0) : m_inner(inner), m_delayMs(delayMs) {}
    // The count goes up before the sleep and before forwarding, so an attempted read shows in
    // reads even when inner is null or the read fails; a count of 0 proves no read was tried.
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override
    {
        ++reads;
        // Sleeps on whichever thread calls it. At 40 ms a read, a save of the card takes long
        // enough for a cancel or a question to arrive while reads are still going on.
        if (m_delayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        return m_inner && m_inner->ReadSectors(buffer, firstSector, sectorCount);
    }
    uint64_t GetSectorCount() override { return m_inner ? m_inner->GetSectorCount() : 1 << 20; }
    int GetDeviceType() override { return m_inner ? m_inner->GetDeviceType() : 0; }
    // Atomic because the tests poll it with load() while a save is in progress.
    std::atomic<int> reads{0};

  private:
    IStorageDev* m_inner;
    int m_delayMs;
};

// Answers whatever modal window comes up, and remembers what it said.
class ModalWatcher : public QObject {
  public:
    // Chooses between the Yes and No buttons; a box that has neither is accepted instead.
    bool answerYes = true;
    // Clicks Cancel on a running save dialog as soon as it is enabled; the "Quit Saving?" box that
    // follows is answered by answerYes like any other message box.
    bool cancelSave = false;
    // The box is still recorded and marked handled, so it is read once and never answered by the
    // watcher.
    bool leaveQuestionOpen = false; // read a question, do not answer it
    QStringList messages;
    QStringList details;      // the informative text under each message
    // Looked up by object name with findChild; when no child has that name, the Yes/No choice
    // applies as usual.
    QString pressButtonNamed; // a message box button to press instead of Yes/No/OK
    QString shownAddress;     // what a CLocationDialog offered to copy
    // Read from a CSaveCompleteDlg; problems stays empty when that dialog has no problem label.
    QString heading, count, location, problems;
    QStringList problemRows; // path, tab, problem

    // Acts only on timer ticks, which the nested event loops of modal dialogs keep delivering. The
    // watcher must therefore exist before the call that shows the window.
    ModalWatcher()
    {
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, &ModalWatcher::poll);
        m_timer.start();
    }

  private:
    // Clicks are queued: a click that opens a nested dialog would otherwise block this
    // timer's own slot, and the timer would never fire again.
    static void later(QObject* target, const char* method)
    {
        // Invokes the slot by name ("click", "accept", "reject"), so it runs on a later pass of
        // the event loop, after poll has returned.
        QMetaObject::invokeMethod(target, method, Qt::QueuedConnection);
    }
    void poll()
    {
        // m_handled keeps a window from being read and answered again on later ticks while its
        // queued click is still pending.
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == m_handled)
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            m_handled = box;
            messages << box->text();
            details << box->informativeText();
            // Returning here leaves the box open for the test to answer itself.
            if (leaveQuestionOpen)
                return;
            // The named button, when found, replaces the Yes/No choice.
            QAbstractButton* button = box->button(answerYes ? QMessageBox::Yes : QMessageBox::No);
            if (!pressButtonNamed.isEmpty())
                if (auto* named = box->findChild<QAbstractButton*>(pressButtonNamed))
                    button = named;
            if (button)
                later(button, "click");
            else
                later(box, "accept");
        } else if (auto* complete = qobject_cast<CSaveCompleteDlg*>(modal)) {
            // Marked handled, so its labels are read once and recorded once.
            m_handled = complete;
            heading = complete->headingLabel()->text();
            count = complete->countLabel()->text();
            location = complete->locationLabel()->text();
            if (complete->problemLabel())
                problems = complete->problemLabel()->text();
            // The model may be null when there is nothing to list; each row is column 0 and column
            // 1 joined by a tab.
            if (QStandardItemModel* model = complete->problemModel())
                for (int row = 0; row < model->rowCount(); ++row)
                    problemRows << model->item(row, 0)->text() + QLatin1Char('\t') + model->item(row, 1)->text();
            later(complete, "accept");
        } else if (auto* where = qobject_cast<CLocationDialog*>(modal)) {
            // Only the offered address is recorded; the dialog is then rejected so the flow that
            // opened it carries on.
            m_handled = where;
            shownAddress = where->addressField()->text();
            later(where, "reject");
        } else if (auto* running = qobject_cast<CRecoveringDlg*>(modal)) {
            if (cancelSave && running->cancelButton()->isEnabled())
                later(running->cancelButton(), "click");
        } else if (auto* one = qobject_cast<CRBClickRecoverFileDlg*>(modal)) {
            if (cancelSave && one->cancelButton()->isEnabled())
                later(one->cancelButton(), "click");
        }
    }
    // A QPointer becomes null when its window is destroyed, so a later window that reuses the same
    // address is not mistaken for one already handled.
    QPointer<QWidget> m_handled;
    QTimer m_timer;
};

// A folder node of size 0, used both for the results root and for hand-built volumes.
CFileSystemNode* newRoot(const std::u16string& name)
{
    auto* root = new CFileSystemNode;
    root->SetProperties(new test::FakeProperties(name, 0, AttrFolder));
    return root;
}

// A card image made by mkfs.fat and mtools, its volume's tree under a results root.
struct FatCard {
    // Holds the image and the host copies of its files; all of them are removed with the card.
    QTemporaryDir dir;
    QString image;
    // A QMap is ordered by key, so the files are copied into the image in path order.
    QMap<QString, QByteArray> files; // path in the image → content
    std::unique_ptr<CDiskDev> disk;
    OpenedVolume volume;
    NodeTreePtr results;
    CFileSystemNode* tree = nullptr;

    bool make()
    {
        image = dir.filePath(QStringLiteral("card.img"));
        files = {{QStringLiteral("DCIM/IMG_0001.JPG"), pattern(150000, 1)},
                 {QStringLiteral("DCIM/IMG_0002.JPG"), pattern(70001, 2)},
                 {QStringLiteral("DCIM/SKIP.BIN"), pattern(40000, 3)},
                 {QStringLiteral("Notes from the trip.txt"), pattern(3000, 4)},
                 {QStringLiteral("Big Movie.mov"), pattern(900000, 5)}};
        // mkfs.fat -C creates the image file itself, 8192 blocks of 1 KiB. mmd makes DCIM first,
        // since mcopy to ::/DCIM/... needs the folder to exist.
        if (!runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), image, QStringLiteral("8192")}) ||
            !runTool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/DCIM")}))
            return false;
        // Host copies are named src0, src1, …, so long names with spaces are given only inside the
        // image.
        int n = 0;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            const QString host = dir.filePath(QStringLiteral("src%1").arg(n++));
            QFile f(host);
            // A short write counts as failure, just as an open that fails does.
            if (!f.open(QIODevice::WriteOnly) || f.write(it.value()) != it.value().size())
                return false;
            f.close();
            if (!runTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, host, QStringLiteral("::/") + it.key()}))
                return false;
        }
        // Fills disk and volume from the image; volume.root is the file tree that was read from
        // it.
        if (!openImageVolume(image, disk, volume))
            return false;
        // The volume's tree is released from volume.root and hung under a new results root. Check
        // states are refreshed once the tree is complete, before any file is checked.
        CFileSystemNode* root = newRoot(u"Root");
        results.reset(root);
        tree = volume.root.release();
        root->AppendChild(tree);
        RefreshCheckStates(root);
        return true;
    }
    CFileSystemNode* root() { return static_cast<CFileSystemNode*>(results.get()); }
    // A null folder means the top of the volume. A name that is not found gives null, which
    // check() turns into false so the QVERIFY fails.
    CFileNode* node(const char16_t* folder, const char16_t* name)
    {
        CFileNode* parent = folder ? childNamed(tree, folder) : tree;
        return childNamed(parent, name);
    }
    bool check(CFileNode* node)
    {
        if (!node)
            return false;
        // Checks the node through the root, so that ancestors take a matching partial or full
        // state.
        root()->SetCheckState(node, false, CheckChecked);
        return true;
    }
};

// Root → vol → Videos → {small.txt, the.file (checked)}: nodes with sizes only.
NodeTreePtr handBuiltTree(uint64_t size, uint16_t attributes)
{
    // Its nodes have sizes and attributes but no data on any device, so the tree serves checks
    // that refuse before reading, or saves from a device that gives nothing.
    NodeTreePtr results(newRoot(u"Root"));
    auto* root = static_cast<CFileSystemNode*>(results.get());
    auto* volume = newRoot(u"vol");
    volume->SetSourceContext(0, 8);
    volume->SetFileSystemType(FsNtfs);
    root->AppendChild(volume);
    auto* folder = new CFileNode;
    folder->SetProperties(new test::FakeProperties(u"Videos", 0, AttrFolder));
    volume->AppendChild(folder);
    auto* small = new CFileNode;
    small->SetProperties(new test::FakeProperties(u"small.txt", 10));
    folder->AppendChild(small);
    auto* file = new CFileNode;
    file->SetProperties(new test::FakeProperties(u"the.file", size, attributes));
    folder->AppendChild(file);
    RefreshCheckStates(root);
    root->SetCheckState(file, false, CheckChecked); // Videos is now partly checked
    return results;
}

// A folder "mnt" that a fake mountinfo mounts as fsType from /dev/sdz1 (240:1), and a fake
// sysfs in which sdz1 is a partition of disk sdz.
struct FakeMount {
    QTemporaryDir dir;
    QString folder;
    shell::DestinationPaths paths;

    bool make(const QByteArray& fsType)
    {
        // Resolved once, so folder and the mount point written into mountinfo are the same string,
        // with no symlink in it.
        const QString root = QFileInfo(dir.path()).canonicalFilePath();
        folder = root + QStringLiteral("/mnt");
        const QString sys = root + QStringLiteral("/sys");
        const QString part = sys + QStringLiteral("/block/sdz/sdz1");
        if (!QDir().mkpath(folder) || !QDir().mkpath(part) || !QDir().mkpath(sys + QStringLiteral("/dev/block")))
            return false;
        // A "partition" file holding 1 is what marks sdz1 as a partition of sdz in this fake
        // sysfs.
        QFile partition(part + QStringLiteral("/partition"));
        if (!partition.open(QIODevice::WriteOnly) || partition.write("1\n") != 2)
            return false;
        partition.close();
        // Like /sys/dev/block/MAJOR:MINOR, 240:1 links to the partition's folder; the same 240:1
        // appears as the device of the second mountinfo line.
        if (!QFile::link(part, sys + QStringLiteral("/dev/block/240:1")))
            return false;
        QFile table(root + QStringLiteral("/mountinfo"));
        if (!table.open(QIODevice::WriteOnly))
            return false;
        // Two mountinfo lines: mount 21 is / on /dev/sda1 (ext4), and mount 30, a child of 21,
        // mounts folder with fsType from /dev/sdz1. The "-" separates the optional fields from the
        // file system type.
        table.write("21 1 8:1 / / rw - ext4 /dev/sda1 rw\n30 21 240:1 / " + QFile::encodeName(folder) + " rw - " +
                    fsType + " /dev/sdz1 rw\n");
        table.close();
        paths.mountInfo = QFile::encodeName(table.fileName()).toStdString();
        paths.sysfsRoot = QFile::encodeName(sys).toStdString();
        // This path is never created, so no udev data is found under it.
        paths.udevData = QFile::encodeName(root + QStringLiteral("/udev")).toStdString();
        return true;
    }
};

// A read-only mount for the length of a test: an empty tmpfs, or an image behind a read-only
// loop device (a card mounted read-only while it is being recovered).
struct ReadOnlyMount {
    QTemporaryDir dir;
    QString point;
    QString loop;
    bool mounted = false;

    bool makeTmpfs()
    {
        point = dir.filePath(QStringLiteral("ro"));
        // Mounting needs privileges the test may not have; callers skip when this returns false.
        mounted = QDir().mkpath(point) &&
                  runTool(QStringLiteral("mount"),
                          {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                           QStringLiteral("ro,size=1m"), QStringLiteral("brv-test"), point});
        return mounted;
    }
    bool makeLoop()
    {
        // Builds the image, attaches it read-only and mounts it read-only at point.
        point = dir.filePath(QStringLiteral("card"));
        const QString image = dir.filePath(QStringLiteral("card.img"));
        // ext2: kernels without vfat mount it too, and the check does not ask what the card holds.
        if (!QDir().mkpath(point) ||
            !runTool(QStringLiteral("mke2fs"),
                     {QStringLiteral("-q"), QStringLiteral("-F"), image, QStringLiteral("4M")}))
            return false;
        // -r attaches read-only, -f takes the first free loop device, and --show prints its name
        // on standard output.
        QProcess setup;
        setup.start(QStringLiteral("losetup"),
                    {QStringLiteral("-r"), QStringLiteral("-f"), QStringLiteral("--show"), image});
        if (!setup.waitForFinished(30000) || setup.exitCode() != 0)
            return false;
        // Trimmed to drop the newline losetup ends its output with.
        loop = QString::fromLocal8Bit(setup.readAllStandardOutput()).trimmed();
        mounted = !loop.isEmpty() &&
                  runTool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("ro"), loop, point});
        return mounted;
    }
    // Unmounts first and then detaches the loop device. Runs on every exit, including a skip, and
    // does only the steps that were done.
    ~ReadOnlyMount()
    {
        if (mounted)
            runTool(QStringLiteral("umount"), {point});
        if (!loop.isEmpty())
            runTool(QStringLiteral("losetup"), {QStringLiteral("-d"), loop});
    }
};

// Every file saved under folder, by file name.
QMap<QString, QByteArray> savedFiles(const QString& folder)
{
    // Keyed by file name alone, so files with the same name in different folders would collapse
    // into one entry; the card's five names are distinct.
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        // A file that cannot be opened is left out of the result.
        if (f.open(QIODevice::ReadOnly))
            out.insert(it.fileName(), f.readAll());
    }
    return out;
}

// Gives an empty string unless folder holds exactly one entry; the tests use it to find the single
// top folder a save makes for the one volume.
QString onlyEntry(const QString& folder)
{
    const QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    return entries.size() == 1 ? folder + QLatin1Char('/') + entries.front() : QString();
}

} // namespace

class SaveFlowTest : public QObject {
    Q_OBJECT
  private slots:
    void nothingChecked();
    void savesCheckedFilesByteForByte();
    void refusesBeforeReading_data();
    void refusesBeforeReading();
    void unusableFolderKeepsTheDialogOpen();
    void refusalsSayWhatIsWrong_data();
    void refusalsSayWhatIsWrong();
    void destinationOpensAtHomeWithPlaces();
    void destinationIsBroughtIntoView();
    void askedWhenOnTheScannedDisk_data();
    void askedWhenOnTheScannedDisk();
    void failedFilesAreListed();
    void cancelDuringSave();
    void cancelKeepsWholeFilesAndCountsThem();
    void quitSavingHoldsTheSave();
    void locationShownWhenNothingOpensIt();
    void oneFile();
    void oneFileCancelRemovesIt();
    void timeLeft_data();
    void timeLeft();
};

// One unchecked file: StartSave must stop at the prompt and show nothing else.
void SaveFlowTest::nothingChecked()
{
    NodeTreePtr results(newRoot(u"Root"));
    auto* root = static_cast<CFileSystemNode*>(results.get());
    auto* volume = newRoot(u"vol");
    root->AppendChild(volume);
    auto* file = new CFileNode;
    file->SetProperties(new test::FakeProperties(u"a.jpg", 1000));
    volume->AppendChild(file);
    RefreshCheckStates(root);
    ScanSource source;
    ModalWatcher watcher;
    // A null parent, with the watcher answering the prompt.
    StartSave(nullptr, root, source);
    QCOMPARE(watcher.messages, QStringList{QStringLiteral("Please check the files that you want to save")});
}

// Three of the five files are checked; SKIP.BIN and Big Movie.mov must not be written.
void SaveFlowTest::savesCheckedFilesByteForByte()
{
    FatCard card;
    QVERIFY(card.make());
    QVERIFY(card.check(card.node(u"DCIM", u"IMG_0001.JPG")));
    QVERIFY(card.check(card.node(u"DCIM", u"IMG_0002.JPG")));
    QVERIFY(card.check(card.node(nullptr, u"Notes from the trip.txt")));
    QTemporaryDir out;
    ScanSource source;
    source.device = card.disk.get();
    source.imagePath = QFile::encodeName(card.image).toStdString();
    ModalWatcher watcher;
    // No question and no error may come up; the completion dialog's labels are the only output.
    QCOMPARE(SaveCheckedFiles(nullptr, card.root(), source, out.path()), int(SaveDone));
    QCOMPARE(watcher.messages, QStringList());
    QCOMPARE(watcher.heading, QStringLiteral("Saving is completed."));
    QCOMPARE(watcher.count, QStringLiteral("3 files have already been recovered."));

    const QString top = onlyEntry(out.path());
    QVERIFY2(!top.isEmpty(), "one top folder for the one volume");
    // The location label holds rich text with a link, so the path appears there HTML-escaped.
    QVERIFY(watcher.location.contains(top.toHtmlEscaped()));
    // Each saved file must equal the content that mcopy put into the image, byte for byte.
    for (const char* saved : {"DCIM/IMG_0001.JPG", "DCIM/IMG_0002.JPG", "Notes from the trip.txt"})
        QCOMPARE(brvtest::readWhole(top + QLatin1Char('/') + QLatin1String(saved)), card.files[QLatin1String(saved)]);
    QVERIFY(!QFile::exists(top + QStringLiteral("/DCIM/SKIP.BIN")));
    QVERIFY(!QFile::exists(top + QStringLiteral("/Big Movie.mov")));
}

void SaveFlowTest::refusesBeforeReading_data()
{
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<int>("attributes");
    QTest::addColumn<QString>("fsType"); // of the fake mount the destination is on
    QTest::addColumn<QString>("refusal"); // "" when neither refusal may come
    // 4 GiB is 4294967296 bytes. FAT's largest file is one byte less, so 4 GiB is refused and
    // 4294967295 passes.
    constexpr qulonglong GiB = 1ull << 30;
    QTest::newRow("5 GiB to FAT") << 5 * GiB << 0 << "vfat" << kFatMessage;
    QTest::newRow("exactly 4 GiB to FAT") << 4 * GiB << 0 << "vfat" << kFatMessage;
    QTest::newRow("4 GiB less a byte to FAT") << 4 * GiB - 1 << 0 << "vfat" << QString();
    QTest::newRow("5 GiB to exFAT") << 5 * GiB << 0 << "exfat" << QString();
    QTest::newRow("5 GiB to NTFS") << 5 * GiB << 0 << "ntfs3" << QString();
    // Encryption is refused on vfat and exfat, but not on ntfs3, nor on ext4, where the file
    // system is not known to be either kind.
    QTest::newRow("encrypted to exFAT") << 1000ull << int(AttrEncrypted) << "exfat" << kEncryptedMessage;
    QTest::newRow("encrypted to FAT") << 1000ull << int(AttrEncrypted) << "vfat" << kEncryptedMessage;
    QTest::newRow("encrypted to NTFS") << 1000ull << int(AttrEncrypted) << "ntfs3" << QString();
    QTest::newRow("encrypted, file system unknown") << 1000ull << int(AttrEncrypted) << "ext4" << QString();
}

void SaveFlowTest::refusesBeforeReading()
{
    QFETCH(qulonglong, size);
    QFETCH(int, attributes);
    QFETCH(QString, fsType);
    QFETCH(QString, refusal);

    // The destination is folder; the fake mountinfo and sysfs decide what it is mounted as.
    FakeMount mount;
    QVERIFY(mount.make(fsType.toLatin1()));
    NodeTreePtr results = handBuiltTree(size, static_cast<uint16_t>(attributes));
    auto* root = static_cast<CFileSystemNode*>(results.get());

    // No inner device: any read would be counted but fail, so the count tells whether the refusal
    // came before reading.
    WatchedDevice device(nullptr);
    ScanSource source;
    source.device = &device;
    source.imagePath = "/nowhere/card.img";
    ModalWatcher watcher;
    // mount.paths makes the destination checks read the fake mountinfo and sysfs instead of the
    // machine's own.
    const int result = SaveCheckedFiles(nullptr, root, source, mount.folder, mount.paths);
    if (!refusal.isEmpty()) {
        QCOMPARE(result, int(SaveStopped));
        QCOMPARE(watcher.messages, QStringList{refusal});
        // No sector was read before the refusal.
        QCOMPARE(device.reads.load(), 0);
        return;
    }
    // Past these two checks: either the space runs short or the run goes ahead.
    QVERIFY(!watcher.messages.contains(kFatMessage));
    QVERIFY(!watcher.messages.contains(kEncryptedMessage));
    // Either outcome is fine here, but a stop may show only the free-space message, and a run that
    // went on must reach the completion dialog.
    if (result == SaveStopped)
        QCOMPARE(watcher.messages, QStringList{kFreeSpaceMessage});
    else
        QVERIFY(!watcher.heading.isEmpty());
}

void SaveFlowTest::unusableFolderKeepsTheDialogOpen()
{
    NodeTreePtr results(newRoot(u"Root"));
    auto* root = static_cast<CFileSystemNode*>(results.get());
    auto* volume = newRoot(u"vol");
    root->AppendChild(volume);
    auto* file = new CFileNode;
    file->SetProperties(new test::FakeProperties(u"a.jpg", 1000));
    volume->AppendChild(file);
    auto* other = new CFileNode;
    other->SetProperties(new test::FakeProperties(u"b.jpg", 1000));
    volume->AppendChild(other);
    auto* third = new CFileNode;
    third->SetProperties(new test::FakeProperties(u"c.jpg", 1000));
    volume->AppendChild(third);
    RefreshCheckStates(root);
    // Checking the volume checks all three files under it.
    root->SetCheckState(volume, false, CheckChecked);

    ScanSource source;
    CSelPathSaveFilesDlg dialog(nullptr, root, source);
    // Three files of 1000 bytes: 3000 ÷ 1024 = 2.9297, shown as 2.930 KB.
    QCOMPARE(dialog.summaryLabel()->text(), QStringLiteral("You have 2.930 KB selected in 3 files"));
    QTemporaryDir dir;
    // The path does not exist yet; the space label is computed for it all the same.
    dialog.setDestination(dir.filePath(QStringLiteral("missing")));
    QVERIFY(dialog.spaceLabel()->text().startsWith(QStringLiteral("Required Space: 2.930 KB     Free Space:")));
    dialog.show();
    ModalWatcher watcher;
    // A missing folder is offered to be made; declined, the dialog stays.
    watcher.answerYes = false;
    // Two messages come: the declined offer to create the folder, then the refusal for the missing
    // drive.
    dialog.saveButton()->click();
    QCOMPARE(watcher.messages, (QStringList{QStringLiteral("The folder \"%1\" does not exist. Do you want to create it?")
                                                .arg(dir.filePath(QStringLiteral("missing"))),
                                            QStringLiteral("The specified drive does not exist!")}));
    // Declining leaves nothing created, the dialog stays open and the result stays SaveStopped.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.saveResult(), int(SaveStopped));
    watcher.answerYes = true;
    // With no destination at all, Save only asks for a folder and the dialog stays open.
    dialog.setDestination(QString());
    dialog.saveButton()->click();
    QCOMPARE(watcher.messages.last(), QStringLiteral("Please select a folder to recover!"));
    QVERIFY(dialog.isVisible());
}

void SaveFlowTest::refusalsSayWhatIsWrong_data()
{
    QTest::addColumn<QString>("where");  // "relative", "tmpfs", "card" (the scanned card, mounted read-only)
    QTest::addColumn<QString>("folder"); // under the mount point, or as typed
    QTest::addColumn<QString>("said");   // the last message; %1 is the mount point
    QTest::newRow("relative path")
        << "relative"
        << "photos/saved"
        << "Invalid path! Please enter the complete path of the folder, starting with \"/\".";
    // %1 stands for the mount point, filled in by the test.
    QTest::newRow("new folder on a read-only drive")
        << "tmpfs"
        << "/new"
        << "The folder \"%1/new\" could not be created: Read-only file system.\nPlease choose another "
           "folder.";
    QTest::newRow("read-only drive") << "tmpfs"
                                     << ""
                                     << "The drive is not writable!";
    QTest::newRow("the card being recovered, mounted read-only")
        << "card"
        << ""
        << "This folder is on the drive being recovered, which cannot be written to. Please choose a folder "
           "on another drive.";
}

void SaveFlowTest::refusalsSayWhatIsWrong()
{
    QFETCH(QString, where);
    QFETCH(QString, folder);
    QFETCH(QString, said);
    ReadOnlyMount mount;
    DeviceListEntry entry;
    ScanSource source;
    // Mounting needs privileges; without them the row is skipped, not failed.
    if (where == QLatin1String("tmpfs") && !mount.makeTmpfs())
        QSKIP("cannot mount a tmpfs here");
    if (where == QLatin1String("card")) {
        if (!mount.makeLoop())
            QSKIP("cannot mount a loop device here");
        // The scanned source is named as the loop device that is mounted at point, so the
        // destination lies on the drive being recovered.
        entry.nodePath = mount.loop.toStdString();
        entry.fileSystemType = FsFat16;
        source.entry = &entry;
    }
    // The relative row uses the folder as typed; the others put the folder under the mount point,
    // and an empty folder means the mount point itself.
    const QString destination = where == QLatin1String("relative") ? folder : mount.point + folder;
    NodeTreePtr results = handBuiltTree(1000, 0);
    ModalWatcher watcher;
    QCOMPARE(SaveCheckedFiles(nullptr, static_cast<CFileSystemNode*>(results.get()), source, destination),
             int(SaveStopped));
    QVERIFY(!watcher.messages.isEmpty());
    // Only the last message is compared, since earlier ones may come before the refusal.
    QCOMPARE(watcher.messages.last(), said.contains(QLatin1String("%1")) ? said.arg(mount.point) : said);
}

void SaveFlowTest::destinationOpensAtHomeWithPlaces()
{
    // No folder saved to before: the home folder, inside the home place, not the whole system.
    QSettings(QStringLiteral("Ondrix"), QStringLiteral("Brevindel"))
        .remove(QStringLiteral("save/lastFolder"));
    NodeTreePtr results = handBuiltTree(1000, 0);
    ScanSource source;
    CSelPathSaveFilesDlg dialog(nullptr, static_cast<CFileSystemNode*>(results.get()), source);
    const QString home = QDir::homePath();
    QCOMPARE(dialog.destination(), home);
    QCOMPARE(dialog.treeRoot(), home);
    QListWidget* places = dialog.placesList();
    QStringList paths;
    for (int row = 0; row < places->count(); ++row)
        paths << places->item(row)->data(Qt::UserRole).toString();
    // Home is the first place and the current row; "/" is among the places.
    QCOMPARE(paths.value(0), home);
    QVERIFY(paths.contains(QStringLiteral("/")));
    QCOMPARE(places->currentRow(), 0);

    // A place chosen: the tree shows it and it becomes the destination.
    const int computer = int(paths.indexOf(QStringLiteral("/")));
    // Emitted directly, as a click on the item would, to choose the "/" place.
    emit places->itemActivated(places->item(computer));
    QCOMPARE(dialog.treeRoot(), QStringLiteral("/"));
    QCOMPARE(dialog.destination(), QStringLiteral("/"));
}

void SaveFlowTest::destinationIsBroughtIntoView()
{
    // Enough folders beside the destination's parents that it starts far below the fold, and
    // the model reads them in the background after the dialog opens.
    QTemporaryDir dir;
    QDir base(dir.path());
    // The numbers are padded to two digits (7 gives "a07"), so the 80 folders sort before z and
    // push the target below the visible area.
    for (int i = 0; i < 80; ++i)
        QVERIFY(base.mkpath(QStringLiteral("a%1/x").arg(i, 2, 10, QLatin1Char('0'))));
    QVERIFY(base.mkpath(QStringLiteral("z/photos/saved")));
    const QString target = dir.filePath(QStringLiteral("z/photos/saved"));

    NodeTreePtr results(newRoot(u"Root"));
    auto* root = static_cast<CFileSystemNode*>(results.get());
    ScanSource source;
    CSelPathSaveFilesDlg dialog(nullptr, root, source);
    dialog.setDestination(target);
    dialog.show();
    auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("folderTree"));
    QVERIFY(tree);
    auto* model = qobject_cast<QFileSystemModel*>(tree->model());
    QVERIFY(model);
    // The target must be both the current index and inside the visible rectangle of the viewport.
    auto shown = [&] {
        const QModelIndex current = tree->currentIndex();
        return current.isValid() && model->filePath(current) == target &&
               tree->viewport()->rect().contains(tree->visualRect(current));
    };
    // Polls for up to 10 s while the model reads the folders in the background.
    QTRY_VERIFY_WITH_TIMEOUT(shown(), 10000);
    // Still there once every folder on the way has been read.
    QTest::qWait(300);
    QVERIFY(shown());
    QCOMPARE(dialog.destination(), target);
}

void SaveFlowTest::askedWhenOnTheScannedDisk_data()
{
    QTest::addColumn<bool>("scannedIsThatDisk");
    QTest::addColumn<bool>("answerYes");
    QTest::newRow("same disk, No") << true << false;
    QTest::newRow("same disk, Yes") << true << true;
    QTest::newRow("another disk") << false << false;
}

void SaveFlowTest::askedWhenOnTheScannedDisk()
{
    QFETCH(bool, scannedIsThatDisk);
    QFETCH(bool, answerYes);
    const QString question = QStringLiteral(
        "The destination path you have selected is on the source partition/disk. We strongly suggest you use "
        "another drive.\n Do you want to continue?");
    FakeMount mount;
    QVERIFY(mount.make("ext4"));
    NodeTreePtr results = handBuiltTree(10, 0);
    EnumeratedDisk disk;
    // sdz is the disk the fake sysfs puts sdz1 on, so the destination is on the scanned disk; sdy
    // is not.
    disk.name = scannedIsThatDisk ? "sdz" : "sdy";
    WatchedDevice device(nullptr);
    ScanSource source;
    source.device = &device;
    source.disk = &disk;
    ModalWatcher watcher;
    watcher.answerYes = answerYes;
    const int result =
        SaveCheckedFiles(nullptr, static_cast<CFileSystemNode*>(results.get()), source, mount.folder, mount.paths);
    // On another disk the question never comes and the save runs to completion.
    if (!scannedIsThatDisk) {
        QVERIFY(!watcher.messages.contains(question));
        QCOMPARE(result, int(SaveDone));
        return;
    }
    // The question comes first; Yes goes on to completion, No stops the save before the completion
    // dialog.
    QCOMPARE(watcher.messages.value(0), question);
    QCOMPARE(result, answerYes ? int(SaveDone) : int(SaveStopped));
    QCOMPARE(watcher.heading.isEmpty(), !answerYes);
}

void SaveFlowTest::failedFilesAreListed()
{
    FatCard card;
    QVERIFY(card.make());
    QVERIFY(card.check(card.node(nullptr, u"Notes from the trip.txt")));
    // A file whose data the device cannot give: no run list.
    auto* orphan = new CFileNode;
    orphan->SetProperties(new test::FakeProperties(u"lost.jpg", 5000));
    card.tree->AppendChild(orphan);
    // Checked through the root, like the card's own files.
    card.root()->SetCheckState(orphan, false, CheckChecked);
    QTemporaryDir out;
    ScanSource source;
    source.device = card.disk.get();
    ModalWatcher watcher;
    QCOMPARE(SaveCheckedFiles(nullptr, card.root(), source, out.path()), int(SaveDone));
    // Only the text file was saved; the orphan is counted as a problem instead.
    QCOMPARE(watcher.count, QStringLiteral("1 files have already been recovered."));
    QCOMPARE(watcher.problems, QStringLiteral("1 file(s) could not be saved whole."));
    QCOMPARE(watcher.problemRows.size(), 1);
    // The row begins with the path under the top folder, a tab, and then the reason the file was
    // not saved.
    QVERIFY(watcher.problemRows.front().startsWith(onlyEntry(out.path()) + QStringLiteral("/lost.jpg\tNot saved: ")));
}

void SaveFlowTest::cancelDuringSave()
{
    FatCard card;
    QVERIFY(card.make());
    // Checking the volume's tree checks all five files.
    QVERIFY(card.check(card.tree));
    // What the whole save reads, to tell a stopped run from one that went on.
    WatchedDevice whole(card.disk.get());
    {
        QTemporaryDir all;
        // exec runs the save modally to the end; no watcher exists yet, and the result must be
        // SaveDone.
        CRecoveringDlg full(nullptr, card.root(), &whole, all.path());
        QCOMPARE(full.exec(), int(SaveDone));
    }
    // The cancelled run reads through the same card, but 40 ms a read.
    WatchedDevice slow(card.disk.get(), 40);
    QTemporaryDir out;
    ScanSource source;
    source.device = &slow;
    source.imagePath = QFile::encodeName(card.image).toStdString();
    ModalWatcher watcher;
    // Cancel is clicked as soon as it is enabled, and "Quit Saving?" is answered Yes.
    watcher.cancelSave = true;
    QCOMPARE(SaveCheckedFiles(nullptr, card.root(), source, out.path()), int(SaveCancelled));
    QCOMPARE(watcher.messages, QStringList{QStringLiteral("Quit Saving?")});
    QCOMPARE(watcher.heading, QStringLiteral("Save is cancelled."));
    // Stopped before the end: the file under way is finished, nothing after it is read.
    QVERIFY2(slow.reads.load() < whole.reads.load(),
             qPrintable(QStringLiteral("%1 of %2").arg(slow.reads.load()).arg(whole.reads.load())));
}

// The writer is at work on a file when Cancel is pressed: that file is finished, nothing after it
// is begun, and the count says how many files are there.
void SaveFlowTest::cancelKeepsWholeFilesAndCountsThem()
{
    FatCard card;
    QVERIFY(card.make());
    // All five files are checked.
    QVERIFY(card.check(card.tree));
    WatchedDevice slow(card.disk.get(), 40);
    QTemporaryDir out;
    CRecoveringDlg running(nullptr, card.root(), &slow, out.path());
    QSignalSpy finished(&running, &QDialog::finished);
    // open() shows the dialog and returns at once, so the test can act while the save is in
    // progress.
    running.open();
    // A file is being written: its data are being read.
    QTRY_VERIFY_WITH_TIMEOUT(slow.reads.load() > 0, 10000);
    {
        ModalWatcher watcher;
        // The click returns only once the watcher has answered "Quit Saving?" with Yes.
        running.cancelButton()->click();
        QCOMPARE(watcher.messages, QStringList{QStringLiteral("Quit Saving?")});
    }
    QVERIFY(finished.wait(30000));
    // The first argument of finished() is the dialog's result code.
    QCOMPARE(finished.front().front().toInt(), int(SaveCancelled));

    const QMap<QString, QByteArray> saved = savedFiles(out.path());
    // At least one file, but not all five, must have been written.
    QVERIFY2(!saved.isEmpty() && saved.size() < card.files.size(), qPrintable(saved.keys().join(u',')));
    // Each saved file is matched to the card file whose last path part has the same name, and must
    // be whole.
    for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
        QString original;
        for (const QString& path : card.files.keys())
            if (path.section(u'/', -1) == it.key())
                original = path;
        QVERIFY2(!original.isEmpty(), qPrintable(it.key()));
        QVERIFY2(it.value() == card.files[original], qPrintable(it.key() + QStringLiteral(" is not whole")));
    }
    // The count in the report, and the text the completion dialog shows, match the files actually
    // on disk.
    QCOMPARE(running.report().recovered, uint32_t(saved.size()));
    CSaveCompleteDlg complete(nullptr, running.report());
    QCOMPARE(complete.countLabel()->text(),
             QStringLiteral("%1 files have already been recovered.").arg(saved.size()));
}

// While "Quit Saving?" waits for an answer nothing is read or written; No carries on to the end.
void SaveFlowTest::quitSavingHoldsTheSave()
{
    FatCard card;
    QVERIFY(card.make());
    QVERIFY(card.check(card.tree));
    WatchedDevice slow(card.disk.get(), 40);
    QTemporaryDir out;
    CRecoveringDlg running(nullptr, card.root(), &slow, out.path());
    QSignalSpy finished(&running, &QDialog::finished);
    running.open();
    QTRY_VERIFY_WITH_TIMEOUT(slow.reads.load() > 0, 10000);

    ModalWatcher watcher;
    // The question is read but left open, so the test can measure reads while it waits and then
    // press No itself.
    watcher.leaveQuestionOpen = true;
    int readsWhileAsking = -1;
    // The click below opens a modal question and does not return until it is answered, so the
    // checks are queued before it and run in the question's event loop.
    QTimer::singleShot(0, &running, [&] {
        // The question is open now: a read already under way may still end, no other begins.
        QTRY_VERIFY_WITH_TIMEOUT(running.savePaused(), 5000);
        QTest::qWait(100);
        const int before = slow.reads.load();
        QTest::qWait(800); // twenty reads' worth at this pace
        readsWhileAsking = slow.reads.load() - before;
        // Pressing No here is what lets the click below return.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box)
            box->button(QMessageBox::No)->click();
    });
    // Returns only after No was pressed inside the queued check.
    running.cancelButton()->click();
    QCOMPARE(watcher.messages, QStringList{QStringLiteral("Quit Saving?")});
    QCOMPARE(readsWhileAsking, 0);
    // After No the save has resumed, and it must finish with all five files.
    QVERIFY(!running.savePaused());
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.front().front().toInt(), int(SaveDone));
    QCOMPARE(running.report().recovered, uint32_t(card.files.size()));
    QCOMPARE(savedFiles(out.path()).size(), card.files.size());
}

// "Files are saved in:", the one-file save and Help: when the desktop starts nothing, the
// address is shown to copy.
void SaveFlowTest::locationShownWhenNothingOpensIt()
{
    QList<QUrl> asked;
    // The opener records each URL and returns false, as when the desktop starts nothing for it.
    setUrlOpener([&asked](const QUrl& url) {
        asked << url;
        return false;
    });
    // Puts the default opener back on every exit from the test, failures included.
    auto restore = qScopeGuard([] { setUrlOpener({}); });

    SaveReport report;
    report.recovered = 1;
    report.location = QStringLiteral("/media/u/BACKUP/CARD");
    {
        CSaveCompleteDlg complete(nullptr, report);
        ModalWatcher watcher;
        // Emitted as a click on the link would be, with the folder as a file URL.
        emit complete.locationLabel()->linkActivated(QUrl::fromLocalFile(report.location).toString());
        // QTRY because the watcher reads the location dialog on a later timer tick.
        QTRY_COMPARE(watcher.shownAddress, report.location);
    }
    // The opener was asked once, for the folder, before the address was shown.
    QCOMPARE(asked, QList<QUrl>{QUrl::fromLocalFile(report.location)});

    // The dialog itself: the address, and Copy puts it on the clipboard.
    CLocationDialog where(nullptr, QUrl(QStringLiteral("https://example.org/help")));
    QCOMPARE(where.addressField()->text(), QStringLiteral("https://example.org/help"));
    // The address can be selected but not edited.
    QVERIFY(where.addressField()->isReadOnly());
    where.copyButton()->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://example.org/help"));

    {
        ModalWatcher watcher;
        // The help URL is passed to the opener; because it declines, the address is shown instead.
        openHelpPage(nullptr);
        QTRY_VERIFY(!watcher.shownAddress.isEmpty());
        QCOMPARE(watcher.shownAddress, asked.last().toString());
        QVERIFY(asked.last().scheme().startsWith(QStringLiteral("http")));
    }

    // One file: where it went, and a button that opens (here: shows) its folder.
    FatCard card;
    QVERIFY(card.make());
    QTemporaryDir out;
    ScanSource source;
    source.device = card.disk.get();
    const QString target = out.filePath(QStringLiteral("photo.jpg"));
    ModalWatcher watcher;
    // The folder button is pressed instead of OK; with the opener still declining, the folder's
    // address is shown.
    watcher.pressButtonNamed = QStringLiteral("openFolderButton");
    QCOMPARE(SaveOneFileTo(nullptr, card.node(u"DCIM", u"IMG_0001.JPG"), source, target), int(SaveDone));
    QCOMPARE(watcher.messages, QStringList{QStringLiteral("Recover completed!")});
    QCOMPARE(watcher.details, QStringList{QStringLiteral("The file is saved as: %1").arg(target)});
    // The address shown is the folder the file was saved into, not the file itself.
    QTRY_COMPARE(watcher.shownAddress, out.path());
}

void SaveFlowTest::oneFile()
{
    FatCard card;
    QVERIFY(card.make());
    QTemporaryDir out;
    ScanSource source;
    source.device = card.disk.get();
    source.imagePath = QFile::encodeName(card.image).toStdString();
    const QString target = out.filePath(QStringLiteral("copy.jpg"));
    ModalWatcher watcher;
    CFileNode* photo = card.node(u"DCIM", u"IMG_0001.JPG");
    QVERIFY(photo);
    // A one-file save needs no check state; the copy must match the original byte for byte.
    QCOMPARE(SaveOneFileTo(nullptr, photo, source, target), int(SaveDone));
    QCOMPARE(watcher.messages, QStringList{QStringLiteral("Recover completed!")});
    QCOMPARE(brvtest::readWhole(target), card.files[QStringLiteral("DCIM/IMG_0001.JPG")]);

    // Nothing the device can give: the writer fails and says so.
    auto* orphan = new CFileNode;
    // A node appended to the tree but with no data on the device behind it.
    orphan->SetProperties(new test::FakeProperties(u"lost.jpg", 5000));
    card.tree->AppendChild(orphan);
    // The failure is reported with its own message, and no file remains at the target.
    QCOMPARE(SaveOneFileTo(nullptr, orphan, source, out.filePath(QStringLiteral("lost.jpg"))), int(SaveStopped));
    QCOMPARE(watcher.messages.last(), QStringLiteral("Failed to recover this file."));
    QVERIFY(!QFile::exists(out.filePath(QStringLiteral("lost.jpg"))));
}

void SaveFlowTest::oneFileCancelRemovesIt()
{
    FatCard card;
    QVERIFY(card.make());
    WatchedDevice slow(card.disk.get(), 40);
    QTemporaryDir out;
    ScanSource source;
    source.device = &slow;
    const QString target = out.filePath(QStringLiteral("Big Movie.mov"));
    ModalWatcher watcher;
    // The one-file dialog's Cancel is clicked as soon as it is enabled; this cancel asks no
    // question.
    watcher.cancelSave = true;
    CFileNode* movie = card.node(nullptr, u"Big Movie.mov");
    QVERIFY(movie);
    // The largest file on the card, 900000 bytes, so the cancel comes long before the last read.
    QCOMPARE(SaveOneFileTo(nullptr, movie, source, target), int(SaveCancelled));
    QCOMPARE(watcher.messages, QStringList());
    // Fewer than 10 reads of 40 ms each: the cancel took effect early.
    QVERIFY(slow.reads.load() < 10);
    // The partly written file is removed.
    QVERIFY(!QFile::exists(target));
}

void SaveFlowTest::timeLeft_data()
{
    QTest::addColumn<qulonglong>("total");
    QTest::addColumn<qulonglong>("saved");
    QTest::addColumn<qulonglong>("elapsedMs");
    QTest::addColumn<QString>("text");
    QTest::newRow("too early") << 1000ull << 500ull << 4999ull << "Calculating...";
    // With nothing saved there is no rate to divide by, so no estimate is given.
    QTest::newRow("nothing saved") << 1000ull << 0ull << 60000ull << "Calculating...";
    // (750 × 6000 ÷ 250) ÷ 1000 + 1
    QTest::newRow("a quarter in 6 s") << 1000ull << 250ull << 6000ull << "00:00:19";
    // Nothing left: 0 ms, plus the one second always added, gives 00:00:01.
    QTest::newRow("all saved") << 1000ull << 1000ull << 6000ull << "00:00:01";
    // 4 TiB to go × 10^7 ms exceeds 64 bits: (2^42 × 10^7 ÷ 2^30) ÷ 1000 + 1 = 40960001 s.
    QTest::newRow("product beyond 64 bits") << (1ull << 42) + (1ull << 30) << (1ull << 30) << 10000000ull
                                            << "11377:46:41";
}

// (750 × 6000 ÷ 250) = 18000 ms, or 18 s, plus 1 gives 00:00:19. For the last row, 40960001 s is
// 11377 h (40957200 s) and 2801 s, i.e. 46 min 41 s; hours are not wrapped at 24.
void SaveFlowTest::timeLeft()
{
    QFETCH(qulonglong, total);
    QFETCH(qulonglong, saved);
    QFETCH(qulonglong, elapsedMs);
    QFETCH(QString, text);
    // The last argument is the shortest elapsed time that gives an estimate: the 4999 ms row still
    // reads "Calculating...".
    QCOMPARE(timeLeftText(total, saved, elapsedMs, 5000), text);
}

int main(int argc, char** argv)
{
    // The sandbox is made before the application, so its private XDG folders are in place before
    // anything reads or writes settings.
    brvtest::XdgSandbox sandbox;
    QApplication app(argc, argv);
    // Names used by QSettings objects made without names; the destination test passes its own
    // names explicitly.
    QCoreApplication::setOrganizationName(QStringLiteral("Ondrix"));
    QCoreApplication::setApplicationName(QStringLiteral("BrevindelSaveTest"));
    int status = runDestinationChecksTests(argc, argv);
    SaveFlowTest flow;
    // Both suites run in the same application, and any failure in either makes the status nonzero.
    status |= QTest::qExec(&flow, argc, argv);
    return status;
}

#include "test_gui_save.moc"
