// The wizard's ways in besides "Next >", offscreen, on card images made by mkfs.fat and
// mtools: a scan saved and opened again without scanning, the volumes a reformatted card
// held before, the quick search for lost partitions (and the full scan it falls back to),
// the saved folder named as the tree names the volume, and where a search's files are.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>
#include <functional>

#include "card_fixture.h"
#include "device_page.h"
#include "dynamic_entries.h"
#include "file_list_model.h"
#include "file_tree_model.h"
#include "gui_test_support.h"
#include "lost_partition_search.h"
#include "main_window.h"
#include "result_page.h"
#include "scan/scan_session.h"
#include "scan_dialogs.h"
#include "scan_files.h"
#include "scan_run_controller.h"
#include "support/ldm_builder.h"
#include "wizard_buttons.h"

using namespace brv;
using namespace brvtest;
using namespace brv::gui;

namespace {

// Answers the modal windows that open, one step per window, from a timer: each step sees
// the window and returns true once it has dealt with it.
class ModalScript : public QObject {
  public:
    using Step = std::function<bool(QWidget*)>;
    // Each step is a predicate over the current modal window: it returns false to leave that
    // window alone and be asked again on the next tick, and true once it has answered, which
    // removes it so the next step waits for the next window.
    explicit ModalScript(QList<Step> steps) : m_steps(std::move(steps))
    {
        // The timer only fires while an event loop runs, for example inside a dialog's own loop, a
        // QSignalSpy::wait or a QTRY_ macro, so the script must exist before the call that opens
        // the window.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // A window that was just answered stays the active modal until its queued click or
            // accept is handled; comparing with m_last keeps the following step from being spent
            // on that same window.
            if (!modal || m_steps.isEmpty() || modal == m_last)
                return;
            // Only the first pending step is tried, so the steps must be listed in the order the
            // windows appear.
            if (m_steps.first()(modal)) {
                m_steps.removeFirst();
                m_last = modal;
            }
        });
        // Every 20 ms the active modal window is checked, which is frequent enough that waits on
        // the order of seconds never stall on an open dialog.
        m_timer.start(20);
    }
    // Tests use this to check that every expected window really appeared and was answered.
    bool done() const { return m_steps.isEmpty(); }

  private:
    QList<Step> m_steps;
    QTimer m_timer;
    // A QPointer, so it turns null when the answered window is deleted instead of dangling.
    QPointer<QWidget> m_last;
};

// Builds a step that takes only a QMessageBox, optionally copies its text out for the test to
// check, and presses the given button.
ModalScript::Step answer(QMessageBox::StandardButton button, QString* text = nullptr)
{
    // The pointer is captured by value, so the QString it points to must outlive the script, which
    // the tests ensure by declaring it first.
    return [button, text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box)
            return false;
        if (text)
            *text = box->text();
        // Queued, so the click runs from the event loop after this step has been recorded in
        // m_last, rather than closing the box inside the timer slot.
        QMetaObject::invokeMethod(box->button(button), "click", Qt::QueuedConnection);
        return true;
    };
}

// Writes the bytes to a scratch file in hostDir, then copies it with mcopy to target inside the
// image, using the mtools "::/path" form; it is false if either stage fails.
bool copyIn(const QString& image, const QString& hostDir, const QString& target, const QByteArray& bytes)
{
    // The scratch name comes from qHash of the target path, so the different targets in one test
    // normally land in different scratch files.
    const QString host = hostDir + QStringLiteral("/in-") + QString::number(qHash(target));
    return writeFile(host, bytes) &&
           runTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, host, target});
}

// Every file below folder by its path from it, with its size.
QMap<QString, quint64> filesBelow(const CFileNode* folder, const QString& prefix = {})
{
    QMap<QString, quint64> out;
    // A null folder yields an empty map, so a missing volume surfaces as a failed comparison and
    // not as a crash.
    for (const CFileNode* c = folder ? folder->GetFirstChild() : nullptr; c; c = c->GetNextSibling()) {
        const QString path = prefix.isEmpty() ? nodeName(c) : prefix + QLatin1Char('/') + nodeName(c);
        // Folders add no key of their own; their files are merged in under the longer prefix, so
        // an empty folder leaves no trace in the map.
        if (isFolderNode(c))
            out.insert(filesBelow(c, path));
        else
            out.insert(path, c->GetProperties()->GetSize());
    }
    return out;
}

// Opens the image on the device page and starts the scan with the page's own next(); the result is
// null when the image cannot be opened, when no scanFinished arrives within 120 s, or when the top
// page is not a result page.
CResultPage* scanImage(CMainWindow& window, const QString& image)
{
    window.showDevicePage();
    auto* devices = qobject_cast<CDevicePage*>(window.topPage());
    QString error;
    if (!devices || !devices->openImage(image, &error)) {
        qWarning() << error;
        return nullptr;
    }
    // The spy is created before next() so that a scan finishing quickly cannot emit the signal
    // before anyone is listening.
    QSignalSpy finished(&window, &CMainWindow::scanFinished);
    devices->next();
    if (!finished.wait(120000))
        return nullptr;
    return qobject_cast<CResultPage*>(window.topPage());
}

} // namespace

class EntryPointsTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase()
    {
        // Without any one of these tools none of the card images can be built, so the whole test
        // case is skipped and not failed.
        for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel", "sfdisk"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP("mkfs.fat, mtools and sfdisk are needed for these cards");
    }

    // A card with a label: photos in DCIM, one of them deleted.
    void saveScanThenOpenItWithoutScanning()
    {
        XdgSandbox sandbox;
        QTemporaryDir dir;
        // mkfs.fat -C creates a new 8192 KiB image, which is 8192 * 1024 = 8388608 bytes; the size
        // check later on relies on exactly this.
        const QString image = dir.filePath(QStringLiteral("card.img"));
        QVERIFY(
            runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), QStringLiteral("-n"),
                                                 QStringLiteral("DEMOCARD"), image, QStringLiteral("8192")}));
        QVERIFY(runTool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/DCIM")}));
        QVERIFY(copyIn(image, dir.path(), QStringLiteral("::/DCIM/Beach.jpg"), pattern(60000, 1)));
        QVERIFY(copyIn(image, dir.path(), QStringLiteral("::/DCIM/Gone.jpg"), pattern(40000, 2)));
        // Gone.jpg is deleted only after it was written, so its directory entry and data stay on
        // the card for the scan to find.
        QVERIFY(runTool(QStringLiteral("mdel"),
                        {QStringLiteral("-i"), image, QStringLiteral("::/DCIM/Gone.jpg")}));

        QString scanPath = dir.filePath(QStringLiteral("card.brvscan"));
        QMap<QString, quint64> scanned;
        {
            CMainWindow window(nullptr, [] { return DeviceInventory{}; });
            window.show();
            CResultPage* page = scanImage(window, image);
            QVERIFY(page);
            // The scanned tree, deleted file included, is kept as the reference that the reopened
            // scan has to reproduce exactly.
            scanned = filesBelow(page->root());
            QVERIFY2(scanned.contains(QStringLiteral("DEMOCARD (FAT12)/DCIM/Gone.jpg")),
                     qPrintable(QStringList(scanned.keys()).join(u',')));
            // A search lists files of any folder: each says where it is, and leads there.
            CFileNode* volume = page->root()->GetFirstChild();
            CFileNode* dcim = childNamed(volume, u"DCIM");
            CFileNode* beach = childNamed(dcim, u"Beach.jpg");
            QVERIFY(beach);
            page->showSearchResults({beach}, QStringLiteral("Search results"));
            // Selecting the single search row is what fills the filesLocation label with the
            // folder that the file lives in.
            page->fileView()->setCurrentIndex(page->fileModel()->index(0, 0));
            auto* location = page->findChild<QLabel*>(QStringLiteral("filesLocation"));
            QVERIFY2(location->text().contains(QStringLiteral("in DEMOCARD (FAT12)/DCIM")),
                     qPrintable(location->text()));
            std::unique_ptr<QMenu> menu = page->contextMenuFor(page->fileModel()->index(0, 0));
            QVERIFY(menu);
            auto* copy = menu->findChild<QAction*>(QStringLiteral("copyLocation"));
            auto* open = menu->findChild<QAction*>(QStringLiteral("openContainingFolder"));
            QVERIFY(copy && open && open->isEnabled());
            copy->trigger();
            QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("DEMOCARD (FAT12)/DCIM/Beach.jpg"));
            // Opening the containing folder leaves the search list for DCIM itself and keeps the
            // same file selected, which the two comparisons check.
            open->trigger();
            QCOMPARE(page->currentFolder(), dcim);
            QCOMPARE(page->fileModel()->nodeAt(page->fileView()->currentIndex().row()), beach);

            auto* saveScan = page->findChild<QPushButton*>(QStringLiteral("saveScanButton"));
            QVERIFY(saveScan && saveScan->isEnabled());
            auto* kept = page->findChild<CKeptScan*>();
            QVERIFY(kept);

            // Never on the image being recovered, nor over it.
            QString error;
            // The target path is the image itself, so the save has to be refused with that
            // message.
            QVERIFY(!SaveScanTo(kept->session(), page->source(), image, &error));
            QVERIFY2(error.contains(QStringLiteral("drive being recovered")), qPrintable(error));
            // The image still has its full original size, showing the refused save neither
            // truncated it nor wrote into it.
            QCOMPARE(QFileInfo(image).size(), qint64(8192) * 1024);
            QVERIFY2(SaveScanTo(kept->session(), page->source(), scanPath, &error), qPrintable(error));
            QVERIFY(QFileInfo(scanPath).size() > 0);
            // The saved scan records the image's absolute path, which is how the new window below
            // locates the card without being told.
            QCOMPARE(RememberedScanImage(scanPath), QFileInfo(image).absoluteFilePath());
            // Closing a window with a scan in it asks a question; the script is started first so
            // that the question is answered Yes.
            ModalScript leave({answer(QMessageBox::Yes)});
            window.close();
        }

        // A new window, nothing open: the scan file finds its image and shows the same files,
        // with no "Full Scan" dialog (no pass over the card).
        CMainWindow window(nullptr, [] { return DeviceInventory{}; });
        window.show();
        bool passShown = false;
        QSignalSpy finished(&window, &CMainWindow::scanFinished);
        QVERIFY(window.openSavedScanFile(scanPath));
        QVERIFY(window.currentScan());
        // Connected after openSavedScanFile has returned because only then does currentScan exist;
        // any CIntelligentSearchingDialog opened after that would mean a pass over the card.
        connect(window.currentScan(), &CScanRun::dialogOpened, this, [&passShown](QDialog* dialog) {
            passShown = passShown || qobject_cast<CIntelligentSearchingDialog*>(dialog);
        });
        QVERIFY(finished.wait(60000));
        auto* page = qobject_cast<CResultPage*>(window.topPage());
        QVERIFY(page);
        QVERIFY(!passShown);
        // Comparing the whole map, sizes included, shows the reopened scan reproduces every file,
        // deleted ones among them.
        QCOMPARE(filesBelow(page->root()), scanned);
        QCOMPARE(QString::fromStdString(page->source().imagePath), QFileInfo(image).absoluteFilePath());
        ModalScript leave({answer(QMessageBox::Yes)});
        window.close();
    }

    // A scan file that is damaged, or made of a card that is not here, says so in plain words.
    void scanFileThatCannotBeUsedSaysWhy()
    {
        XdgSandbox sandbox;
        QTemporaryDir dir;
        const QString image = dir.filePath(QStringLiteral("card.img"));
        const QString other = dir.filePath(QStringLiteral("other.img"));
        // Two separate 2048 KiB cards that hold different files, so a scan of one does not
        // describe the other.
        QVERIFY(runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), image, QStringLiteral("2048")}));
        QVERIFY(runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), other, QStringLiteral("2048")}));
        QVERIFY(copyIn(image, dir.path(), QStringLiteral("::/A.TXT"), pattern(3000, 3)));
        QVERIFY(copyIn(other, dir.path(), QStringLiteral("::/B.TXT"), pattern(3000, 4)));
        const QString scanPath = dir.filePath(QStringLiteral("other.brvscan"));
        {
            CDiskDev device(QFile::encodeName(other).toStdString());
            SearchSettings settings;
            ScanSession session(device, settings);
            Progress progress;
            QVERIFY(session.Run(progress).ok());
            QVERIFY(session.SaveScan(QFile::encodeName(scanPath).toStdString()).ok());
        }
        const QString junk = dir.filePath(QStringLiteral("junk.brvscan"));
        QVERIFY(writeFile(junk, QByteArray("not a scan at all")));

        struct Case {
            const char* what;
            QString path;
            const char* says;
        } cases[] = {
            {"made of another card", scanPath, "None of the drives listed here"},
            {"not a scan file", junk, "cannot be used: not a scan file"},
        };
        // Each case gets a fresh window with the first card already open, so a refusal can be seen
        // to leave the device page and its scan state untouched.
        for (const Case& c : cases) {
            CMainWindow window(nullptr, [] { return DeviceInventory{}; });
            window.show();
            window.showDevicePage();
            auto* devices = qobject_cast<CDevicePage*>(window.topPage());
            QVERIFY(devices->openImage(image));
            QString text;
            // The error box is answered Ok and its text kept for the check below.
            ModalScript script({answer(QMessageBox::Ok, &text)});
            QVERIFY2(!window.openSavedScanFile(c.path), c.what);
            // QTRY_VERIFY spins the event loop until the script has answered the box or its
            // timeout runs out.
            QTRY_VERIFY(script.done());
            QVERIFY2(text.contains(QLatin1String(c.says)),
                     qPrintable(QString::fromLatin1(c.what) + QStringLiteral(": ") + text));
            QCOMPARE(window.topPage(), devices);
            QVERIFY(!window.currentScan());
        }
    }

    // A FAT32 card quick-formatted as FAT16: the scan shows the new, empty volume; the old one
    // is offered with its score and opens with every name.
    void reformattedCardOffersItsOldVolume()
    {
        XdgSandbox sandbox;
        QTemporaryDir dir;
        const QString image = dir.filePath(QStringLiteral("card.img"));
        // An old FAT32 volume is made first: 2 sectors per cluster on a 131072 KiB image, labelled
        // OLDCARD, with files in nested folders.
        QVERIFY(runTool(QStringLiteral("mkfs.fat"),
                        {QStringLiteral("-C"), QStringLiteral("-F"), QStringLiteral("32"),
                         QStringLiteral("-s"), QStringLiteral("2"), QStringLiteral("-n"),
                         QStringLiteral("OLDCARD"), image, QStringLiteral("131072")}));
        QVERIFY(runTool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/DCIM"),
                                                QStringLiteral("::/DCIM/100X"), QStringLiteral("::/DOCS")}));
        QVERIFY(copyIn(image, dir.path(), QStringLiteral("::/DCIM/100X/PHOTO.BIN"), pattern(30000, 7)));
        QVERIFY(copyIn(image, dir.path(), QStringLiteral("::/DOCS/NOTES.TXT"), pattern(2500, 8)));
        // Without -C, mkfs.fat formats the existing image in place as FAT16, so the old FAT32 data
        // stays on the card under the new volume.
        QVERIFY(
            runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-F"), QStringLiteral("16"),
                                                 QStringLiteral("-n"), QStringLiteral("NEWCARD"), image}));

        CMainWindow window(nullptr, [] { return DeviceInventory{}; });
        window.show();
        CResultPage* page = scanImage(window, image);
        QVERIFY2(page, "no result page for a card with an old volume");
        // Returns the size of the first file whose path ends in tail, or 0 when none does, so a 0
        // here stands both for an empty file and for no match.
        auto endingIn = [](const QMap<QString, quint64>& files, const QString& tail) {
            for (auto it = files.cbegin(); it != files.cend(); ++it)
                if (it.key().endsWith(tail))
                    return it.value();
            return quint64(0);
        };
        // The new FAT16 volume is empty, so its result must not show the old NOTES.TXT with its
        // size.
        QCOMPARE(endingIn(filesBelow(page->root()), QStringLiteral("/DOCS/NOTES.TXT")), quint64(0));
        auto* kept = page->findChild<CKeptScan*>();
        QVERIFY(kept);
        QVERIFY(kept->otherVolumeCount() >= 1);
        auto* button = page->findChild<QPushButton*>(QStringLiteral("otherVolumesButton"));
        QVERIFY(button && button->isEnabled());
        // The button shows the number of other volumes in parentheses, for example "(2)" when two
        // are found.
        QVERIFY2(button->text().contains(QStringLiteral("(%1)").arg(kept->otherVolumeCount())),
                 qPrintable(button->text()));

        // The dialog lists every volume as `search` does, the first not shown chosen: FAT32.
        CFoundVolumesDialog dialog(*kept, &window);
        QTreeWidget* list = dialog.list();
        // The dialog has one row for each candidate in the session, the volume already in the
        // result among them.
        QCOMPARE(size_t(list->topLevelItemCount()), kept->session().Candidates().size());
        const int fat32 = dialog.chosen();
        QVERIFY(fat32 >= 0);
        QCOMPARE(list->currentItem()->text(1), QStringLiteral("FAT32"));
        // Column 1 holds the file-system type, column 4 the candidate's score, and column 7 the
        // mark for a volume already in the result.
        QCOMPARE(list->currentItem()->text(4),
                 QString::number(kept->session().Candidates()[size_t(fat32)]->score));
        QVERIFY(list->currentItem()->text(7).isEmpty());
        // The volume the result shows is listed too, marked.
        QCOMPARE(list->topLevelItem(0)->text(7), QStringLiteral("in the result"));

        // Opens the chosen candidate as a new result page on top of the scan's page, which stays
        // underneath.
        QVERIFY(window.openFoundVolume(page, fat32));
        auto* volume = qobject_cast<CResultPage*>(window.topPage());
        QVERIFY(volume && volume != page);
        // Its root folder is lost with the boot sector: the folders come back under "LOST DIR".
        const QMap<QString, quint64> files = filesBelow(volume->root());
        // The old files come back with their exact sizes, 30000 and 2500 bytes, under whichever
        // folder holds them.
        QCOMPARE(endingIn(files, QStringLiteral("/DCIM/100X/PHOTO.BIN")), quint64(30000));
        QCOMPARE(endingIn(files, QStringLiteral("/DOCS/NOTES.TXT")), quint64(2500));
        // Back returns to the scan's result without a question: nothing is lost.
        volume->wizardButtons()->backButton()->click();
        QCOMPARE(window.topPage(), page);
        ModalScript leave({answer(QMessageBox::Yes)});
        window.close();
    }

    // A disk whose partition table was wiped: the quick search finds the FAT32 volume by its
    // boot sector and lists it by name; "Scan" scans it and shows its files.
    void lostPartitionIsFoundAndScanned()
    {
        XdgSandbox sandbox;
        QTemporaryDir dir;
        const QString image = dir.filePath(QStringLiteral("disk.img"));
        QVERIFY(writeFile(image, QByteArray()));
        // A blank disk of 90000 sectors of 512 bytes, which is 46080000 bytes.
        QVERIFY(QFile::resize(image, qint64(90000) * 512));
        QProcess sfdisk;
        sfdisk.start(QStringLiteral("sfdisk"), {QStringLiteral("-q"), image});
        // sfdisk reads its script on standard input: a DOS table holding one partition of type c
        // from sector 2048 that is 80000 sectors long.
        sfdisk.write("label: dos\nstart=2048, size=80000, type=c\n");
        sfdisk.closeWriteChannel();
        QVERIFY(sfdisk.waitForFinished(30000) && sfdisk.exitCode() == 0);
        // --offset counts sectors, so the FAT32 volume begins at sector 2048; 40000 one-KiB blocks
        // make 80000 sectors and fill the partition exactly.
        QVERIFY(runTool(QStringLiteral("mkfs.fat"),
                        {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-n"),
                         QStringLiteral("HOLIDAY"), QStringLiteral("--offset=2048"), image,
                         QStringLiteral("40000")}));
        // The mtools "@@" suffix gives a byte offset into the image, here 2048 * 512 = 1048576,
        // the start of the partition.
        const QString volume = image + QStringLiteral("@@1048576");
        QVERIFY(copyIn(volume, dir.path(), QStringLiteral("::/SEA.JPG"), pattern(20000, 5)));
        // The table goes: the disk lists no partition any more.
        {
            QFile f(image);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // The four 16-byte entries of the MBR partition table begin at byte 446; zeroing those
            // 64 bytes removes the partition while its boot sector survives.
            f.seek(446);
            f.write(QByteArray(64, '\0'));
        }

        CMainWindow window(nullptr, [] { return DeviceInventory{}; });
        window.show();
        window.showDevicePage();
        auto* devices = qobject_cast<CDevicePage*>(window.topPage());
        QVERIFY(devices->openImage(image));
        QStringList listed;
        QSignalSpy finished(&window, &CMainWindow::scanFinished);
        // The step writes down the first column of every row the lost-partitions dialog shows,
        // then accepts it through the queue so the scan starts.
        ModalScript script({[&listed](QWidget* w) {
            auto* dialog = qobject_cast<CLostPartitionsDialog*>(w);
            if (!dialog)
                return false;
            for (int i = 0; i < dialog->list()->topLevelItemCount(); ++i)
                listed << dialog->list()->topLevelItem(i)->text(0);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            return true;
        }});
        devices->findLostPartitionsAction()->trigger();
        // Checked directly after trigger() returns, so the dialog is expected to have been shown
        // and answered within that call.
        QVERIFY(script.done());
        QCOMPARE(listed, QStringList{QStringLiteral("Lost(FAT32-HOLIDAY)")});
        QVERIFY(finished.wait(60000));
        auto* page = qobject_cast<CResultPage*>(window.topPage());
        QVERIFY(page);
        // The name that is listed also becomes the scan's source name on the result page.
        QCOMPARE(page->source().displayName, QStringLiteral("Lost(FAT32-HOLIDAY)"));
        QCOMPARE(filesBelow(page->root()).value(QStringLiteral("HOLIDAY (FAT32)/SEA.JPG")), quint64(20000));
        ModalScript leave({answer(QMessageBox::Yes)});
        window.close();
    }

    // Nothing found: "Preparing Full Scan" fills its bar and starts the full scan of the whole
    // disk by itself; Cancel there starts nothing.
    void nothingFoundPreparesTheFullScan()
    {
        XdgSandbox sandbox;
        QTemporaryDir dir;
        const QString image = dir.filePath(QStringLiteral("blank.img"));
        // A 4 MiB image of zeros with a 60000-byte pattern at 1 MiB, which holds no partition
        // table and no boot sector.
        QByteArray bytes(4 << 20, '\0');
        bytes.replace(1 << 20, 60000, pattern(60000, 9));
        QVERIFY(writeFile(image, bytes));

        // Both runs share the same image; the cancel run goes first and is expected to leave it
        // without any scan.
        for (const bool cancel : {true, false}) {
            CMainWindow window(nullptr, [] { return DeviceInventory{}; });
            window.show();
            window.showDevicePage();
            auto* devices = qobject_cast<CDevicePage*>(window.topPage());
            QVERIFY(devices->openImage(image));
            int lastValue = -1;
            QString outcome;
            QSignalSpy finished(&window, &CMainWindow::scanFinished);
            // The step captures cancel, lastValue and outcome by reference, which stay alive for
            // the whole iteration that the script runs in.
            QList<ModalScript::Step> steps{[&](QWidget* w) {
                auto* dialog = qobject_cast<CPreparingFullScanDialog*>(w);
                if (!dialog)
                    return false;
                if (cancel) {
                    QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
                } else {
                    // The connection uses the dialog as its context, so it goes away with the
                    // dialog, and it records the last value the bar reached.
                    connect(dialog->bar(), &QProgressBar::valueChanged, dialog,
                            [&lastValue](int v) { lastValue = v; });
                }
                return true;
            }};
            // The full scan of the whole disk finds no file system and no known file in it.
            if (!cancel)
                steps << answer(QMessageBox::Ok, &outcome);
            ModalScript script(steps);
            QElapsedTimer clock;
            clock.start();
            devices->findLostPartitionsAction()->trigger();
            if (cancel) {
                // A rejected dialog must start nothing: there is no current scan and the device
                // page stays on top.
                QVERIFY(script.done());
                QVERIFY(!window.currentScan());
                QCOMPARE(window.topPage(), devices);
                continue;
            }
            // About five seconds of the bar at 4 every 200 ms, then the scan.
            QVERIFY(clock.elapsed() >= 4500);
            QCOMPARE(lastValue, 100);
            QVERIFY(window.currentScan());
            QVERIFY(finished.wait(60000));
            QVERIFY(script.done());
            QCOMPARE(outcome, QStringLiteral("No files found"));
        }
    }

    // Two dynamic disks: a simple volume on the first and one spanned over both are listed as
    // drives of their own, each with the pieces it reads, and read as one volume.
    void dynamicVolumesAreListed()
    {
        namespace ldm = brv::test::ldm;
        const std::string diskA = "aaaaaaaa-0000-4000-8000-000000000001";
        const std::string diskB = "bbbbbbbb-0000-4000-8000-000000000002";
        // Both disk images below are built from this same list of records, and each gets its own
        // disk id from its layout.
        const std::vector<ldm::Record> records = {
            ldm::disk(1, "Disk1", diskA),
            ldm::disk(2, "Disk2", diskB),
            ldm::volume(10, "Simple", 3, 1, 64, 0x07, "E:"),
            ldm::component(11, "Simple-01", 2, 1, 10),
            ldm::partition(12, "Disk1-01", 0, 0, 64, 11, 1),
            ldm::volume(20, "Spanned", 3, 1, 150),
            ldm::component(21, "Spanned-01", 2, 2, 20),
            ldm::partition(22, "Disk1-02", 64, 0, 100, 21, 1),
            ldm::partition(23, "Disk2-01", 0, 100, 50, 21, 2),
        };
        ldm::DiskLayout first;
        first.diskId = diskA;
        ldm::DiskLayout second;
        second.diskId = diskB;
        ldm::DiskImage a(first, records), b(second, records);
        // A tag in the spanned volume's first sector on the second disk.
        std::memcpy(&b.bytes()[b.dataOffset(0)], "SECOND", 6);

        QTemporaryDir dir;
        const QString pathA = dir.filePath(QStringLiteral("a.img")),
                      pathB = dir.filePath(QStringLiteral("b.img"));
        QVERIFY(writeFile(
            pathA, QByteArray(reinterpret_cast<const char*>(a.bytes().data()), qsizetype(a.bytes().size()))));
        QVERIFY(writeFile(
            pathB, QByteArray(reinterpret_cast<const char*>(b.bytes().data()), qsizetype(b.bytes().size()))));
        // Builds a new inventory on each call because every disk owns its device through a
        // unique_ptr; disk indices 0 and 1 match the diskIndex of the extents.
        auto inventory = [&] {
            DeviceInventory inv;
            int index = 0;
            for (const QString& path : {pathA, pathB}) {
                EnumeratedDisk disk;
                disk.index = index++;
                disk.name = "disk" + std::to_string(disk.index);
                disk.path = QFile::encodeName(path).toStdString();
                disk.device = std::make_unique<CDiskDev>(disk.path);
                disk.sectorCount = disk.device->GetSectorCount();
                inv.disks.push_back(std::move(disk));
            }
            return inv;
        };
        DeviceInventory listed = inventory();
        // A prober that never recognizes a file system, so the entries can come from the
        // dynamic-disk records only.
        const FileSystemProber noProbe = [](IStorageDev*, uint64_t, FileSystemProbe&) { return false; };
        QCOMPARE(AddDynamicVolumeEntries(listed, noProbe), size_t(2));
        QCOMPARE(listed.entries.size(), size_t(2));
        std::map<std::string, const DeviceListEntry*> byKind;
        for (const DeviceListEntry& e : listed.entries) {
            QCOMPARE(e.kind, int(EntryStackedVolume));
            QVERIFY(e.device);
            // Entries are keyed by the part of their description before the first colon;
            // operator[] below puts a null for any missing key, which QVERIFY2 then catches.
            byKind[e.description.substr(0, e.description.find(':'))] = &e;
        }
        const DeviceListEntry* simple = byKind["Dynamic volume (simple) Simple"];
        const DeviceListEntry* spanned = byKind["Dynamic volume (spanned) Spanned"];
        QVERIFY2(simple && spanned, listed.entries.front().description.c_str());
        QCOMPARE(simple->extents.size(), size_t(1));
        QCOMPARE(simple->extents.front().diskIndex, 0);
        QCOMPARE(spanned->extents.size(), size_t(2));
        QCOMPARE(spanned->extents[1].diskIndex, 1);
        // The spanned device reads as a single run of 150 sectors across both disks.
        QCOMPARE(spanned->device->GetSectorCount(), uint64_t(150));
        // Sector 100 of the spanned volume is the second disk's piece.
        std::vector<uint8_t> sector(512);
        QVERIFY(spanned->device->ReadSectors(sector.data(), 100, 1));
        QCOMPARE(std::string(reinterpret_cast<const char*>(sector.data()), 6), std::string("SECOND"));

        // The device page lists them from its own enumeration, the spanned one with local drives shown.
        CDevicePage page([&] { return inventory(); });
        QCOMPARE(page.inventory().entries.size(), size_t(2));
        // Local drives are turned on before the walk, since the spanned volume is expected among
        // the rows only with them shown.
        page.showLocalDrivesAction()->setChecked(true);
        QStringList rows;
        // Walks the device model depth first and collects the information column of every row at
        // every level.
        std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
            for (int r = 0; r < page.deviceModel()->rowCount(parent); ++r) {
                const QModelIndex i = page.deviceModel()->index(r, 0, parent);
                rows << i.siblingAtColumn(FileTypeRecvListModel::InformationColumn).data().toString();
                walk(i);
            }
        };
        walk({});
        QVERIFY2(rows.join(u'|').contains(QStringLiteral("Dynamic volume (spanned) Spanned")),
                 qPrintable(rows.join(u'|')));
    }

    // The saved root folder carries the name the tree shows, made safe for a folder.
    void volumesAreNamedAsShown()
    {
        struct Case {
            QString label;
            uint8_t state;
            QString expected;
        } cases[] = {
            {QStringLiteral("DEMOCARD"), 0, QStringLiteral("DEMOCARD (FAT32)")},
            {QStringLiteral("A/B"), 0, QStringLiteral("A_B (FAT32)")},
            {QStringLiteral("OLD"), StateLost, QStringLiteral("OLD (lost FAT32)")},
            {QString(), 0, QStringLiteral("1 FAT32")},
        };
        for (const Case& c : cases) {
            // Each case builds a fresh tree: a root with a single FAT32 volume whose shown name is
            // "1 FAT32" and whose state comes from the case.
            TreePtr root(new CFileSystemNode);
            root->SetProperties(new CMyFileProperties(u"Root"));
            auto* volume = new CFileSystemNode;
            volume->SetProperties(new CMyFileProperties(u"1 FAT32", c.state));
            volume->SetFileSystemType(FsFat32);
            // An empty label leaves the volume without one, which is the case where the shown name
            // "1 FAT32" must stay as it is.
            if (!c.label.isEmpty())
                volume->SetLabel(c.label.toStdU16String());
            root->AppendChild(volume);
            // After renaming, the volume carries the label with "/" turned into "_", the type in
            // parentheses, and "lost" for a lost volume.
            NameVolumesAsShown(root.get());
            QCOMPARE(QString::fromStdU16String(std::u16string(volume->GetProperties()->NameView())),
                     c.expected);
            // Renaming changes only the name; the state flags have to come through as they were.
            QCOMPARE(volume->GetProperties()->GetStateFlags(), c.state);
        }
    }
};

// QTEST_MAIN supplies main(), which creates the application object and runs every private slot
// above in order.
QTEST_MAIN(EntryPointsTest)
#include "test_gui_entry_points.moc"
