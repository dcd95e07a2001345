// The result page: folder tree, file list, check marks, status line and commands, over
// catalogue trees built by hand.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "app/config.h"
#include "catalogue/file_node.h"
#include "file_list_model.h"
#include "file_tree_model.h"
#include "formats.h"
#include "result_page.h"
#include "thumbnail_view.h"
#include "wizard_buttons.h"

using namespace brv;
using namespace brv::gui;

namespace {

// Properties with everything a list row shows.
class Props : public IFileProperties {
  public:
    // Every field a list row reads comes from the constructor; state defaults to no flags, the
    // time to zero and the valid-field mask to MaskFileSystem, which the stateMarks test swaps for
    // MaskRaw to stand for a file found by content.
    Props(std::u16string name, uint64_t size, uint16_t attr, uint8_t state = 0, FileTime mtime = 0,
          uint32_t valid = MaskFileSystem)
        : m_name(std::move(name)), m_size(size), m_attr(attr), m_state(state), m_mtime(mtime), m_valid(valid)
    {
    }
    // The length is the count of UTF-16 code units in the stored name.
    uint16_t GetNameLength() const override { return static_cast<uint16_t>(m_name.size()); }
    const char16_t* GetName() const override { return m_name.c_str(); }
    uint64_t GetSize() const override { return m_size; }
    uint16_t GetAttributes() const override { return m_attr; }
    // One time serves for creation, modification and last access, so every time column of a row
    // shows the same value.
    FileTime GetCreationTime() const override { return m_mtime; }
    FileTime GetModificationTime() const override { return m_mtime; }
    FileTime GetLastAccessTime() const override { return m_mtime; }
    uint8_t GetStateFlags() const override { return m_state; }
    // The check state lives only in m_check, so a check made through a model can be read back from
    // the node's properties.
    uint8_t GetCheckState() const override { return m_check; }
    void SetCheckState(uint8_t s) override { m_check = s; }
    IDataRunList* GetDataRunList() const override { return nullptr; }
    uint32_t GetValidFields() const override { return m_valid; }
    // Marks are not kept: the getter always returns zero and the setter drops its value.
    uint8_t GetMark() const override { return 0; }
    void SetMark(uint8_t) override {}

  private:
    std::u16string m_name;
    uint64_t m_size;
    uint16_t m_attr;
    uint8_t m_state;
    FileTime m_mtime;
    uint32_t m_valid;
    // Starts at zero, the value the tests compare with CheckUnchecked for files nobody has
    // touched.
    uint8_t m_check = 0;
};

// 2020-01-01 00:00:00 as a file time, plus whole days.
FileTime day(int n)
{
    // The base second count plus whole days in seconds, scaled by 10,000,000; day(1) lies
    // 864,000,000,000 above day(0), and each test file's day only sets its place in the
    // modification-time order.
    return (13222310400ULL + static_cast<uint64_t>(n) * 86400ULL) * 10000000ULL;
}

// Sets the properties before appending, so the child is named when it joins the parent; returning
// the node lets callers build further below it.
CFileNode* add(CFileNode* parent, CFileNode* node, IFileProperties* props)
{
    node->SetProperties(props);
    parent->AppendChild(node);
    return node;
}
// Folders carry size zero and AttrFolder; the sizes and counts the list shows for them come from
// the files below.
CFileNode* folder(CFileNode* parent, std::u16string name, uint8_t state = 0)
{
    return add(parent, new CFileNode, new Props(std::move(name), 0, AttrFolder, state));
}
// Files get no state flags and the default valid mask, so they show as existing file-system
// entries unless attr marks them compressed or encrypted.
CFileNode* file(CFileNode* parent, std::u16string name, uint64_t size, uint16_t attr = 0, FileTime mtime = 0)
{
    return add(parent, new CFileNode, new Props(std::move(name), size, attr, 0, mtime));
}

// Root
//   FAT32                       (file-system root)
//     DCIM/        deleted
//       100CANON/
//         IMG_1.JPG 1000, IMG_2.JPG 3000
//     Empty/
//       Inner/                  (nothing at all)
//     B.txt 10, a.txt 20, a.txt 30, packed.dat 40 (compressed), secret.doc 50 (encrypted)
//   Raw Files                   (RAW folder)
//     jpg/
//       FILE001.jpg 700         (found by content)
//   Lost(NTFS)   lost
struct Fixture {
    // Holds the whole tree; tests that build a CResultPage move it into the page and keep using
    // the node pointers below against the tree the page now holds.
    TreePtr root{new CFileSystemNode};
    // These pointers name nodes inside root's tree for direct checks; they own nothing.
    CFileNode* fat = nullptr;
    CFileNode* dcim = nullptr;
    CFileNode* canon = nullptr;
    CFileNode* img1 = nullptr;
    CFileNode* empty = nullptr;
    CFileNode* inner = nullptr;
    CFileNode* bTxt = nullptr;
    // The two a.txt files differ only in size, 20 and 30, so a sort tie between them can be told
    // apart.
    CFileNode* aTxt20 = nullptr;
    CFileNode* aTxt30 = nullptr;
    CFileNode* packed = nullptr;
    CFileNode* secret = nullptr;
    CFileNode* raw = nullptr;
    CFileNode* rawFile = nullptr;
    CFileNode* lost = nullptr;

    // Builds the tree drawn above in catalogue order; that order is what the unsorted list and
    // every tie in a sort fall back to.
    Fixture()
    {
        root->SetProperties(new CMyFileProperties(u"Root"));
        auto* fatRoot = new CFileSystemNode;
        fatRoot->SetFileSystemType(FsFat32);
        // A volume root is a CFileSystemNode whose type is set before it is appended, and whose
        // name comes from CMyFileProperties rather than Props.
        fat = add(root.get(), fatRoot, new CMyFileProperties(u"FAT32"));
        dcim = folder(fat, u"DCIM", StateDeleted);
        canon = folder(dcim, u"100CANON");
        img1 = file(canon, u"IMG_1.JPG", 1000, 0, day(3));
        file(canon, u"IMG_2.JPG", 3000, 0, day(1));
        empty = folder(fat, u"Empty");
        inner = folder(empty, u"Inner");
        bTxt = file(fat, u"B.txt", 10, 0, day(5));
        aTxt20 = file(fat, u"a.txt", 20, 0, day(2));
        // Appended right after aTxt20 with the same day, so the two tie both on name and on time.
        aTxt30 = file(fat, u"a.txt", 30, 0, day(2));
        packed = file(fat, u"packed.dat", 40, AttrCompressed, day(4));
        secret = file(fat, u"secret.doc", 50, AttrEncrypted, day(0));
        auto* rawRoot = new CFileSystemNode;
        rawRoot->SetFileSystemType(FsRaw);
        // The RAW root and its jpg folder both carry StateRaw; FILE001.jpg has MaskRaw valid
        // fields and no state flags.
        raw = add(root.get(), rawRoot, new CMyFileProperties(u"Raw Files", StateRaw));
        CFileNode* jpg = folder(raw, u"jpg", StateRaw);
        rawFile = add(jpg, new CFileNode, new Props(u"FILE001.jpg", 700, 0, 0, 0, MaskRaw));
        // A top-level folder with StateLost and nothing inside, the third entry under the root.
        lost = folder(root.get(), u"Lost(NTFS)", StateLost);
    }
};

// Reads the name column row by row, so the result reflects the model's current sort.
QStringList names(const FileListModel& model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.index(row, FileListModel::ColName).data().toString();
    return out;
}

// Returns -1 when no row matches; with duplicate names the first row in the current order wins.
int rowNamed(const FileListModel& model, const QString& name)
{
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.index(row, FileListModel::ColName).data().toString() == name)
            return row;
    return -1;
}

// Builds the exact status line the page must show, both byte totals through formatSize;
// statusFor(4850, 8, 10, 1) is the fixture's totals with only B.txt checked.
QString statusFor(uint64_t total, int files, uint64_t checked, int checkedFiles)
{
    return QStringLiteral("Total %1 in %2 files, Selected %3 in %4 files.")
        .arg(formatSize(total))
        .arg(files)
        .arg(formatSize(checked))
        .arg(checkedFiles);
}

// Whether one of the dataChanged signals a spy recorded covers `index`.
bool repainted(const QSignalSpy& spy, const QModelIndex& index)
{
    // Each recorded entry holds the dataChanged arguments; only the first two, the corners of the
    // changed rectangle, are read.
    for (const QList<QVariant>& args : spy) {
        const auto topLeft = args.at(0).value<QModelIndex>();
        const auto bottomRight = args.at(1).value<QModelIndex>();
        // An index counts as repainted only when it shares the parent of the top-left corner and
        // lies inside the rectangle's rows and columns, so a signal under another parent never
        // matches.
        if (topLeft.parent() == index.parent() && topLeft.row() <= index.row() &&
            index.row() <= bottomRight.row() && topLeft.column() <= index.column() &&
            index.column() <= bottomRight.column())
            return true;
    }
    return false;
}

// Answers the next message box with `answer` and records what it showed; the watch ends with
// `owner` when no box comes.
struct SeenBox {
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    bool shown = false;
};
// Polls every 20 ms for the active modal widget; the timer can fire from inside the event loop a
// modal QMessageBox runs while the call that opened it waits.
std::shared_ptr<SeenBox> answerMessageBox(QObject* owner, QMessageBox::StandardButton answer)
{
    // Shared with the timer's lambda, so the caller can read what was seen after the box has
    // closed.
    auto seen = std::make_shared<SeenBox>();
    // Parented to owner, so a watch that never finds a box keeps polling until owner is destroyed.
    auto* timer = new QTimer(owner);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [seen, timer, answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Any other modal widget, or none, is ignored and the watch waits for the next tick.
        if (!box)
            return;
        seen->shown = true;
        seen->text = box->text();
        seen->title = box->windowTitle();
        seen->icon = box->icon();
        // Maps the default push button back to its StandardButton so a test can compare it with
        // QMessageBox::No.
        seen->defaultButton = box->standardButton(box->defaultButton());
        // Stopped before answering, so one watch answers one box only and a later box is left to
        // the next watch.
        timer->stop();
        timer->deleteLater();
        // The click closes the box and lets the blocked call return with answer.
        box->button(answer)->click();
    });
    timer->start();
    return seen;
}

} // namespace

// Each private slot is one QtTest case; a slot with a _data sibling runs once for each row that
// sibling adds.
class ResultPageTest : public QObject {
    Q_OBJECT
  private slots:
    void folderCellsSumAllFilesBelow();
    void sortingKeepsFoldersFirstAndTiesInOrder_data();
    void sortingKeepsFoldersFirstAndTiesInOrder();
    void sortingKeepsTheCurrentRow();
    void nameOrderIsCodeUnitOrder();
    void manyTiesKeepTheFolderOrder();
    void compressedAndEncryptedColours();
    void stateMarks_data();
    void stateMarks();
    void typeNames();
    void treeListsFoldersOnly();
    void volumeRootsGoByTheirLabel_data();
    void volumeRootsGoByTheirLabel();
    void checkingAFolderChecksItsFilesAndCounts();
    void checkingFilesSetsFolderStates();
    void selectAndDeselectAllRows();
    void givenNodeListChecksOnlyItsRows();
    void canLeaveAsksOnlyWithRows();
    void doubleClickOpensFoldersAndPreviewsFiles();
    void backspaceGoesUp();
    void spaceTogglesTheCheckBox();
    void commandsEmitTheirSignals();
    void opensSortedByNameWithTheFoldersFocused();
    void ctrlAChecksAndShiftUnchecks();
    void gridOffersTheListSort();
    void thumbnailFitsAtTheMinimumWidth();
};

// FAT32 holds 4000 bytes under DCIM plus the five loose files, 10 + 20 + 30 + 40 + 50, for 4150
// bytes in 7 files.
void ResultPageTest::folderCellsSumAllFilesBelow()
{
    Fixture f;
    FileListModel model(f.root.get());
    model.setFolder(f.fat);
    // Each case names a row and the size and count texts it must show; a folder without files
    // shows an empty count, a file no count.
    const struct {
        const char* name;
        QString size;
        QString count;
    } cases[] = {
        {"DCIM", formatSize(4000), QStringLiteral("2")}, // files two levels down
        {"Empty", formatSize(0), QString()},             // a folder with no files: no count at all
        {"B.txt", formatSize(10), QString()},
    };
    for (const auto& c : cases) {
        const int row = rowNamed(model, QLatin1String(c.name));
        QVERIFY2(row >= 0, c.name);
        QCOMPARE(model.index(row, FileListModel::ColSize).data().toString(), c.size);
        QCOMPARE(model.index(row, FileListModel::ColCount).data().toString(), c.count);
    }
    // 4000 + 150 = 4150, with the images counted two levels down through DCIM/100CANON.
    QCOMPARE(model.folderSize(f.fat), uint64_t(4000 + 10 + 20 + 30 + 40 + 50));
    // Two images plus five loose files.
    QCOMPARE(model.folderFileCount(f.fat), 7u);
    // Times are shown through formatFileTime; B.txt was given day(5).
    const int img = rowNamed(model, QStringLiteral("B.txt"));
    QCOMPARE(model.index(img, FileListModel::ColModified).data().toString(), formatFileTime(day(5)));
}

// Each row sets a column, or -1 for no sort, an order, and the names expected; folders lead in
// every row whatever the order.
void ResultPageTest::sortingKeepsFoldersFirstAndTiesInOrder_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("order");
    // Names with the size in brackets where two files share a name.
    QTest::addColumn<QStringList>("expected");
    const auto asc = static_cast<int>(Qt::AscendingOrder);
    const auto desc = static_cast<int>(Qt::DescendingOrder);
    QTest::newRow("unsorted is child order")
        << -1 << asc
        << QStringList{"DCIM", "Empty", "B.txt", "a.txt(20)", "a.txt(30)", "packed.dat", "secret.doc"};
    // Compared by UTF-16 code unit, upper-case 'B' is below lower-case 'a', so B.txt leads the
    // files.
    QTest::newRow("name ascending, code units")
        << int(FileListModel::ColName) << asc
        << QStringList{"DCIM", "Empty", "B.txt", "a.txt(20)", "a.txt(30)", "packed.dat", "secret.doc"};
    // Descending reverses folders and files separately, yet a.txt(20) stays before a.txt(30): a
    // name tie keeps catalogue order instead of flipping.
    QTest::newRow("name descending, folders still first, ties in order")
        << int(FileListModel::ColName) << desc
        << QStringList{"Empty", "DCIM", "secret.doc", "packed.dat", "a.txt(20)", "a.txt(30)", "B.txt"};
    // Empty (0 bytes) comes before DCIM (4000) because a folder's size is the numeric sum of the
    // files below it.
    QTest::newRow("size ascending, numeric")
        << int(FileListModel::ColSize) << asc
        << QStringList{"Empty", "DCIM", "B.txt", "a.txt(20)", "a.txt(30)", "packed.dat", "secret.doc"};
    // Sizes 50, 40, 30, 20, 10; unlike the name tie, the two a.txt files now differ and swap.
    QTest::newRow("size descending") << int(FileListModel::ColSize) << desc
                                     << QStringList{"DCIM",      "Empty",     "secret.doc", "packed.dat",
                                                    "a.txt(30)", "a.txt(20)", "B.txt"};
    // Empty has no files and DCIM two; every file shares the same empty count, so the files keep
    // catalogue order.
    QTest::newRow("count ascending") << int(FileListModel::ColCount) << asc
                                     << QStringList{"Empty",     "DCIM",       "B.txt",     "a.txt(20)",
                                                    "a.txt(30)", "packed.dat", "secret.doc"};
    // Both folders have time zero and keep their order; the files run day 0, 2, 2, 4, 5, and the
    // two day-2 files stay in catalogue order.
    QTest::newRow("modification time, chronological")
        << int(FileListModel::ColModified) << asc
        << QStringList{"DCIM", "Empty", "secret.doc", "a.txt(20)", "a.txt(30)", "packed.dat", "B.txt"};
}

void ResultPageTest::sortingKeepsFoldersFirstAndTiesInOrder()
{
    QFETCH(int, column);
    QFETCH(int, order);
    QFETCH(QStringList, expected);
    Fixture f;
    FileListModel model(f.root.get());
    model.setFolder(f.fat);
    // Names each row, adding the size in brackets to the two a.txt nodes so the expected lists can
    // tell them apart.
    auto shown = [&] {
        QStringList got;
        for (int row = 0; row < model.rowCount(); ++row) {
            CFileNode* node = model.nodeAt(row);
            QString name = nodeName(node);
            if (node == f.aTxt20 || node == f.aTxt30)
                name += QStringLiteral("(%1)").arg(node->GetProperties()->GetSize());
            got << name;
        }
        return got;
    };
    // Size descending puts a.txt(30) before a.txt(20); a tie in the next sort must still fall back
    // to catalogue order, not to this one.
    model.sort(FileListModel::ColSize, Qt::DescendingOrder); // a different order first
    model.sort(column, static_cast<Qt::SortOrder>(order));
    QCOMPARE(shown(), expected);
    // The order holds when the folder is opened again.
    model.setFolder(f.canon);
    model.setFolder(f.fat);
    QCOMPARE(shown(), expected);
}

void ResultPageTest::sortingKeepsTheCurrentRow()
{
    Fixture f;
    FileListModel model(f.root.get());
    model.setFolder(f.fat);
    // A persistent index on packed.dat's size cell must follow the row when the sort moves it.
    QPersistentModelIndex kept(
        model.index(rowNamed(model, QStringLiteral("packed.dat")), FileListModel::ColSize));
    model.sort(FileListModel::ColName, Qt::DescendingOrder);
    QVERIFY(kept.isValid());
    QCOMPARE(model.nodeAt(kept.row()), f.packed);
    // The column is unchanged; only the row moved.
    QCOMPARE(kept.column(), int(FileListModel::ColSize));
}

void ResultPageTest::nameOrderIsCodeUnitOrder()
{
    // Long shared prefixes, prefixes of each other, case and a unit above ASCII.
    const std::u16string shuffled[] = {u"IMG_20200101_0000000002.JPG", u"abc", u"\u00e9", u"a",
                                       u"IMG_20200101_0000000001.JPG", u"Z",   u"ab",     u"IMG_2020"};
    // Prefixes sort before the longer names that extend them, upper case before lower case, and
    // U+00E9, above every ASCII unit, comes last.
    const QStringList ascending{
        "IMG_2020", "IMG_20200101_0000000001.JPG", "IMG_20200101_0000000002.JPG", "Z", "a", "ab",
        "abc",      QStringLiteral("\u00e9")};
    // A bare root whose direct children are the files, so setFolder(root) lists all eight.
    TreePtr root(new CFileSystemNode);
    root->SetProperties(new CMyFileProperties(u"Root"));
    for (const std::u16string& name : shuffled)
        file(root.get(), name, 1);
    FileListModel model(root.get());
    model.setFolder(root.get());
    model.sort(FileListModel::ColName, Qt::AscendingOrder);
    QCOMPARE(names(model), ascending);
    model.sort(FileListModel::ColName, Qt::DescendingOrder);
    // No two names are equal here, so descending must be the exact reverse.
    QStringList descending = ascending;
    std::reverse(descending.begin(), descending.end());
    QCOMPARE(names(model), descending);
}

void ResultPageTest::manyTiesKeepTheFolderOrder()
{
    // Enough rows that an unstable sort would show; the size records the folder order.
    TreePtr root(new CFileSystemNode);
    root->SetProperties(new CMyFileProperties(u"Root"));
    // With i running 0 to 299 the names cycle y, x, z, and each name gets 100 files whose sizes
    // rise in catalogue order.
    const char16_t* const cycle[] = {u"y.jpg", u"x.jpg", u"z.jpg"};
    for (uint64_t i = 0; i < 300; ++i)
        file(root.get(), cycle[i % 3], i);
    FileListModel model(root.get());
    model.setFolder(root.get());
    for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        model.sort(FileListModel::ColName, order);
        // Neighbours with equal names must have rising sizes in both directions, that is,
        // catalogue order inside every tie.
        for (int row = 1; row < model.rowCount(); ++row) {
            const CFileNode* before = model.nodeAt(row - 1);
            const CFileNode* here = model.nodeAt(row);
            if (nodeName(before) != nodeName(here))
                continue;
            QVERIFY2(before->GetProperties()->GetSize() < here->GetProperties()->GetSize(),
                     qPrintable(QStringLiteral("row %1").arg(row)));
        }
        // x.jpg leads ascending and z.jpg descending, although y.jpg is first in the catalogue.
        QCOMPARE(nodeName(model.nodeAt(0)),
                 order == Qt::AscendingOrder ? QStringLiteral("x.jpg") : QStringLiteral("z.jpg"));
    }
}

void ResultPageTest::compressedAndEncryptedColours()
{
    Fixture f;
    FileListModel model(f.root.get());
    model.setFolder(f.fat);
    // Kept so the application palette can be put back after the test changes it.
    const QPalette original = QApplication::palette();
    auto colourOf = [&](const char* name) {
        return model.index(rowNamed(model, QLatin1String(name)), FileListModel::ColSize)
            .data(Qt::ForegroundRole)
            .value<QColor>();
    };
    QPalette light = original;
    light.setColor(QPalette::Base, Qt::white);
    QApplication::setPalette(light);
    // On a white base the colours are exact: pure blue for compressed, green (0, 160, 0) for
    // encrypted.
    QCOMPARE(colourOf("packed.dat"), QColor(0, 0, 255));
    QCOMPARE(colourOf("secret.doc"), QColor(0, 160, 0));
    // A plain file returns no foreground colour, so the view's default applies.
    QVERIFY(!model.index(rowNamed(model, QStringLiteral("B.txt")), 0).data(Qt::ForegroundRole).isValid());

    // On a dark base the same hues, light enough to read.
    QPalette dark = original;
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    QApplication::setPalette(dark);
    const QColor blue = colourOf("packed.dat");
    const QColor green = colourOf("secret.doc");
    // Restored before the checks, since a failing QVERIFY returns at once and would leave the dark
    // palette for the tests after this one.
    QApplication::setPalette(original);
    // On the dark base only the dominant channel and the lightness are checked, not exact values.
    QVERIFY(blue.blue() > blue.red() && blue.blue() > blue.green());
    QVERIFY(green.green() > green.red() && green.green() > green.blue());
    QVERIFY(blue.lightness() > 128 && green.lightness() > 128);
}

void ResultPageTest::stateMarks_data()
{
    // Each row gives the state flags, the valid-field mask and the NodeMark expected; together
    // they fix the precedence Lost over Deleted over Raw.
    QTest::addColumn<int>("state");
    QTest::addColumn<uint32_t>("valid");
    QTest::addColumn<int>("mark");
    QTest::newRow("existing") << 0 << uint32_t(MaskFileSystem) << int(NodeMark::None);
    QTest::newRow("synthetic only") << int(StateSynthetic) << uint32_t(MaskFileSystem) << int(NodeMark::None);
    QTest::newRow("deleted") << int(StateDeleted) << uint32_t(MaskFileSystem) << int(NodeMark::Deleted);
    QTest::newRow("lost wins over deleted")
        << int(StateLost | StateDeleted) << uint32_t(MaskFileSystem) << int(NodeMark::Lost);
    QTest::newRow("deleted wins over raw")
        << int(StateDeleted | StateRaw) << uint32_t(MaskFileSystem) << int(NodeMark::Deleted);
    QTest::newRow("raw folder") << int(StateRaw) << uint32_t(MaskFileSystem) << int(NodeMark::Raw);
    QTest::newRow("0x02 shown as raw") << int(StateRawLike) << uint32_t(MaskFileSystem) << int(NodeMark::Raw);
    // No state flag at all; MaskRaw valid fields alone give the Raw mark.
    QTest::newRow("file found by content") << 0 << uint32_t(MaskRaw) << int(NodeMark::Raw);
}

void ResultPageTest::stateMarks()
{
    QFETCH(int, state);
    QFETCH(uint32_t, valid);
    QFETCH(int, mark);
    TreePtr root(new CFileSystemNode);
    root->SetProperties(new CMyFileProperties(u"Root"));
    // One file directly under the root, so it is row 0 of the list.
    CFileNode* node = add(root.get(), new CFileNode, new Props(u"x.jpg", 1, 0, uint8_t(state), 0, valid));
    // nodeMark on the node and the list's tooltip must agree, and every mark, None included, comes
    // with a non-null icon.
    QCOMPARE(int(nodeMark(node)), mark);

    FileListModel model(root.get());
    model.setFolder(root.get());
    const QModelIndex name = model.index(0, FileListModel::ColName);
    QCOMPARE(name.data(Qt::ToolTipRole).toString(), markText(static_cast<NodeMark>(mark)));
    QVERIFY(!name.data(Qt::DecorationRole).value<QIcon>().isNull());
}

void ResultPageTest::typeNames()
{
    Fixture f;
    FileListModel model(f.root.get());
    model.setFolder(f.fat);
    // The expected type texts are the MIME database's own comments, so they follow whatever the
    // system's database says.
    const QMimeDatabase db;
    auto typeOf = [&](const char* name) {
        return model.index(rowNamed(model, QLatin1String(name)), FileListModel::ColType).data().toString();
    };
    QCOMPARE(typeOf("B.txt"), db.mimeTypeForName(QStringLiteral("text/plain")).comment());
    QCOMPARE(typeOf("DCIM"), db.mimeTypeForName(QStringLiteral("inode/directory")).comment());
    // An extension nobody knows is named after itself.
    file(f.fat, u"data.qqzz", 1);
    file(f.fat, u"README", 1);
    // Switching away and back makes the list read fat's children again, including the two just
    // appended.
    model.setFolder(f.canon);
    model.setFolder(f.fat);
    QCOMPARE(typeOf("data.qqzz"), QStringLiteral("QQZZ File"));
    QCOMPARE(typeOf("README"), QStringLiteral("File"));
}

void ResultPageTest::treeListsFoldersOnly()
{
    Fixture f;
    // The tree model shows root's children as its top rows; root itself has no index.
    FileTreeModel model(f.root.get());
    QStringList top;
    for (int row = 0; row < model.rowCount(); ++row)
        top << model.index(row, 0).data().toString();
    // Top rows keep catalogue order, unlike the list, which sorts them by name.
    QCOMPARE(top, (QStringList{"FAT32", "Raw Files", "Lost(NTFS)"}));
    const QModelIndex fat = model.index(0, 0);
    // Only DCIM and Empty are folders; the five files appear in the list only.
    QCOMPARE(model.rowCount(fat), 2); // DCIM and Empty; the files stay in the list
    QCOMPARE(model.index(1, 0, fat).data().toString(), QStringLiteral("Empty"));
    // Empty has children because Inner is a folder; Inner itself has nothing to show.
    QVERIFY(model.hasChildren(model.index(1, 0, fat)));
    QVERIFY(!model.hasChildren(model.indexOf(f.inner)));
    // Lookups from a node find the same index, parents and all.
    const QModelIndex canon = model.indexOf(f.canon);
    QCOMPARE(model.nodeAt(canon), f.canon);
    QCOMPARE(model.nodeAt(canon.parent()), f.dcim);
    QCOMPARE(canon.parent().parent(), fat);
    // A file has no row in the tree, nor has the root.
    QVERIFY(!model.indexOf(f.bTxt).isValid());
    QVERIFY(!model.indexOf(f.root.get()).isValid());
}

void ResultPageTest::volumeRootsGoByTheirLabel_data()
{
    // stored is the name in the properties, label the volume label (null means SetLabel is never
    // called), and shown what both views must display.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<uint>("type");
    QTest::addColumn<QString>("label"); // null: the volume has none
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("shown");
    QTest::newRow("FAT32 with label") << "1 FAT32" << uint(FsFat32) << "DEMOCARD" << 0 << "DEMOCARD (FAT32)";
    // Trailing spaces are trimmed before the type is appended in brackets.
    QTest::newRow("label padded with spaces")
        << "2 FAT16" << uint(FsFat16) << "NO NAME    " << 0 << "NO NAME (FAT16)";
    QTest::newRow("NTFS") << "1 NTFS" << uint(FsNtfs) << "Backup" << 0 << "Backup (NTFS)";
    QTest::newRow("exFAT") << "1 exFAT" << uint(FsExfat) << "CAMERA" << 0 << "CAMERA (exFAT)";
    // A lost volume adds "lost" before the type.
    QTest::newRow("lost volume") << "Lost(FAT32)" << uint(FsFat32) << "OLDCARD" << int(StateLost)
                                 << "OLDCARD (lost FAT32)";
    // Without a label, or with only spaces, the stored name is shown unchanged.
    QTest::newRow("no label") << "1 FAT32" << uint(FsFat32) << QString() << 0 << "1 FAT32";
    QTest::newRow("blank label") << "1 FAT12" << uint(FsFat12) << "   " << 0 << "1 FAT12";
    // The RAW root keeps its stored name even with a label set.
    QTest::newRow("raw folder") << "Raw Files" << uint(FsRaw) << "X" << int(StateRaw) << "Raw Files";
}

void ResultPageTest::volumeRootsGoByTheirLabel()
{
    QFETCH(QString, stored);
    QFETCH(uint, type);
    QFETCH(QString, label);
    QFETCH(int, state);
    QFETCH(QString, shown);
    TreePtr root(new CFileSystemNode);
    root->SetProperties(new CMyFileProperties(u"Root"));
    auto* volume = new CFileSystemNode;
    volume->SetFileSystemType(type);
    if (!label.isNull())
        volume->SetLabel(label.toStdU16String());
    // The volume gets Props with AttrFolder and the given state and joins the root before its
    // child folder is added.
    add(root.get(), volume, new Props(stored.toStdU16String(), 0, AttrFolder, uint8_t(state)));
    folder(volume, u"DCIM");
    // A folder inside keeps its own name, whatever the volume is called.
    FileTreeModel tree(root.get());
    QCOMPARE(tree.index(0, 0).data().toString(), shown);
    QCOMPARE(tree.index(0, 0, tree.index(0, 0)).data().toString(), QStringLiteral("DCIM"));
    FileListModel list(root.get());
    // Listing the root shows the volume as row 0 with the same text as the tree.
    list.setFolder(root.get());
    QCOMPARE(list.index(0, FileListModel::ColName).data().toString(), shown);
}

void ResultPageTest::checkingAFolderChecksItsFilesAndCounts()
{
    Fixture f;
    // The page takes the tree and starts in FAT32, the first volume; f's node pointers still name
    // nodes of that tree.
    CResultPage page(std::move(f.root), ScanSource{});
    FileTreeModel* tree = page.folderModel();
    FileListModel* list = page.fileModel();
    QCOMPARE(page.currentFolder(), f.fat);
    // Totals over the whole catalogue: 4000 + 150 in FAT32 and 700 in the RAW files, 8 files,
    // nothing checked.
    QCOMPARE(page.statusLabel()->text(), statusFor(4000 + 150 + 700, 8, 0, 0));

    // The spies start after construction, so only repaints caused by this check are recorded.
    QSignalSpy listRepaints(list, &QAbstractItemModel::dataChanged);
    QSignalSpy treeRepaints(tree, &QAbstractItemModel::dataChanged);
    // Taken before the check, so the test can confirm that an index already handed out for a
    // subfolder is repainted too.
    const QModelIndex canonInTree = tree->indexOf(f.canon); // as if expanded in the view
    QVERIFY(tree->setData(tree->indexOf(f.dcim), Qt::Checked, Qt::CheckStateRole));
    // Both views repaint: the tree the folder, its parent and its subfolder, the list its rows.
    for (const QModelIndex& index : {tree->indexOf(f.dcim), tree->indexOf(f.fat), canonInTree})
        QVERIFY(repainted(treeRepaints, index));
    QVERIFY(repainted(listRepaints, list->index(rowNamed(*list, "DCIM"), 0)));
    QCOMPARE(list->index(rowNamed(*list, "DCIM"), 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(list->index(rowNamed(*list, "B.txt"), 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    // FAT32 is partial: DCIM is checked but the loose files are not.
    QCOMPARE(tree->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
    // DCIM's two images, 1000 + 3000 bytes, now make up the selection.
    QCOMPARE(page.statusLabel()->text(), statusFor(4850, 8, 4000, 2));

    // Opening 100CANON shows the check already set on both images.
    page.openFolder(f.canon);
    QCOMPARE(list->rowCount(), 2);
    for (int row = 0; row < 2; ++row)
        QCOMPARE(list->index(row, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));

    // Toggling again from the tree clears the folder, its files and the counters.
    QVERIFY(tree->setData(tree->indexOf(f.dcim), Qt::Unchecked, Qt::CheckStateRole));
    // Row 0 here is IMG_1.JPG, now cleared along with its folder.
    QCOMPARE(list->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    QCOMPARE(page.statusLabel()->text(), statusFor(4850, 8, 0, 0));
}

void ResultPageTest::checkingFilesSetsFolderStates()
{
    Fixture f;
    CResultPage page(std::move(f.root), ScanSource{});
    FileTreeModel* tree = page.folderModel();
    FileListModel* list = page.fileModel();
    // The page sorts by name ascending, so row 0 is IMG_1.JPG (1000 bytes) and row 1 IMG_2.JPG
    // (3000).
    page.openFolder(f.canon);
    const QModelIndex canonInTree = tree->indexOf(f.canon);
    QSignalSpy treeRepaints(tree, &QAbstractItemModel::dataChanged);

    // Checking one file makes 100CANON partial, and both it and DCIM above must be repainted.
    QVERIFY(list->setData(list->index(0, 0), Qt::Checked, Qt::CheckStateRole));
    QVERIFY(repainted(treeRepaints, canonInTree));
    QVERIFY(repainted(treeRepaints, tree->indexOf(f.dcim)));
    QCOMPARE(canonInTree.data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
    QCOMPARE(page.statusLabel()->text(), statusFor(4850, 8, 1000, 1));

    // With both files checked the state rolls up: 100CANON and DCIM become checked while FAT32
    // stays partial.
    QVERIFY(list->setData(list->index(1, 0), Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(canonInTree.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(tree->indexOf(f.dcim).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(tree->indexOf(f.fat).data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
    QCOMPARE(page.statusLabel()->text(), statusFor(4850, 8, 4000, 2));
}

void ResultPageTest::selectAndDeselectAllRows()
{
    Fixture f;
    CResultPage page(std::move(f.root), ScanSource{});
    FileListModel* list = page.fileModel();
    // The page opens in FAT32, so Check All acts on its seven rows.
    page.selectAllAction()->trigger();
    for (int row = 0; row < list->rowCount(); ++row)
        QCOMPARE(list->index(row, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    // Everything under FAT32, nothing of the RAW files.
    QCOMPARE(page.statusLabel()->text(), statusFor(4850, 8, 4150, 7));
    // Checking the DCIM row reaches 100CANON two levels down.
    QCOMPARE(page.folderModel()->indexOf(f.canon).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));

    page.deselectAllAction()->trigger();
    for (int row = 0; row < list->rowCount(); ++row)
        QCOMPARE(list->index(row, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    QCOMPARE(page.statusLabel()->text(), statusFor(4850, 8, 0, 0));
}

void ResultPageTest::givenNodeListChecksOnlyItsRows()
{
    // Search results: files from several folders, in the order given.
    Fixture f;
    FileListModel model(f.root.get());
    // The tree is recounted once after building, before any row is checked or counters are read.
    f.root->Recount();
    // setNodes lists exactly the given nodes in the given order, whatever folders they sit in.
    model.setNodes({f.secret, f.img1, f.rawFile});
    QCOMPARE(names(model), (QStringList{"secret.doc", "IMG_1.JPG", "FILE001.jpg"}));
    QSignalSpy changes(&model, &FileListModel::checkStatesChanged);
    // One setAllChecked call emits checkStatesChanged once, not once per row.
    model.setAllChecked(true);
    QCOMPARE(changes.count(), 1);
    SelectionCounters c;
    f.root->GetSelectionCounters(c);
    QCOMPARE(c.checkedFiles, 3u);
    // 50 + 1000 + 700 = 1750 bytes.
    QCOMPARE(c.checkedBytes, uint64_t(50 + 1000 + 700));
    // A folder's state comes from all its children, listed or not, so 100CANON is partial with one
    // of two images checked.
    QCOMPARE(f.canon->GetProperties()->GetCheckState(), uint8_t(CheckPartial)); // IMG_2 stays unchecked
    QCOMPARE(f.bTxt->GetProperties()->GetCheckState(), uint8_t(CheckUnchecked));
    // Every folder above a row, and the volume's own counters, follow as a click would set them.
    QCOMPARE(f.dcim->GetProperties()->GetCheckState(), uint8_t(CheckPartial));
    QCOMPARE(f.fat->GetProperties()->GetCheckState(), uint8_t(CheckPartial));
    // Raw Files holds FILE001.jpg only, so it becomes fully checked.
    QCOMPARE(f.raw->GetProperties()->GetCheckState(), uint8_t(CheckChecked)); // its only file
    // FAT32's own counters cover secret.doc and IMG_1.JPG, 1050 bytes.
    static_cast<CFileSystemNode*>(f.fat)->GetSelectionCounters(c);
    QCOMPARE(c.checkedFiles, 2u);
    QCOMPARE(c.checkedBytes, uint64_t(50 + 1000));
    // Sorting a node list works like a folder: sizes 50, 700, 1000.
    model.sort(FileListModel::ColSize, Qt::AscendingOrder);
    QCOMPARE(names(model), (QStringList{"secret.doc", "FILE001.jpg", "IMG_1.JPG"}));

    // Checking the files of one folder one by one leaves it checked, unchecking them clears
    // every folder above.
    CFileNode* img2 = f.img1->GetNextSibling();
    model.setNodes({f.img1, img2});
    model.setAllChecked(true);
    QCOMPARE(f.canon->GetProperties()->GetCheckState(), uint8_t(CheckChecked));
    QCOMPARE(f.dcim->GetProperties()->GetCheckState(), uint8_t(CheckChecked));
    // Unchecking all four rows must clear every ancestor up to the root and bring the counters
    // back to zero.
    model.setNodes({f.secret, f.img1, img2, f.rawFile});
    model.setAllChecked(false);
    for (CFileNode* n : {f.canon, f.dcim, f.fat, f.raw, static_cast<CFileNode*>(f.root.get())})
        QCOMPARE(n->GetProperties()->GetCheckState(), uint8_t(CheckUnchecked));
    f.root->GetSelectionCounters(c);
    QCOMPARE(c.checkedFiles, 0u);
    QCOMPARE(c.checkedBytes, uint64_t(0));
}

void ResultPageTest::canLeaveAsksOnlyWithRows()
{
    // The exact text, trailing space included, that canLeave must show.
    const QString question =
        QStringLiteral("Are you sure you want to leave this interface? You'll need to do the scan again. ");
    Fixture f;
    CResultPage page(std::move(f.root), ScanSource{});
    QVERIFY(page.fileModel()->rowCount() > 0);

    // The watch starts before canLeave, since canLeave waits in the box until the watch answers.
    const auto no = answerMessageBox(&page, QMessageBox::No);
    // Answering No keeps the page.
    QVERIFY(!page.canLeave());
    QVERIFY(no->shown);
    QCOMPARE(no->text, question);
    // The box's title is the product title from AppConfig.
    QCOMPARE(no->title, QString::fromStdString(AppConfig().GetProductTitle()));
    QCOMPARE(no->icon, QMessageBox::Question);
    QCOMPARE(no->defaultButton, QMessageBox::No);

    const auto yes = answerMessageBox(&page, QMessageBox::Yes);
    QVERIFY(page.canLeave());
    QVERIFY(yes->shown);

    // Inner lists no rows, so canLeave must return true without asking.
    page.openFolder(f.inner); // nothing listed: no question
    QCOMPARE(page.fileModel()->rowCount(), 0);
    const auto none = answerMessageBox(&page, QMessageBox::No);
    QVERIFY(page.canLeave());
    // 100 ms gives the 20 ms watch several chances to find a box; none may appear, and this watch
    // keeps polling until page is destroyed.
    QTest::qWait(100);
    QVERIFY(!none->shown);
}

void ResultPageTest::doubleClickOpensFoldersAndPreviewsFiles()
{
    Fixture f;
    CResultPage page(std::move(f.root), ScanSource{});
    // The page must be shown at a real size, since the clicks land inside visual rectangles.
    page.resize(900, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QTreeView* view = page.fileView();
    QSignalSpy previews(&page, &CResultPage::previewRequested);

    auto doubleClick = [&](const QString& name) {
        // The click targets column 1 of the named row; an invalid rectangle means the row is not
        // on screen and fails the check.
        const QRect rect = view->visualRect(page.fileModel()->index(rowNamed(*page.fileModel(), name), 1));
        QVERIFY(rect.isValid());
        // A double click is a press and release, then the second press as a double click.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    };
    // Double clicking a folder opens it and moves the tree's current index with it, without any
    // preview.
    doubleClick(QStringLiteral("DCIM"));
    QCOMPARE(page.currentFolder(), f.dcim);
    QCOMPARE(page.folderModel()->nodeAt(page.folderView()->currentIndex()), f.dcim);
    QCOMPARE(previews.count(), 0);
    doubleClick(QStringLiteral("100CANON"));
    QCOMPARE(page.currentFolder(), f.canon);
    // A file leaves the current folder as it is and emits previewRequested once with its node.
    doubleClick(QStringLiteral("IMG_1.JPG"));
    QCOMPARE(page.currentFolder(), f.canon);
    QCOMPARE(previews.count(), 1);
    QCOMPARE(previews.at(0).at(0).value<CFileNode*>(), f.img1);

    // Enter does the same from the keyboard.
    view->setFocus();
    // goUp returns to DCIM with 100CANON as the current row, so Return reopens it.
    page.goUp();
    QTest::keyClick(view, Qt::Key_Return); // the folder left is the current row
    QCOMPARE(page.currentFolder(), f.canon);
}

void ResultPageTest::backspaceGoesUp()
{
    Fixture f;
    CResultPage page(std::move(f.root), ScanSource{});
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.openFolder(f.canon);
    page.fileView()->setFocus();
    // Backspace in the list opens the parent of the current folder.
    QTest::keyClick(page.fileView(), Qt::Key_Backspace);
    QCOMPARE(page.currentFolder(), f.dcim);
    // The folder just left is the current row, so Enter goes back in.
    QCOMPARE(page.fileModel()->nodeAt(page.fileView()->currentIndex().row()), f.canon);

    // Tab moves between the panes; Backspace works in the tree too.
    page.fileView()->setFocus();
    // Backtab from the list lands in the folder tree and Tab goes back.
    QTest::keyClick(page.fileView(), Qt::Key_Backtab);
    QVERIFY(page.folderView()->hasFocus());
    QTest::keyClick(page.folderView(), Qt::Key_Tab);
    QVERIFY(page.fileView()->hasFocus());
    page.folderView()->setFocus();
    QTest::keyClick(page.folderView(), Qt::Key_Backspace);
    QCOMPARE(page.currentFolder(), f.fat);
    // Up stays enabled while the current folder has a parent.
    QVERIFY(page.upAction()->isEnabled());
    page.upAction()->trigger();
    QCOMPARE(page.currentFolder(), static_cast<CFileNode*>(page.root()));
    // At the root the list shows the top entries sorted by name, unlike the tree's catalogue
    // order.
    QCOMPARE(names(*page.fileModel()), (QStringList{"FAT32", "Lost(NTFS)", "Raw Files"}));
    // Up is disabled at the root, and Backspace there leaves the folder unchanged.
    QVERIFY(!page.upAction()->isEnabled());
    QTest::keyClick(page.fileView(), Qt::Key_Backspace); // nothing above the root
    QCOMPARE(page.currentFolder(), static_cast<CFileNode*>(page.root()));
}

void ResultPageTest::spaceTogglesTheCheckBox()
{
    Fixture f;
    CResultPage page(std::move(f.root), ScanSource{});
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QTreeView* view = page.fileView();
    view->setFocus();
    // The current row is set in column 0, the check-box column.
    view->setCurrentIndex(page.fileModel()->index(rowNamed(*page.fileModel(), "B.txt"), 0));
    QTest::keyClick(view, Qt::Key_Space);
    QCOMPARE(f.bTxt->GetProperties()->GetCheckState(), uint8_t(CheckChecked));
    // B.txt alone: 10 bytes in 1 file.
    QCOMPARE(page.statusLabel()->text(), statusFor(4850, 8, 10, 1));
    // A second Space toggles the same row back.
    QTest::keyClick(view, Qt::Key_Space);
    QCOMPARE(f.bTxt->GetProperties()->GetCheckState(), uint8_t(CheckUnchecked));

    // The same in the folder tree.
    page.folderView()->setFocus();
    // In the tree Space checks the folder and every folder below it.
    page.folderView()->setCurrentIndex(page.folderModel()->indexOf(f.empty));
    QTest::keyClick(page.folderView(), Qt::Key_Space);
    QCOMPARE(f.empty->GetProperties()->GetCheckState(), uint8_t(CheckChecked));
    QCOMPARE(f.inner->GetProperties()->GetCheckState(), uint8_t(CheckChecked));
}

void ResultPageTest::commandsEmitTheirSignals()
{
    Fixture f;
    CResultPage page(std::move(f.root), ScanSource{});
    // The wizard's next button serves as Save on this page.
    QPushButton* save = page.wizardButtons()->nextButton();
    QCOMPARE(save->text(), QStringLiteral("Save >"));
    QCOMPARE(save->toolTip(), QStringLiteral("Check the files you want to recover and click to save."));
    QSignalSpy saves(&page, &CResultPage::saveRequested);
    QSignalSpy backs(&page, &CResultPage::backRequested);
    QSignalSpy recovers(&page, &CResultPage::recoverFileRequested);
    save->click();
    page.wizardButtons()->backButton()->click();
    // Each click emits its own signal exactly once.
    QCOMPARE(saves.count(), 1);
    QCOMPARE(backs.count(), 1);

    FileListModel* list = page.fileModel();
    // contextMenuFor returns null for a folder row and, for a file, a menu the caller owns.
    QVERIFY(!page.contextMenuFor(list->index(rowNamed(*list, "DCIM"), 0))); // folders have none
    // A cell in column 2 gets the same menu as the name cell.
    std::unique_ptr<QMenu> menu = page.contextMenuFor(list->index(rowNamed(*list, "secret.doc"), 2));
    QVERIFY(menu);
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts << action->text();
    // Where the file is comes after what to do with it; the listed folder is where it is.
    QCOMPARE(texts, (QStringList{QStringLiteral("Recover this file…"), QStringLiteral("Open Containing Folder"),
                                 QStringLiteral("Copy Location")}));
    // Open Containing Folder is disabled because the list already shows the file's own folder.
    QVERIFY(!menu->actions().at(1)->isEnabled());
    // The first action emits recoverFileRequested with the row's node.
    menu->actions().first()->trigger();
    QCOMPARE(recovers.count(), 1);
    QCOMPARE(recovers.at(0).at(0).value<CFileNode*>(), f.secret);

    // The hint label is found by its object name.
    QCOMPARE(page.findChild<QLabel*>("resultHint")->text(),
             QStringLiteral("Double click on the file to preview; check the files to recover"));
    // The creation and access columns start hidden; the count column stays visible.
    QVERIFY(page.fileView()->header()->isSectionHidden(FileListModel::ColCreated));
    QVERIFY(page.fileView()->header()->isSectionHidden(FileListModel::ColAccessed));
    QVERIFY(!page.fileView()->header()->isSectionHidden(FileListModel::ColCount));
}

// What a person sees first: the folders pane holds the keyboard, each list by name, A to z.
void ResultPageTest::opensSortedByNameWithTheFoldersFocused()
{
    Fixture f;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Added to the layout, the page becomes a child of window and is deleted with it.
    auto* page = new CResultPage(std::move(f.root), ScanSource{});
    layout->addWidget(page);
    window.show();
    // Focus given to the page must pass the keyboard to the folder tree.
    page->setFocus(); // as the main window does with a page it shows
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QCOMPARE(QApplication::focusWidget(), page->folderView());

    QHeaderView* header = page->fileView()->header();
    // The header shows name ascending from the start.
    QCOMPARE(header->sortIndicatorSection(), int(FileListModel::ColName));
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    page->openFolder(f.fat);
    // Folders first; code-unit order, equal names in catalogue order.
    QCOMPARE(names(*page->fileModel()),
             (QStringList{"DCIM", "Empty", "B.txt", "a.txt", "a.txt", "packed.dat", "secret.doc"}));
    // Row 3 is the first a.txt, the 20-byte one, because equal names keep catalogue order.
    QCOMPARE(page->fileModel()->nodeAt(3), f.aTxt20);
}

void ResultPageTest::ctrlAChecksAndShiftUnchecks()
{
    Fixture f;
    CResultPage page(std::move(f.root), ScanSource{});
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.openFolder(f.fat);
    FileListModel* list = page.fileModel();
    // Both panes handle the shortcuts, and both act on the list's rows.
    for (QWidget* pane : {static_cast<QWidget*>(page.fileView()), static_cast<QWidget*>(page.folderView())}) {
        pane->setFocus();
        QTest::keyClick(pane, Qt::Key_A, Qt::ControlModifier);
        for (int row = 0; row < list->rowCount(); ++row)
            QCOMPARE(list->index(row, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        // Adding Shift unchecks every row again.
        QTest::keyClick(pane, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
        for (int row = 0; row < list->rowCount(); ++row)
            QCOMPARE(list->index(row, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    }
    // The buttons say the same word as the check boxes.
    QCOMPARE(page.selectAllAction()->text(), QStringLiteral("Check All"));
    QCOMPARE(page.deselectAllAction()->text(), QStringLiteral("Uncheck All"));
}

// The grid has no header: its own sort row drives the same order, and follows the header.
void ResultPageTest::gridOffersTheListSort()
{
    Fixture f;
    CResultPage page(std::move(f.root), ScanSource{});
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.openFolder(f.fat);
    // The sort box and order button sit in one row widget, shown only in thumbnail mode.
    QWidget* sortRow = page.sortBox()->parentWidget();
    QVERIFY(!sortRow->isVisible());
    page.setThumbnailMode(true);
    QVERIFY(sortRow->isVisible());
    // The box starts on the list's sort column, name.
    QCOMPARE(page.sortBox()->currentData().toInt(), int(FileListModel::ColName));

    const int byTime = page.sortBox()->findData(int(FileListModel::ColModified));
    QVERIFY(byTime >= 0);
    page.sortBox()->setCurrentIndex(byTime);
    // setCurrentIndex alone does not emit activated, so the test emits it as a user's choice
    // would.
    emit page.sortBox()->activated(byTime);
    QCOMPARE(page.fileView()->header()->sortIndicatorSection(), int(FileListModel::ColModified));
    // The thumbnail view reads the same rows in the same order as the list.
    QAbstractItemModel* grid = page.thumbnailView()->model();
    QStringList gridNames;
    for (int row = 0; row < grid->rowCount(); ++row)
        gridNames << grid->index(row, 0).data().toString();
    // mid(2) skips the two folders; the files follow modification time, day 0, 2, 2, 4, 5.
    QCOMPARE(gridNames.mid(2), (QStringList{"secret.doc", "a.txt", "a.txt", "packed.dat", "B.txt"}));

    // A checked order button means descending, so B.txt, the newest file, moves to the first file
    // row.
    page.sortOrderButton()->click(); // descending
    QCOMPARE(page.fileView()->header()->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(grid->index(2, 0).data().toString(), QStringLiteral("B.txt"));

    // A header click shows in the grid's row.
    page.fileView()->sortByColumn(FileListModel::ColSize, Qt::AscendingOrder);
    QCOMPARE(page.sortBox()->currentData().toInt(), int(FileListModel::ColSize));
    QVERIFY(!page.sortOrderButton()->isChecked());
    // Leaving thumbnail mode hides the sort row again.
    page.setThumbnailMode(false);
    QVERIFY(!sortRow->isVisible());
}

void ResultPageTest::thumbnailFitsAtTheMinimumWidth()
{
    Fixture f;
    CResultPage page(std::move(f.root), ScanSource{});
    // At 900 and at 600 wide the thumbnail button must stay visible and lie wholly inside the
    // toolbar.
    for (int width : {900, 600}) {
        page.resize(width, 460);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Handles pending events so the toolbar is laid out for the new size before it is
        // measured.
        QCoreApplication::processEvents();
        QWidget* button = page.toolbar()->widgetForAction(page.thumbnailAction());
        QVERIFY(button);
        QVERIFY2(button->isVisible(), qPrintable(QString::number(width)));
        QVERIFY2(page.toolbar()->rect().contains(button->geometry()), qPrintable(QString::number(width)));
    }
    // Room again: the texts come back.
    page.resize(1200, 600);
    QCoreApplication::processEvents();
    QCOMPARE(page.toolbar()->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
}

// QTEST_MAIN creates the QApplication the widget tests need and runs every slot; the moc include
// supplies the meta-object for the Q_OBJECT class defined in this file.
QTEST_MAIN(ResultPageTest)
#include "test_gui_result_page.moc"
