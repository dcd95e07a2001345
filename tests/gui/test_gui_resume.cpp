// A scan stopped half way through the "Full Scan" dialog, or by closing the window, is kept and
// offered when the same card is chosen again: Continue reads only the rest and gives what an
// uninterrupted scan gives, Start over deletes what was kept, another card is not offered it.
// Each step runs in a window of its own, as a person starting the program again would.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <atomic>
#include <memory>
#include <mutex>

#include "card_fixture.h"
#include "catalogue/file_node.h"
#include "device_page.h"
#include "gui_test_support.h"
#include "main_window.h"
#include "result_page.h"
#include "scan_run_controller.h"
#include "storage/memory_device.h"
#include "wizard_buttons.h"

using namespace brv;
using namespace brv::gui;
using namespace brvtest;

namespace {

// The card in the reader: its bytes can be swapped for another card's, and every read can be
// slowed down so that the test stops the scan where it means to.
struct Reader {
    std::mutex lock;
    std::vector<uint8_t> card;
    std::atomic<unsigned> delayMs{0};
    std::atomic<int> blockReads{0};
    // The card was pulled out: every read fails.
    std::atomic<bool> gone{false};
};

class ReaderDevice : public IStorageDev {
  public:
    explicit ReaderDevice(Reader& reader) : m_reader(reader)
    {
        std::lock_guard guard(reader.lock);
        m_card = std::make_unique<CMemoryDevice>(reader.card);
    }
    bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
    {
        if (const unsigned ms = m_reader.delayMs)
            QThread::msleep(ms);
        if (m_reader.gone)
            return false;
        if (count >= 1000)
            ++m_reader.blockReads;
        return m_card->ReadSectors(buffer, first, count);
    }
    uint64_t GetSectorCount() override { return m_card->GetSectorCount(); }
    int GetDeviceType() override { return DevPartition; }

  private:
    Reader& m_reader;
    std::unique_ptr<CMemoryDevice> m_card;
};

// A card reader with one card in it, as the device page lists it.
DeviceInventory readerWithCard(Reader& reader)
{
    DeviceInventory inv;
    EnumeratedDisk disk;
    disk.index = 0;
    disk.name = "sdc";
    disk.path = "/dev/sdc";
    disk.removable = true;
    disk.displayName = "Generic SD/MMC (SD)";
    disk.sectorCount = reader.card.size() / 512;
    inv.disks.push_back(std::move(disk));
    DeviceListEntry entry;
    entry.label = u"CANON_DC";
    entry.fileSystemType = FsFat16;
    entry.nodePath = "/dev/sdc1";
    entry.extents.push_back({0, reader.card.size() / 512, 0});
    entry.device = std::make_unique<ReaderDevice>(reader);
    inv.entries.push_back(std::move(entry));
    return inv;
}

QModelIndex findCard(const QAbstractItemModel* model, const QModelIndex& parent = {})
{
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex i = model->index(r, 0, parent);
        if (i.data().toString().startsWith(QStringLiteral("CANON_DC")))
            return i;
        if (const QModelIndex below = findCard(model, i); below.isValid())
            return below;
    }
    return {};
}

// Answers every message box of the run: the continue question with `choice`, any other
// (such as "No files found") with its first button. Records what was asked.
class Answers : public QObject {
  public:
    explicit Answers(const char* choice) : m_choice(choice)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            if (box->objectName() == QStringLiteral("continueQuestion")) {
                question = box->text();
                box->findChild<QPushButton*>(QLatin1String(m_choice))->click();
            } else if (!box->buttons().isEmpty()) {
                told << box->text();
                box->buttons().front()->click();
            }
        });
        m_timer.start(10);
    }
    QString question;
    QStringList told; // the other boxes

  private:
    const char* m_choice;
    QTimer m_timer;
};

// Every file of the result: path and size, in tree order.
void listFiles(const CFileNode* folder, const QString& path, QStringList& out)
{
    for (const CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling()) {
        const QString name = c->GetProperties()
                                 ? QString::fromStdU16String(std::u16string(c->GetProperties()->NameView()))
                                 : QString();
        if (c->GetFirstChild() || c->IsFolder())
            listFiles(c, path + name + QLatin1Char('/'), out);
        else
            out << QStringLiteral("%1%2 %3")
                       .arg(path, name)
                       .arg(c->GetProperties() ? c->GetProperties()->GetSize() : 0);
    }
}

QStringList keptScans(const XdgSandbox& sandbox)
{
    return QDir(sandbox.stateFile(QStringLiteral("stopped-scans")))
        .entryList({QStringLiteral("*.brvscan")}, QDir::Files);
}

class Session {
  public:
    explicit Session(Reader& reader) : window(nullptr, [r = &reader] { return readerWithCard(*r); })
    {
        window.show();
        window.showDevicePage();
    }
    // Chooses the card and clicks Next.
    bool start()
    {
        auto* devices = qobject_cast<CDevicePage*>(window.topPage());
        if (!devices)
            return false;
        const QModelIndex card = findCard(devices->deviceModel());
        if (!card.isValid())
            return false;
        devices->deviceList()->setCurrentIndex(card);
        devices->wizardButtons()->nextButton()->click();
        return true;
    }
    // Waits until the pass is half way, for the "Full Scan" dialog to be used.
    QDialog* halfWay()
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            QCoreApplication::processEvents();
            CScanRun* scan = window.currentScan();
            QDialog* dialog = scan ? scan->currentDialog() : nullptr;
            auto* bar = dialog ? dialog->findChild<QProgressBar*>() : nullptr;
            if (bar && bar->maximum() > 0 && bar->value() * 2 >= bar->maximum())
                return dialog;
            QThread::msleep(2);
        }
        return nullptr;
    }
    QStringList files() const
    {
        QStringList out;
        if (auto* page = qobject_cast<CResultPage*>(window.topPage()))
            listFiles(page->root(), QString(), out);
        return out;
    }

    CMainWindow window;
};

bool cancelThroughDialog(QDialog* dialog)
{
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    if (!cancel)
        return false;
    cancel->click();
    for (auto* box : dialog->findChildren<QMessageBox*>(QStringLiteral("cancelQuestion")))
        if (box->isVisible() && box->button(QMessageBox::Yes)) {
            box->button(QMessageBox::Yes)->click();
            return true;
        }
    return false;
}

bool makeCard(const QTemporaryDir& dir, const QString& name, uint32_t seed, std::vector<uint8_t>& bytes)
{
    const QString image = dir.filePath(name);
    if (!runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), image, QStringLiteral("16384")}) ||
        !runTool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/DCIM")}))
        return false;
    // Photos spread over the card (a JPEG's first bytes, then bytes of their own), one deleted.
    for (int i = 0; i < 6; ++i) {
        const QString host = dir.filePath(QStringLiteral("%1-%2").arg(name).arg(i));
        if (!writeFile(host,
                       QByteArray("\xFF\xD8\xFF\xE0", 4) + pattern(900000 + i * 1000 + int(seed), seed + i)))
            return false;
        if (!runTool(QStringLiteral("mcopy"),
                     {QStringLiteral("-i"), image, host, QStringLiteral("::/DCIM/IMG_%1.JPG").arg(i)}))
            return false;
    }
    if (!runTool(QStringLiteral("mdel"), {QStringLiteral("-i"), image, QStringLiteral("::/DCIM/IMG_1.JPG")}))
        return false;
    const QByteArray whole = readWhole(image);
    bytes.assign(whole.begin(), whole.end());
    return !bytes.empty();
}

} // namespace

class ResumeTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase()
    {
        for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP("mkfs.fat and mtools are needed for the cards");
        QVERIFY(makeCard(m_dir, QStringLiteral("a.img"), 1, m_cardA));
        QVERIFY(makeCard(m_dir, QStringLiteral("b.img"), 100, m_cardB));
        QCOMPARE(m_cardA.size(), m_cardB.size());
    }

    void stoppedScanIsContinuedOrStartedOver();
    void anotherCardIsNotOffered();
    void pulledCardIsContinuedWhenBack();

  private:
    // Runs one window: chooses the card, stops the pass half way (through the dialog, or by
    // closing the window when `close`), and leaves.
    void stopHalfWay(Reader& reader, bool close)
    {
        reader.delayMs = 60;
        Answers answers("startOverButton");
        auto session = std::make_unique<Session>(reader);
        QVERIFY(session->start());
        QDialog* dialog = session->halfWay();
        QVERIFY(dialog);
        if (close) {
            session.reset();
            reader.delayMs = 0;
            return;
        }
        QSignalSpy finished(&session->window, &CMainWindow::scanFinished);
        QVERIFY(cancelThroughDialog(dialog));
        reader.delayMs = 0;
        QVERIFY(finished.wait(60000));
    }
    // Runs one window to the end of its scan and gives what it found.
    QStringList runThrough(Reader& reader, const char* choice, QString* asked = nullptr)
    {
        Answers answers(choice);
        Session session(reader);
        QSignalSpy finished(&session.window, &CMainWindow::scanFinished);
        if (!session.start() || !finished.wait(120000))
            return {};
        if (asked)
            *asked = answers.question;
        return session.files();
    }

    QTemporaryDir m_dir;
    std::vector<uint8_t> m_cardA;
    std::vector<uint8_t> m_cardB;
};

void ResumeTest::stoppedScanIsContinuedOrStartedOver()
{
    XdgSandbox sandbox;
    Reader reader;
    reader.card = m_cardA;

    const QStringList whole = runThrough(reader, "continueButton");
    QVERIFY2(whole.filter(QStringLiteral("/DCIM/IMG_0.JPG 900005")).size() == 1,
             qPrintable(whole.join(QLatin1Char('\n'))));
    QVERIFY(whole.size() > 5);
    const int wholeReads = reader.blockReads.exchange(0);
    QVERIFY(keptScans(sandbox).isEmpty());

    // Stopped through the dialog's Cancel: kept under a name that is a digest, not the card's.
    stopHalfWay(reader, false);
    const QStringList kept = keptScans(sandbox);
    QCOMPARE(kept.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}\\.brvscan$")).match(kept.front()).hasMatch(),
             qPrintable(kept.front()));

    // Continue: only the rest is read, and the result is the uninterrupted one.
    reader.blockReads = 0;
    QString asked;
    const QStringList continued = runThrough(reader, "continueButton", &asked);
    const QRegularExpressionMatch percent =
        QRegularExpression(QStringLiteral("^Continue the scan stopped at (\\d+) %\\?$")).match(asked);
    QVERIFY2(percent.hasMatch(), qPrintable(asked));
    QVERIFY(percent.captured(1).toInt() >= 40 && percent.captured(1).toInt() < 100);
    QCOMPARE(continued, whole);
    QVERIFY2(reader.blockReads < wholeReads * 3 / 4,
             qPrintable(QStringLiteral("%1 of %2").arg(reader.blockReads.load()).arg(wholeReads)));
    // A scan that went to its end has used up what was kept.
    QVERIFY(keptScans(sandbox).isEmpty());

    // The window closed during the scan keeps it too; Start over deletes it and reads it all.
    stopHalfWay(reader, true);
    QCOMPARE(keptScans(sandbox).size(), 1);
    reader.blockReads = 0;
    const QStringList again = runThrough(reader, "startOverButton", &asked);
    QVERIFY(asked.startsWith(QStringLiteral("Continue the scan stopped at")));
    QCOMPARE(again, whole);
    QVERIFY(reader.blockReads >= wholeReads);
    QVERIFY(keptScans(sandbox).isEmpty());
}

void ResumeTest::anotherCardIsNotOffered()
{
    XdgSandbox sandbox;
    Reader reader;
    reader.card = m_cardB;
    const QStringList cardB = runThrough(reader, "continueButton");
    QVERIFY2(cardB.filter(QStringLiteral("/DCIM/IMG_0.JPG 900104")).size() == 1,
             qPrintable(cardB.join(QLatin1Char('\n'))));

    // Card A stopped, then card B in the same reader: same size, same place, other bytes.
    reader.card = m_cardA;
    stopHalfWay(reader, false);
    QCOMPARE(keptScans(sandbox).size(), 1);
    reader.card = m_cardB;
    QString asked;
    QCOMPARE(runThrough(reader, "continueButton", &asked), cardB);
    QVERIFY2(asked.isEmpty(), qPrintable(asked));
    // Card A's scan stays for card A.
    QCOMPARE(keptScans(sandbox).size(), 1);
    reader.card = m_cardA;
    QVERIFY(!runThrough(reader, "continueButton", &asked).isEmpty());
    QVERIFY(asked.startsWith(QStringLiteral("Continue the scan stopped at")));
    QVERIFY(keptScans(sandbox).isEmpty());
}

// The card pulled out half way: the scan stops at once and says so, the scan is kept, and with
// the card back it goes on to the uninterrupted result.
void ResumeTest::pulledCardIsContinuedWhenBack()
{
    XdgSandbox sandbox;
    Reader reader;
    reader.card = m_cardA;
    const QStringList whole = runThrough(reader, "continueButton");
    QVERIFY(!whole.isEmpty());
    {
        reader.delayMs = 60;
        Answers answers("startOverButton");
        Session session(reader);
        QSignalSpy finished(&session.window, &CMainWindow::scanFinished);
        QVERIFY(session.start());
        QVERIFY(session.halfWay());
        reader.gone = true;
        reader.delayMs = 0;
        QVERIFY(finished.wait(60000));
        QVERIFY2(answers.told.filter(QStringLiteral("The drive disappeared during the scan")).size() == 1,
                 qPrintable(answers.told.join(QLatin1Char('\n'))));
    }
    QCOMPARE(keptScans(sandbox).size(), 1);

    reader.gone = false;
    QString asked;
    QCOMPARE(runThrough(reader, "continueButton", &asked), whole);
    QVERIFY2(asked.startsWith(QStringLiteral("Continue the scan stopped at")), qPrintable(asked));
    QVERIFY(keptScans(sandbox).isEmpty());
}

QTEST_MAIN(ResumeTest)
#include "test_gui_resume.moc"
