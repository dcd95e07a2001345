// The main window and the crash-report dialog, in process, without a display.
#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QtTest>

#include "app/config.h"
#include "crash_report_dialog.h"
#include "device_page.h"
#include "focus_style.h"
#include "gui_test_support.h"
#include "home_page.h"
#include "main_window.h"
#include "preferences.h"
#include "wizard_buttons.h"

using namespace brv::gui;
using brvtest::XdgSandbox;

namespace {

// Stands in for the desktop's mail handler.
class MailtoCatcher : public QObject {
    Q_OBJECT
  public:
    // Every mailto URL handed to the handler, in the order received.
    QList<QUrl> urls;
  public slots:
    // Its name matches the "open" slot given to QDesktopServices::setUrlHandler.
    void open(const QUrl& url) { urls.append(url); }
};

// Closes the next message box once it shows; the text it showed lands in the result.
std::shared_ptr<QString> watchForMessageBox()
{
    // The text is shared between the caller and the timer's lambda, so it can be read after the
    // box is gone. The timer polls every 20 ms, and on the first QMessageBox found as the active
    // modal widget it copies the text, accepts the box, then stops and deletes itself.
    auto text = std::make_shared<QString>();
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

// A 1025-byte log and a 1-byte crash report in dir; the dialog tests expect them shown as 2 KB and
// 1 KB, so part of a kilobyte counts as a whole one.
std::vector<brv::shell::ReportFile> makeReportFiles(const QTemporaryDir& dir)
{
    std::vector<brv::shell::ReportFile> files;
    const struct {
        brv::shell::ReportFile::Kind kind;
        const char* name;
        int size;
    } wanted[] = {{brv::shell::ReportFile::Kind::Log, "brevindel.log", 1025},
                  {brv::shell::ReportFile::Kind::Crash, "crash0.txt", 1}};
    for (const auto& w : wanted) {
        const QString path = dir.path() + "/" + w.name;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(w.size, 'a'));
        // The recorded size is the number of bytes written above, and the path is the file's full
        // path.
        files.push_back({w.kind, path.toStdString(), static_cast<uint64_t>(w.size)});
    }
    return files;
}

} // namespace

class WidgetsTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void mainWindowShape();
    void pagesStackOnTheHomePage();
    void homePageStartsOnNext();
    void fitsASmallScaledScreen();
    void devicePageFitsASmallScaledScreen();
    void focusedButtonsShowARing();
    void geometryAndFileTypesPersist();
    void reportDialogListsFilesInKilobytes();
    void reportNeedsAFileOrADescription();
    void descriptionIsLimited();
    void reportGoesToXdgEmailAsArguments();
    void withoutXdgEmailAMailtoLinkAndTheArchivePath();

  private:
    // Made in initTestCase and kept for every test; geometryAndFileTypesPersist looks for the
    // settings file under its config folder.
    std::unique_ptr<XdgSandbox> m_sandbox;
};

void WidgetsTest::initTestCase()
{
    m_sandbox = std::make_unique<XdgSandbox>();
    // The organization and application names set here give the settings path checked in
    // geometryAndFileTypesPersist.
    QCoreApplication::setOrganizationName("Ondrix");
    QCoreApplication::setApplicationName("Brevindel");
}

void WidgetsTest::mainWindowShape()
{
    CMainWindow window;
    // The title carries only the first two dot-separated parts of the build version: "x.y.z" gives
    // "x.y".
    QCOMPARE(window.windowTitle(),
             QStringLiteral("Brevindel ") + QString::fromLatin1(brv::BuildVersionText()).section('.', 0, 1));
    // 800 × 600 and at least 610 × 480, within the screen's free area less the frame.
    const QSize room = window.screen()->availableGeometry().size() - QSize(16, 48);
    QCOMPARE(window.minimumSize(), QSize(610, 480).boundedTo(room));
    QCOMPARE(window.size(), QSize(800, 600).boundedTo(room));
    QVERIFY(qobject_cast<CHomePage*>(window.topPage()));
    auto* title = window.findChild<QLabel*>("homeTitle");
    QVERIFY(title);
    QCOMPARE(title->text(), QStringLiteral("Welcome to Brevindel"));
    // The links carry the build-time addresses.
    auto* website = window.findChild<QLabel*>("websiteLink");
    QVERIFY(website && website->text().contains(QString::fromStdString(brv::AppConfig().GetHomePageUrl())));
    // The link must have an accessible name of its own.
    QVERIFY(!website->accessibleName().isEmpty());
}

void WidgetsTest::pagesStackOnTheHomePage()
{
    CMainWindow window;
    QWidget* home = window.topPage();
    // QPointer becomes null once the widget is deleted, which shows whether popPage disposes of
    // it.
    QPointer<QWidget> second = new QWidget;
    window.pushPage(second);
    QCOMPARE(window.pageCount(), 2);
    QCOMPARE(window.topPage(), second.data());
    QCOMPARE(window.findChild<QStackedWidget*>("pageStack")->currentWidget(), second.data());
    window.popPage();
    QCOMPARE(window.topPage(), home);
    QCOMPARE(window.findChild<QStackedWidget*>("pageStack")->currentWidget(), home);
    // popPage schedules the deletion; only running the deferred deletes makes it happen here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(second.isNull());
    // With only the home page left, popPage does nothing.
    window.popPage(); // the home page stays
    QCOMPARE(window.pageCount(), 1);
}

void WidgetsTest::homePageStartsOnNext()
{
    CMainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* next = window.findChild<QPushButton*>("homeNext");
    QVERIFY(next);
    // The Next button has the focus as soon as the window is active, so Space alone starts the
    // wizard.
    QCOMPARE(QApplication::focusWidget(), next);
    QSignalSpy wentOn(qobject_cast<CHomePage*>(window.topPage()), &CHomePage::nextRequested);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(wentOn.count(), 1);
}

// 200 % on a 1280 × 800 screen with a panel: 640 × 386 logical pixels to work with.
void WidgetsTest::fitsASmallScaledScreen()
{
    const QRect available(0, 14, 640, 386);
    CMainWindow window;
    window.fitToScreen(available);
    QVERIFY2(window.width() <= available.width() && window.height() <= available.height(),
             qPrintable(QStringLiteral("%1x%2").arg(window.width()).arg(window.height())));
    QVERIFY(window.minimumWidth() <= window.width() && window.minimumHeight() <= window.height());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // size equals size.boundedTo(room) only when neither dimension is larger than the room.
    QCOMPARE(window.size(), window.size().boundedTo(available.size()));
    // Next can be reached: scrolled into view if the page needs more room than there is.
    auto* next = window.findChild<QPushButton*>("homeNext");
    auto* scroller = window.findChild<QScrollArea*>("pageScroller");
    QVERIFY(next && scroller);
    scroller->ensureWidgetVisible(next);
    // Lets the scroll asked for by ensureWidgetVisible take effect before positions are read.
    QCoreApplication::processEvents();
    // Next's rectangle in the scroll area's viewport coordinates; it must lie fully inside the
    // visible viewport.
    const QRect shown(next->mapTo(scroller->viewport(), QPoint(0, 0)), next->size());
    QVERIFY2(scroller->viewport()->rect().contains(shown),
             qPrintable(QStringLiteral("Next at %1,%2 %3x%4 in %5x%6")
                            .arg(shown.x())
                            .arg(shown.y())
                            .arg(shown.width())
                            .arg(shown.height())
                            .arg(scroller->viewport()->width())
                            .arg(scroller->viewport()->height())));
}

// The device page at 200 % on 1280 × 800 needs no scrolling: its buttons sit inside the
// window with their margin below them, not on its edge.
void WidgetsTest::devicePageFitsASmallScaledScreen()
{
    const QRect available(0, 14, 640, 386);
    // An empty device inventory, so no real drives appear on the device page.
    CMainWindow window(nullptr, [] { return brv::DeviceInventory{}; });
    window.fitToScreen(available);
    window.showDevicePage();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
    auto* page = qobject_cast<CDevicePage*>(window.topPage());
    auto* scroller = window.findChild<QScrollArea*>("pageScroller");
    QVERIFY(page && scroller);
    // If the page's minimum size hint fits the viewport in both dimensions, no vertical scroll bar
    // is needed.
    const QSize need = page->minimumSizeHint();
    QVERIFY2(need.height() <= scroller->viewport()->height() && need.width() <= scroller->viewport()->width(),
             qPrintable(QStringLiteral("the page needs %1x%2, the window gives %3x%4")
                            .arg(need.width())
                            .arg(need.height())
                            .arg(scroller->viewport()->width())
                            .arg(scroller->viewport()->height())));
    QVERIFY(!scroller->verticalScrollBar()->isVisible());
    for (QPushButton* button : {page->wizardButtons()->nextButton(), page->wizardButtons()->backButton()}) {
        const QRect shown(button->mapTo(scroller->viewport(), QPoint(0, 0)), button->size());
        QVERIFY(scroller->viewport()->rect().contains(shown));
        // The button's bottom must be more than 4 pixels above the viewport's lower edge, leaving
        // a margin below it.
        QVERIFY2(shown.bottom() < scroller->viewport()->height() - 4,
                 qPrintable(QStringLiteral("button bottom %1 of %2")
                                .arg(shown.bottom())
                                .arg(scroller->viewport()->height())));
    }
}

void WidgetsTest::focusedButtonsShowARing()
{
    CFocusStyle style;
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* first = new QPushButton(QStringLiteral("First"));
    auto* second = new QPushButton(QStringLiteral("Second"));
    for (QPushButton* b : {first, second}) {
        b->setStyle(&style);
        // With autoDefault off neither button is drawn as a default button, so only the focus sets
        // the two apart.
        b->setAutoDefault(false);
        layout->addWidget(b);
    }
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    first->setFocus();
    QTRY_VERIFY(first->hasFocus());
    // The ring is expected in the active Highlight colour of the palette.
    const QColor ring = first->palette().color(QPalette::Active, QPalette::Highlight);
    // Pixels of the ring's colour along the top edge.
    auto ringPixels = [&ring](QPushButton* b) {
        const QImage image = b->grab().toImage();
        const qreal scale = image.devicePixelRatio();
        int count = 0;
        const int y = int(1 * scale);
        for (int x = 0; x < image.width(); ++x)
            count += image.pixelColor(x, y) == ring ? 1 : 0;
        return count;
    };
    QVERIFY2(ringPixels(first) > first->width() / 2, qPrintable(QString::number(ringPixels(first))));
    QCOMPARE(ringPixels(second), 0);
}

void WidgetsTest::geometryAndFileTypesPersist()
{
    {
        CMainWindow window;
        window.resize(700, 520);
        // Closing the window stores its geometry, so a new window opens at 700×520.
        window.close();
    }
    QVERIFY(QFile::exists(m_sandbox->path("config") + "/Ondrix/Brevindel.conf"));
    CMainWindow again;
    QCOMPARE(again.size(), QSize(700, 520));

    // Saved through one CPreferences object and read back through another, so the choice must come
    // from what was stored.
    CPreferences().saveFileTypeChoice({{1, 5, 9}, false});
    const FileTypeChoice choice = CPreferences().fileTypeChoice();
    QCOMPARE(choice.enabledTypes, (QList<int>{1, 5, 9}));
    QCOMPARE(choice.otherChecked, false);
}

// All rows start checked; unchecking the log leaves only the crash report's full path in
// checkedFiles.
void WidgetsTest::reportDialogListsFilesInKilobytes()
{
    QTemporaryDir dir;
    CCrashReportDialog dialog(makeReportFiles(dir), dir.path() + "/brevindel.zip");
    QTreeWidget* list = dialog.fileList();
    QCOMPARE(list->topLevelItemCount(), 2);
    const struct {
        const char *name, *description, *size;
    } rows[] = {{"brevindel.log", "log file", "2 KB"}, {"crash0.txt", "crash report", "1 KB"}};
    for (int i = 0; i < 2; ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        QCOMPARE(item->text(0), QString::fromLatin1(rows[i].name));
        QCOMPARE(item->text(1), QString::fromLatin1(rows[i].description));
        QCOMPARE(item->text(2), QString::fromLatin1(rows[i].size));
        QCOMPARE(item->checkState(0), Qt::Checked);
    }
    QCOMPARE(dialog.checkedFiles().size(), size_t(2));
    list->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    QCOMPARE(dialog.checkedFiles(), (std::vector<std::string>{(dir.path() + "/crash0.txt").toStdString()}));
    QVERIFY(
        dialog.findChild<QLabel*>("reportMessage")->text().startsWith("Brevindel has encountered a problem"));
}

void WidgetsTest::reportNeedsAFileOrADescription()
{
    QTemporaryDir dir;
    CCrashReportDialog dialog(makeReportFiles(dir), dir.path() + "/brevindel.zip");
    for (int i = 0; i < dialog.fileList()->topLevelItemCount(); ++i)
        dialog.fileList()->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
    // A description of only spaces counts as no description.
    dialog.descriptionBox()->setPlainText("   ");
    const auto message = watchForMessageBox();
    dialog.sendButton()->click();
    // The text carries two spaces before the line break.
    QCOMPARE(*message,
             QStringLiteral("Please select a file to send, or enter  \na message describing the problem."));
    // Send stays enabled and no archive is made, so the user can fix the report and try again.
    QVERIFY(dialog.sendButton()->isEnabled());
    QVERIFY(!QFile::exists(dir.path() + "/brevindel.zip"));
}

void WidgetsTest::descriptionIsLimited()
{
    QTemporaryDir dir;
    CCrashReportDialog dialog(makeReportFiles(dir), dir.path() + "/brevindel.zip");
    // Text of exactly the limit is kept whole; inserting more leaves the length at the limit.
    dialog.descriptionBox()->setPlainText(QString(kMaxReportDescription, 'x'));
    QCOMPARE(dialog.descriptionBox()->toPlainText().size(), kMaxReportDescription);
    dialog.descriptionBox()->insertPlainText("more");
    QCOMPARE(dialog.descriptionBox()->toPlainText().size(), kMaxReportDescription);
}

void WidgetsTest::reportGoesToXdgEmailAsArguments()
{
    QTemporaryDir dir;
    // A stand-in xdg-email that records its arguments, one per line.
    const QString bin = dir.path() + "/bin";
    QDir().mkpath(bin);
    const QString record = dir.path() + "/args.txt";
    QFile script(bin + "/xdg-email");
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The fake script writes each argument it gets on a line of its own into args.txt.
    script.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\n")
                     .arg(record)
                     .toUtf8());
    script.close();
    // Owner execute permission lets the fake be run.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray oldPath = qgetenv("PATH");
    // Only the fake's folder and the system folders remain on PATH, so the fake xdg-email is
    // found; /bin is still there for the script's sh.
    qputenv("PATH", QFile::encodeName(bin) + ":/usr/bin:/bin");

    const QString zip = dir.path() + "/brevindel.zip";
    CCrashReportDialog dialog(makeReportFiles(dir), zip);
    // Shell substitution, backticks and quotes in the description: if it reached a shell, the
    // owned file would be created.
    const QString description = QStringLiteral("it crashed; $(touch %1/owned) `id` 'quoted'").arg(dir.path());
    dialog.descriptionBox()->setPlainText(description);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.sendButton()->click();
    // The old PATH is restored only after the dialog has been accepted.
    QVERIFY(accepted.wait(10000));
    qputenv("PATH", oldPath);

    // The description holds no newline, so each line of the record is one argument.
    const QStringList args = QString::fromUtf8(brvtest::readWhole(record)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(args,
             (QStringList{"--utf8", "--subject", "Error report for Brevindel", "--body", description,
                          "--attach", zip, QString::fromStdString(brv::AppConfig().GetSupportAddress())}));
    // No owned file: the description reached xdg-email as a plain argument and was never run by a
    // shell.
    QVERIFY(!QFile::exists(dir.path() + "/owned"));
    // Both files were left checked, so both are in the archive.
    QCOMPARE(brvtest::zipEntries(zip).keys(), (QStringList{"brevindel.log", "crash0.txt"}));
}

void WidgetsTest::withoutXdgEmailAMailtoLinkAndTheArchivePath()
{
    QTemporaryDir dir;
    const QByteArray oldPath = qgetenv("PATH");
    // With only the temporary folder on PATH, xdg-email cannot be found and the dialog falls back
    // to a mailto link.
    qputenv("PATH", QFile::encodeName(dir.path())); // no xdg-email here
    MailtoCatcher catcher;
    QDesktopServices::setUrlHandler("mailto", &catcher, "open");

    const QString zip = dir.path() + "/brevindel.zip";
    CCrashReportDialog dialog(makeReportFiles(dir), zip);
    // With the log unchecked, only the crash report goes into the archive.
    dialog.fileList()->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    // The line break must arrive as %0D%0A and the ampersand as %26 in the mailto body.
    dialog.descriptionBox()->setPlainText("line one\nline & two");
    const auto message = watchForMessageBox();
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.sendButton()->click();
    // The dialog can already be accepted when click returns, since the message box runs its own
    // loop inside it; wait only if not.
    QVERIFY(accepted.count() == 1 || accepted.wait(5000));
    QDesktopServices::unsetUrlHandler("mailto");
    qputenv("PATH", oldPath);

    QCOMPARE(catcher.urls.size(), 1);
    const QUrl url = catcher.urls.first();
    QCOMPARE(url.scheme(), QStringLiteral("mailto"));
    QCOMPARE(url.path(), QString::fromStdString(brv::AppConfig().GetSupportAddress()));
    QCOMPARE(
        url.query(QUrl::FullyEncoded),
        QStringLiteral("subject=Error%20report%20for%20Brevindel&body=line%20one%0D%0Aline%20%26%20two"));
    // Without xdg-email nothing can attach the archive, so the message box must give its path.
    QVERIFY2(message->contains(zip), qPrintable(*message));
    QCOMPARE(brvtest::zipEntries(zip).keys(), QStringList{"crash0.txt"});
}

QTEST_MAIN(WidgetsTest)
#include "test_gui_widgets.moc"
