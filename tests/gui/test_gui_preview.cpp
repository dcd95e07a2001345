// The preview: which files may be previewed, the hex rows and the text lines as the views
// draw them, which tab opens first, and a real copy off a FAT card that leaves nothing behind
// whether it is shown, cancelled or fails.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "card_fixture.h"
#include "catalogue/file_node.h"
#include "fs/volume_opener.h"
#include "gui_test_support.h"
#include "preview.h"
#include "preview_dialog.h"
#include "storage/disk_dev.h"
#include "support/fake_properties.h"

using namespace brv;
using namespace brvtest;
using namespace brv::gui;

namespace {

// Properties whose valid-field mask the case chooses.
class MaskedProperties : public test::FakeProperties {
  public:
    // The attributes and size are passed on to FakeProperties; only the valid mask is kept here.
    MaskedProperties(std::u16string name, uint64_t size, uint16_t attr, uint32_t valid)
        : FakeProperties(std::move(name), size, attr), m_valid(valid)
    {
    }
    // Clearing a bit in this mask tells CanPreview that the matching field is not known.
    uint32_t GetValidFields() const override { return m_valid; }

  private:
    uint32_t m_valid;
};

// Slows every read when asked, or fails them all, so that a cancel lands mid-copy.
class WatchedDevice : public IStorageDev {
  public:
    WatchedDevice(IStorageDev* inner, int delayMs, bool fail = false)
        : m_inner(inner), m_delayMs(delayMs), m_fail(fail)
    {
    }
    // The read is counted before the delay, so failed reads count too.
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override
    {
        ++reads;
        if (m_delayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        // When failing, the short-circuit means the inner device is never read.
        return !m_fail && m_inner->ReadSectors(buffer, firstSector, sectorCount);
    }
    uint64_t GetSectorCount() override { return m_inner->GetSectorCount(); }
    int GetDeviceType() override { return m_inner->GetDeviceType(); }
    // Atomic because the cancel condition reads it from the watcher's timer while the copy is
    // running.
    std::atomic<int> reads{0};

  private:
    IStorageDev* m_inner;
    int m_delayMs;
    bool m_fail;
};

// Answers the modal windows of a preview and notes what they showed.
class PreviewWatcher : public QObject {
  public:
    // Null means the loading dialog is left to finish.
    std::function<bool()> cancelWhen; // when to press Cancel on the loading dialog
    QStringList messages;
    int previews = 0;
    int currentTab = -1;
    QByteArray copyBytes; // the copy as it was while the preview was open
    QString hexRow0, textRow0, pictureMessage;

    // ShowPreview blocks in modal windows, and a timer ticking every 20 ms inside their event
    // loops is what answers them.
    PreviewWatcher()
    {
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, &PreviewWatcher::poll);
        m_timer.start();
    }

  private:
    // The call is queued, so the window closes from its own event loop after poll has returned,
    // not in the middle of this tick.
    static void later(QObject* target, const char* method)
    {
        QMetaObject::invokeMethod(target, method, Qt::QueuedConnection);
    }
    // m_handled keeps a modal window from being handled twice. Because it is a QPointer, it turns
    // null once that window is destroyed.
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == m_handled)
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            m_handled = box;
            messages << box->text();
            later(box, "accept");
        } else if (auto* loading = qobject_cast<CPreviewLoadingDlg*>(modal)) {
            // Once the copy has begun, so that the cancel lands while copying.
            if (cancelWhen && cancelWhen() && loading->cancelButton()->isEnabled()) {
                m_handled = loading;
                later(loading->cancelButton(), "click");
            }
        } else if (auto* preview = qobject_cast<CFilePreviewDlg*>(modal)) {
            m_handled = preview;
            ++previews;
            currentTab = preview->tabs()->currentIndex();
            // The copy is read while the dialog is still open, because the leftovers checks expect
            // it to be gone once the preview ends.
            copyBytes = brvtest::readWhole(preview->path());
            hexRow0 = preview->hexModel()->data(preview->hexModel()->index(0), Qt::DisplayRole).toString();
            textRow0 = preview->textModel()->lineText(0);
            if (preview->pictureMessage())
                pictureMessage = preview->pictureMessage()->text();
            // Rejecting closes the preview, so ShowPreview can return.
            later(preview, "reject");
        }
    }
    QPointer<QWidget> m_handled;
    QTimer m_timer;
};

// A card made by mkfs.fat and mcopy, its volume's tree opened as the scan would.
struct FatCard {
    QTemporaryDir dir;
    QString image;
    QByteArray notes, photo, movie;
    // disk is declared before volume, so volume is destroyed first.
    std::unique_ptr<CDiskDev> disk;
    OpenedVolume volume;

    // Returns false if any external tool or step fails. convert draws a 64×48 PNG, mkfs.fat -C
    // creates an image of 8192 one-KiB blocks, and mcopy puts the three files in its root under
    // 8.3 names.
    bool make()
    {
        image = dir.filePath(QStringLiteral("card.img"));
        notes = "Day one: the beach.\r\nDay two: rain.\n";
        movie = pattern(900000, 5);
        const QString png = dir.filePath(QStringLiteral("photo.png"));
        const QString notesFile = dir.filePath(QStringLiteral("notes.txt"));
        const QString movieFile = dir.filePath(QStringLiteral("movie.mov"));
        if (!runTool(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("64x48"),
                                             QStringLiteral("gradient:blue-yellow"), png}) ||
            !writeFile(notesFile, notes) || !writeFile(movieFile, movie))
            return false;
        // The PNG is read back so the expected bytes are exactly the bytes that were put on the
        // card.
        photo = brvtest::readWhole(png);
        if (!runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), image, QStringLiteral("8192")}) ||
            !runTool(QStringLiteral("mcopy"),
                 {QStringLiteral("-i"), image, png, QStringLiteral("::/PHOTO.PNG")}) ||
            !runTool(QStringLiteral("mcopy"),
                 {QStringLiteral("-i"), image, notesFile, QStringLiteral("::/NOTES.TXT")}) ||
            !runTool(QStringLiteral("mcopy"),
                 {QStringLiteral("-i"), image, movieFile, QStringLiteral("::/MOVIE.MOV")}))
            return false;
        // Fills disk and volume from the image file.
        if (!openImageVolume(image, disk, volume))
            return false;
        return true;
    }
    // May return null; each caller checks the result with QVERIFY.
    CFileNode* node(std::u16string_view name) { return childNamed(volume.root.get(), name); }
};

// Lists every entry in the preview base folder, hidden ones included. A missing folder counts as
// empty.
QStringList previewLeftovers()
{
    QDir base(previewBaseFolder());
    return base.exists() ? base.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                         : QStringList();
}

} // namespace

class PreviewTest : public QObject {
    Q_OBJECT
  private slots:
    void canPreview_data();
    void canPreview();
    void sizeText_data();
    void sizeText();
    void hexRows();
    void lineIndex();
    void firstTab_data();
    void firstTab();
    void previewFromCard_data();
    void previewFromCard();
    void cancelLeavesNothing();
    void failedCopyLeavesNothing();
    void staleFoldersOfGoneRuns();

  private:
    brvtest::XdgSandbox m_xdg;
};

void PreviewTest::canPreview_data()
{
    QTest::addColumn<bool>("hasProperties");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<int>("attributes");
    QTest::addColumn<uint>("valid");
    QTest::addColumn<QString>("reason"); // empty: may be previewed

    // MaskFileSystem serves as the mask with every field known; the later rows clear single bits
    // from it.
    const uint all = MaskFileSystem;
    const QString cannot = QStringLiteral("Cannot preview this file.");
    const QString tooBig = QStringLiteral("The file is too big to preview. (Max size: 80M)");
    QTest::newRow("no properties") << false << quint64(10) << 0 << all << cannot;
    QTest::newRow("empty file") << true << quint64(0) << 0 << all << cannot;
    QTest::newRow("folder") << true << quint64(0) << int(AttrFolder) << all
                            << QStringLiteral("Cannot preview directory.");
    QTest::newRow("encrypted") << true << quint64(5000) << int(AttrEncrypted) << all
                               << QStringLiteral("Cannot preview encrypted file.");
    // 80 × 1048576 = 83886080 is the largest size still accepted; one byte more gets the too-big
    // reason.
    QTest::newRow("80 MiB") << true << quint64(83886080) << 0 << all << QString();
    QTest::newRow("80 MiB + 1") << true << quint64(83886081) << 0 << all << tooBig;
    QTest::newRow("small file") << true << quint64(1) << int(AttrReadOnly | AttrArchive) << all << QString();
    // Sizes that are not known are not held against the file.
    QTest::newRow("big, size not known")
        << true << quint64(83886081) << 0 << uint(all & ~MaskSize) << QString();
    // Nothing is known of the attributes: a flagged file still gets its look.
    QTest::newRow("attributes not known")
        << true << quint64(83886081) << int(AttrEncrypted) << uint(all & ~MaskAttributes) << QString();
    // The empty-file refusal still holds when the attributes are unknown.
    QTest::newRow("attributes not known, empty")
        << true << quint64(0) << 0 << uint(all & ~MaskAttributes) << cannot;
}

void PreviewTest::canPreview()
{
    QFETCH(bool, hasProperties);
    QFETCH(quint64, size);
    QFETCH(int, attributes);
    QFETCH(uint, valid);
    QFETCH(QString, reason);
    CFileNode node;
    if (hasProperties)
        node.SetProperties(new MaskedProperties(u"file.bin", size, static_cast<uint16_t>(attributes), valid));
    // The preset text shows whether CanPreview leaves the reason alone when it allows the preview.
    QString why = QStringLiteral("untouched");
    QCOMPARE(CanPreview(&node, &why), reason.isEmpty());
    QCOMPARE(why, reason.isEmpty() ? QStringLiteral("untouched") : reason);
    // The properties are deleted here, after the node's last use.
    delete node.GetProperties();
}

void PreviewTest::sizeText_data()
{
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("bytes") << quint64(1023) << QStringLiteral("1023 Bytes");
    QTest::newRow("1 KiB") << quint64(1024) << QStringLiteral("1.00 KBs");
    // 1048575 / 1024 = 1023.999, which rounds to 1024.00 but stays in KBs because it is below
    // 1048576.
    QTest::newRow("just under 1 MiB") << quint64(1048575) << QStringLiteral("1024.00 KBs");
    QTest::newRow("1.5 MiB") << quint64(1572864) << QStringLiteral("1.50 MBs");
    QTest::newRow("80 MiB") << quint64(83886080) << QStringLiteral("80.00 MBs");
    QTest::newRow("1 GiB") << (quint64(1) << 30) << QStringLiteral("1.00 GBs");
}

void PreviewTest::sizeText()
{
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(previewSizeText(bytes), text);
}

void PreviewTest::hexRows()
{
    // Row 0: bytes 00..0F; row 1: text with a byte below 30, 30 itself and Latin-1; row 2: 5 bytes.
    QByteArray bytes;
    for (int i = 0; i < 16; ++i)
        bytes.append(static_cast<char>(i));
    // The literal is split after \x1e because the hex escape would otherwise swallow the A. The
    // explicit 16 is the byte count: 7 + 2 + 5 + 2.
    bytes.append("Hello, \x1d\x1e"
                 "AZaz~\xe9\x7f",
                 16);
    bytes.append("tail!");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bytes.bin"));
    QVERIFY(writeFile(path, bytes));

    CHexRowModel model(path);
    // 16 + 16 + 5 = 37 bytes give three rows of at most 16.
    QCOMPARE(model.rowCount(), 3);
    auto row = [&](int r) { return model.data(model.index(r), Qt::DisplayRole).toString(); };
    QCOMPARE(row(0), QStringLiteral(
                         "00000000   00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F   ................"));
    // Bytes 1D, 1E and 7F show as dots, while E9 shows as é, read as Latin-1.
    QCOMPARE(row(1),
             QStringLiteral(
                 "00000010   48 65 6C 6C 6F 2C 20 1D  1E 41 5A 61 7A 7E E9 7F   Hello, ..AZaz~\u00e9."));
    // The short row is padded with spaces so its text column lines up with the full rows.
    QCOMPARE(row(2), QStringLiteral("00000020   74 61 69 6C 21                                     tail!"));
    QCOMPARE(CHexRowModel::headerText(),
             QStringLiteral("  OFFSET    0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F"));
    // Every column head stands over its byte.
    const QString header = CHexRowModel::headerText();
    for (int i = 0; i < 16; ++i) {
        const QString head = QString::number(i, 16).toUpper();
        const QString hex = QStringLiteral("0%1").arg(head);
        // The search starts at index 10 to skip the offset field. For the byte 0: " 0" in the
        // header sits at 11 and "00" in the row at 11, so both give 12, and the head digit sits
        // over the low digit of the byte.
        QCOMPARE(header.indexOf(QLatin1Char(' ') + head, 10) + 1, row(0).indexOf(hex, 10) + 1);
    }
    // Past the end there is no row.
    QCOMPARE(CHexRowModel::rowText(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size(), 3),
             QString());
}

void PreviewTest::lineIndex()
{
    // LF, CRLF, then a 3 MiB line that spans the 1 MiB reads and holds a line feed right
    // after a byte of 0x80 or more across the first chunk end, then a last line without end.
    QByteArray bytes = "one\ntwo\r\n";
    const qsizetype longStart = bytes.size();
    QByteArray longLine(3 * 1048576, 'x');
    // longStart is 9, so the file holds 0x81 at offset 1048575, the last byte of the first 1 MiB
    // read, and '\n' at 1048576, the first byte of the next.
    longLine[1048575 - longStart] = '\x81';
    longLine[1048576 - longStart] = '\n';
    bytes += longLine;
    bytes += '\n';
    const quint64 lastStart = static_cast<quint64>(bytes.size());
    bytes += "last";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lines.txt"));
    QVERIFY(writeFile(path, bytes));

    QFile in(path);
    QVERIFY(in.open(QIODevice::ReadOnly));
    // There is no start after offset 1048576: a line feed that follows a byte of 0x80 or more does
    // not end the line, even when the two bytes arrive in different reads. lastStart is 9 +
    // 3145728 + 1.
    const std::vector<quint64> expected{0, 4, 9, lastStart};
    QCOMPARE(BuildLineIndex(in), expected);

    CTextLineModel model(path);
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(model.lineText(0), QStringLiteral("one"));
    QCOMPARE(model.lineText(1), QStringLiteral("two"));
    QCOMPARE(model.lineText(3), QStringLiteral("last"));
    const QString shown = model.lineText(2);
    // The line is cut to kMaxLineBytes, and one more character is the ellipsis.
    QCOMPARE(shown.size(), CTextLineModel::kMaxLineBytes + 1); // the start, and an ellipsis
    QVERIFY(shown.startsWith(QStringLiteral("xxxxxxxx")));
    // The longest line is capped at kMaxLineBytes, not the 3 MiB it really spans.
    QCOMPARE(model.longestLine(), CTextLineModel::kMaxLineBytes);

    // A line feed after a plain byte at the very end of a chunk still ends its line, and a
    // file that ends with one has an empty last line.
    QByteArray edge(1048575, 'a');
    edge += "\nb\n";
    QVERIFY(writeFile(path, edge));
    QFile again(path);
    QVERIFY(again.open(QIODevice::ReadOnly));
    // '\n' is the last byte of the first chunk at 1048575 and ends the line; 'b' starts at
    // 1048576, and the final '\n' at 1048577 opens an empty line at 1048578.
    const std::vector<quint64> edgeStarts{0, 1048576, 1048578};
    QCOMPARE(BuildLineIndex(again), edgeStarts);
}

void PreviewTest::firstTab_data()
{
    QTest::addColumn<QStringList>("convertArgs"); // empty: a text file
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("picture");
    QTest::newRow("png") << QStringList{QStringLiteral("-size"), QStringLiteral("40x30"),
                                        QStringLiteral("xc:red")}
                         << QStringLiteral("a.png") << true;
    QTest::newRow("tiff (plugin)") << QStringList{QStringLiteral("-size"), QStringLiteral("40x30"),
                                                  QStringLiteral("xc:green")}
                                   << QStringLiteral("a.tif") << true;
    QTest::newRow("webp (plugin)") << QStringList{QStringLiteral("-size"), QStringLiteral("40x30"),
                                                  QStringLiteral("xc:blue")}
                                   << QStringLiteral("a.webp") << true;
    QTest::newRow("text") << QStringList{} << QStringLiteral("a.txt") << false;
    // A picture's name on bytes that are none still gets the message.
    QTest::newRow("text named .png") << QStringList{} << QStringLiteral("b.png") << false;
}

void PreviewTest::firstTab()
{
    QFETCH(QStringList, convertArgs);
    QFETCH(QString, name);
    QFETCH(bool, picture);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (convertArgs.isEmpty())
        QVERIFY(writeFile(path, "just some words\nand more\n"));
    else
        QVERIFY(runTool(QStringLiteral("convert"), convertArgs << path));

    // The dialog is built directly over a local file, with no card and no copy.
    CFilePreviewDlg dialog(nullptr, path, name);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("File Preview - ") + name);
    QCOMPARE(dialog.tabs()->count(), 3);
    // Pictures open on the picture tab; everything else opens on the text tab.
    QCOMPARE(dialog.tabs()->currentIndex(),
             picture ? int(CFilePreviewDlg::PictureTab) : int(CFilePreviewDlg::TextTab));
    if (picture) {
        QVERIFY(dialog.pictureView());
        QCOMPARE(dialog.pictureView()->image().size(), QSize(40, 30));
        QVERIFY(!dialog.pictureMessage());
        // Painted at the size the dialog gives it, without trouble.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(!dialog.pictureView()->grab().isNull());
    } else {
        QVERIFY(!dialog.pictureView());
        QVERIFY(dialog.pictureMessage());
        QCOMPARE(dialog.pictureMessage()->text(),
                 QStringLiteral("This file cannot be displayed as a picture."));
        // The text tab still shows the file's first line.
        QCOMPARE(dialog.textModel()->lineText(0), QStringLiteral("just some words"));
    }
}

void PreviewTest::previewFromCard_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("tab");
    QTest::newRow("photo") << QStringLiteral("PHOTO.PNG") << int(CFilePreviewDlg::PictureTab);
    QTest::newRow("notes") << QStringLiteral("NOTES.TXT") << int(CFilePreviewDlg::TextTab);
    QTest::newRow("binary") << QStringLiteral("MOVIE.MOV") << int(CFilePreviewDlg::TextTab);
}

void PreviewTest::previewFromCard()
{
    QFETCH(QString, name);
    QFETCH(int, tab);
    FatCard card;
    QVERIFY(card.make());
    CFileNode* node = card.node(name.toStdU16String());
    QVERIFY(node);
    // Any name other than the photo or the notes maps to the movie bytes.
    const QByteArray expected = name == QLatin1String("PHOTO.PNG")   ? card.photo
                                : name == QLatin1String("NOTES.TXT") ? card.notes
                                                                     : card.movie;
    ScanSource source;
    source.device = card.disk.get();
    PreviewWatcher watcher;
    // Returns only after the watcher has closed every modal window it opened.
    ShowPreview(nullptr, node, source);
    QCOMPARE(watcher.messages, QStringList());
    QCOMPARE(watcher.previews, 1);
    QCOMPARE(watcher.currentTab, tab);
    // The temporary copy matches the original on the card byte for byte.
    QCOMPARE(watcher.copyBytes, expected);
    // The hex row drawn by the dialog must equal rowText over the expected bytes.
    QCOMPARE(watcher.hexRow0,
             CHexRowModel::rowText(reinterpret_cast<const uchar*>(expected.constData()), expected.size(), 0));
    if (name == QLatin1String("NOTES.TXT"))
        QCOMPARE(watcher.textRow0, QStringLiteral("Day one: the beach."));
    // No temporary copy or folder remains once the preview has closed.
    QCOMPARE(previewLeftovers(), QStringList());
}

void PreviewTest::cancelLeavesNothing()
{
    FatCard card;
    QVERIFY(card.make());
    CFileNode* node = card.node(u"MOVIE.MOV");
    QVERIFY(node);
    // Each read is delayed by 30 ms, so there is time to press Cancel mid-copy.
    WatchedDevice slow(card.disk.get(), 30);
    ScanSource source;
    source.device = &slow;
    PreviewWatcher watcher;
    // Cancel waits for more than three reads, so it lands after the copy has begun.
    watcher.cancelWhen = [&slow] { return slow.reads > 3; };
    ShowPreview(nullptr, node, source);
    QVERIFY(slow.reads > 0);
    // A cancelled copy never opens the preview.
    QCOMPARE(watcher.previews, 0);
    QCOMPARE(watcher.messages, QStringList()); // a cancel needs no message
    QCOMPARE(previewLeftovers(), QStringList());
}

void PreviewTest::failedCopyLeavesNothing()
{
    FatCard card;
    QVERIFY(card.make());
    CFileNode* node = card.node(u"NOTES.TXT");
    QVERIFY(node);
    // Every read fails, with no delay.
    WatchedDevice broken(card.disk.get(), 0, true);
    ScanSource source;
    source.device = &broken;
    PreviewWatcher watcher;
    ShowPreview(nullptr, node, source);
    QVERIFY(broken.reads > 0);
    QCOMPARE(watcher.previews, 0);
    // A failed copy shows the generic refusal once, and the preview never opens.
    QCOMPARE(watcher.messages, QStringList{QStringLiteral("Cannot preview this file.")});
    QCOMPARE(previewLeftovers(), QStringList());
}

void PreviewTest::staleFoldersOfGoneRuns()
{
    // A process that has ended, and one that still runs (our parent).
    QProcess gone;
    // The shell prints its own pid with $$ and exits, giving the pid of a process that has ended.
    gone.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $$")});
    QVERIFY(gone.waitForFinished(10000));
    const qint64 deadPid = gone.readAllStandardOutput().trimmed().toLongLong();
    QVERIFY(deadPid > 0);

    const QString base = previewBaseFolder();
    const QString dead = base + QStringLiteral("/preview-%1-abcdef").arg(deadPid);
    const QString mine = base + QStringLiteral("/preview-%1-ghijkl").arg(QCoreApplication::applicationPid());
    // The parent of the test process is still running.
    const QString living = base + QStringLiteral("/preview-%1-mnopqr").arg(::getppid());
    // This folder does not follow the preview-<pid>- naming, so the cleanup must leave it.
    const QString other = base + QStringLiteral("/lock-folder");
    for (const QString& folder : {dead, mine, living, other}) {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeFile(folder + QStringLiteral("/preview.jpg"), "x"));
    }
    // Only the folder of the ended process is removed; the folders of this process and of the
    // running parent are kept.
    CleanStalePreviewFolders();
    QVERIFY(!QFileInfo::exists(dead));
    QVERIFY(QFileInfo::exists(mine + QStringLiteral("/preview.jpg")));
    QVERIFY(QFileInfo::exists(living + QStringLiteral("/preview.jpg")));
    QVERIFY(QFileInfo::exists(other + QStringLiteral("/preview.jpg")));
    // The kept folders are removed by the test itself.
    for (const QString& folder : {mine, living, other})
        QVERIFY(QDir(folder).removeRecursively());
}

// QTEST_MAIN creates a QApplication, which the dialogs and modal windows here need.
QTEST_MAIN(PreviewTest)
#include "test_gui_preview.moc"
