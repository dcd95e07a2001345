/*
 * Progress windows for a device scan and for the tree builds that follow it, plus the small
 * helpers they share. CScanProgressDialog holds what both dialogs have in common. Cancel asks
 * first in a window-modal box and only then sets the phase's CancelToken. Return, Enter, Escape
 * and the close box never end the work, and the bar is mirrored on the taskbar.
 * CIntelligentSearchingDialog takes range, position, counters and found-file counts through slots,
 * throttles the frequent ones with CIntervalGate and estimates the time left, while
 * CBuildDirectoryDlg restarts its text, bar and clock at each stage. Positions are divided by
 * progressDivisor so that bars keep to about a thousand steps.
 */
#include "scan_dialogs.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <vector>

#include "common/progress.h"
#include "formats.h"
#include "raw/raw_type_table.h"
#include "taskbar_progress.h"

namespace brv::gui {

// Multiplies by ten until n / d is at most 1000. For n = 123456 the quotients 123456, 12345 and
// 1234 are all above 1000, so d ends at 1000 and the bar gets 123 steps; any n up to 1000,
// including 0, keeps d = 1.
uint64_t progressDivisor(uint64_t n)
{
    uint64_t d = 1;
    while (n / d > 1000)
        d *= 10;
    return d;
}

uint64_t estimateRemainingMs(uint64_t range, uint64_t done, uint64_t elapsedMs)
{
    // Nothing done gives no rate to extrapolate from, and done at or past range leaves nothing to
    // estimate; both give 0.
    if (done == 0 || done >= range)
        return 0;
    // Elapsed time is cut to whole tenths before the multiply, so under 100 ms gives 0. For range
    // 1000, done 250 and elapsedMs 10000: 750 * 100 / 250 * 100 = 30000 ms.
    return (range - done) * (elapsedMs / 100) / done * 100;
}

QString CRemainingTimeText::next(uint64_t remainingMs)
{
    // An estimate under one second counts as no estimate until one of at least a second has been
    // shown; after that m_shown stays true and zero is shown as a duration.
    const uint64_t seconds = remainingMs / 1000;
    if (seconds == 0 && !m_shown)
        return QCoreApplication::translate("brv::gui::CIntelligentSearchingDialog", "Calculating...");
    m_shown = true;
    return formatDuration(seconds);
}

bool CIntervalGate::pass(int64_t nowMs)
{
    // A negative m_last marks the first call, which only records its time.
    if (m_last < 0) {
        m_last = nowMs;
        return false;
    }
    // With the 301 ms interval, calls at 0, 100, 301, 400 and 602 ms give false, false, true,
    // false, true, because each call that passes restarts the interval.
    if (nowMs - m_last < m_interval)
        return false;
    m_last = nowMs;
    return true;
}

namespace {

// A value beside its label, readable by screen readers under the label's name.
QLabel* addValueRow(QFormLayout* form, const QString& labelText, const char* objectName)
{
    // Every value reads 0 until its caller sets a text.
    auto* value = new QLabel(QStringLiteral("0"));
    value->setObjectName(QLatin1String(objectName));
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* label = new QLabel(labelText);
    // The buddy ties the label to its value for keyboard use, and the accessible name repeats the
    // label on the value itself.
    label->setBuddy(value);
    value->setAccessibleName(labelText);
    // Label and value get their parent when the form is installed on a widget, and that widget
    // then deletes them with itself.
    form->addRow(label, value);
    return value;
}

QFormLayout* valueForm()
{
    auto* form = new QFormLayout;
    // Fields grow, so the right-aligned values line up at the form's right edge.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return form;
}

// Wide enough for the longest caption ("Cancelling...") and a bar that moves visibly.
int minimumDialogWidth(const QWidget* w)
{
    // Fifty average characters in the dialog's own font, so the width follows the font size.
    return w->fontMetrics().averageCharWidth() * 50;
}

void setBar(QProgressBar* bar, uint64_t position, uint64_t total, uint64_t divisor)
{
    // Callers pass progressDivisor(total) as divisor, so range is at most 1000 and fits an int.
    const int range = static_cast<int>(total / divisor);
    bar->setRange(0, range);
    // A position past total is clamped to the end of the bar and does not overrun the range.
    bar->setValue(static_cast<int>(std::min<uint64_t>(position / divisor, static_cast<uint64_t>(range))));
}

} // namespace

// ---------------------------------------------------------------------------------------

CScanProgressDialog::CScanProgressDialog(QWidget* parent, const QString& question,
                                         const QString& questionCaption, const QString& questionDetail)
    : QDialog(parent), m_question(question), m_questionCaption(questionCaption),
      m_questionDetail(questionDetail), m_cancelButton(new QPushButton(tr("&Cancel"))),
      m_taskbar(new CTaskbarProgress(this))
{
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    // Enter on a focused Cancel must not stop the work either: only a click or Space does.
    m_cancelButton->setAutoDefault(false);
    // Both flags are off, so the dialog never makes Cancel its default button.
    m_cancelButton->setDefault(false);
    // A click only opens the question; the token is set later, in cancel().
    connect(m_cancelButton, &QPushButton::clicked, this, &CScanProgressDialog::askToCancel);
    // The taskbar shows busy until showBarOnTaskbar is given a bar with a real range.
    m_taskbar->setIndeterminate();
}

void CScanProgressDialog::keepAbove(QWidget* mainWindow)
{
    // Null means there is no main window to keep above or to disable.
    if (!mainWindow)
        return;
    // winId() creates the native window, so windowHandle() below is not null.
    winId();
    // The main window's top-level handle becomes the transient parent, so the window manager keeps
    // the dialog above it while the dialog stays top-level.
    if (QWindow* parent = mainWindow->window()->windowHandle())
        windowHandle()->setTransientParent(parent);
    // The main window stays disabled until the caller enables it again; BuildFoundVolume does so
    // after deleting the dialog.
    mainWindow->setEnabled(false);
}

CScanProgressDialog::~CScanProgressDialog() = default;

void CScanProgressDialog::keyPressEvent(QKeyEvent* event)
{
    // Other keys, such as Tab or Space on the focused Cancel, go on to QDialog.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        // A stray key press must not end or cancel a scan that may have run for hours.
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CScanProgressDialog::closeEvent(QCloseEvent* event)
{
    // The work goes on; the person only wants the window out of the way.
    event->ignore();
    // ignore() keeps the dialog alive, hide() only takes it off the screen, and the signal lets
    // the owner show it again.
    hide();
    emit hiddenByUser();
}

void CScanProgressDialog::showBarOnTaskbar(const QProgressBar* bar)
{
    // A busy bar has equal minimum and maximum, so nothing is sent and the taskbar stays busy;
    // otherwise the position is passed relative to the minimum.
    if (bar->maximum() > bar->minimum())
        m_taskbar->setProgress(static_cast<quint64>(bar->value() - bar->minimum()),
                               static_cast<quint64>(bar->maximum() - bar->minimum()));
}

void CScanProgressDialog::askToCancel()
{
    // After a confirmed cancel, further clicks do nothing.
    if (m_cancelled)
        return;
    // Only one question at a time: a second click brings the open box to the front. m_box is a
    // QPointer, so it is null again once the box is deleted.
    if (m_box) {
        m_box->raise();
        return;
    }
    // Asked without a nested event loop: the phase may end while the question is open, and
    // the box then goes with the dialog.
    m_box = new QMessageBox(QMessageBox::Question, m_questionCaption, m_question,
                            QMessageBox::Yes | QMessageBox::No, this);
    m_box->setObjectName(QStringLiteral("cancelQuestion"));
    if (!m_questionDetail.isEmpty())
        m_box->setInformativeText(m_questionDetail);
    // Deleted when it closes; as a child of the dialog it also goes if the dialog is deleted
    // first.
    m_box->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal blocks only this dialog, not the rest of the application.
    m_box->setWindowModality(Qt::WindowModal);
    // A local copy is captured because the slot clears m_box before it reads the answer.
    QMessageBox* box = m_box;
    connect(box, &QMessageBox::finished, this, [this, box] {
        m_box = nullptr; // deleted later; a second Cancel asks again
        // Any other way of closing the box leaves the work running.
        if (box->standardButton(box->clickedButton()) == QMessageBox::Yes)
            cancel();
    });
    box->open();
}

void CScanProgressDialog::cancel()
{
    // The flag is set first, so cancelRequested() is true once Cancel is confirmed, whether or not
    // there is a token.
    m_cancelled = true;
    // Without a token only the flag, the button and the title change.
    if (m_token)
        m_token->Cancel();
    m_cancelButton->setEnabled(false);
    // The title shows that the work still runs until the phase notices the token.
    setWindowTitle(tr("Cancelling..."));
}

// ---------------------------------------------------------------------------------------

CIntelligentSearchingDialog::CIntelligentSearchingDialog(QWidget* parent)
    : CScanProgressDialog(parent, tr("Do you want to stop searching?"), tr("Searching"),
                          tr("The files found so far are kept and shown. The scan can be continued "
                             "later from where it stopped: choose the same drive again.")),
      m_bar(new QProgressBar), m_details(new QWidget), m_detailsButton(new QToolButton)
{
    setObjectName(QStringLiteral("fullScanDialog"));
    setWindowTitle(tr("Full Scan"));
    // The clock starts here because now(), and both interval gates through it, measure from this
    // moment.
    m_clock.start();

    auto* top = valueForm();
    m_elapsed = addValueRow(top, tr("Elapsed Time:"), "elapsedValue");
    m_remaining = addValueRow(top, tr("Estimated Time Left:"), "remainingValue");
    m_filesIdentified = addValueRow(top, tr("Files Identified:"), "filesIdentifiedValue");
    m_filesFound = addValueRow(top, tr("Total Files Found:"), "filesFoundValue");
    // What was found, by kind, the moment it is found: "JPG: 120   PNG: 4".
    m_foundKinds = addValueRow(top, tr("Found so far:"), "foundKindsValue");
    // This stays until showFound has at least one kind with a nonzero count.
    m_foundKinds->setText(tr("nothing yet"));
    // A failing device shows here as it is read, so that a person sees why the scan is slow
    // and can think of making an image first.
    m_unreadable = addValueRow(top, tr("Could not be read:"), "unreadableValue");
    // Set now so that the window shows its final texts before the first report arrives.
    m_unreadable->setText(unreadableText(0));
    m_elapsed->setText(formatDuration(0));
    m_remaining->setText(formatDuration(0));

    auto* details = valueForm();
    details->setContentsMargins(0, 0, 0, 0);
    m_fatBoot = addValueRow(details, tr("FAT Boot:"), "fatBootValue");
    m_fatFolders = addValueRow(details, tr("FAT Folders:"), "fatFoldersValue");
    m_ntfsBoot = addValueRow(details, tr("NTFS Boot:"), "ntfsBootValue");
    m_ntfsRecords = addValueRow(details, tr("NTFS File Records:"), "ntfsFileRecordsValue");
    m_details->setObjectName(QStringLiteral("details"));
    // The details form is the layout of m_details, so showing or hiding that one widget shows or
    // hides all four rows.
    m_details->setLayout(details);

    m_bar->setObjectName(QStringLiteral("progress"));
    m_bar->setAccessibleName(tr("Full Scan"));
    // A range of 0 to 0 makes a busy bar until setProgressRange gives the pass its size.
    m_bar->setRange(0, 0);
    m_bar->setTextVisible(true);

    m_detailsButton->setObjectName(QStringLiteral("detailsButton"));
    m_detailsButton->setCheckable(true);
    m_detailsButton->setToolTip(tr("Show/Hide details"));
    m_detailsButton->setAccessibleName(tr("Show/Hide details"));
    m_detailsButton->setText(tr("Details"));
    m_detailsButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_detailsButton->setAutoRaise(true);
    // The details change only through the button's toggled signal, which also covers calls to
    // setDetailsShown from outside.
    connect(m_detailsButton, &QToolButton::toggled, this, &CIntelligentSearchingDialog::setDetailsShown);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_detailsButton);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton());

    // Without a window manager's title (or for someone who does not read it), the dialog
    // still says what is going on.
    auto* what = new QLabel(tr("Reading the whole device to find your files. Nothing is written to it."));
    what->setObjectName(QStringLiteral("fullScanWhat"));
    what->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(what);
    layout->addLayout(top);
    layout->addWidget(m_details);
    layout->addWidget(m_bar);
    layout->addLayout(buttons);
    // The window follows its contents when the details open and close.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The bar gets the minimum width because the fixed-size layout sizes the window from its
    // contents.
    m_bar->setMinimumWidth(minimumDialogWidth(this));

    // The button starts unchecked, so this only sets the down arrow and hides the details.
    setDetailsShown(false);

    // tick() counts these one-second timeouts for Elapsed Time instead of reading m_clock.
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &CIntelligentSearchingDialog::tick);
    m_timer.start();
}

QString CIntelligentSearchingDialog::unreadableText(uint64_t sectors)
{
    if (sectors == 0)
        return tr("none");
    // Sectors are taken as 512 bytes. For 24 sectors, 24 * 512 / 1048576 = 0.0117, shown as
    // "0.01"; 2048 sectors give "1.00".
    const QString size = QString::number(static_cast<double>(sectors) * 512 / (1024.0 * 1024.0), 'f', 2);
    // One sector has its own text so that translations can treat the singular.
    return sectors == 1 ? tr("1 sector (%1 MB)").arg(size) : tr("%1 sectors (%2 MB)").arg(sectors).arg(size);
}

void CIntelligentSearchingDialog::setFoundFiles(const QList<QPair<int, quint64>>& counts)
{
    // Each count replaces the stored one for its type, and types not in the list keep their
    // earlier counts.
    for (const auto& [type, count] : counts)
        m_found[type] = count;
    showFound();
    // The counters of the same block came just before: the found line and the totals agree.
    showCounters();
}

void CIntelligentSearchingDialog::showFound()
{
    // The most found kinds first; equal counts in type-code order.
    std::vector<std::pair<int, quint64>> kinds;
    // QMap iterates by ascending type code, and kinds whose count is zero are left out.
    for (auto it = m_found.cbegin(); it != m_found.cend(); ++it)
        if (it.value() > 0)
            kinds.emplace_back(it.key(), it.value());
    // With nothing to show, the label keeps its text, which is "nothing yet" at first.
    if (kinds.empty())
        return;
    // stable_sort keeps the type-code order among equal counts.
    std::stable_sort(kinds.begin(), kinds.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    const RawFileTypeTable& table = RawFileTypeTable::Get();
    QStringList shown;
    QStringList all;
    for (const auto& [type, count] : kinds) {
        const std::u16string_view shortName = table.GetShortName(type);
        const std::u16string_view description = table.GetDescription(type);
        const QString name = shortName.empty()
                                 ? tr("Other")
                                 : QString::fromUtf16(shortName.data(), qsizetype(shortName.size()));
        // Only the first kShownKinds kinds go on the line; the tooltip lists every kind, by
        // description where the table has one.
        if (shown.size() < kShownKinds)
            shown << QStringLiteral("%1: %2").arg(name).arg(count);
        all << QStringLiteral("%1: %2")
                   .arg(description.empty()
                            ? name
                            : QString::fromUtf16(description.data(), qsizetype(description.size())))
                   .arg(count);
    }
    QString text = shown.join(QStringLiteral("   "));
    // For six kinds with kShownKinds at 4, more is 2 and the line ends with "and 2 more kinds".
    const int more = int(kinds.size()) - int(shown.size());
    if (more > 0)
        text +=
            QStringLiteral("   ") + (more == 1 ? tr("and 1 more kind") : tr("and %1 more kinds").arg(more));
    m_foundKinds->setText(text);
    m_foundKinds->setToolTip(all.join(QLatin1Char('\n')));
}

bool CIntelligentSearchingDialog::detailsShown() const
{
    return m_detailsButton->isChecked();
}

void CIntelligentSearchingDialog::setDetailsShown(bool shown)
{
    // setChecked emits toggled only on a change, which this test ensures, so the slot runs again
    // with a matching state and does the work there.
    if (m_detailsButton->isChecked() != shown) {
        m_detailsButton->setChecked(shown); // comes back here through toggled()
        return;
    }
    m_detailsButton->setArrowType(shown ? Qt::UpArrow : Qt::DownArrow);
    m_details->setVisible(shown);
}

void CIntelligentSearchingDialog::setProgressRange(quint64 first, quint64 count)
{
    // A count not above first gives an empty range instead of a wrapped unsigned value. For first
    // 0 and count 5000000, the divisor is 10000 and the bar has 500 steps.
    const uint64_t n = count > first ? count - first : 0;
    m_divisor = progressDivisor(n);
    m_range = n / m_divisor;
    setBar(m_bar, 0, n, m_divisor);
    // The time-left estimate is measured from here, not from when the dialog opened.
    m_rangeSetAt = now();
    showCounters();
}

void CIntelligentSearchingDialog::setProgressPosition(quint64 position)
{
    const int64_t t = now();
    // A position that arrives less than 301 ms after the last shown one is dropped.
    if (!m_positionGate.pass(t))
        return;
    // p and m_range are both in bar steps, so the estimate works in steps.
    const uint64_t p = position / m_divisor;
    m_bar->setValue(static_cast<int>(std::min<uint64_t>(p, m_range)));
    showBarOnTaskbar(m_bar);
    // While nothing is done, the time-left text stays as it is.
    if (p > 0)
        m_remaining->setText(
            m_remainingText.next(estimateRemainingMs(m_range, p, static_cast<uint64_t>(t - m_rangeSetAt))));
    showCounters();
}

void CIntelligentSearchingDialog::setStatistics(const QList<quint64>& counters)
{
    // The counters are always stored, so the next refresh shows the latest values even when this
    // one is throttled.
    m_counters = counters;
    if (m_countersGate.pass(now()))
        showCounters();
    else if (counters.value(UnreadableSectors) != m_unreadableShown)
        showUnreadable(); // rare, and what a person most needs to know about the device
}

void CIntelligentSearchingDialog::showUnreadable()
{
    // value() gives 0 when the list has no UnreadableSectors entry, so a shorter list shows
    // "none".
    m_unreadableShown = m_counters.value(UnreadableSectors);
    m_unreadable->setText(unreadableText(m_unreadableShown));
}

void CIntelligentSearchingDialog::showCounters()
{
    const auto show = [this](QLabel* label, int index) {
        // An index past the end of the list shows 0.
        label->setText(QString::number(index < m_counters.size() ? m_counters[index] : 0));
    };
    show(m_fatBoot, FatBoot);
    show(m_fatFolders, FatFolders);
    show(m_ntfsBoot, NtfsBoot);
    show(m_ntfsRecords, NtfsFileRecords);
    show(m_filesIdentified, FilesIdentified);
    show(m_filesFound, FilesFound);
    showUnreadable();
}

void CIntelligentSearchingDialog::tick()
{
    // Each timer timeout adds one second.
    ++m_elapsedSeconds;
    m_elapsed->setText(formatDuration(m_elapsedSeconds));
}

// ---------------------------------------------------------------------------------------

CBuildDirectoryDlg::CBuildDirectoryDlg(QWidget* parent)
    : CScanProgressDialog(parent, tr("Abort building?"), tr("Building directory tree")), m_stage(new QLabel),
      m_bar(new QProgressBar)
{
    setObjectName(QStringLiteral("buildTreeDialog"));
    setWindowTitle(tr("Building directory tree"));

    m_stage->setObjectName(QStringLiteral("stageText"));
    m_stage->setWordWrap(true);
    m_bar->setObjectName(QStringLiteral("progress"));
    m_bar->setAccessibleName(tr("Building directory tree"));
    m_bar->setMinimumWidth(minimumDialogWidth(this));

    auto* form = valueForm();
    m_elapsed = addValueRow(form, tr("Elapsed Time:"), "elapsedValue");

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancelButton());

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_stage);
    layout->addWidget(m_bar);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &CBuildDirectoryDlg::showElapsed);
    m_timer.start();

    // The first stage is set at once with a range of 100, so the bar starts at 0 instead of busy.
    begin(stageText(107, QStringLiteral("Building directory tree...")), 100);
}

QString CBuildDirectoryDlg::stageText(uint32_t textId, const QString& engineText)
{
    // QT_TRANSLATE_NOOP marks each text for translation under the dialog's context; the lookup
    // below translates it.
    static const struct {
        uint32_t id;
        const char* text;
    } known[] = {
        {107, QT_TRANSLATE_NOOP("brv::gui::CBuildDirectoryDlg", "Building directory tree...")},
        {1501, QT_TRANSLATE_NOOP("brv::gui::CBuildDirectoryDlg", "Dispose RAW files...")},
        {1601, QT_TRANSLATE_NOOP("brv::gui::CBuildDirectoryDlg", "Reading partition information...")},
        {1602, QT_TRANSLATE_NOOP("brv::gui::CBuildDirectoryDlg", "Building FAT directory tree...")},
        {1604, QT_TRANSLATE_NOOP("brv::gui::CBuildDirectoryDlg", "Building files to directory...")},
        {1607, QT_TRANSLATE_NOOP("brv::gui::CBuildDirectoryDlg", "Reading FAT partition parameters...")},
        {1610, QT_TRANSLATE_NOOP("brv::gui::CBuildDirectoryDlg", "Get NTFS file properties...")},
        {1702, QT_TRANSLATE_NOOP("brv::gui::CBuildDirectoryDlg", "Building NTFS directory tree...")},
        {1703, QT_TRANSLATE_NOOP("brv::gui::CBuildDirectoryDlg", "Reading NTFS meta information...")},
    };
    // The table is searched in order, and the first entry with the id wins.
    for (const auto& k : known)
        if (k.id == textId)
            return QCoreApplication::translate("brv::gui::CBuildDirectoryDlg", k.text);
    // An id the table does not list shows the engine's own text, untranslated.
    return engineText;
}

void CBuildDirectoryDlg::begin(const QString& text, quint64 total)
{
    m_stage->setText(text);
    // Computed even for a total of 0, where it is 1 and the bar is busy.
    m_divisor = progressDivisor(total);
    if (total == 0)
        m_bar->setRange(0, 0); // busy: the stage does not know how long it takes
    else
        setBar(m_bar, 0, total, m_divisor);
    // The elapsed time shown belongs to the stage, not to the whole build.
    m_sinceBegin.start();
    m_lastRefresh = -1;
    // Shows zero at once and records this moment as the last refresh.
    showElapsed();
}

void CBuildDirectoryDlg::setPosition(quint64 position, quint64 total)
{
    // A zero total is ignored, so a busy bar stays busy.
    if (total == 0)
        return;
    // Recomputed on every call because this total may differ from the one given to begin.
    m_divisor = progressDivisor(total);
    setBar(m_bar, position, total, m_divisor);
    showBarOnTaskbar(m_bar);
    refreshElapsed();
}

void CBuildDirectoryDlg::refreshElapsed()
{
    const int64_t t = m_sinceBegin.elapsed();
    // Positions can come far more often than the text needs to change, so the text changes at most
    // once per 500 ms; the timer still updates it every second.
    if (m_lastRefresh >= 0 && t - m_lastRefresh < 500)
        return;
    showElapsed();
}

void CBuildDirectoryDlg::showElapsed()
{
    const int64_t t = m_sinceBegin.elapsed();
    m_lastRefresh = t;
    // Shown in whole seconds, truncated.
    m_elapsed->setText(formatDuration(static_cast<uint64_t>(t / 1000)));
}

} // namespace brv::gui
