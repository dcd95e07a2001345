/*
 * Drives the window: a stack of pages in a scroll area, home page at the bottom, then the device
 * page and result pages pushed above it. startScan builds a CScanRun from the device page's
 * source, possibly going on from a kept checkpoint. finishScan takes the run's tree and session,
 * keeps or drops the checkpoint, warns when the drive vanished, offers an image when many sectors
 * failed, and pushes a result page with Save Scan and found-volume buttons. While m_scan is set,
 * no other scan or saved scan can start; m_source holds the source the current or last scan read.
 * Pages leave from the top only, after the top page's canLeave agrees.
 */
#include "main_window.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <algorithm>
#include <cstdio>

#include "app/config.h"
#include "device_page.h"
#include "home_page.h"
#include "image_rescue_dialog.h"
#include "preferences.h"
#include "preview.h"
#include "result_page.h"
#include "roles.h"
#include "save_flow.h"
#include "scan/scan_session.h"
#include "scan_checkpoint.h"
#include "scan_dialogs.h"
#include "scan_files.h"
#include "scan_run_controller.h"
#include "scan_source.h"
#include "wizard_buttons.h"

namespace brv::gui {

namespace {

// A tree of empty folders, or an empty "Raw Files", holds nothing to save.
constexpr QSize kPreferredSize(800, 600);
// The window's least size, shrunk in fitToScreen when the screen has less room.
constexpr QSize kMinimumSize(610, 480);
// Room kept for the title bar and borders, taken off the available screen size.
constexpr QSize kFrameAllowance(16, 48);

// The page stack inside the window's scroll area. A plain stack asks for the room of its
// largest page (the home page's picture included), and the scroll area takes a page's
// preferred height for a width as the least it may have: either made a small screen scroll a
// page that fits. This one answers for the page shown only, and with the least it needs.
class CPageStack : public QStackedWidget {
  public:
    QSize sizeHint() const override { return currentWidget() ? currentWidget()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override
    {
        return currentWidget() ? currentWidget()->minimumSizeHint() : QSize();
    }
    bool hasHeightForWidth() const override
    {
        return currentWidget() && currentWidget()->hasHeightForWidth();
    }
    int heightForWidth(int width) const override
    {
        const QWidget* page = currentWidget();
        if (!page)
            return -1;
        const int preferred = page->heightForWidth(width);
        // Example: a page wanting 700 pixels for a width of 600 with a minimum height of 500
        // answers 500, so the scroll area asks for no more than the page needs; -1 keeps "no
        // height for width".
        return preferred < 0 ? -1 : std::min(preferred, page->minimumSizeHint().height());
    }
};

// Only the file count decides: a tree holding folders but no files counts as having nothing.
bool hasFiles(const CFileSystemNode& root)
{
    SelectionCounters counters;
    root.GetSelectionCounters(counters);
    return counters.files > 0;
}

} // namespace

// m_enumerate is handed to each device page created later.
CMainWindow::CMainWindow(QWidget* parent, std::function<DeviceInventory()> enumerate)
    : QMainWindow(parent), m_pages(new CPageStack), m_enumerate(std::move(enumerate))
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QString::fromStdString(AppConfig().GetCaption()));
    setWindowIcon(applicationIcon());
    resize(kPreferredSize);
    m_pages->setObjectName(QStringLiteral("pageStack"));
    // On a screen smaller than a page's layout needs (large scaling), the page scrolls
    // instead of pushing its buttons out of the window.
    auto* scroller = new QScrollArea;
    scroller->setObjectName(QStringLiteral("pageScroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setWidget(m_pages);
    setCentralWidget(scroller);
    auto* home = new CHomePage;
    connect(home, &CHomePage::nextRequested, this, &CMainWindow::showDevicePage);
    connect(home, &CHomePage::openScanRequested, this, &CMainWindow::openSavedScan);
    pushPage(home);
    // The restored geometry may come from another screen or size, so fitToScreen runs after it and
    // shrinks and moves the window onto the current screen.
    CPreferences().restoreWindow(this);
    if (const QScreen* where = screen())
        fitToScreen(where->availableGeometry());
}

// Example: an available 1366×768 gives room 1350×720; the minimum stays 610×480, a restored
// 1400×900 window becomes 1350×720 and its position is clamped to lie inside the screen;
// expandedTo(1,1) keeps the room positive on a tiny screen.
void CMainWindow::fitToScreen(const QRect& available)
{
    // The title bar and borders are not known before the window is shown: leave room for them.
    const QSize room = (available.size() - kFrameAllowance).expandedTo(QSize(1, 1));
    setMinimumSize(kMinimumSize.boundedTo(room));
    const QSize size = this->size().boundedTo(room);
    if (size != this->size())
        resize(size);
    QRect frame(pos(), size);
    if (!available.contains(frame)) {
        // max() keeps clamp's upper bound no smaller than its lower one when the window is as wide
        // as the screen, so the window then sits at the left edge.
        frame.moveLeft(std::clamp(frame.left(), available.left(),
                                  std::max(available.left(), available.right() - size.width())));
        frame.moveTop(std::clamp(frame.top(), available.top(),
                                 std::max(available.top(), available.bottom() - size.height())));
        move(frame.topLeft());
    }
}

CMainWindow::~CMainWindow()
{
    // A running scan reads a device the device page owns: stop it before the pages go. Its
    // pass is kept, to go on with it when the drive is chosen again.
    if (m_scan && m_scan->isRunning()) {
        // mayDrop is false, so closing the window can save a checkpoint for a resumable pass but
        // never drops one.
        const std::unique_ptr<ScanSession> session = m_scan->stopAndTakeSession();
        keepStoppedScan(session.get(), false);
    }
    // Destroyed here, explicitly, before the page stack and the device page it reads from.
    m_scan.reset();
}

void CMainWindow::pushPage(QWidget* page)
{
    m_pages->addWidget(page);
    m_pages->setCurrentWidget(page);
    sizeStackToTopPage();
    page->setFocus();
}

void CMainWindow::sizeStackToTopPage()
{
    m_pages->updateGeometry();
}

// The home page is never popped. The page below is made current before the top one is removed and
// deleted, so the stack never shows a page being destroyed.
void CMainWindow::popPage()
{
    if (m_pages->count() <= 1)
        return;
    QWidget* top = m_pages->widget(m_pages->count() - 1);
    m_pages->setCurrentIndex(m_pages->count() - 2);
    m_pages->removeWidget(top);
    delete top;
    sizeStackToTopPage();
    m_pages->currentWidget()->setFocus();
}

QWidget* CMainWindow::topPage() const
{
    return m_pages->count() ? m_pages->widget(m_pages->count() - 1) : nullptr;
}

int CMainWindow::pageCount() const
{
    return m_pages->count();
}

// Pushes no second device page when one is already on top.
void CMainWindow::showDevicePage()
{
    if (qobject_cast<CDevicePage*>(topPage()))
        return;
    auto* page = new CDevicePage(m_enumerate);
    connect(page, &CDevicePage::scanRequested, this, &CMainWindow::startScan);
    connect(page, &CDevicePage::backRequested, this, &CMainWindow::popPage);
    pushPage(page);
}

// Any failure, including a missing device page, ends in a warning that carries the error openImage
// filled in.
bool CMainWindow::openImageAtStart(const QString& path)
{
    showDevicePage();
    auto* page = qobject_cast<CDevicePage*>(topPage());
    QString error;
    if (page && page->openImage(path, &error))
        return true;
    QMessageBox::warning(this, QString::fromStdString(AppConfig().GetProductTitle()),
                         tr("The image file cannot be opened: %1").arg(error));
    return false;
}

// Only one scan at a time. The source is copied and given a device map for its bad sectors; a
// stopped session from offerCheckpoint is continued, and m_continued lets keepStoppedScan drop
// that checkpoint once the scan completes. finished is queued because finishScan destroys the run,
// which must not happen inside its own signal.
void CMainWindow::startScan(const ScanSource& source)
{
    if (m_scan)
        return;
    m_source = std::make_unique<ScanSource>(source);
    m_source->scanMap = std::make_shared<CScanDeviceMap>(*source.device);
    CScanDeviceMap& scanMap = *m_source->scanMap;
    std::unique_ptr<ScanSession> stopped = offerCheckpoint(this, *m_source, scanMap.device(), &scanMap.map());
    m_continued = stopped != nullptr;
    if (stopped)
        m_scan = std::make_unique<CScanRun>(this, *m_source, std::move(stopped), CScanRun::ContinueStopped{});
    else
        m_scan = std::make_unique<CScanRun>(this, *m_source);
    connect(m_scan.get(), &CScanRun::finished, this, &CMainWindow::finishScan, Qt::QueuedConnection);
    m_scan->start();
}

// Three cases: a session that can continue is saved as a checkpoint with the bad-sector map; a
// complete session that itself went on from a checkpoint drops it when mayDrop; anything else is
// left alone. A failed save is only reported on stderr.
void CMainWindow::keepStoppedScan(const ScanSession* session, bool mayDrop)
{
    if (!session || !m_source)
        return;
    if (session->CanContinue()) {
        QString error;
        const BadSectorMap* map = m_source->scanMap ? &m_source->scanMap->map() : nullptr;
        if (!keepCheckpoint(*session, *m_source, map, &error))
            std::fprintf(stderr, "brevindel: the stopped scan cannot be kept: %s\n",
                         error.toLocal8Bit().constData());
    } else if (mayDrop && m_continued && session->Complete()) {
        dropCheckpoint(*m_source);
    }
}

void CMainWindow::openSavedScan()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Open Saved Scan"), LastSaveFolder(),
                                                      tr("Saved scans (*.brvscan);;All files (*)"));
    if (!path.isEmpty())
        openSavedScanFile(path);
}

// Pages above the device page are popped first, and the whole call stops with false as soon as one
// refuses to be left; the include and exclude filters are then switched off for the saved result.
bool CMainWindow::openSavedScanFile(const QString& path)
{
    if (m_scan)
        return false;
    // The result page goes above the device page, which owns the device the scan reads.
    while (pageCount() > 1 && !qobject_cast<CDevicePage*>(topPage())) {
        auto* page = qobject_cast<CBasePage*>(topPage());
        if (page && !page->canLeave())
            return false;
        popPage();
    }
    showDevicePage();
    auto* devicePage = qobject_cast<CDevicePage*>(topPage());
    if (!devicePage)
        return false;
    const QString title = QString::fromStdString(AppConfig().GetProductTitle());
    ScanSource source;
    std::unique_ptr<ScanSession> session;
    QString error;
    if (!devicePage->openSavedScan(path, source, session, error)) {
        QMessageBox::warning(this, title, error);
        return false;
    }
    m_source = std::make_unique<ScanSource>(source);
    // The types chosen now do not apply to what was saved: everything the scan found is shown.
    m_source->useInclude = m_source->useExclude = false;
    m_scan = std::make_unique<CScanRun>(this, *m_source, std::move(session));
    connect(m_scan.get(), &CScanRun::finished, this, &CMainWindow::finishScan, Qt::QueuedConnection);
    return m_scan->start();
}

CResultPage* CMainWindow::pushResultPage(TreePtr root, const ScanSource& source)
{
    NameVolumesAsShown(root.get());
    auto* page = new CResultPage(std::move(root), source);
    connect(page, &CResultPage::backRequested, this, &CMainWindow::leaveResultPage);
    connect(page, &CResultPage::saveRequested, this, [this, page] {
        StartSave(this, page->root(), page->source());
    });
    connect(page, &CResultPage::recoverFileRequested, this, [this, page](CFileNode* node) {
        SaveOneFile(this, node, page->source());
    });
    connect(page, &CResultPage::previewRequested, this, [this, page](CFileNode* node) {
        ShowPreview(this, node, page->source());
    });
    pushPage(page);
    return page;
}

void CMainWindow::finishScan()
{
    // Moving the run out clears m_scan whatever follows, so a new scan can start; with no device
    // page on top, the run and its result are simply discarded.
    std::unique_ptr<CScanRun> run = std::move(m_scan);
    auto* devicePage = qobject_cast<CDevicePage*>(topPage());
    if (!run || !devicePage)
        return;
    const Status status = run->status();
    TreePtr root = run->takeResult();
    std::unique_ptr<ScanSession> session = run->takeSession();
    keepStoppedScan(session.get(), true);
    const QString title = QString::fromStdString(AppConfig().GetProductTitle());
    const bool gone = m_source->scanMap && m_source->scanMap->device().DeviceGone();
    if (gone)
        QMessageBox::warning(
            this, title,
            tr("The drive disappeared during the scan. What was found before is shown. Connect it "
               "again and choose it to continue the scan from where it stopped."));
    // The reads that failed as the drive went away say nothing about its health.
    if (const uint64_t unreadable = run->unreadableSectors(); unreadable > 0 && !gone) {
        // Read errors are noted only when the drive stayed connected; the image is offered once
        // the count reaches kManyUnreadableSectors.
        devicePage->noteReadErrors(*m_source);
        if (unreadable >= kManyUnreadableSectors)
            offerImage(devicePage, unreadable);
    }
    if (status.failed()) {
        QMessageBox::warning(this, title,
                             tr("The device could not be scanned: %1").arg(QString::fromStdString(status.reason)));
    } else if (root && (hasFiles(*root) || (session && session->Candidates().size() > run->shownCandidates().size()))) {
        CResultPage* page = pushResultPage(std::move(root), *m_source);
        if (session) {
            // CKeptScan is parented to the page and CScanMapKeeper to it, so the session and the
            // shared scan map live exactly as long as the result page; openFoundVolume finds kept
            // as the page's direct child.
            auto* kept = new CKeptScan(std::move(session), run->shownCandidates(), page);
            new CScanMapKeeper(m_source->scanMap, kept);
            auto* row = new QWidget;
            row->setObjectName(QStringLiteral("scanRow"));
            auto* buttons = new QHBoxLayout(row);
            buttons->setContentsMargins(0, 0, 0, 0);
            auto* saveScan = new QPushButton(tr("Save Sc&an…"));
            saveScan->setObjectName(QStringLiteral("saveScanButton"));
            saveScan->setToolTip(tr("Keep this result in a file, to come back to it later without scanning again."));
            // Only a complete session can be saved to a file.
            saveScan->setEnabled(kept->session().Complete());
            connect(saveScan, &QPushButton::clicked, this,
                    [this, kept, page] { SaveScanAs(this, kept->session(), page->source()); });
            buttons->addWidget(saveScan);
            const size_t others = kept->otherVolumeCount();
            // The count appears only when volumes other than those shown exist; the button is
            // disabled when the session found no candidates at all.
            auto* volumes = new QPushButton(others ? tr("Other &Volumes Found (%1)…").arg(others)
                                                   : tr("&Volumes Found…"));
            volumes->setObjectName(QStringLiteral("otherVolumesButton"));
            volumes->setToolTip(tr("Volumes the scan found besides those shown here, such as the one a card held "
                                   "before it was formatted again."));
            volumes->setEnabled(!kept->session().Candidates().empty());
            connect(volumes, &QPushButton::clicked, this, [this, page] { openFoundVolume(page); });
            buttons->addWidget(volumes);
            buttons->addStretch();
            page->addScanRow(row);
        }
    } else if (root) {
        QMessageBox::information(this, title, tr("No files found"));
    }
    // A cancelled tree build leaves nothing: the device page stays as it was.
    emit scanFinished();
}

void CMainWindow::offerImage(CDevicePage* devicePage, uint64_t unreadable)
{
    const QString text =
        tr("%1 of this drive could not be read. The drive may be failing, and every pass over it wears it "
           "further. Copy it into an image first, and recover from the copy?")
            .arg(CIntelligentSearchingDialog::unreadableText(unreadable));
    // Unattended runs print the offer to stderr and make no image.
    if (isUnattended()) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return;
    }
    QMessageBox box(QMessageBox::Question, QString::fromStdString(AppConfig().GetProductTitle()), text,
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("offerImage"));
    QPushButton* image = box.addButton(tr("Create an image first…"), QMessageBox::AcceptRole);
    box.addButton(tr("Not now"), QMessageBox::RejectRole);
    box.setDefaultButton(image);
    box.exec();
    if (box.clickedButton() != image)
        return;
    // The scan's result stays: the image is listed on the device page below it.
    const QString path = MakeImageOfDevice(this, *m_source);
    QString error;
    // An empty path means the copy did not reach the end, and nothing is opened then.
    if (!path.isEmpty() && !devicePage->openImage(path, &error))
        QMessageBox::warning(this, QString::fromStdString(AppConfig().GetProductTitle()), error);
}

// A negative candidate asks through CFoundVolumesDialog; any index is checked against the
// session's candidates before reading, and false comes back on cancel, a bad index, a failed build
// or a volume without files.
bool CMainWindow::openFoundVolume(CResultPage* page, int candidate)
{
    auto* kept = page ? page->findChild<CKeptScan*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!kept || m_scan)
        return false;
    if (candidate < 0) {
        CFoundVolumesDialog dialog(*kept, this);
        if (dialog.exec() != QDialog::Accepted || dialog.chosen() < 0)
            return false;
        candidate = dialog.chosen();
    }
    if (size_t(candidate) >= kept->session().Candidates().size())
        return false;
    QString error;
    TreePtr root;
    {
        // The grid's worker of the page below waits while the volume is read.
        std::unique_lock<std::mutex> device = page->holdDevice();
        root = BuildFoundVolume(this, kept->session(), size_t(candidate), &error);
    }
    const QString title = QString::fromStdString(AppConfig().GetProductTitle());
    if (!root) {
        // An empty error, with no tree, ends without a message.
        if (!error.isEmpty())
            QMessageBox::warning(this, title, tr("The volume could not be opened: %1").arg(error));
        return false;
    }
    if (!hasFiles(*root)) {
        QMessageBox::information(this, title, tr("No files found"));
        return false;
    }
    CResultPage* volumePage = pushResultPage(std::move(root), page->source());
    // The scan's result stays below: Back returns to it without scanning again.
    volumePage->setLeaveQuestion(QString());
    return true;
}

// The top page is asked first; a refusal leaves it in place.
void CMainWindow::leaveResultPage()
{
    auto* page = qobject_cast<CBasePage*>(topPage());
    if (page && !page->canLeave())
        return;
    popPage();
}

// Closing is refused when the top page refuses to be left; the window's geometry is saved only
// when it really closes.
void CMainWindow::closeEvent(QCloseEvent* event)
{
    if (auto* page = qobject_cast<CBasePage*>(topPage()); page && !page->canLeave()) {
        event->ignore();
        return;
    }
    CPreferences().saveWindow(this);
    event->accept();
}

void CMainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // The progress dialog hid itself and minimised the window; restoring brings it back.
    if (event->type() == QEvent::WindowStateChange && !isMinimized() && m_scan)
        m_scan->restoreHiddenDialog();
}

} // namespace brv::gui
