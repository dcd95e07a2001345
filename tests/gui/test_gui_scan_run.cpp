// The scan run behind "Next >": the arithmetic of the "Full Scan" dialog, and whole runs over
// a FAT card made by mkfs.fat and mtools, with reads held back by the test so that a cancel
// lands in the phase it is meant for.
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "card_fixture.h"
#include "catalogue/file_node.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "scan_dialogs.h"
#include "scan_run_controller.h"
#include "storage/memory_device.h"

using namespace brv;
using namespace brvtest;
using namespace brv::gui;

namespace {

constexpr uint64_t kVolumeSectors = 8192;    // the FAT16 volume mkfs.fat makes of 4096 KiB
constexpr uint64_t kDeviceSectors = 24576;   // 25 blocks of the scan
constexpr uint64_t kLateBlockSector = 12000; // well past the volume

// A card in memory whose reads the test may hold back: when closed, every read waits for a
// permit, so the test decides where the worker stands when it cancels.
class GateDevice : public IStorageDev {
  public:
    explicit GateDevice(std::vector<uint8_t> image) : m_inner(std::move(image)) {}

    bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
    {
        {
            std::unique_lock lock(m_mutex);
            m_waiting = true;
            m_pendingFirst = first;
            m_cv.wait(lock, [&] { return m_open || m_permits > 0; });
            if (!m_open)
                --m_permits;
            m_waiting = false;
        }
        if (m_delayMs)
            QThread::msleep(m_delayMs);
        if (count >= 1000)
            ++m_blockReads;
        ++m_reads;
        return m_inner.ReadSectors(buffer, first, count);
    }
    uint64_t GetSectorCount() override { return m_inner.GetSectorCount(); }
    int GetDeviceType() override { return DevDisk; }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    // A read is waiting for a permit; its first sector.
    bool waiting(uint64_t* first = nullptr)
    {
        std::lock_guard lock(m_mutex);
        if (first)
            *first = m_pendingFirst;
        return m_waiting;
    }
    void permitOne()
    {
        std::lock_guard lock(m_mutex);
        ++m_permits;
        m_cv.notify_all();
    }
    void setDelay(unsigned ms) { m_delayMs = ms; }
    int reads() const { return m_reads; }
    int blockReads() const { return m_blockReads; }

  private:
    CMemoryDevice m_inner;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = true;
    bool m_waiting = false;
    int m_permits = 0;
    uint64_t m_pendingFirst = 0;
    std::atomic<unsigned> m_delayMs{0};
    std::atomic<int> m_reads{0};
    std::atomic<int> m_blockReads{0};
};

// Lets the run read one request at a time, handling the GUI's events in between, until
// `done` holds.
bool stepUntil(GateDevice& device, const std::function<bool()>& done, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QCoreApplication::processEvents();
        if (done())
            return true;
        if (timer.elapsed() > timeoutMs)
            return false;
        if (device.waiting())
            device.permitOne();
        QThread::usleep(500);
    }
}

// Opens the gate when a test ends early, so that the run's destructor is not left waiting
// for a read the test no longer permits. Declared after the run, so it goes first.
struct OpenOnExit {
    GateDevice& device;
    ~OpenOnExit() { device.open(); }
};

const CFileNode* child(const CFileNode* folder, const QString& name)
{
    for (const CFileNode* c = folder ? folder->GetFirstChild() : nullptr; c; c = c->GetNextSibling())
        if (c->GetProperties() &&
            QString::fromStdU16String(std::u16string(c->GetProperties()->NameView())) == name)
            return c;
    return nullptr;
}

QString name(const CFileNode* node)
{
    return node && node->GetProperties()
               ? QString::fromStdU16String(std::u16string(node->GetProperties()->NameView()))
               : QString();
}

// Answers the open cancel question of `dialog`.
bool answerCancelQuestion(QDialog* dialog, QMessageBox::StandardButton answer)
{
    // An answered question may still be waiting for its deferred deletion.
    for (auto* box : dialog->findChildren<QMessageBox*>(QStringLiteral("cancelQuestion"))) {
        if (box->isVisible() && box->button(answer)) {
            box->button(answer)->click();
            return true;
        }
    }
    return false;
}

bool cancelThroughDialog(QDialog* dialog)
{
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    if (!cancel)
        return false;
    cancel->click();
    return answerCancelQuestion(dialog, QMessageBox::Yes);
}

} // namespace

class TestGuiScanRun : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void barDivisor_data();
    void barDivisor();
    void remainingTime();
    void intervalGate();
    void dialogShowsCountersByIndex();
    void dialogNamesTheKindsFound();
    void runShowsThePhotosItFinds();
    void runBuildsTheCardsTree();
    void cancelDuringScanKeepsTheTrees();
    void cancelDuringTreeBuildKeepsNothing();
    void keysAndCloseBoxDoNotStopTheScan();
    void destroyingMidRunStopsTheWorker();

  private:
    std::unique_ptr<GateDevice> makeCard();
    ScanSource source(GateDevice& device);

    QTemporaryDir m_dir;
    QByteArray m_card;
};

void TestGuiScanRun::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString image = m_dir.filePath(QStringLiteral("card.img"));
    const QString photo = m_dir.filePath(QStringLiteral("photo.bin"));
    QFile f(photo);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(5000, 'x'));
    f.close();
    QVERIFY(runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), QStringLiteral("-F"), QStringLiteral("16"),
                                             QStringLiteral("-s"), QStringLiteral("1"), QStringLiteral("-n"),
                                             QStringLiteral("CARD"), image, QStringLiteral("4096")}));
    QVERIFY(runTool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/DCIM")}));
    QVERIFY(
        runTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, photo, QStringLiteral("::/DCIM/A.JPG")}));
    QFile img(image);
    QVERIFY(img.open(QIODevice::ReadOnly));
    m_card = img.readAll();
    QCOMPARE(uint64_t(m_card.size()), kVolumeSectors * 512);
    // Empty space after the volume, so that the scan goes on after it.
    m_card.resize(qsizetype(kDeviceSectors * 512), '\0');
}

std::unique_ptr<GateDevice> TestGuiScanRun::makeCard()
{
    return std::make_unique<GateDevice>(std::vector<uint8_t>(m_card.begin(), m_card.end()));
}

ScanSource TestGuiScanRun::source(GateDevice& device)
{
    ScanSource s;
    s.device = &device;
    s.displayName = QStringLiteral("card.img");
    return s;
}

void TestGuiScanRun::barDivisor_data()
{
    QTest::addColumn<quint64>("blocks");
    QTest::addColumn<quint64>("divisor");
    QTest::addColumn<quint64>("range");
    QTest::newRow("empty") << quint64(0) << quint64(1) << quint64(0);
    QTest::newRow("999") << quint64(999) << quint64(1) << quint64(999);
    QTest::newRow("1000") << quint64(1000) << quint64(1) << quint64(1000);
    QTest::newRow("1001") << quint64(1001) << quint64(10) << quint64(100);
    QTest::newRow("10000") << quint64(10000) << quint64(10) << quint64(1000);
    QTest::newRow("10001") << quint64(10001) << quint64(10) << quint64(1000);
    QTest::newRow("10010") << quint64(10010) << quint64(100) << quint64(100);
    QTest::newRow("2,000,000") << quint64(2000000) << quint64(10000) << quint64(200);
    QTest::newRow("2^64-1") << quint64(UINT64_MAX) << quint64(100000000000000000ull) << quint64(184);
}

void TestGuiScanRun::barDivisor()
{
    QFETCH(quint64, blocks);
    QFETCH(quint64, divisor);
    QFETCH(quint64, range);
    QCOMPARE(progressDivisor(blocks), divisor);
    QCOMPARE(blocks / progressDivisor(blocks), range);
}

void TestGuiScanRun::remainingTime()
{
    struct Case {
        uint64_t range, done, elapsedMs, remainingMs;
    };
    const Case cases[] = {
        {1000, 0, 50000, 0},       // nothing done yet: no estimate
        {1000, 500, 10000, 10000}, // half way in 10 s: 10 s to go
        {200, 50, 1234, 3600},     // whole tenths: 150 × 12 / 50 × 100
        {1000, 1, 99, 0},          // less than a tenth of a second gone
        {100, 100, 5000, 0},       // at the end
        {100, 120, 5000, 0},       // past the end never wraps round
    };
    for (const Case& c : cases)
        QCOMPARE(estimateRemainingMs(c.range, c.done, c.elapsedMs), c.remainingMs);

    // "Calculating..." until the first estimate of a second or more; a later zero is a time.
    CRemainingTimeText text;
    QCOMPARE(text.next(0), QStringLiteral("Calculating..."));
    QCOMPARE(text.next(999), QStringLiteral("Calculating..."));
    QCOMPARE(text.next(3723000), QStringLiteral("01:02:03"));
    QCOMPARE(text.next(0), QStringLiteral("00:00:00"));
}

void TestGuiScanRun::intervalGate()
{
    CIntervalGate gate(301);
    QVERIFY(!gate.pass(1000)); // the first call only starts the clock
    QVERIFY(!gate.pass(1300));
    QVERIFY(gate.pass(1301));
    QVERIFY(!gate.pass(1601));
    QVERIFY(gate.pass(1602));
    QVERIFY(gate.pass(5000));
}

void TestGuiScanRun::dialogShowsCountersByIndex()
{
    CIntelligentSearchingDialog dialog;
    const auto value = [&](const char* objectName) {
        auto* label = dialog.findChild<QLabel*>(QLatin1String(objectName));
        return label ? label->text() : QStringLiteral("missing");
    };
    QCOMPARE(value("elapsedValue"), QStringLiteral("00:00:00"));
    QCOMPARE(value("remainingValue"), QStringLiteral("00:00:00"));

    QList<quint64> counters;
    for (quint64 i = 0; i < 17; ++i)
        counters.push_back(i * 11);
    counters[7] = 5000000000ull; // past 32 bits
    dialog.setProgressRange(0, 2000);
    dialog.setStatistics(counters); // starts the clock: nothing shown yet
    QCOMPARE(value("filesFoundValue"), QStringLiteral("0"));
    QTest::qWait(320);
    dialog.setStatistics(counters);
    QCOMPARE(value("fatBootValue"), QStringLiteral("11"));
    QCOMPARE(value("fatFoldersValue"), QStringLiteral("22"));
    QCOMPARE(value("ntfsBootValue"), QStringLiteral("44"));
    QCOMPARE(value("ntfsFileRecordsValue"), QStringLiteral("55"));
    QCOMPARE(value("filesIdentifiedValue"), QStringLiteral("66"));
    QCOMPARE(value("filesFoundValue"), QStringLiteral("5000000000"));

    // 2000 blocks: a bar of 200 steps of 10 blocks; the first position only starts its clock.
    auto* bar = dialog.findChild<QProgressBar*>(QStringLiteral("progress"));
    QVERIFY(bar);
    QCOMPARE(bar->maximum(), 200);
    dialog.setProgressPosition(100);
    QCOMPARE(bar->value(), 0);
    QTest::qWait(320);
    dialog.setProgressPosition(1990);
    QCOMPARE(bar->value(), 199);
    // One step of 200 left after a third of a second: an estimate under a second.
    QCOMPARE(value("remainingValue"), QStringLiteral("Calculating..."));

    auto* details = dialog.findChild<QWidget*>(QStringLiteral("details"));
    auto* toggle = dialog.findChild<QToolButton*>(QStringLiteral("detailsButton"));
    QVERIFY(details && toggle);
    dialog.show();
    QVERIFY(!details->isVisible());
    QCOMPARE(toggle->toolTip(), QStringLiteral("Show/Hide details"));
    toggle->click();
    QVERIFY(details->isVisible());
    toggle->click();
    QVERIFY(!details->isVisible());
}

// The kinds found so far, most found first, by the names the type tree uses; updates merge.
void TestGuiScanRun::dialogNamesTheKindsFound()
{
    CIntelligentSearchingDialog dialog;
    auto* line = dialog.findChild<QLabel*>(QStringLiteral("foundKindsValue"));
    QVERIFY(line);
    QCOMPARE(line->text(), QStringLiteral("nothing yet"));
    constexpr int kJpg = 32, kPng = 46;
    dialog.setFoundFiles({{kPng, 3}, {kJpg, 12}});
    QCOMPARE(line->text(), QStringLiteral("JPG: 12   PNG: 3"));
    // A later report holds only what changed.
    dialog.setFoundFiles({{kPng, 20}});
    QCOMPARE(line->text(), QStringLiteral("PNG: 20   JPG: 12"));
    QVERIFY(line->toolTip().contains(QStringLiteral("JPEG Graphics file(.jpg.jpeg): 12")));

    // Past the shown kinds, a count of the rest; the tooltip names them all.
    const RawFileTypeTable& table = RawFileTypeTable::Get();
    const std::vector<int32_t> codes = table.AllCodes();
    QList<QPair<int, quint64>> many;
    int added = 0;
    for (int32_t code : codes)
        if (code != kJpg && code != kPng && added < CIntelligentSearchingDialog::kShownKinds) {
            many.append({code, 1});
            ++added;
        }
    dialog.setFoundFiles(many);
    QVERIFY2(line->text().endsWith(QStringLiteral("and 2 more kinds")), qPrintable(line->text()));
    QCOMPARE(line->toolTip().count(QLatin1Char('\n')), CIntelligentSearchingDialog::kShownKinds + 1);
}

// A photo on the card shows up in the "Full Scan" dialog while the scan still runs.
void TestGuiScanRun::runShowsThePhotosItFinds()
{
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QVERIFY(picture.save(&buffer, "JPG"));
    QByteArray bytes = m_card;
    bytes.replace(qsizetype(kVolumeSectors * 512), jpeg.size(), jpeg);
    GateDevice device(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    OpenOnExit openOnExit{device};
    device.close();

    QMainWindow window;
    window.show();
    ScanSource s = source(device);
    EnableAllRawTypes(s.settings);
    CScanRun scan(&window, s);
    QVERIFY(scan.start());
    QPointer<QDialog> dialog = scan.currentDialog();
    QVERIFY(dialog && dialog->objectName() == QStringLiteral("fullScanDialog"));
    auto* line = dialog->findChild<QLabel*>(QStringLiteral("foundKindsValue"));
    QVERIFY(line);
    QVERIFY2(stepUntil(device, [&] { return !dialog || line->text() == QStringLiteral("JPG: 1"); }),
             "the scan did not end");
    QVERIFY2(dialog, "the dialog closed before it showed the photo");
    QVERIFY(scan.isRunning());
    device.open();
    QSignalSpy finished(&scan, &CScanRun::finished);
    QVERIFY(finished.wait(60000));
}

void TestGuiScanRun::runBuildsTheCardsTree()
{
    QMainWindow window;
    window.show();
    auto card = makeCard();
    CScanRun scan(&window, source(*card));
    QList<QPointer<QDialog>> opened;
    QStringList names;
    bool windowDisabledWhileOpen = true;
    connect(&scan, &CScanRun::dialogOpened, this, [&](QDialog* d) {
        opened.push_back(d);
        names.push_back(d->objectName());
        windowDisabledWhileOpen =
            windowDisabledWhileOpen && !window.isEnabled() && d->isVisible() && d->isEnabled();
    });
    QSignalSpy finished(&scan, &CScanRun::finished);
    QVERIFY(scan.start());
    QVERIFY(!scan.start()); // once only
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.count(), 1);

    QVERIFY2(scan.status().ok(), ToString(scan.status()).c_str());
    QCOMPARE(names.value(0), QStringLiteral("fullScanDialog"));
    QCOMPARE(names.size(), 2); // the scan, then the card's one volume
    QCOMPARE(names.value(1), QStringLiteral("buildTreeDialog"));
    QVERIFY(windowDisabledWhileOpen);
    for (const auto& d : opened)
        QVERIFY(!d); // closed and deleted with their phase
    QVERIFY(!scan.currentDialog());
    QVERIFY(window.isEnabled());

    TreePtr root = scan.takeResult();
    QVERIFY(root);
    QCOMPARE(name(root.get()), QStringLiteral("Root"));
    const CFileNode* tree = root->GetFirstChild();
    QVERIFY(tree);
    QCOMPARE(tree->GetFileSystemType(), uint32_t(FsFat16));
    QVERIFY(child(child(tree, QStringLiteral("DCIM")), QStringLiteral("A.JPG")));
    QVERIFY(!scan.takeResult()); // handed over once
}

void TestGuiScanRun::cancelDuringScanKeepsTheTrees()
{
    QMainWindow window;
    window.show();
    auto card = makeCard();
    card->close();
    CScanRun scan(&window, source(*card));
    OpenOnExit openOnExit{*card};
    QSignalSpy finished(&scan, &CScanRun::finished);
    QVERIFY(scan.start());
    QPointer<QDialog> dialog = scan.currentDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->objectName(), QStringLiteral("fullScanDialog"));

    // The worker waits to read a block well past the volume.
    uint64_t first = 0;
    QVERIFY(stepUntil(*card, [&] { return card->waiting(&first) && first >= kLateBlockSector; }));
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    cancel->click();
    // The question says what a Yes does with what was found, which the end of this test shows.
    auto* question = dialog->findChild<QMessageBox*>(QStringLiteral("cancelQuestion"));
    QVERIFY(question);
    QCOMPARE(question->text(), QStringLiteral("Do you want to stop searching?"));
    QVERIFY2(question->informativeText().contains(QStringLiteral("found so far are kept")),
             qPrintable(question->informativeText()));
    // "No" leaves the scan alone.
    QVERIFY(answerCancelQuestion(dialog, QMessageBox::No));
    QVERIFY(cancel->isEnabled());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Full Scan"));
    QVERIFY(cancelThroughDialog(dialog));
    QVERIFY(!cancel->isEnabled());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Cancelling..."));

    card->open();
    QVERIFY(finished.wait(60000));
    QVERIFY(card->blockReads() < int(kDeviceSectors / 1000)); // the pass did stop early
    QVERIFY2(scan.status().cancelled(), ToString(scan.status()).c_str());
    TreePtr root = scan.takeResult();
    QVERIFY(root);
    const CFileNode* tree = root->GetFirstChild();
    QVERIFY(tree);
    QCOMPARE(tree->GetFileSystemType(), uint32_t(FsFat16));
    QVERIFY(child(child(tree, QStringLiteral("DCIM")), QStringLiteral("A.JPG")));
    QVERIFY(!dialog);
    QVERIFY(window.isEnabled());
}

void TestGuiScanRun::cancelDuringTreeBuildKeepsNothing()
{
    QMainWindow window;
    window.show();
    auto card = makeCard();
    card->close();
    CScanRun scan(&window, source(*card));
    OpenOnExit openOnExit{*card};
    QSignalSpy finished(&scan, &CScanRun::finished);
    QVERIFY(scan.start());

    const auto building = [&] {
        return scan.currentDialog() &&
               scan.currentDialog()->objectName() == QStringLiteral("buildTreeDialog");
    };
    QVERIFY(stepUntil(*card, building));
    QPointer<QDialog> dialog = scan.currentDialog();
    QVERIFY(dialog->isVisible());
    QVERIFY(!window.isEnabled());
    auto* stage = dialog->findChild<QLabel*>(QStringLiteral("stageText"));
    QVERIFY(stage && !stage->text().isEmpty());
    QVERIFY(cancelThroughDialog(dialog));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Cancelling..."));

    card->open();
    QVERIFY(finished.wait(60000));
    QVERIFY2(scan.status().cancelled(), ToString(scan.status()).c_str());
    QVERIFY(!scan.takeResult());
    QVERIFY(!dialog);
    QVERIFY(window.isEnabled());
}

void TestGuiScanRun::keysAndCloseBoxDoNotStopTheScan()
{
    QMainWindow window;
    window.show();
    auto card = makeCard();
    card->close();
    CScanRun scan(&window, source(*card));
    OpenOnExit openOnExit{*card};
    QSignalSpy finished(&scan, &CScanRun::finished);
    QSignalSpy hidden(&scan, &CScanRun::dialogHidden);
    QVERIFY(scan.start());
    QPointer<QDialog> dialog = scan.currentDialog();
    QVERIFY(dialog && dialog->isVisible());
    QVERIFY(!window.isEnabled());

    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    cancel->setFocus();
    for (QWidget* target : {static_cast<QWidget*>(dialog.data()), static_cast<QWidget*>(cancel)})
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
            QTest::keyClick(target, key);
    QCoreApplication::processEvents();
    QVERIFY(dialog && dialog->isVisible());
    QVERIFY(!dialog->findChild<QMessageBox*>(QStringLiteral("cancelQuestion")));
    QVERIFY(cancel->isEnabled());

    // The elapsed clock runs while the scan waits for the device.
    auto* elapsed = dialog->findChild<QLabel*>(QStringLiteral("elapsedValue"));
    QVERIFY(elapsed);
    QTRY_COMPARE_WITH_TIMEOUT(elapsed->text(), QStringLiteral("00:00:01"), 5000);

    // The close box hides the dialog and gets the main window out of the way; restoring it
    // brings the dialog back.
    dialog->close();
    QVERIFY(dialog);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(hidden.count(), 1);
    QCOMPARE(hidden.at(0).at(0).value<QDialog*>(), dialog.data());
    QVERIFY(window.isEnabled());
    QVERIFY(window.windowState() & Qt::WindowMinimized);
    window.showNormal();
    scan.restoreHiddenDialog();
    QVERIFY(dialog->isVisible());
    QVERIFY(!window.isEnabled());

    card->open();
    QVERIFY(finished.wait(60000));
    QVERIFY2(scan.status().ok(), ToString(scan.status()).c_str());
    QVERIFY(scan.takeResult());
}

void TestGuiScanRun::destroyingMidRunStopsTheWorker()
{
    QMainWindow window;
    window.show();
    auto card = makeCard();
    card->setDelay(20);
    auto scan = std::make_unique<CScanRun>(&window, source(*card));
    bool finished = false;
    connect(scan.get(), &CScanRun::finished, this, [&] { finished = true; });
    QVERIFY(scan->start());
    QPointer<QDialog> dialog = scan->currentDialog();
    QVERIFY(QTest::qWaitFor([&] { return card->blockReads() >= 2; }, 30000));
    QVERIFY(card->blockReads() < int(kDeviceSectors / 1000));

    scan.reset();
    const int readsAtEnd = card->reads();
    QVERIFY(card->blockReads() < int(kDeviceSectors / 1000)); // stopped, not run to the end
    QVERIFY(!dialog);
    QVERIFY(window.isEnabled());
    // Nothing is left running or queued: no more reads, no late signal.
    QTest::qWait(200);
    QCOMPARE(card->reads(), readsAtEnd);
    QVERIFY(!finished);
}

QTEST_MAIN(TestGuiScanRun)
#include "test_gui_scan_run.moc"
