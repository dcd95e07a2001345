// "Search Files" and "Find File" on the result page, over a card made by mkfs.fat and mcopy.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QtTest>
#include <functional>
#include <memory>

#include "card_fixture.h"
#include "file_list_model.h"
#include "file_tree_model.h"
#include "find_dialog.h"
#include "result_page.h"
#include "search_dialog.h"
#include "thumbnail_view.h"

using namespace brv;
using namespace brvtest;
using namespace brv::gui;

namespace {

// DCIM/IMG_0001.JPG 3000, DCIM/IMG_0002.JPG 150000, DCIM/Holiday Beach.png 200000,
// DOCS/report notes.doc 120000, DOCS/Report 2012.doc 500, NOTES.TXT 100
struct Card {
    // Owns the card image and the host copies of the six files; QTemporaryDir removes the folder
    // and everything in it when the Card goes out of scope.
    QTemporaryDir dir;
    QString image;
    // Filled by openImageVolume; each test moves volume.root into the page, but the device stays
    // here. A page that reads through source.device must therefore be declared after the Card, so
    // that C++ destroys the page first.
    std::unique_ptr<CDiskDev> disk;
    OpenedVolume volume;

    // Builds the card step by step and returns false at the first tool or write that fails, so a
    // test's QVERIFY(card.make()) stops before any page exists.
    bool make()
    {
        image = dir.filePath(QStringLiteral("card.img"));
        // mkfs.fat -C creates the image file itself, here 8192 blocks in size; mmd then adds the
        // two folders that the mcopy targets below need.
        if (!runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), image, QStringLiteral("8192")}) ||
            !runTool(QStringLiteral("mmd"),
                     {QStringLiteral("-i"), image, QStringLiteral("::/DCIM"), QStringLiteral("::/DOCS")}))
            return false;
        // The sizes straddle the 100 KB (102400 bytes) limit used by the size searches: 150000,
        // 200000 and 120000 lie above it, and 3000, 500 and 100 lie below it. The two .doc names
        // differ in the case of "report" for the case-sensitive checks.
        const std::pair<const char*, int> files[] = {
            {"DCIM/IMG_0001.JPG", 3000},        {"DCIM/IMG_0002.JPG", 150000},
            {"DCIM/Holiday Beach.png", 200000}, {"DOCS/report notes.doc", 120000},
            {"DOCS/Report 2012.doc", 500},      {"NOTES.TXT", 100}};
        // The seed gives each file its own host name (f1 to f6) and its own content; it is
        // post-incremented after both uses in the loop.
        uint32_t seed = 1;
        for (const auto& [path, size] : files) {
            const QString host = dir.filePath(QStringLiteral("f%1").arg(seed));
            // Each file is written on the host and then copied to "::/" plus its card path, so
            // names with spaces reach the card unchanged.
            if (!writeFile(host, pattern(size, seed++)) ||
                !runTool(QStringLiteral("mcopy"),
                         {QStringLiteral("-i"), image, host, QStringLiteral("::/") + path}))
                return false;
        }
        return openImageVolume(image, disk, volume);
    }
};

// Sorted: the list keeps the catalogue's order, which the tree builder chooses.
QStringList listedNames(const CResultPage& page)
{
    // Reads the names straight from the file model, so only what the current list shows is
    // counted: the files of one folder, or the results of the last search.
    QStringList names;
    for (int row = 0; row < page.fileModel()->rowCount(); ++row)
        names << nodeName(page.fileModel()->nodeAt(row));
    names.sort();
    return names;
}

QString currentName(const CResultPage& page)
{
    const QModelIndex index = page.fileView()->currentIndex();
    // Gives an empty string when nothing is current, so a comparison with an expected name fails
    // instead of reading row -1.
    return index.isValid() ? nodeName(page.fileModel()->nodeAt(index.row())) : QString();
}

// Runs the search dialog from the page's action, filled in by `fill` once it is up.
void searchFromToolbar(CResultPage& page, const std::function<void(CSearchDialog&)>& fill)
{
    // The zero-delay timer only fires once trigger() has entered the modal dialog's event loop.
    // Because the lambda runs while this frame is still live, capturing by reference works. `seen`
    // shows that a CSearchDialog really was the active modal widget.
    bool seen = false;
    QTimer::singleShot(0, &page, [&] {
        auto* dialog = qobject_cast<CSearchDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        seen = true;
        fill(*dialog);
        // accept() ends the dialog's event loop, so trigger() returns and the page has already
        // applied the results before the caller checks the list.
        dialog->accept();
    });
    page.searchAction()->trigger();
    QVERIFY(seen);
}

template <typename T> T* child(QObject& parent, const char* name)
{
    // findChild searches recursively by object name; the warning names the widget whenever a
    // lookup comes back empty.
    T* widget = parent.findChild<T*>(QLatin1String(name));
    if (!widget)
        qWarning("no %s", name);
    return widget;
}

} // namespace

class SearchTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase()
    {
        qputenv("BREVINDEL_UNATTENDED", "1");
        // mtools writes local times; the card's times then read as the UTC they were written in.
        qputenv("TZ", "UTC");
    }
    void typeGroupsComeFromTheTypeTable();
    void searchesByMaskAndSize();
    void searchesByNameFromTheListedFolder();
    void searchesByDate();
    void nothingFoundKeepsTheList();
    void findNextWalksFilesAndFolders();
    void enterFindsTheNextMatch();
};

void SearchTest::typeGroupsComeFromTheTypeTable()
{
    // Checks the groups offered by the search dialog's type box: each one needs a mask, and its
    // masks are separated by ';'.
    const std::vector<FileTypeGroup> groups = fileTypeGroups();
    QVERIFY(!groups.empty());
    bool jpg = false;
    for (const FileTypeGroup& g : groups) {
        QVERIFY2(!g.mask.isEmpty(), qPrintable(g.name));
        const QStringList masks = g.mask.split(QLatin1Char(';'));
        // The flag accumulates over every group, so it becomes true only if a single group holds
        // .jpg, .jpeg and .png together.
        jpg |= masks.contains(QStringLiteral(".jpg")) && masks.contains(QStringLiteral(".jpeg")) &&
               masks.contains(QStringLiteral(".png"));
        // ".jpg.jpeg" would mean two masks had been joined without their ';' separator.
        QVERIFY2(!masks.contains(QStringLiteral(".jpg.jpeg")), qPrintable(g.mask));
    }
    QVERIFY(jpg); // one group holds the pictures
}

void SearchTest::searchesByMaskAndSize()
{
    Card card;
    QVERIFY(card.make());
    // The page takes ownership of the tree. The default ScanSource has no device, which is enough
    // for a list that shows no thumbnails.
    CResultPage page(std::move(card.volume.root), ScanSource{});
    page.resize(900, 600);

    searchFromToolbar(page, [](CSearchDialog& d) {
        auto* typePage = child<QGroupBox>(d, "searchTypePage");
        auto* type = child<QComboBox>(d, "searchType");
        auto* sizePage = child<QGroupBox>(d, "searchSizePage");
        auto* operation = child<QComboBox>(d, "searchSizeOperation");
        auto* kb = child<QSpinBox>(d, "searchSizeKb");
        typePage->setChecked(true);
        // Keeps the last type entry whose masks include .jpg. By the check in
        // typeGroupsComeFromTheTypeTable, that group also holds .png, which is why the .png file
        // appears in the result.
        for (int i = 0; i < type->count(); ++i)
            if (type->itemData(i).toString().split(QLatin1Char(';')).contains(QStringLiteral(".jpg")))
                type->setCurrentIndex(i);
        sizePage->setChecked(true);
        operation->setCurrentIndex(operation->findData(SizeBiggerThan));
        // 100 KB is 102400 bytes, so IMG_0002.JPG (150000) and Holiday Beach.png (200000) pass.
        // report notes.doc (120000) is large enough but is rejected by the type.
        kb->setValue(100); // 102400 bytes
        child<QCheckBox>(d, "searchAutoSelect")->setChecked(true);
    });
    QCOMPARE(listedNames(page),
             (QStringList{QStringLiteral("Holiday Beach.png"), QStringLiteral("IMG_0002.JPG")}));
    // The search's title, and where the current result lies.
    QCOMPARE(child<QLabel>(page, "filesLocation")->text(), QStringLiteral("Search Files ()   —  in DCIM"));
    // "Auto select files" checked them, and the counters below say so.
    SelectionCounters counters;
    // The counters cover the whole tree, so only the two auto-selected results count: 150000 +
    // 200000 = 350000 bytes.
    page.root()->GetSelectionCounters(counters);
    QCOMPARE(counters.checkedFiles, 2u);
    QCOMPARE(counters.checkedBytes, uint64_t{350000});
    QCOMPARE(page.fileModel()->data(page.fileModel()->index(0, 0), Qt::CheckStateRole).toInt(),
             int(Qt::Checked));

    // Smaller than 100 KB, any type: the small ones, folders never.
    searchFromToolbar(page, [](CSearchDialog& d) {
        // Only the size page is enabled and the operation is left as the dialog starts it. The
        // expected list (3000, 500 and 100 bytes) is therefore the smaller-than case.
        child<QGroupBox>(d, "searchSizePage")->setChecked(true);
        child<QSpinBox>(d, "searchSizeKb")->setValue(100);
    });
    QCOMPARE(listedNames(page), (QStringList{QStringLiteral("IMG_0001.JPG"), QStringLiteral("NOTES.TXT"),
                                             QStringLiteral("Report 2012.doc")}));

    // A click on a folder of the tree lists that folder again.
    const QModelIndex first = page.folderModel()->index(0, 0);
    // Changing the tree's current index is enough to make the file model list a folder again,
    // replacing the search results.
    page.folderView()->setCurrentIndex(first);
    QVERIFY(page.fileModel()->folder() != nullptr);
}

void SearchTest::searchesByNameFromTheListedFolder()
{
    Card card;
    QVERIFY(card.make());
    // Found before the tree is moved: moving the owning pointer into the page leaves the node at
    // the same address, so `docs` still points into the page's tree.
    CFileNode* docs = childNamed(card.volume.root.get(), u"DOCS");
    QVERIFY(docs);
    CResultPage page(std::move(card.volume.root), ScanSource{});
    page.openFolder(docs);

    // Built directly rather than through the page's action, so runSearch() can be called again and
    // again on one dialog without an event loop.
    CSearchDialog dialog(page.root(), docs, &page);
    child<QLineEdit>(dialog, "searchName")->setText(QStringLiteral("REPORT"));
    auto* location = child<QComboBox>(dialog, "searchLocation");
    // Index 1 of the two locations finds both DOCS reports. Here "REPORT" matches both "report"
    // and "Report", because case is ignored until the "Other Parameters" page says otherwise.
    QCOMPARE(location->count(), 2);
    location->setCurrentIndex(1);
    QVERIFY(dialog.runSearch());
    QCOMPARE(dialog.results().size(), size_t{2});
    // The title holds the name typed, followed by a space.
    QCOMPARE(dialog.resultTitle(), QStringLiteral("Search Files (REPORT) "));

    // Case sensitive on the "Other Parameters" page.
    child<QGroupBox>(dialog, "searchOtherPage")->setChecked(true);
    child<QCheckBox>(dialog, "searchCaseSensitive")->setChecked(true);
    child<QLineEdit>(dialog, "searchName")->setText(QStringLiteral("Report"));
    QVERIFY(dialog.runSearch());
    QCOMPARE(dialog.results().size(), size_t{1});
    QCOMPARE(nodeName(dialog.results()[0]), QStringLiteral("Report 2012.doc"));

    // A long name is cut in the title: the first 26 characters ("?eport 2012.doc and then s") are
    // kept and "..." is added, with no trailing space. Only the title matters here, so the search
    // result is ignored.
    child<QLineEdit>(dialog, "searchName")->setText(QStringLiteral("?eport 2012.doc and then some"));
    dialog.runSearch();
    QCOMPARE(dialog.resultTitle(), QStringLiteral("Search Files (?eport 2012.doc and then s...)"));
}

void SearchTest::searchesByDate()
{
    Card card;
    QVERIFY(card.make()); // every file written just now
    CResultPage page(std::move(card.volume.root), ScanSource{});

    searchFromToolbar(page, [](CSearchDialog& d) {
        child<QGroupBox>(d, "searchDatePage")->setChecked(true);
        child<QRadioButton>(d, "searchLastDays")->setChecked(true);
        child<QSpinBox>(d, "searchDays")->setValue(1);
    });
    // Every file was written moments ago, so one day back finds all six; folders are not among the
    // results.
    QCOMPARE(listedNames(page).size(), 6);

    const QStringList before = listedNames(page);
    searchFromToolbar(page, [](CSearchDialog& d) {
        child<QGroupBox>(d, "searchDatePage")->setChecked(true);
        child<QRadioButton>(d, "searchBetween")->setChecked(true);
        // Given backwards: the two ends are swapped.
        child<QDateTimeEdit>(d, "searchFrom")->setDateTime(QDateTime(QDate(2001, 12, 31), QTime(0, 0)));
        child<QDateTimeEdit>(d, "searchTo")->setDateTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0)));
    });
    QCOMPARE(listedNames(page), before); // nothing from 2001: the list stays

    searchFromToolbar(page, [](CSearchDialog& d) {
        child<QGroupBox>(d, "searchDatePage")->setChecked(true);
        child<QComboBox>(d, "searchDateKind")->setCurrentIndex(0); // "Modified"
        child<QRadioButton>(d, "searchBetween")->setChecked(true);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // From midnight yesterday to midnight tomorrow, UTC, which surely covers the files' times.
        // Combined with the "*.doc" name, both criteria must match, leaving the two DOCS files.
        child<QDateTimeEdit>(d, "searchFrom")->setDateTime(QDateTime(now.date().addDays(-1), QTime(0, 0)));
        child<QDateTimeEdit>(d, "searchTo")->setDateTime(QDateTime(now.date().addDays(1), QTime(0, 0)));
        child<QLineEdit>(d, "searchName")->setText(QStringLiteral("*.doc"));
    });
    QCOMPARE(listedNames(page),
             (QStringList{QStringLiteral("Report 2012.doc"), QStringLiteral("report notes.doc")}));
}

void SearchTest::nothingFoundKeepsTheList()
{
    Card card;
    QVERIFY(card.make());
    CResultPage page(std::move(card.volume.root), ScanSource{});
    const QStringList before = listedNames(page);
    QVERIFY(!before.isEmpty());
    // "zzz" matches no name, and "a/b" holds a separator that no single name can contain. In both
    // cases the earlier list must stay as it was.
    for (const char* name : {"zzz", "a/b"}) {
        searchFromToolbar(page, [name](CSearchDialog& d) {
            child<QLineEdit>(d, "searchName")->setText(QLatin1String(name));
        });
        QCOMPARE(listedNames(page), before);
    }
}

void SearchTest::findNextWalksFilesAndFolders()
{
    Card card;
    QVERIFY(card.make());
    ScanSource source;
    source.device = card.disk.get(); // the grid reads the files for its pictures
    CResultPage page(std::move(card.volume.root), source);
    page.resize(900, 600);
    // Starts at the root, whose only file is NOTES.TXT, so the first "report" match has to come
    // from another folder.
    page.openFolder(page.root());
    // The find dialog is not modal: trigger() returns at once and the dialog is reached through
    // findDialog().
    page.findAction()->trigger();
    CFindDialog* find = page.findDialog();
    QVERIFY(find);

    // The listed folder holds no match: the next folder that does is opened.
    find->nameEdit()->setText(QStringLiteral("report"));
    QVERIFY(find->findNext());
    QCOMPARE(nodeName(page.fileModel()->folder()), QStringLiteral("DOCS"));
    const QString firstHit = currentName(page);
    // Either report may come first, because their order is the catalogue's order.
    QVERIFY(firstHit == QLatin1String("report notes.doc") || firstHit == QLatin1String("Report 2012.doc"));
    QVERIFY(find->findNext());
    const QString secondHit = currentName(page);
    QVERIFY(secondHit != firstHit);
    QVERIFY(secondHit.contains(QLatin1String("eport")));

    // "Match Case": only the lower-case one, found again after wrapping.
    find->matchCaseBox()->setChecked(true);
    // With case matched, "report" fits only "report notes.doc". The second findNext wraps around
    // the whole card and lands on the same file again.
    QVERIFY(find->findNext());
    QCOMPARE(currentName(page), QStringLiteral("report notes.doc"));
    QVERIFY(find->findNext());
    QCOMPARE(currentName(page), QStringLiteral("report notes.doc"));

    // "Whole Word": the whole name or nothing.
    find->matchCaseBox()->setChecked(false);
    find->wholeWordBox()->setChecked(true);
    // Whole Word ignores case here (Match Case is off) but needs the full name. A prefix such as
    // "img_000" therefore fails and leaves the selection alone.
    find->nameEdit()->setText(QStringLiteral("img_0002.jpg"));
    QVERIFY(find->findNext());
    QCOMPARE(nodeName(page.fileModel()->folder()), QStringLiteral("DCIM"));
    QCOMPARE(currentName(page), QStringLiteral("IMG_0002.JPG"));
    find->nameEdit()->setText(QStringLiteral("img_000"));
    QVERIFY(!find->findNext());
    QCOMPARE(currentName(page), QStringLiteral("IMG_0002.JPG")); // nothing moved

    // In the grid, the file found is the grid's current one too.
    page.setThumbnailMode(true);
    find->wholeWordBox()->setChecked(false);
    find->nameEdit()->setText(QStringLiteral("holiday"));
    QVERIFY(find->findNext());
    QCOMPARE(currentName(page), QStringLiteral("Holiday Beach.png"));
    QCOMPARE(page.thumbnailView()->currentIndex().row(), page.fileView()->currentIndex().row());
    page.setThumbnailMode(false);

    // Wrapping from the last folder back to the first file of the top.
    find->wholeWordBox()->setChecked(false);
    // The search starts after DCIM/Holiday Beach.png, runs past the last folder and wraps to the
    // root's own file, which reopens the root as the listed folder.
    find->nameEdit()->setText(QStringLiteral("notes.txt"));
    QVERIFY(find->findNext());
    QCOMPARE(currentName(page), QStringLiteral("NOTES.TXT"));
    QCOMPARE(page.fileModel()->folder(), static_cast<CFileNode*>(page.root()));
}

// Enter in the name field is "Find Next", again and again; the dialog stays for the next one.
void SearchTest::enterFindsTheNextMatch()
{
    Card card;
    QVERIFY(card.make());
    ScanSource source;
    source.device = card.disk.get();
    CResultPage page(std::move(card.volume.root), source);
    page.resize(900, 600);
    // Key clicks and activateWindow need a shown, exposed window, unlike
    // findNextWalksFilesAndFolders, which calls findNext() directly.
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.openFolder(page.root());
    page.findAction()->trigger();
    CFindDialog* find = page.findDialog();
    QVERIFY(find);
    // The dialog may become visible only after events are processed, so the check is polled.
    QTRY_VERIFY(find->isVisible());
    find->activateWindow();
    find->nameEdit()->setFocus();
    QTest::keyClicks(find->nameEdit(), QStringLiteral("report"));
    // Return and the keypad's Enter are both sent, and both must run Find Next while leaving the
    // dialog open.
    QTest::keyClick(find->nameEdit(), Qt::Key_Return);
    QVERIFY(find->isVisible());
    QCOMPARE(nodeName(page.fileModel()->folder()), QStringLiteral("DOCS"));
    const QString firstHit = currentName(page);
    QVERIFY(firstHit.contains(QLatin1String("eport")));
    QTest::keyClick(find->nameEdit(), Qt::Key_Enter);
    QVERIFY(find->isVisible());
    QVERIFY(currentName(page) != firstHit);
    QVERIFY(currentName(page).contains(QLatin1String("eport")));
    // Escape still closes it.
    QTest::keyClick(find->nameEdit(), Qt::Key_Escape);
    QVERIFY(!find->isVisible());
}

// QTEST_MAIN creates the QApplication that the widgets need. The .moc include is required because
// the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(SearchTest)
#include "test_gui_search.moc"
