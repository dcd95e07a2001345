/*
 * Runs a scan on a worker QThread while the GUI thread shows its progress. CScanRunWorker is the
 * sink for the engine's phase, progress and found-file reports, and it turns each report into a
 * signal. CScanRun lives on the GUI thread, and its slots drive one progress dialog at a time from
 * those signals. Each phase has a cancel token of its own. Token 0, the scan's, exists before the
 * thread starts so that start() can give it to the first dialog. When the thread finishes,
 * onDone() takes the outcome, the session and the shown volumes out of the worker; the destructor
 * and stopAndTakeSession() cancel every token and wait for the thread instead.
 */
#include "scan_run_controller.h"

#include <QDialog>
#include <QWidget>
#include <QWindow>
#include <mutex>
#include <vector>

#include "scan/intelligent_search.h"
#include "scan/scan_run.h"
#include "scan/scan_session.h"
#include "scan_checkpoint.h"
#include "scan_dialogs.h"

namespace brv::gui {

// The run on the worker thread: each phase gets a token of its own and reports through this
// sink, whose signals reach the GUI thread queued and in order. It never touches a widget.
class CScanRunWorker : public QObject, public IScanRunPhases, public IProgressSink, public IFoundFilesSink {
    Q_OBJECT
  public:
    // Sent as an int in phaseStarted; onPhaseStarted opens a build dialog for any kind but Scan.
    enum Kind { Scan, Tree, RawOnly };

    // With a scan map the worker reads the map's device, not source.device. The settings and type
    // lists are copied into members so that run() has its own copies.
    CScanRunWorker(const ScanSource& source, std::unique_ptr<ScanSession> loaded,
                   bool continueStopped = false)
        : session(std::move(loaded)), m_continue(continueStopped),
          m_device(source.scanMap ? &source.scanMap->device() : source.device), m_settings(source.settings),
          m_include(source.includeTypes), m_exclude(source.excludeTypes), m_useInclude(source.useInclude),
          m_useExclude(source.useExclude)
    {
        // The scan's token exists before the thread does, for the dialog opened at start.
        newToken();
    }

    // The token of phase `phase` (0 is the scan); stays valid as long as the worker.
    CancelToken* token(int phase)
    {
        // The lock is needed because newToken() on the worker thread may grow the vector while the
        // GUI thread looks a token up. The pointer handed out survives that growth because each
        // token is held by a unique_ptr. An index out of range gives null.
        std::lock_guard lock(m_mutex);
        return phase >= 0 && static_cast<size_t>(phase) < m_tokens.size() ? m_tokens[phase].get() : nullptr;
    }

    // Every phase, running or still to come, is cancelled.
    void abort()
    {
        std::lock_guard lock(m_mutex);
        // With m_aborted set, newToken() creates any later phase's token already cancelled, so
        // that phase stops at once.
        m_aborted = true;
        for (auto& t : m_tokens)
            t->Cancel();
    }

    // There are three paths: a stopped session continues its pass and then builds its trees; a
    // loaded session only builds its trees, with the scan taken as Ok; without a session the
    // device is scanned from scratch, which fills `session`.
    void run()
    {
        // The filter points into this worker's own vectors, which outlive run().
        TypeFilter filter;
        if (m_useInclude)
            filter.include = &m_include;
        if (m_useExclude)
            filter.exclude = &m_exclude;
        if (session && m_continue)
            outcome = BuildRootFileNode(*session, filter, *this, &shown);
        else if (session)
            outcome = BuildResultTree(*session, Status::Ok(), filter, *this, &shown);
        else
            outcome = BuildRootFileNode(*m_device, m_settings, filter, *this, session, &shown);
    }

    // Written by run(), read once the thread has ended. A loaded session is there from the start.
    Outcome<TreePtr> outcome;
    std::unique_ptr<ScanSession> session;
    std::vector<size_t> shown;
    // The session was stopped before and its pass goes on.
    const bool m_continue;

    Progress& ScanProgress() override
    {
        // The scan reuses token 0 rather than making a new one, so the dialog that start() opened
        // already holds the token that cancels this pass.
        m_progress = Progress(this, token(0));
        emit phaseStarted(Scan, 0);
        return m_progress;
    }
    // Each End* call emits phaseEnded, and the slot for it closes whichever dialog is open.
    void EndScan(const Status&) override { emit phaseEnded(); }
    Progress& BeginTreeBuild(size_t, size_t) override { return begin(Tree); }
    void EndTreeBuild(const Status&) override { emit phaseEnded(); }
    Progress& BeginRawOnlyBuild() override { return begin(RawOnly); }
    void EndRawOnlyBuild(const Status&) override { emit phaseEnded(); }

    void OnStage(uint32_t textId, std::u16string_view text, uint64_t total) override
    {
        emit stage(textId, QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())), total);
    }
    void OnPosition(uint64_t position, uint64_t total) override { emit this->position(position, total); }
    void OnCounters(std::span<const uint64_t> values) override
    {
        // The values are copied into a QList because the signal is handled later on the GUI
        // thread, after this call has returned.
        emit counters(QList<quint64>(values.begin(), values.end()));
    }
    void OnFilesFound(std::span<const FoundCount> counts) override
    {
        QList<QPair<int, quint64>> list;
        for (const FoundCount& c : counts)
            list.append({int(c.fileType), quint64(c.count)});
        emit filesFound(list);
    }

  signals:
    void phaseStarted(int kind, int phase);
    void stage(quint32 textId, const QString& text, quint64 total);
    void position(quint64 position, quint64 total);
    void counters(const QList<quint64>& counters);
    void filesFound(const QList<QPair<int, quint64>>& counts);
    void phaseEnded();

  private:
    // The returned index is the phase number that phaseStarted carries and that token() takes.
    int newToken()
    {
        std::lock_guard lock(m_mutex);
        m_tokens.push_back(std::make_unique<CancelToken>());
        if (m_aborted)
            m_tokens.back()->Cancel();
        return static_cast<int>(m_tokens.size()) - 1;
    }

    // Only one phase runs at a time, so the single m_progress is rebuilt for each tree or RAW-only
    // build around that phase's new token.
    Progress& begin(Kind kind)
    {
        const int phase = newToken();
        m_progress = Progress(this, token(phase));
        emit phaseStarted(kind, phase);
        return m_progress;
    }

    IStorageDev* m_device;
    SearchSettings m_settings;
    std::vector<int32_t> m_include;
    std::vector<int32_t> m_exclude;
    bool m_useInclude;
    bool m_useExclude;
    // Handed to the engine by reference and replaced at the start of each phase.
    Progress m_progress;

    std::mutex m_mutex;
    std::vector<std::unique_ptr<CancelToken>> m_tokens;
    bool m_aborted = false;
};

namespace {

// blocksOf rounds up, so a partial block counts as a whole one: kBlock + 1 sectors give 2 blocks.
constexpr uint64_t kBlock = CIntelligentSearchController::kBlockSize;

uint64_t blocksOf(uint64_t sectors)
{
    return (sectors + kBlock - 1) / kBlock;
}

} // namespace

CScanRun::CScanRun(QWidget* mainWindow, const ScanSource& source, QObject* parent)
    : QObject(parent), m_mainWindow(mainWindow)
{
    // A source without a device gets no worker, so start() returns false. The map is kept only
    // alongside a worker.
    if (source.device)
        m_worker = std::make_unique<CScanRunWorker>(source, nullptr);
    if (m_worker)
        m_map = source.scanMap;
}

CScanRun::CScanRun(QWidget* mainWindow, const ScanSource& source, std::unique_ptr<ScanSession> loaded,
                   QObject* parent)
    : QObject(parent), m_mainWindow(mainWindow), m_loaded(loaded != nullptr)
{
    // The map is not kept here, so no gone token is set during a loaded scan's tree builds.
    if (source.device && loaded)
        m_worker = std::make_unique<CScanRunWorker>(source, std::move(loaded));
}

CScanRun::CScanRun(QWidget* mainWindow, const ScanSource& source, std::unique_ptr<ScanSession> stopped,
                   ContinueStopped, QObject* parent)
    : QObject(parent), m_mainWindow(mainWindow)
{
    if (source.device && stopped)
        m_worker = std::make_unique<CScanRunWorker>(source, std::move(stopped), true);
    if (m_worker)
        m_map = source.scanMap;
}

// If start() was never called, this returns the session passed to the constructor, or null.
std::unique_ptr<ScanSession> CScanRun::stopAndTakeSession()
{
    if (!m_worker)
        return nullptr;
    if (m_thread) {
        m_worker->abort();
        m_thread->wait();
    }
    // Token 0 belongs to the worker, so the device stops pointing at it before the run stops
    // watching.
    if (m_map)
        m_map->device().SetGoneToken(nullptr);
    return std::move(m_worker->session);
}

std::unique_ptr<ScanSession> CScanRun::takeSession()
{
    if (!m_finished || !m_worker)
        return nullptr;
    return std::move(m_worker->session);
}

// The thread must be waited for before m_worker is destroyed, because run() uses the worker.
CScanRun::~CScanRun()
{
    if (m_thread) {
        m_worker->abort();
        // Every phase stops at its next look at the token; the queued reports that are still
        // on their way are dropped with this object.
        m_thread->wait();
    }
    if (m_map)
        m_map->device().SetGoneToken(nullptr);
    // The dialog has no parent, so nothing else deletes it.
    delete m_dialog.data();
    // A dialog may have left the main window disabled.
    if (m_mainWindow)
        m_mainWindow->setEnabled(true);
}

bool CScanRun::start()
{
    if (m_started || !m_worker)
        return false;
    m_started = true;

    // CScanRun lives on the GUI thread, so signals emitted from the worker thread reach these
    // slots queued, in the order they were sent.
    CScanRunWorker* worker = m_worker.get();
    connect(worker, &CScanRunWorker::phaseStarted, this, &CScanRun::onPhaseStarted);
    connect(worker, &CScanRunWorker::stage, this, &CScanRun::onStage);
    connect(worker, &CScanRunWorker::position, this, &CScanRun::onPosition);
    connect(worker, &CScanRunWorker::counters, this, &CScanRun::onCounters);
    // Found-file counts only reach a scan dialog; during tree builds they are dropped.
    connect(worker, &CScanRunWorker::filesFound, this, [this](const QList<QPair<int, quint64>>& counts) {
        if (auto* scan = qobject_cast<CIntelligentSearchingDialog*>(m_dialog))
            scan->setFoundFiles(counts);
    });
    connect(worker, &CScanRunWorker::phaseEnded, this, &CScanRun::onPhaseEnded);

    // A drive pulled out stops the pass as a cancel does, instead of failing block after block.
    if (m_map)
        m_map->device().SetGoneToken(worker->token(0));
    // Shown at once, before the worker has read anything; a loaded scan has no pass to show.
    if (!m_loaded)
        openDialog(new CIntelligentSearchingDialog, 0);

    // The thread runs run() once. QThread::finished then calls onDone.
    m_thread.reset(QThread::create([worker] { worker->run(); }));
    m_thread->setObjectName(QStringLiteral("scan run"));
    worker->moveToThread(m_thread.get());
    // onDone is connected before start(), so the end of the run cannot be missed.
    connect(m_thread.get(), &QThread::finished, this, &CScanRun::onDone);
    m_thread->start();
    return true;
}

bool CScanRun::isRunning() const
{
    return m_started && !m_finished;
}

QDialog* CScanRun::currentDialog() const
{
    return m_dialog.data();
}

// The previous dialog is closed first, so at most one dialog is open. The dialog's cancel acts on
// its own phase's token. When the main window is visible, the dialog is centred on its frame.
void CScanRun::openDialog(CScanProgressDialog* dialog, int phase)
{
    closeDialog();
    m_dialog = dialog;
    dialog->setCancelToken(m_worker->token(phase));
    connect(dialog, &CScanProgressDialog::hiddenByUser, this, &CScanRun::onHidden);
    dialog->keepAbove(m_mainWindow);
    dialog->adjustSize();
    if (m_mainWindow && m_mainWindow->isVisible())
        dialog->move(m_mainWindow->window()->frameGeometry().center() - dialog->rect().center());
    dialog->show();
    emit dialogOpened(dialog);
}

// Deleting the dialog nulls both m_dialog and m_hidden, since both are QPointers. The main window
// is raised only when not minimised, because a close-box hide minimises it.
void CScanRun::closeDialog()
{
    if (!m_dialog)
        return;
    delete m_dialog.data();
    if (!m_mainWindow)
        return;
    m_mainWindow->setEnabled(true);
    QWidget* window = m_mainWindow->window();
    if (!window->isMinimized()) {
        window->raise();
        window->activateWindow();
    }
}

// The hidden dialog is still m_dialog: its phase keeps running and currentDialog() still returns
// it.
void CScanRun::onHidden()
{
    m_hidden = m_dialog;
    if (m_mainWindow) {
        m_mainWindow->setEnabled(true);
        m_mainWindow->window()->showMinimized();
    }
    emit dialogHidden(m_hidden.data());
}

// If the phase ended while the dialog was hidden, the dialog has been deleted and m_hidden is
// null, so nothing happens.
void CScanRun::restoreHiddenDialog()
{
    if (!m_hidden)
        return;
    CScanProgressDialog* dialog = m_hidden;
    m_hidden = nullptr;
    if (m_mainWindow)
        m_mainWindow->setEnabled(false);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void CScanRun::onPhaseStarted(int kind, int phase)
{
    // The scan's dialog was opened by start().
    if (kind == CScanRunWorker::Scan)
        return;
    // The build dialog's cancel acts only on this phase's token.
    openDialog(new CBuildDirectoryDlg, phase);
}

void CScanRun::onStage(quint32 textId, const QString& text, quint64 total)
{
    // For example, a total of kBlock * 3 sectors makes the bar's range 0 to 3.
    if (auto* scan = qobject_cast<CIntelligentSearchingDialog*>(m_dialog))
        scan->setProgressRange(0, blocksOf(total)); // the engine counts sectors, the bar blocks
    else if (auto* build = qobject_cast<CBuildDirectoryDlg*>(m_dialog))
        build->begin(CBuildDirectoryDlg::stageText(textId, text), total);
}

void CScanRun::onPosition(quint64 position, quint64 total)
{
    if (auto* scan = qobject_cast<CIntelligentSearchingDialog*>(m_dialog))
        scan->setProgressPosition(blocksOf(position));
    else if (auto* build = qobject_cast<CBuildDirectoryDlg*>(m_dialog))
        build->setPosition(position, total);
}

void CScanRun::onCounters(const QList<quint64>& counters)
{
    if (auto* scan = qobject_cast<CIntelligentSearchingDialog*>(m_dialog)) {
        scan->setStatistics(counters);
        // The last report wins. value() gives 0 when the list is too short to hold the entry.
        m_unreadable = counters.value(CIntelligentSearchingDialog::UnreadableSectors);
    }
}

void CScanRun::onPhaseEnded()
{
    closeDialog();
}

// The wait makes sure run() has fully returned before the worker's fields are read. Status and
// shown are copied, while the result is moved.
void CScanRun::onDone()
{
    m_thread->wait();
    if (m_map)
        m_map->device().SetGoneToken(nullptr);
    closeDialog();
    m_status = m_worker->outcome.status;
    m_result = std::move(m_worker->outcome.value);
    m_shown = m_worker->shown;
    m_finished = true;
    emit finished();
}

} // namespace brv::gui

#include "scan_run_controller.moc"
