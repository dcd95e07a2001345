// Whole or damaged, in the window: the Check column over a FAT card made by mkfs.fat and mcopy
// with an intact JPEG and damaged ones (made by ImageMagick, then cut or overwritten), the
// "Hide Damaged Files" filter, the badge on a damaged picture, the preview of a damaged
// picture; and failing media: the unreadable count of the "Full Scan" dialog (a card served
// by the fault-injecting FUSE server), the completion dialog's missing byte ranges, and the
// image made of a device.
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "card_fixture.h"
#include "catalogue/file_node.h"
#include "device_page.h"
#include "file_check_cache.h"
#include "file_list_model.h"
#include "gui_test_support.h"
#include "image_rescue_dialog.h"
#include "preview_dialog.h"
#include "raw/raw_type_table.h"
#include "result_page.h"
#include "save_dialogs.h"
#include "scan_dialogs.h"
#include "scan_run_controller.h"
#include "storage/bad_sector_map.h"
#include "support/fault_fs.h"
#include "thumbnail_cache.h"
#include "thumbnail_view.h"

using namespace brv;
using namespace brvtest;
using namespace brv::gui;

namespace {

// A FAT card with GOOD.JPG, the same photo cut short (CUT.JPG) and with a run of another
// file's bytes in its middle (MIXED.JPG), and a text file no check knows.
struct CheckCard {
    QTemporaryDir dir;
    QString image;
    QByteArray good;
    std::unique_ptr<CDiskDev> disk;
    OpenedVolume volume;

    bool make()
    {
        image = dir.filePath(QStringLiteral("card.img"));
        const QString goodPath = dir.filePath(QStringLiteral("good.jpg"));
        if (!runTool(QStringLiteral("convert"),
                     {QStringLiteral("-seed"), QStringLiteral("7"), QStringLiteral("-size"),
                      QStringLiteral("320x240"), QStringLiteral("plasma:fractal"), QStringLiteral("-quality"),
                      QStringLiteral("90"), goodPath}))
            return false;
        good = readWhole(goodPath);
        if (good.size() < 8000)
            return false;
        QByteArray mixed = good;
        mixed.replace(good.size() / 2, 3000, pattern(3000, 5));
        const QByteArray cut = good.left(good.size() * 2 / 5);
        const QString mixedPath = dir.filePath(QStringLiteral("mixed.jpg"));
        const QString cutPath = dir.filePath(QStringLiteral("cut.jpg"));
        const QString notesPath = dir.filePath(QStringLiteral("notes.txt"));
        if (!writeFile(mixedPath, mixed) || !writeFile(cutPath, cut) ||
            !writeFile(notesPath, "plain text\n") ||
            !runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), image, QStringLiteral("8192")}))
            return false;
        for (const auto& [from, to] :
             {std::pair{goodPath, "::/GOOD.JPG"}, std::pair{mixedPath, "::/MIXED.JPG"},
              std::pair{cutPath, "::/CUT.JPG"}, std::pair{notesPath, "::/NOTES.TXT"}})
            if (!runTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, from, QLatin1String(to)}))
                return false;
        return openImageVolume(image, disk, volume);
    }
    CFileNode* node(std::u16string_view name) { return childNamed(volume.root.get(), name); }
};

QString cell(const FileListModel& model, const CFileNode* node, int role = Qt::DisplayRole)
{
    const int row = model.rowOfNode(node);
    return row < 0 ? QStringLiteral("(no row)")
                   : model.index(row, FileListModel::ColCheck).data(role).toString();
}

// A sector of the card that holds the first bytes of `bytes`.
uint64_t sectorHolding(const QByteArray& image, const QByteArray& bytes)
{
    for (qsizetype at = 0; at + 512 <= image.size(); at += 512)
        if (image.mid(at, 512) == bytes.left(512))
            return static_cast<uint64_t>(at / 512);
    return 0;
}

} // namespace

class TestGuiChecks : public QObject {
    Q_OBJECT
  private slots:
    void checkColumnGradesEachFile();
    void hideDamagedFilesLeavesThemOut();
    void damagedThumbnailCarriesABadge();
    void damagedPicturePreviewsAsFarAsItDecodes();
    void foundLineAndCountersAgree();
    void fullScanCountsUnreadableSectors();
    void completionListsMissingRanges_data();
    void completionListsMissingRanges();
    void imageOfADeviceEqualsIt();
    void imageOfAFailingCardAndTheErrorNote();

  private:
    XdgSandbox m_xdg;
};

void TestGuiChecks::checkColumnGradesEachFile()
{
    CheckCard card;
    QVERIFY(card.make());
    FileListModel model(nullptr);
    FileCheckCache checks(card.disk.get());
    model.setCheckCache(&checks);
    model.setFolder(card.volume.root.get());
    QCOMPARE(model.headerData(FileListModel::ColCheck, Qt::Horizontal).toString(), QStringLiteral("Check"));

    struct Case {
        std::u16string_view name;
        const char* shown;
        CheckVerdict verdict;
    };
    const Case cases[] = {
        {u"GOOD.JPG", "Intact", CheckVerdict::Intact},
        {u"MIXED.JPG", "Damaged", CheckVerdict::Damaged},
        {u"CUT.JPG", "Damaged", CheckVerdict::Damaged},
        {u"NOTES.TXT", "Not checked", CheckVerdict::NotChecked},
    };
    // Asking for the cell (as a view drawing the row does) queues the check.
    for (const Case& c : cases) {
        const CFileNode* node = card.node(c.name);
        QVERIFY(node);
        const QString first = cell(model, node);
        QVERIFY2(first == QStringLiteral("Checking…") || first == QLatin1String(c.shown), qPrintable(first));
    }
    QCOMPARE(cell(model, card.node(u"NOTES.TXT")), QStringLiteral("Not checked"));
    for (const Case& c : cases) {
        const CFileNode* node = card.node(c.name);
        QTRY_COMPARE_WITH_TIMEOUT(cell(model, node), QLatin1String(c.shown), 20000);
        if (c.verdict != CheckVerdict::NotChecked) {
            const int row = model.rowOfNode(node);
            QCOMPARE(model.index(row, 0).data(FileListModel::CheckVerdictRole).toInt(), int(c.verdict));
        }
    }
    // The tooltip says why, and how much of a damaged picture decodes.
    const QString cutWhy = cell(model, card.node(u"CUT.JPG"), Qt::ToolTipRole);
    QVERIFY2(cutWhy.startsWith(QStringLiteral("Damaged: JPEG")) &&
                 cutWhy.contains(QStringLiteral("% of the picture decodes")),
             qPrintable(cutWhy));
    QVERIFY2(
        cell(model, card.node(u"MIXED.JPG"), Qt::ToolTipRole).startsWith(QStringLiteral("Damaged: JPEG")),
        qPrintable(cell(model, card.node(u"MIXED.JPG"), Qt::ToolTipRole)));
    QCOMPARE(cell(model, card.node(u"GOOD.JPG"), Qt::ToolTipRole), QStringLiteral("Intact"));
    // Sorting by the column puts the damaged files last.
    model.sort(FileListModel::ColCheck, Qt::AscendingOrder);
    QCOMPARE(model.rowOfNode(card.node(u"GOOD.JPG")), 1);
    QVERIFY(model.rowOfNode(card.node(u"MIXED.JPG")) >= 2 && model.rowOfNode(card.node(u"CUT.JPG")) >= 2);
}

void TestGuiChecks::hideDamagedFilesLeavesThemOut()
{
    CheckCard card;
    QVERIFY(card.make());
    CFileNode* volumeRoot = card.volume.root.get();
    CFileNode* good = card.node(u"GOOD.JPG");
    CFileNode* mixed = card.node(u"MIXED.JPG");
    CFileNode* cut = card.node(u"CUT.JPG");
    CFileNode* notes = card.node(u"NOTES.TXT");
    ScanSource source;
    source.device = card.disk.get();
    CResultPage page(std::move(card.volume.root), source);
    page.resize(900, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.openFolder(volumeRoot);
    FileListModel* files = page.fileModel();
    QCOMPARE(files->rowCount(), 4);
    QAction* hide = page.hideDamagedAction();
    QVERIFY(hide && hide->isCheckable() && !hide->isChecked());

    // On: every file of the folder is checked in the background, whether shown or not.
    hide->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(files->rowCount(), 2, 20000);
    QCOMPARE(files->rowOfNode(mixed), -1);
    QCOMPARE(files->rowOfNode(cut), -1);
    QVERIFY(files->rowOfNode(good) >= 0 && files->rowOfNode(notes) >= 0);
    QTRY_COMPARE(page.checkStatusLabel()->text(), QStringLiteral("2 damaged files hidden"));

    // "Check All" checks what is shown: the hidden damaged files are not saved.
    page.selectAllAction()->trigger();
    QCOMPARE(good->GetProperties()->GetCheckState(), uint8_t(CheckChecked));
    QCOMPARE(notes->GetProperties()->GetCheckState(), uint8_t(CheckChecked));
    QCOMPARE(mixed->GetProperties()->GetCheckState(), uint8_t(CheckUnchecked));
    QCOMPARE(cut->GetProperties()->GetCheckState(), uint8_t(CheckUnchecked));

    // Off: they come back, still known as damaged.
    hide->trigger();
    QCOMPARE(files->rowCount(), 4);
    QCOMPARE(cell(*files, mixed), QStringLiteral("Damaged"));
    QCOMPARE(page.checkStatusLabel()->text(), QString());
}

void TestGuiChecks::damagedThumbnailCarriesABadge()
{
    CheckCard card;
    QVERIFY(card.make());
    CFileNode* volumeRoot = card.volume.root.get();
    CFileNode* good = card.node(u"GOOD.JPG");
    CFileNode* mixed = card.node(u"MIXED.JPG");
    ScanSource source;
    source.device = card.disk.get();
    CResultPage page(std::move(card.volume.root), source);
    page.resize(900, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.openFolder(volumeRoot);
    page.thumbnailAction()->trigger();
    ThumbnailView* grid = page.thumbnailView();
    QVERIFY(grid);
    ThumbnailModel* model = grid->thumbnailModel();
    FileListModel* files = page.fileModel();
    const QModelIndex goodCell = model->index(files->rowOfNode(good), FileListModel::ColName);
    const QModelIndex mixedCell = model->index(files->rowOfNode(mixed), FileListModel::ColName);
    // The grid shows no Check column: the rows ask for their verdicts as the list would.
    QVERIFY(files->checkCache()->request(good) || files->checkCache()->lookup(good));
    QVERIFY(files->checkCache()->request(mixed) || files->checkCache()->lookup(mixed));
    QTRY_VERIFY_WITH_TIMEOUT(mixedCell.data(ThumbnailModel::DamagedBadgeRole).toBool(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(files->checkCache()->lookup(good), 20000);
    QVERIFY(!goodCell.data(ThumbnailModel::DamagedBadgeRole).toBool());

    // The intact picture is shown as made; the damaged one has a warning over its upper left
    // corner and is the same picture elsewhere.
    QTRY_COMPARE_WITH_TIMEOUT(grid->cache()->lookup(good), ThumbnailCache::Entry::Picture, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(grid->cache()->lookup(mixed), ThumbnailCache::Entry::Picture, 20000);
    const auto shown = [](const QModelIndex& index) {
        const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
        return icon.pixmap(icon.availableSizes().value(0))
            .toImage()
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    QImage goodPicture, mixedPicture;
    grid->cache()->lookup(good, &goodPicture);
    grid->cache()->lookup(mixed, &mixedPicture);
    QCOMPARE(shown(goodCell), goodPicture.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    // The damaged one, as it would look without the badge: centred in the picture box.
    const qreal ratio = mixedPicture.devicePixelRatio();
    QImage plain(kThumbnailBox * ratio, QImage::Format_ARGB32_Premultiplied);
    plain.setDevicePixelRatio(ratio);
    plain.fill(Qt::transparent);
    {
        QPainter painter(&plain);
        const QSizeF size = mixedPicture.deviceIndependentSize();
        painter.drawImage(
            QPointF((kThumbnailBox.width() - size.width()) / 2, (kThumbnailBox.height() - size.height()) / 2),
            mixedPicture);
    }
    const QImage badged = shown(mixedCell);
    QCOMPARE(badged.size(), plain.size());
    const int side = int(kThumbnailBox.height() / 3 * ratio);
    QVERIFY(badged.copy(0, 0, side, side) != plain.copy(0, 0, side, side));
    QCOMPARE(badged.copy(side, 0, badged.width() - side, badged.height()),
             plain.copy(side, 0, plain.width() - side, plain.height()));
}

void TestGuiChecks::damagedPicturePreviewsAsFarAsItDecodes()
{
    CheckCard card;
    QVERIFY(card.make());
    // A marker no JPEG has, in the middle of the picture data: libjpeg cannot go past it, and
    // Qt's reader gives up on the whole picture.
    QByteArray marked = card.good;
    marked.replace(card.good.size() / 2, 4, QByteArray("\xff\x37\x00\x10", 4));
    QVERIFY(writeFile(card.dir.filePath(QStringLiteral("marked.jpg")), marked));
    QVERIFY(QImage::fromData(marked).isNull());
    // The preview shows the saved copy: the rows before the damage as they are.
    for (const char* name : {"cut.jpg", "mixed.jpg", "marked.jpg"}) {
        CFilePreviewDlg preview(nullptr, card.dir.filePath(QLatin1String(name)), QLatin1String(name));
        QVERIFY2(preview.pictureView(), name);
        const QImage shown = preview.pictureView()->image();
        QCOMPARE(shown.size(), QSize(320, 240));
        const QImage whole = QImage::fromData(card.good);
        // Decoders may round a step differently; the rows are the same picture.
        int worst = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 320; ++x) {
                const QColor a = shown.pixelColor(x, y), b = whole.pixelColor(x, y);
                worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                  std::abs(a.blue() - b.blue())});
            }
        QVERIFY2(worst <= 12,
                 qPrintable(QStringLiteral("%1: differs by %2").arg(QLatin1String(name)).arg(worst)));
    }
    // A picture that is not even a JPEG's start still says so.
    const QString junk = card.dir.filePath(QStringLiteral("junk.jpg"));
    QVERIFY(writeFile(junk, pattern(5000, 9)));
    CFilePreviewDlg junkPreview(nullptr, junk, QStringLiteral("junk.jpg"));
    QVERIFY(!junkPreview.pictureView());
    QVERIFY(junkPreview.pictureMessage());
}

// The found line and the totals above it come from the same block: they never disagree.
void TestGuiChecks::foundLineAndCountersAgree()
{
    CIntelligentSearchingDialog dialog;
    const auto value = [&](const char* objectName) {
        auto* label = dialog.findChild<QLabel*>(QLatin1String(objectName));
        return label ? label->text() : QStringLiteral("missing");
    };
    QList<quint64> counters(17, 0);
    dialog.setStatistics(counters);
    counters[CIntelligentSearchingDialog::FilesIdentified] = 6;
    counters[CIntelligentSearchingDialog::FilesFound] = 6;
    dialog.setStatistics(counters); // within the interval: not shown on its own
    QCOMPARE(value("filesFoundValue"), QStringLiteral("0"));
    constexpr int kJpg = 32;
    dialog.setFoundFiles({{kJpg, 6}});
    QCOMPARE(value("foundKindsValue"), QStringLiteral("JPG: 6"));
    QCOMPARE(value("filesIdentifiedValue"), QStringLiteral("6"));
    QCOMPARE(value("filesFoundValue"), QStringLiteral("6"));

    // The unreadable count shows as soon as it changes, in sectors and megabytes.
    QCOMPARE(value("unreadableValue"), QStringLiteral("none"));
    counters[CIntelligentSearchingDialog::UnreadableSectors] = 2048;
    dialog.setStatistics(counters);
    QCOMPARE(value("unreadableValue"), QStringLiteral("2048 sectors (1.00 MB)"));
    QCOMPARE(CIntelligentSearchingDialog::unreadableText(1), QStringLiteral("1 sector (0.00 MB)"));
}

void TestGuiChecks::fullScanCountsUnreadableSectors()
{
    const std::string why = brv::test::FaultFsServer::unavailable();
    if (!why.empty())
        QSKIP(why.c_str());
    CheckCard card;
    QVERIFY(card.make());
    // Bad sectors inside the good photo, each failed read slowed as a failing reader's are.
    const uint64_t photo = sectorHolding(readWhole(card.image), card.good);
    QVERIFY(photo > 0);
    brv::test::FaultyImageMount served(QFile::encodeName(card.image).toStdString(),
                                       {{{photo + 4, photo + 11}}, 2, 20});
    if (!served.mounted())
        QSKIP(served.skipReason().c_str());
    CDiskDev device(served.path());
    QVERIFY(device.GetSectorCount() > 0);
    ScanSource source;
    source.device = &device;
    EnableAllRawTypes(source.settings);
    CScanRun run(nullptr, source);
    QPointer<QLabel> label;
    QStringList seen;
    connect(&run, &CScanRun::dialogOpened, this, [&](QDialog* dialog) {
        if (dialog->objectName() == QStringLiteral("fullScanDialog"))
            label = dialog->findChild<QLabel*>(QStringLiteral("unreadableValue"));
    });
    QSignalSpy finished(&run, &CScanRun::finished);
    QVERIFY(run.start());
    QElapsedTimer timer;
    timer.start();
    while (finished.isEmpty() && timer.elapsed() < 120000) {
        QTest::qWait(20);
        if (label && (seen.isEmpty() || seen.back() != label->text()))
            seen << label->text();
    }
    QVERIFY(!finished.isEmpty());
    QCOMPARE(run.unreadableSectors(), quint64(8));
    QVERIFY2(seen.contains(QStringLiteral("8 sectors (0.00 MB)")),
             qPrintable(seen.join(QStringLiteral(" | "))));
}

void TestGuiChecks::completionListsMissingRanges_data()
{
    QTest::addColumn<quint64>("sectors");
    QTest::addColumn<QList<quint64>>("bounds"); // begin, end, begin, end...
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("tooltip");
    QTest::newRow("one range") << quint64(8) << QList<quint64>{4096, 8192}
                               << QStringLiteral(
                                      "8 unreadable sectors saved as zeros; missing bytes 4096-8191")
                               << QString();
    QTest::newRow("one sector") << quint64(1) << QList<quint64>{0, 512}
                                << QStringLiteral("1 unreadable sector saved as zeros; missing bytes 0-511")
                                << QString();
    QTest::newRow("compressed: count only")
        << quint64(3) << QList<quint64>{} << QStringLiteral("3 unreadable sectors saved as zeros")
        << QString();
    QTest::newRow("more than shown")
        << quint64(5) << QList<quint64>{0, 512, 1024, 1536, 2048, 2560, 3072, 3584, 4096, 4608}
        << QStringLiteral("5 unreadable sectors saved as zeros; missing bytes 0-511, 1024-1535, 2048-2559, "
                          "3072-3583 and 1 more ranges")
        << QStringLiteral("5 unreadable sectors saved as zeros; missing bytes 0-511, 1024-1535, 2048-2559, "
                          "3072-3583, 4096-4607");
}

void TestGuiChecks::completionListsMissingRanges()
{
    QFETCH(quint64, sectors);
    QFETCH(QList<quint64>, bounds);
    QFETCH(QString, shown);
    QFETCH(QString, tooltip);
    SaveReport report;
    report.recovered = 2;
    report.location = QStringLiteral("/tmp/saved");
    DamagedFile damaged;
    damaged.path = "F16/DCIM/IMG_0001.JPG";
    damaged.unreadableSectors = sectors;
    for (qsizetype i = 0; i + 1 < bounds.size(); i += 2)
        damaged.missing.push_back({bounds[i], bounds[i + 1]});
    report.damagedFiles.push_back(damaged);
    CSaveCompleteDlg dialog(nullptr, report);
    QStandardItemModel* problems = dialog.problemModel();
    QVERIFY(problems);
    QCOMPARE(problems->rowCount(), 1);
    QCOMPARE(problems->item(0, 0)->text(), QStringLiteral("F16/DCIM/IMG_0001.JPG"));
    QCOMPARE(problems->item(0, 1)->text(), shown);
    QCOMPARE(problems->item(0, 1)->toolTip(), tooltip);
}

void TestGuiChecks::imageOfADeviceEqualsIt()
{
    CheckCard card;
    QVERIFY(card.make());
    CDevicePage page([] { return DeviceInventory{}; });
    QVERIFY(page.openImage(card.image));
    QVERIFY(!page.selectedShowsErrors());
    QVERIFY(!page.readErrorNote()->isVisibleTo(&page));
    const QString out = card.dir.filePath(QStringLiteral("copy.img"));
    QCOMPARE(page.makeImageTo(out), out);
    QCOMPARE(readWhole(out), readWhole(card.image));
    // The map beside it says every sector was read, in ddrescue's format.
    const QByteArray map = readWhole(imageMapPath(out));
    QVERIFY2(map.contains("0x00000000  0x00800000  +"), map.constData());
    // The copy is listed and chosen: "Next >" recovers from it.
    QCOMPARE(page.deviceModel()->rowAt(page.deviceList()->currentIndex()).kind, DeviceRow::Image);
    // The image never goes over its source.
    QVERIFY(page.openImage(card.image));
    QCOMPARE(page.makeImageTo(card.image), QString());
    QCOMPARE(readWhole(card.image), readWhole(out));
}

void TestGuiChecks::imageOfAFailingCardAndTheErrorNote()
{
    const std::string why = brv::test::FaultFsServer::unavailable();
    if (!why.empty())
        QSKIP(why.c_str());
    CheckCard card;
    QVERIFY(card.make());
    const QByteArray original = readWhole(card.image);
    const uint64_t photo = sectorHolding(original, card.good);
    QVERIFY(photo > 0);
    brv::test::FaultyImageMount served(QFile::encodeName(card.image).toStdString(),
                                       {{{photo + 4, photo + 11}}, 0, 0});
    if (!served.mounted())
        QSKIP(served.skipReason().c_str());
    CDevicePage page([] { return DeviceInventory{}; });
    QVERIFY(page.openImage(QString::fromStdString(served.path())));
    // A scan of it met unreadable sectors: the page says so and offers the image.
    ScanSource scanned;
    scanned.imagePath = served.path();
    page.noteReadErrors(scanned);
    QVERIFY(page.selectedShowsErrors());
    QVERIFY(page.readErrorNote()->isVisibleTo(&page));

    const QString out = card.dir.filePath(QStringLiteral("rescued.img"));
    QCOMPARE(page.makeImageTo(out), out);
    const QByteArray copy = readWhole(out);
    QCOMPARE(copy.size(), original.size());
    const qsizetype badBegin = qsizetype(photo + 4) * 512, badEnd = qsizetype(photo + 12) * 512;
    QCOMPARE(copy.left(badBegin), original.left(badBegin));
    QCOMPARE(copy.mid(badEnd), original.mid(badEnd));
    QCOMPARE(copy.mid(badBegin, badEnd - badBegin), QByteArray(badEnd - badBegin, '\0'));
    // The map names the bad sectors, so a later copy or ddrescue goes on from it.
    BadSectorMap map;
    std::string error;
    QVERIFY2(map.Load(QFile::encodeName(imageMapPath(out)).toStdString(), error), error.c_str());
    QCOMPARE(map.UnreadableSectors(), uint64_t(8));
    const std::vector<SectorSpan> bad = map.Unreadable(0, uint64_t(original.size() / 512));
    QVERIFY(!bad.empty());
    QCOMPARE(bad.front().first, photo + 4);
    QCOMPARE(bad.back().first + bad.back().count, photo + 12);
    // The image listed is the copy, which shows no errors of its own.
    QVERIFY(!page.selectedShowsErrors());
}

QTEST_MAIN(TestGuiChecks)
#include "test_gui_checks.moc"
