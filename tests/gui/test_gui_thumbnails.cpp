// The thumbnail grid: which files get a picture, the request queue, the size a picture is
// drawn at, and pictures made from a real FAT card on the result page.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>
#include <memory>
#include <vector>

#include "card_fixture.h"
#include "catalogue/file_node.h"
#include "file_list_model.h"
#include "fs/volume_opener.h"
#include "gui_test_support.h"
#include "preview.h"
#include "result_page.h"
#include "storage/disk_dev.h"
#include "support/fake_properties.h"
#include "thumbnail_cache.h"
#include "thumbnail_view.h"

using namespace brv;
using namespace brvtest;
using namespace brv::gui;

namespace {

// A card made by mkfs.fat and mcopy with two PNGs of known sizes and a text file.
struct FatCard {
    // Holds the image and the three source files; all of them go when the FatCard is destroyed.
    QTemporaryDir dir;
    QString image;
    // Filled by openImageVolume together with volume; the thumbnail tests read volume.root and
    // hand disk to the cache.
    std::unique_ptr<CDiskDev> disk;
    OpenedVolume volume;

    // Each step returns false as soon as a tool or a write fails, so a false result means the card
    // is not usable; the text file and the two PNGs are made on the host first, then copied into
    // the formatted image, and only then is the image opened.
    bool make()
    {
        image = dir.filePath(QStringLiteral("card.img"));
        const QString wide = dir.filePath(QStringLiteral("wide.png"));
        const QString small = dir.filePath(QStringLiteral("small.png"));
        const QString notes = dir.filePath(QStringLiteral("notes.txt"));
        QFile text(notes);
        // "not a picture\n" is 13 characters plus the newline, so a full write returns 14.
        if (!text.open(QIODevice::WriteOnly) || text.write("not a picture\n") != 14)
            return false;
        text.close();
        // The 400×100 gradient is the wide picture and the 40×30 green block is the small one; the
        // thumbnail tests expect 88×22 and 40×30 from them.
        if (!runTool(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("400x100"),
                                             QStringLiteral("gradient:red-blue"), wide}) ||
            !runTool(QStringLiteral("convert"),
                 {QStringLiteral("-size"), QStringLiteral("40x30"), QStringLiteral("xc:green"), small}) ||
            !runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), image, QStringLiteral("8192")}))
            return false;
        // In mcopy, "::/" names the root folder of the image given with -i; the upper-case names
        // are the ones looked up later with childNamed.
        for (const auto& [from, to] : {std::pair{wide, "::/WIDE.PNG"}, std::pair{small, "::/SMALL.PNG"},
                                       std::pair{notes, "::/NOTES.TXT"}})
            if (!runTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, from, QLatin1String(to)}))
                return false;
        if (!openImageVolume(image, disk, volume))
            return false;
        return true;
    }
};

// Nodes that are never read: the worker is kept paused or never reaches them.
struct LooseNodes {
    std::vector<std::unique_ptr<CFileNode>> nodes;
    // Each node gets FakeProperties named f.jpg with the given size and attributes; the node is
    // kept in the vector and a raw pointer is returned for the test to pass around.
    CFileNode* add(uint64_t size, uint16_t attributes = 0)
    {
        auto node = std::make_unique<CFileNode>();
        node->SetProperties(new test::FakeProperties(u"f.jpg", size, attributes));
        nodes.push_back(std::move(node));
        return nodes.back().get();
    }
    // The properties handed to SetProperties are deleted here one by one; the nodes themselves go
    // after, when the vector is destroyed.
    ~LooseNodes()
    {
        for (auto& n : nodes)
            delete n->GetProperties();
    }
};

} // namespace

class ThumbnailTest : public QObject {
    Q_OBJECT
  private slots:
    void scaling_data();
    void scaling();
    void whoGetsARequest_data();
    void whoGetsARequest();
    void queueKeepsNewest();
    void unloadableFileIsNotAskedAgain();
    void resultPageShowsPictures();

  private:
    // One sandbox for the whole test object, made before any test slot runs and kept until all
    // have finished.
    brvtest::XdgSandbox m_xdg;
};

void ThumbnailTest::scaling_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("box");
    QTest::addColumn<QSize>("expected");
    // The picture is fitted into the box with its ratio kept and never enlarged: 1000×100 scales
    // by 88/1000 to 88×8.8, which rounds to 9; 100×1000 scales by 64/1000 to 6.4, so 6.
    const QSize box(88, 64);
    QTest::newRow("small stays") << QSize(40, 30) << box << QSize(40, 30);
    QTest::newRow("just under both") << QSize(87, 63) << box << QSize(87, 63);
    QTest::newRow("box size") << QSize(88, 64) << box << QSize(88, 64);
    QTest::newRow("wide") << QSize(1000, 100) << box << QSize(88, 9);
    QTest::newRow("tall") << QSize(100, 1000) << box << QSize(6, 64);
    QTest::newRow("narrow but wide as the box") << QSize(88, 10) << box << QSize(88, 10);
    QTest::newRow("high but narrow") << QSize(20, 64) << box << QSize(20, 64);
    QTest::newRow("box ratio, double") << QSize(176, 128) << box << QSize(88, 64);
    // Width limits first: 88/300 is smaller than 64/200, and 200 × 88/300 = 58.67 rounds to 59.
    QTest::newRow("rounds to nearest") << QSize(300, 200) << box << QSize(88, 59);
    QTest::newRow("square") << QSize(500, 500) << box << QSize(64, 64);
    // 1 × 88/3000 would round to 0, but a side is never less than one pixel.
    QTest::newRow("hair line keeps a pixel") << QSize(3000, 1) << box << QSize(88, 1);
    // A box of twice the size stands for a high-DPI screen: 1000×1000 fits 176×128 by height,
    // giving 128×128.
    QTest::newRow("high-DPI box") << QSize(1000, 1000) << QSize(176, 128) << QSize(128, 128);
    QTest::newRow("zero size counts as 1") << QSize(0, 0) << box << QSize(1, 1);
}

void ThumbnailTest::scaling()
{
    QFETCH(QSize, source);
    QFETCH(QSize, box);
    QFETCH(QSize, expected);
    QCOMPARE(thumbnailSize(source, box), expected);
}

void ThumbnailTest::whoGetsARequest_data()
{
    // The limit is 15 MiB = 15 × 1048576 = 15728640 bytes, inclusive; folders and encrypted
    // entries are refused whatever their size, while other attribute bits do not matter.
    QTest::addColumn<quint64>("size");
    QTest::addColumn<int>("attributes");
    QTest::addColumn<bool>("requested");
    QTest::newRow("photo") << quint64(3000000) << 0 << true;
    QTest::newRow("exactly 15 MiB") << quint64(15728640) << 0 << true;
    QTest::newRow("one byte over 15 MiB") << quint64(15728641) << 0 << false;
    QTest::newRow("16 MiB") << quint64(16777216) << 0 << false;
    QTest::newRow("folder") << quint64(1000) << int(AttrFolder) << false;
    QTest::newRow("encrypted") << quint64(3000) << int(AttrEncrypted) << false;
    QTest::newRow("read-only and archive") << quint64(3000) << int(AttrReadOnly | AttrArchive) << true;
}

void ThumbnailTest::whoGetsARequest()
{
    QFETCH(quint64, size);
    QFETCH(int, attributes);
    QFETCH(bool, requested);
    LooseNodes nodes;
    CFileNode* node = nodes.add(size, static_cast<uint16_t>(attributes));
    // No device and a paused worker: request only decides and queues, nothing is ever read.
    ThumbnailCache cache(nullptr);
    cache.pause();
    QCOMPARE(cache.request(node), requested);
    // The return of request and the queue length agree: one queued entry when accepted, none when
    // refused.
    QCOMPARE(cache.queued().size(), requested ? size_t(1) : size_t(0));
}

void ThumbnailTest::queueKeepsNewest()
{
    LooseNodes nodes;
    std::vector<CFileNode*> asked;
    // 41 requests, one more than the queue keeps, so the first one asked for must drop out.
    for (int i = 0; i < 41; ++i)
        asked.push_back(nodes.add(1000 + i));
    ThumbnailCache cache(nullptr);
    cache.pause();
    for (CFileNode* node : asked)
        QVERIFY(cache.request(node));
    // The queue holds the 40 newest, asked[40] down to asked[1]; asked[0] fell off the end.
    std::vector<CFileNode*> newestFirst(asked.rbegin(), asked.rbegin() + 40);
    QCOMPARE(cache.queued(), newestFirst);

    // Asking again for a queued one changes nothing; the dropped one comes back in front and
    // pushes the then oldest out.
    QVERIFY(!cache.request(asked[20]));
    QCOMPARE(cache.queued(), newestFirst);
    // asked[0] is no longer queued, so it is accepted again and goes to the front, pushing
    // asked[1] out: the queue becomes asked[0], then asked[40] down to asked[2], 40 entries.
    QVERIFY(cache.request(asked[0]));
    std::vector<CFileNode*> expected{asked[0]};
    expected.insert(expected.end(), asked.rbegin(), asked.rbegin() + 39);
    QCOMPARE(cache.queued(), expected);
    // A dropped and re-queued node was never loaded, so it has no entry yet.
    QCOMPARE(cache.lookup(asked[0]), ThumbnailCache::Entry::None);
}

void ThumbnailTest::unloadableFileIsNotAskedAgain()
{
    FatCard card;
    QVERIFY(card.make());
    CFileNode* notes = childNamed(card.volume.root.get(), u"NOTES.TXT");
    CFileNode* wide = childNamed(card.volume.root.get(), u"WIDE.PNG");
    QVERIFY(notes && wide);
    {
        ThumbnailCache cache(card.disk.get());
        QSignalSpy ready(&cache, &ThumbnailCache::thumbnailReady);
        // Served newest first: held until both are queued.
        cache.pause();
        QVERIFY(cache.request(notes));
        QVERIFY(cache.request(wide));
        QCOMPARE(cache.queued(), (std::vector<CFileNode*>{wide, notes}));
        cache.resume();
        // Once notes is settled as Null, wide is already done; a file that cannot be loaded emits
        // no thumbnailReady, so there is exactly one signal, and it is for wide.
        QTRY_COMPARE(cache.lookup(notes), ThumbnailCache::Entry::Null);
        QCOMPARE(ready.count(), 1);
        QCOMPARE(ready.at(0).at(0).value<CFileNode*>(), wide);
        QImage picture;
        QCOMPARE(cache.lookup(wide, &picture), ThumbnailCache::Entry::Picture);
        // 400×100 into the 88×64 box: ratio 4, so 88 wide and 88/4 = 22 high.
        QCOMPARE(picture.size(), QSize(88, 22));
        // The gradient runs from red at the top to blue at the bottom.
        QVERIFY(picture.pixelColor(44, 0).red() > 200);
        QVERIFY(picture.pixelColor(44, 21).blue() > 200);
        // Settled entries, picture or Null, are not requested again and leave the queue empty.
        QVERIFY(!cache.request(notes));
        QVERIFY(!cache.request(wide));
        QVERIFY(cache.queued().empty());
        // clear forgets every entry, so wide reads as None and is accepted again.
        cache.clear();
        QCOMPARE(cache.lookup(wide), ThumbnailCache::Entry::None);
        QVERIFY(cache.request(wide));
    }
    // The copies and their folder go with the cache.
    QCOMPARE(QDir(previewBaseFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void ThumbnailTest::resultPageShowsPictures()
{
    FatCard card;
    QVERIFY(card.make());
    CFileNode* volumeRoot = card.volume.root.get();
    CFileNode* wide = childNamed(volumeRoot, u"WIDE.PNG");
    CFileNode* small = childNamed(volumeRoot, u"SMALL.PNG");
    CFileNode* notes = childNamed(volumeRoot, u"NOTES.TXT");
    QVERIFY(wide && small && notes);
    ScanSource source;
    source.device = card.disk.get();
    // The root moves into the page; the node pointers taken before the move are used from here on.
    CResultPage page(std::move(card.volume.root), source);
    page.resize(800, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.openFolder(volumeRoot);
    FileListModel* files = page.fileModel();
    const int wideRow = files->rowOfNode(wide);
    const int smallRow = files->rowOfNode(small);
    const int notesRow = files->rowOfNode(notes);
    QVERIFY(wideRow >= 0 && smallRow >= 0 && notesRow >= 0);

    // A checked row and the current row survive the switch.
    QVERIFY(files->setData(files->index(smallRow, FileListModel::ColName), Qt::Checked, Qt::CheckStateRole));
    page.fileView()->setCurrentIndex(files->index(notesRow, FileListModel::ColName));

    QAction* toggle = page.thumbnailAction();
    QVERIFY(toggle->isCheckable());
    QCOMPARE(toggle->toolTip(), QStringLiteral("Toggle files list in Thumbnail mode."));
    // There is no grid until the action is first triggered.
    QVERIFY(!page.thumbnailView());
    toggle->trigger();
    ThumbnailView* grid = page.thumbnailView();
    QVERIFY(grid);
    auto* stack = page.findChild<QStackedWidget*>(QStringLiteral("resultFilesStack"));
    QVERIFY(stack);
    QCOMPARE(stack->currentWidget(), grid);
    ThumbnailModel* model = grid->thumbnailModel();
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QCOMPARE(grid->currentIndex().row(), notesRow);
    QCOMPARE(model->index(smallRow, FileListModel::ColName).data(Qt::CheckStateRole).toInt(),
             int(Qt::Checked));

    // The grid has its own cache; QTRY waits for its worker to settle all three files.
    ThumbnailCache* cache = grid->cache();
    QTRY_COMPARE(cache->lookup(wide), ThumbnailCache::Entry::Picture);
    QTRY_COMPARE(cache->lookup(small), ThumbnailCache::Entry::Picture);
    QTRY_COMPARE(cache->lookup(notes), ThumbnailCache::Entry::Null);
    QImage picture;
    cache->lookup(wide, &picture);
    // Dividing by devicePixelRatio gives the logical size, which must match the 88×22 and 40×30
    // worked out for the 88×64 box.
    QCOMPARE(picture.size() / picture.devicePixelRatio(), QSize(88, 22));
    cache->lookup(small, &picture);
    QCOMPARE(picture.size() / picture.devicePixelRatio(), QSize(40, 30));

    // Each ready picture repaints its own row's picture and nothing else. Changes the file
    // list itself passes through (other roles) may come in between on a slow machine.
    const auto pictureChanges = [&changed] {
        QList<QList<QVariant>> out;
        for (const QList<QVariant>& args : changed)
            if (args.at(2).value<QList<int>>().contains(Qt::DecorationRole))
                out << args;
        return out;
    };
    // Two picture changes: wide and small; notes, which cannot be loaded, sends none.
    QTRY_COMPARE(pictureChanges().count(), 2);
    QSet<int> repainted;
    for (const QList<QVariant>& args : pictureChanges()) {
        const auto top = args.at(0).value<QModelIndex>();
        // Top-left and bottom-right are the same index, so each change covers a single cell.
        QCOMPARE(args.at(1).value<QModelIndex>(), top);
        QCOMPARE(args.at(2).value<QList<int>>(), QList<int>{Qt::DecorationRole});
        repainted.insert(top.row());
    }
    QCOMPARE(repainted, (QSet<int>{wideRow, smallRow}));

    // The pictures are the decoration; the text file keeps its own icon.
    const auto icon = [model](int row) {
        return model->index(row, FileListModel::ColName).data(Qt::DecorationRole).value<QIcon>();
    };
    // The icon is stored in device pixels: the 40×30 picture times the grid's pixel ratio.
    QCOMPARE(icon(smallRow).availableSizes().value(0), QSize(40, 30) * grid->devicePixelRatioF());
    // Matching cache keys show the text file still gets the placeholder icon, and the picture
    // differs from it.
    QCOMPARE(icon(notesRow).cacheKey(), model->placeholder(model->index(notesRow, 0)).cacheKey());
    QVERIFY(icon(wideRow).cacheKey() != model->placeholder(model->index(wideRow, 0)).cacheKey());

    // Unchecked in the grid, unchecked in the list; the current row comes back.
    QVERIFY(
        model->setData(model->index(smallRow, FileListModel::ColName), Qt::Unchecked, Qt::CheckStateRole));
    grid->setCurrentIndex(model->index(wideRow, FileListModel::ColName));
    // Back to the list: the uncheck made in the grid and the grid's current row must show there.
    toggle->trigger();
    QCOMPARE(stack->currentWidget(), page.fileView());
    QCOMPARE(files->index(smallRow, FileListModel::ColName).data(Qt::CheckStateRole).toInt(),
             int(Qt::Unchecked));
    QCOMPARE(page.fileView()->currentIndex().row(), wideRow);

    // Double-click in the grid previews the file, as in the list.
    toggle->trigger();
    QSignalSpy preview(&page, &CResultPage::previewRequested);
    const QRect rect = grid->visualRect(model->index(wideRow, FileListModel::ColName));
    QVERIFY(rect.isValid());
    // A real double-click: a press first, then the double-click event.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, rect.center());
    // Exactly one preview request, carrying the wide node.
    QCOMPARE(preview.count(), 1);
    QCOMPARE(preview.at(0).at(0).value<CFileNode*>(), wide);
}

QTEST_MAIN(ThumbnailTest)
#include "test_gui_thumbnails.moc"
