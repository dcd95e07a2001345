/*
 * Builds the Qt dialogs used to save recovered files: a folder picker, a progress dialog for every
 * checked file, a progress dialog for a single file, and a summary shown afterwards. The picker
 * passes its folder to SaveCheckedFiles and closes unless that returns SaveStopped. Each progress
 * dialog starts a QThread once it is on screen. The worker writes through a CRecoverRelay, which
 * turns writer callbacks into signals that reach the dialog on the GUI thread, and the relay and
 * the dialog share one cancel token. The worker fills result fields that the dialog reads only
 * after the thread's finished signal, and then the dialog closes with a Save* result code.
 */
#include "save_dialogs.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QStyle>
#include <QThread>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "catalogue/file_node.h"
#include "formats.h"
#include "location_opener.h"
#include "save_flow.h"
#include "shell/destination_checks.h"
#include "taskbar_progress.h"

namespace brv::gui {

namespace {

// Size threshold above which progress bars count MiB instead of bytes.
constexpr uint64_t kGiB = uint64_t(1) << 30;

// The bar counts MiB from 1 GiB on, so that its int range holds any total.
int barUnits(uint64_t bytes, uint64_t total)
{
    // Below 1 GiB every byte count fits an int, since it is under 2^30. From 1 GiB on, both values
    // are shifted by 20. Example: a 4 GiB total gives a bar of 4096 units, and 1.5 GiB saved gives
    // 1536.
    return static_cast<int>(total >= kGiB ? bytes >> 20 : bytes);
}

// Values are selectable, so the user can copy them from the dialog.
QLabel* valueLabel(const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Turns a writer path (bytes in the local file name encoding) back into a QString. It is the
// reverse of the QFile::encodeName used for the destination.
QString fromPath(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

} // namespace

// Estimates remaining seconds from the average rate so far: bytes still due times elapsed ms,
// divided by saved bytes, gives ms left. That is divided by 1000 and then 1 is added, so the
// result rounds up and never reads zero while running. Example: total 1000, saved 250, 10000 ms
// elapsed: 750 * 10000 / 250 / 1000 + 1 = 31 seconds.
QString timeLeftText(uint64_t total, uint64_t saved, uint64_t elapsedMs, uint64_t minimumMs)
{
    // There is no rate yet before minimumMs has passed or before any byte is saved. The saved == 0
    // test also keeps the division below from dividing by zero.
    if (elapsedMs < minimumMs || saved == 0)
        return QCoreApplication::translate("brv::gui::CRecoveringDlg", "Calculating...");
    // If more than the total was saved, nothing is due, and the estimate becomes 1 second.
    const uint64_t due = total > saved ? total - saved : 0;
    // 128 bits: a terabyte to go times hours of milliseconds does not fit 64.
    const unsigned __int128 product = static_cast<unsigned __int128>(due) * elapsedMs;
    return formatDuration(static_cast<uint64_t>(product / saved / 1000 + 1));
}

// ---- relay

void CRecoverRelay::waitWhilePaused()
{
    // Runs on the worker thread inside writer callbacks, so a pause holds the writer at its next
    // progress report.
    std::unique_lock lock(m_mutex);
    // A cancel (the dialog going away) releases the writer too.
    m_resumed.wait(lock, [this] { return !m_paused || m_token->IsCancelled(); });
}

// The total is not used here, because each dialog keeps its own total. Every position report is a
// point where a pause takes effect.
void CRecoverRelay::OnPosition(uint64_t position, uint64_t total)
{
    (void)total;
    waitWhilePaused();
    emit positionChanged(position);
}

void CRecoverRelay::OnFile(std::u16string_view name)
{
    // Each new file is also a pause point, before the stop check below.
    waitWhilePaused();
    {
        // The writer checks the token right after this report and leaves no file behind.
        std::lock_guard lock(m_mutex);
        // The token is cancelled only at the start of a file, so the file before it was written to
        // its end.
        if (m_stopBeforeNextFile)
            m_token->Cancel();
    }
    emit fileStarted(QString::fromStdU16String(std::u16string(name)));
}

// No notify is needed here: waiters only wake up to continue, and a new pause just makes the next
// wait block.
void CRecoverRelay::pause()
{
    std::lock_guard lock(m_mutex);
    m_paused = true;
}

// The flag changes under the mutex, and the notify comes after the lock is released, so a woken
// worker can take the mutex at once.
void CRecoverRelay::resume()
{
    {
        std::lock_guard lock(m_mutex);
        m_paused = false;
    }
    m_resumed.notify_all();
}

// The flag is never cleared. The next OnFile cancels the token, and from then on the token's own
// state ends the run.
void CRecoverRelay::stopBeforeNextFile()
{
    std::lock_guard lock(m_mutex);
    m_stopBeforeNextFile = true;
}

bool CRecoverRelay::paused() const
{
    std::lock_guard lock(m_mutex);
    return m_paused;
}

void CRecoverRelay::OnCounters(std::span<const uint64_t> counters)
{
    // Spans shorter than the known counter count are ignored instead of being indexed past their
    // end.
    if (counters.size() >= RecoverCounterCount)
        emit countersChanged(counters[RecoveredFiles], counters[FailedFiles], counters[WrittenBytes]);
}

// ---- destination dialog

CSelPathSaveFilesDlg::CSelPathSaveFilesDlg(QWidget* parent, CFileSystemNode* root, const ScanSource& source)
    : QDialog(parent), m_root(root), m_source(source)
{
    setObjectName(QStringLiteral("selPathSaveFilesDlg"));
    setWindowTitle(tr("Save Files"));
    // Counts come from the checked items under the scan tree. A null root leaves the counts at
    // zero.
    SelectionCounters counters;
    if (root)
        root->GetSelectionCounters(counters);
    // Kept as the "Required Space" figure that showSpace prints on every path change.
    m_checkedBytes = counters.checkedBytes;

    m_summary = new QLabel(tr("You have %1 selected in %2 files")
                               .arg(formatSize(counters.checkedBytes))
                               .arg(counters.checkedFiles),
                           this);
    m_summary->setObjectName(QStringLiteral("saveSummary"));
    m_summary->setWordWrap(true);

    auto* chooseLabel = new QLabel(tr("Choose the folder to save the files in. It should be on another drive "
                                      "than the one being recovered."),
                                   this);
    chooseLabel->setWordWrap(true);

    // Shows folders and drives only, read from the file system root.
    m_model = new QFileSystemModel(this);
    m_model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
    m_model->setRootPath(QStringLiteral("/"));
    m_tree = new QTreeView(this);
    m_tree->setObjectName(QStringLiteral("folderTree"));
    m_tree->setModel(m_model);
    // Leaves just the name column visible.
    for (int column = 1; column < m_model->columnCount(); ++column)
        m_tree->hideColumn(column);
    m_tree->setHeaderHidden(true);
    m_tree->setMinimumHeight(160);
    m_tree->setAccessibleName(tr("Folders"));

    m_places = new QListWidget(this);
    m_places->setObjectName(QStringLiteral("savePlaces"));
    m_places->setAccessibleName(tr("Places"));
    m_places->setIconSize(QSize(16, 16));
    fillPlaces();
    // Narrows the places list to its widest entry plus its frame and a margin, so the tree gets
    // the remaining width.
    m_places->setMaximumWidth(m_places->sizeHintForColumn(0) + m_places->frameWidth() * 2 + 24);
    auto* browseRow = new QHBoxLayout;
    browseRow->addWidget(m_places);
    browseRow->addWidget(m_tree, 1);

    m_path = new QLineEdit(this);
    m_path->setObjectName(QStringLiteral("destinationPath"));
    m_path->setClearButtonEnabled(true);
    auto* browse = new QPushButton(tr("Browse…"), this);
    browse->setObjectName(QStringLiteral("browseButton"));
    auto* newFolder = new QPushButton(tr("New Folder…"), this);
    newFolder->setObjectName(QStringLiteral("newFolderButton"));
    auto* pathRow = new QHBoxLayout;
    auto* pathLabel = new QLabel(tr("&Folder:"), this);
    pathLabel->setBuddy(m_path);
    pathRow->addWidget(pathLabel);
    pathRow->addWidget(m_path, 1);
    pathRow->addWidget(newFolder);
    pathRow->addWidget(browse);

    m_space = new QLabel(this);
    m_space->setObjectName(QStringLiteral("spaceLabel"));
    m_space->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(this);
    m_saveButton = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_summary);
    layout->addWidget(chooseLabel);
    layout->addLayout(browseRow, 1);
    layout->addLayout(pathRow);
    layout->addWidget(m_space);
    layout->addWidget(buttons);

    // Moving the tree's current item copies its path into the line edit. Landing anywhere other
    // than the pending reveal target ends the reveal.
    connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& index) {
        if (!index.isValid())
            return;
        const QString path = m_model->filePath(index);
        m_path->setText(path);
        if (path != m_revealPending)
            m_revealPending.clear();
    });
    // Sorting comes after a folder is read, so the rows may move once more after each read.
    connect(m_model, &QFileSystemModel::directoryLoaded, this, &CSelPathSaveFilesDlg::reveal);
    // layoutChanged and rowsInserted are queued, so reveal runs after the model has finished
    // moving its rows.
    connect(m_model, &QAbstractItemModel::layoutChanged, this, &CSelPathSaveFilesDlg::reveal, Qt::QueuedConnection);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &CSelPathSaveFilesDlg::reveal, Qt::QueuedConnection);
    // Once the user moves about, the folders they open no longer pull the view back.
    connect(m_tree, &QTreeView::pressed, this, [this] { m_revealPending.clear(); });
    connect(m_path, &QLineEdit::textEdited, this, [this] { m_revealPending.clear(); });
    // textChanged also fires on setText, so picks from the tree, the places list and the dialogs
    // all refresh the space figures too.
    connect(m_path, &QLineEdit::textChanged, this, &CSelPathSaveFilesDlg::onPathEdited);
    // Roots the tree at the chosen place and makes that place the destination.
    connect(m_places, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        const QString place = item->data(Qt::UserRole).toString();
        showPlaceOf(place);
        setDestination(place);
    });
    // A single click is forwarded to itemActivated, so one click is enough to pick a place.
    connect(m_places, &QListWidget::itemClicked, m_places, &QListWidget::itemActivated);
    connect(browse, &QPushButton::clicked, this, &CSelPathSaveFilesDlg::onBrowse);
    connect(newFolder, &QPushButton::clicked, this, &CSelPathSaveFilesDlg::onNewFolder);
    connect(buttons, &QDialogButtonBox::accepted, this, &CSelPathSaveFilesDlg::onSave);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Opens at the last folder saved to, with the tree rooted at the place that holds it.
    const QString start = LastSaveFolder();
    showPlaceOf(start);
    setDestination(start);
    setMinimumSize(420, 360);
    resize(sizeHint().expandedTo(QSize(560, 460)));
}

// Returns the typed path trimmed, with a leading "~" expanded. Example: "~/Saved" becomes
// QDir::homePath() + "/Saved". Other text, including relative paths, is returned unchanged.
QString CSelPathSaveFilesDlg::destination() const
{
    QString text = m_path->text().trimmed();
    // What a Linux user types for their home folder.
    if (text == QLatin1String("~") || text.startsWith(QLatin1String("~/")))
        text = QDir::homePath() + text.mid(1);
    return text;
}

void CSelPathSaveFilesDlg::fillPlaces()
{
    QStyle* style = this->style();
    // Adds a place only if its path is an existing folder and no earlier entry has the same path,
    // so the first entry for a path keeps its name.
    auto add = [this](const QIcon& icon, const QString& name, const QString& path) {
        if (path.isEmpty() || !QFileInfo(path).isDir())
            return;
        for (int row = 0; row < m_places->count(); ++row)
            if (m_places->item(row)->data(Qt::UserRole).toString() == path)
                return;
        auto* item = new QListWidgetItem(icon, name, m_places);
        item->setData(Qt::UserRole, path);
        item->setToolTip(path);
    };
    const QString home = QDir::homePath();
    add(QIcon::fromTheme(QStringLiteral("user-home"), style->standardIcon(QStyle::SP_DirHomeIcon)),
        tr("Home"), home);
    for (const auto& [kind, name] : {std::pair{QStandardPaths::PicturesLocation, tr("Pictures")},
                                     std::pair{QStandardPaths::DocumentsLocation, tr("Documents")},
                                     std::pair{QStandardPaths::DesktopLocation, tr("Desktop")}}) {
        const QString path = QStandardPaths::writableLocation(kind);
        // Skips a standard location that is the home folder itself, which Home already covers.
        if (path != home)
            add(style->standardIcon(QStyle::SP_DirIcon), name, path);
    }
    // Drives the desktop mounted for the user (cards, sticks, other disks), by their label.
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        const QString where = volume.rootPath();
        // Only mounts under these prefixes count as user drives, so system mounts stay out of the
        // list.
        const bool userDrive = where.startsWith(QLatin1String("/media/")) ||
                               where.startsWith(QLatin1String("/run/media/")) ||
                               where.startsWith(QLatin1String("/mnt/"));
        if (!volume.isValid() || !volume.isReady() || !userDrive)
            continue;
        // A volume with no label is named by its mount folder. Example: "/mnt/backup" is shown as
        // "backup".
        const QString label = volume.name().isEmpty() ? QFileInfo(where).fileName() : volume.name();
        add(QIcon::fromTheme(QStringLiteral("drive-removable-media"),
                             style->standardIcon(QStyle::SP_DriveHDIcon)),
            label, where);
    }
    // "/" is added last, so it always exists as the fallback place that showPlaceOf starts from.
    add(style->standardIcon(QStyle::SP_DriveHDIcon), tr("Computer"), QStringLiteral("/"));
}

QString CSelPathSaveFilesDlg::treeRoot() const
{
    return m_model->filePath(m_tree->rootIndex());
}

void CSelPathSaveFilesDlg::showPlaceOf(const QString& folder)
{
    // Picks the longest place that equals the folder or is an ancestor of it, starting from "/".
    // The test adds a slash, so "/home/a" does not count as holding "/home/ab". Example: with
    // places "/", "/home/u" and "/home/u/Pictures", the folder "/home/u/Pictures/trip" roots the
    // tree at Pictures.
    QString best = QStringLiteral("/");
    for (int row = 0; row < m_places->count(); ++row) {
        const QString place = m_places->item(row)->data(Qt::UserRole).toString();
        const bool holds =
            folder == place ||
            folder.startsWith(place.endsWith(QLatin1Char('/')) ? place : place + QLatin1Char('/'));
        if (holds && place.size() > best.size())
            best = place;
    }
    m_tree->setRootIndex(m_model->index(best));
    // Highlights the list entry for the chosen root. If none matches, the previous highlight
    // stays.
    for (int row = 0; row < m_places->count(); ++row)
        if (m_places->item(row)->data(Qt::UserRole).toString() == best)
            m_places->setCurrentRow(row);
}

void CSelPathSaveFilesDlg::setDestination(const QString& folder)
{
    // Re-roots the tree only when the folder lies outside the current root. Example: with the root
    // at "/home/u", "/home/u/x" keeps that root, while "/mnt/x" switches to the place holding it.
    const QString root = treeRoot();
    if (!folder.isEmpty() && folder != root &&
        !folder.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/')))
        showPlaceOf(folder);
    m_path->setText(folder);
    // The folder is kept as the reveal target, so later background reads keep scrolling it into
    // view.
    m_revealPending = folder;
    reveal();
}

void CSelPathSaveFilesDlg::reveal()
{
    // The model reads folders in the background, and each folder it reads may insert rows above
    // the destination: until the user moves elsewhere, every read brings it back into view.
    const QModelIndex index = m_model->index(m_revealPending);
    // The index stays invalid until the model has read the folder's parents. The directoryLoaded
    // and row signals call reveal again until it is found.
    if (m_revealPending.isEmpty() || !index.isValid())
        return;
    // setCurrentIndex fires currentChanged with the same path, so the target is not cleared by the
    // lambda above.
    m_tree->setCurrentIndex(index);
    m_tree->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

void CSelPathSaveFilesDlg::onPathEdited()
{
    showSpace();
}

void CSelPathSaveFilesDlg::showSpace()
{
    // With an empty path, or until DestinationSpace fills them, both figures stay at zero.
    uint64_t freeBytes = 0, totalBytes = 0;
    const QString folder = destination();
    if (!folder.isEmpty())
        shell::DestinationSpace(QFile::encodeName(folder).toStdString(), freeBytes, totalBytes);
    m_space->setText(tr("Required Space: %1     Free Space:%2     Total Space:%3")
                         .arg(formatSize(m_checkedBytes), formatSize(freeBytes), formatSize(totalBytes)));
}

void CSelPathSaveFilesDlg::onBrowse()
{
    // A cancelled folder dialog returns an empty string, which keeps the current destination.
    const QString chosen = QFileDialog::getExistingDirectory(this, tr("Choose the folder to save in"), destination());
    if (!chosen.isEmpty())
        setDestination(chosen);
}

void CSelPathSaveFilesDlg::onNewFolder()
{
    const QString parent = destination();
    // A new folder is made only inside an existing folder. An unfinished or missing path does
    // nothing.
    if (!QFileInfo(parent).isDir())
        return;
    bool ok = false;
    const QString name = QInputDialog::getText(this, tr("New Folder"), tr("Name of the new folder:"), QLineEdit::Normal,
                                               tr("Recovered"), &ok)
                             .trimmed();
    if (!ok || name.isEmpty())
        return;
    QDir folder(parent);
    // mkdir fails on, for example, a name that already exists, and the destination then stays as
    // it was.
    if (!folder.mkdir(name)) {
        QMessageBox::warning(this, windowTitle(), tr("The folder \"%1\" cannot be made in %2.").arg(name, parent));
        return;
    }
    setDestination(folder.filePath(name));
}

void CSelPathSaveFilesDlg::onSave()
{
    // SaveStopped keeps this dialog open so another folder can be picked. Any other result closes
    // it, with the result left in m_result.
    m_result = SaveCheckedFiles(this, m_root, m_source, destination());
    if (m_result != SaveStopped)
        accept();
}

// ---- recovering dialog (checked files)

CRecoveringDlg::CRecoveringDlg(QWidget* parent, CFileSystemNode* root, IStorageDev* device, const QString& destination)
    : QDialog(parent), m_root(root), m_device(device), m_destination(QFile::encodeName(destination).toStdString())
{
    setObjectName(QStringLiteral("recoveringDlg"));
    setWindowTitle(tr("Saving"));
    SelectionCounters counters;
    if (root)
        root->GetSelectionCounters(counters);
    // These totals are fixed when the dialog is built, from the same checked selection the worker
    // saves.
    m_total = counters.checkedBytes;
    m_totalFiles = counters.checkedFiles;

    m_timeLeft = valueLabel(QStringLiteral("timeLeft"), this);
    m_elapsed = valueLabel(QStringLiteral("elapsedTime"), this);
    m_current = valueLabel(QStringLiteral("currentFile"), this);
    m_current->setWordWrap(true);
    m_current->setMinimumWidth(260);
    m_savedText = valueLabel(QStringLiteral("savedSize"), this);
    m_totalText = valueLabel(QStringLiteral("totalSize"), this);
    auto* form = new QFormLayout;
    form->addRow(tr("Time left:"), m_timeLeft);
    form->addRow(tr("Elapsed time:"), m_elapsed);
    form->addRow(tr("Saving:"), m_current);
    form->addRow(tr("Saved:"), m_savedText);
    form->addRow(tr("Total:"), m_totalText);

    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("saveBar"));
    // Keeps the maximum at 1 or more, because a 0..0 range would turn the bar into a busy
    // indicator. A zero total then shows as a full bar.
    m_bar->setRange(0, std::max(1, barUnits(m_total, m_total)));
    m_bar->setValue(0);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    m_cancel = buttons->button(QDialogButtonBox::Cancel);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(buttons, &QDialogButtonBox::rejected, this, &CRecoveringDlg::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_bar);
    layout->addWidget(buttons);
    setMinimumWidth(420);

    // The relay holds the address of this dialog's token, so a cancel from either side is seen by
    // both.
    m_relay = new CRecoverRelay(this, &m_token);
    connect(m_relay, &CRecoverRelay::positionChanged, this, &CRecoveringDlg::onPosition);
    connect(m_relay, &CRecoverRelay::fileStarted, this, &CRecoveringDlg::onFile);
    m_taskbar = new CTaskbarProgress(this);
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &CRecoveringDlg::refresh);
}

CRecoveringDlg::~CRecoveringDlg()
{
    // The relay is resumed after the cancel, so a worker held in a pause wakes, sees the token and
    // ends. The wait keeps it from using members after they are destroyed.
    if (m_thread) {
        m_token.Cancel();
        m_relay->resume();
        m_thread->wait();
        delete m_thread;
    }
}

void CRecoveringDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The flag makes the run start only on the first show.
    if (!m_started) {
        m_started = true;
        // After the dialog is on screen, so that a short save still shows it.
        QTimer::singleShot(0, this, &CRecoveringDlg::start);
    }
}

void CRecoveringDlg::start()
{
    // The bar has no value until the first refresh sets one.
    m_taskbar->setIndeterminate();
    m_clock.start();
    m_totalText->setText(formatSaveSize(m_total));
    refresh();
    m_timer.start();
    // The worker runs run(). The finished signal reaches onFinished on the GUI thread, where the
    // report is read.
    m_thread = QThread::create([this] { run(); });
    connect(m_thread, &QThread::finished, this, &CRecoveringDlg::onFinished);
    m_thread->start();
}

// On the worker thread: one writer for every tree, so that its counts and lists cover the run.
void CRecoveringDlg::run()
{
    // Runs on the worker thread and touches no widgets. Its progress goes out only through the
    // relay.
    Progress progress(m_relay, &m_token);
    RecoveryWriter writer(m_device, progress);
    std::vector<std::string> created;
    std::vector<CFileNode*> trees;
    bool anyRoot = false;
    // Each child marked as a file system root is a separate tree, saved if it is checked or partly
    // checked. If no such child exists, the whole root is saved as one tree.
    for (CFileNode* c = m_root ? m_root->GetFirstChild() : nullptr; c; c = c->GetNextSibling()) {
        if (!c->IsFileSystemRoot())
            continue;
        anyRoot = true;
        if (c->GetProperties() && c->GetProperties()->GetCheckState() != CheckUnchecked)
            trees.push_back(c);
    }
    if (!anyRoot && m_root)
        trees.push_back(m_root);
    Status status;
    // Trees are saved in order, and the loop stops at the first status that is not ok, so later
    // trees are skipped after a cancel or failure.
    for (CFileNode* tree : trees) {
        std::string folder;
        status = writer.RecoverTree(tree, m_destination, folder);
        if (!folder.empty())
            created.push_back(folder);
        if (!status.ok())
            break;
    }
    // A cancel counts even if the writer's last status was ok.
    m_report.cancelled = status.cancelled() || m_token.IsCancelled();
    if (status.failed())
        m_report.stopReason = QString::fromStdString(status.reason);
    m_report.recovered = writer.GetRecoveredCount();
    m_report.failed = writer.GetFailedCount();
    m_report.writtenBytes = writer.GetWrittenBytes();
    m_report.failedFiles = writer.GetFailedFiles();
    m_report.damagedFiles = writer.GetDamagedFiles();
    // With exactly one created folder, the summary points into it. Otherwise it points to the
    // destination chosen by the user.
    m_report.location = fromPath(created.size() == 1 ? created.front() : m_destination);
}

void CRecoveringDlg::onPosition(quint64 written)
{
    m_saved = written;
    maybeRefresh();
}

void CRecoveringDlg::onFile(const QString& name)
{
    m_fileName = name;
    maybeRefresh();
}

void CRecoveringDlg::maybeRefresh()
{
    // Signals may come much faster than the display needs. This refreshes at most about once a
    // second, and the timer covers the seconds without signals.
    if (m_lastRefresh < 0 || m_clock.elapsed() - m_lastRefresh > 1000)
        refresh();
}

void CRecoveringDlg::refresh()
{
    // Before start the clock is invalid, so zero is shown.
    const uint64_t elapsed = m_clock.isValid() ? static_cast<uint64_t>(m_clock.elapsed()) : 0;
    m_lastRefresh = static_cast<qint64>(elapsed);
    m_elapsed->setText(formatDuration(elapsed / 1000));
    m_timeLeft->setText(timeLeftText(m_total, m_saved, elapsed, 5000));
    m_current->setText(m_fileName);
    m_savedText->setText(formatSaveSize(m_saved));
    // Saved bytes are clamped to the total. A zero total gives 1, which equals the maximum set in
    // the constructor. Example: total 3 GiB, saved 1.5 GiB: 1536 of 3072.
    const int position = m_total == 0 ? 1 : barUnits(std::min(m_saved, m_total), m_total);
    m_bar->setValue(std::min(position, m_bar->maximum()));
    m_taskbar->setProgress(static_cast<quint64>(m_bar->value()), static_cast<quint64>(m_bar->maximum()));
}

bool CRecoveringDlg::savePaused() const
{
    return m_relay->paused();
}

void CRecoveringDlg::reject()
{
    // Cancel, Escape and closing the window all land here. Once the run is finished, stopping or
    // cancelled, they are ignored, so the dialog closes only through onFinished.
    if (!m_thread || m_finished || m_stopping || m_token.IsCancelled())
        return;
    QMessageBox question(QMessageBox::Question, windowTitle(), tr("Quit Saving?"), QMessageBox::Yes | QMessageBox::No,
                         this);
    question.setInformativeText(
        tr("The files saved so far are kept. The file being saved now is finished first."));
    question.setDefaultButton(QMessageBox::No);
    // Nothing is written while the person decides: the answer cannot come too late.
    m_relay->pause();
    // Lets onFinished answer this question if the run ends while it is open.
    m_question = &question;
    const int answer = question.exec();
    m_question = nullptr;
    // The run may still end while the question is open (its last file needed no more reports).
    if (answer == QMessageBox::Yes && !m_finished && !m_token.IsCancelled()) {
        m_stopping = true;
        m_relay->stopBeforeNextFile();
        setWindowTitle(tr("Cancelling..."));
        m_cancel->setEnabled(false);
    }
    m_relay->resume();
}

void CRecoveringDlg::onFinished()
{
    // finished is emitted from the worker thread just before it exits. The wait makes sure run()
    // has returned and m_report is complete before it is read.
    m_thread->wait();
    m_finished = true;
    // Nothing is left to cancel: an open "Quit Saving?" goes away unanswered.
    if (m_question)
        m_question->done(QMessageBox::No);
    m_timer.stop();
    // Shows the writer's final byte count, which may be newer than the last position signal.
    m_saved = m_report.writtenBytes;
    refresh();
    m_taskbar->clear();
    done(m_report.cancelled ? SaveCancelled : SaveDone);
}

// ---- one-file dialog

CRBClickRecoverFileDlg::CRBClickRecoverFileDlg(QWidget* parent, CFileNode* node, IStorageDev* device,
                                               const QString& targetPath)
    : QDialog(parent), m_node(node), m_device(device), m_target(QFile::encodeName(targetPath).toStdString())
{
    setObjectName(QStringLiteral("recoverFileDlg"));
    setWindowTitle(tr("Recovering..."));
    // A null node or node without properties leaves the name empty and the total zero, which shows
    // as 100 percent.
    const IFileProperties* props = node ? node->GetProperties() : nullptr;
    if (props) {
        m_name = QString::fromStdU16String(std::u16string(props->NameView()));
        m_total = props->GetSize();
    }
    auto* name = new QLabel(m_name, this);
    name->setObjectName(QStringLiteral("fileName"));
    m_timeLeft = valueLabel(QStringLiteral("timeLeft"), this);
    auto* form = new QFormLayout;
    form->addRow(tr("File:"), name);
    form->addRow(tr("Time left:"), m_timeLeft);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("fileBar"));
    m_bar->setRange(0, 100);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    m_cancel = buttons->button(QDialogButtonBox::Cancel);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(buttons, &QDialogButtonBox::rejected, this, &CRBClickRecoverFileDlg::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_bar);
    layout->addWidget(buttons);
    setMinimumWidth(360);

    // The relay's file signals are not connected here, because this dialog saves one file.
    m_relay = new CRecoverRelay(this, &m_token);
    connect(m_relay, &CRecoverRelay::positionChanged, this, &CRBClickRecoverFileDlg::onPosition);
    m_taskbar = new CTaskbarProgress(this);
}

CRBClickRecoverFileDlg::~CRBClickRecoverFileDlg()
{
    // This dialog never pauses its relay, so a cancel alone lets the worker end before the wait
    // returns.
    if (m_thread) {
        m_token.Cancel();
        m_thread->wait();
        delete m_thread;
    }
}

void CRBClickRecoverFileDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    // Deferred to the event loop, as in CRecoveringDlg, so the dialog is painted before the save
    // begins.
    QTimer::singleShot(0, this, [this] {
        m_taskbar->setIndeterminate();
        m_clock.start();
        // With nothing saved and no time passed, this shows the "Calculating..." text.
        m_timeLeft->setText(timeLeftText(m_total, 0, 0, 500));
        m_thread = QThread::create([this] {
            Progress progress(m_relay, &m_token);
            // m_status is read only in onFinished, after the thread has ended.
            m_status = RecoverSingleFile(m_device, m_node, m_target, progress);
        });
        connect(m_thread, &QThread::finished, this, &CRBClickRecoverFileDlg::onFinished);
        m_thread->start();
    });
}

void CRBClickRecoverFileDlg::onPosition(quint64 written)
{
    m_saved = written;
    // Refreshes at most about every 500 ms.
    if (m_lastRefresh < 0 || m_clock.elapsed() - m_lastRefresh > 500)
        refresh();
}

void CRBClickRecoverFileDlg::refresh()
{
    const uint64_t elapsed = static_cast<uint64_t>(m_clock.elapsed());
    m_lastRefresh = static_cast<qint64>(elapsed);
    // After a cancel the title keeps "Aborting...".
    if (!m_token.IsCancelled())
        setWindowTitle(m_name);
    // Example: total 200, saved 50: 50 * 100 / 200 = 25 percent. A zero total reads as 100
    // percent.
    const int percent = m_total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(m_saved, m_total) * 100 / m_total);
    m_bar->setValue(percent);
    // Under 500 ms this shows "Calculating...". After that, with nothing saved, it shows a zero
    // duration. Otherwise it shows the estimate with no minimum wait.
    m_timeLeft->setText(elapsed < 500 ? timeLeftText(m_total, m_saved, elapsed, 500)
                        : m_saved == 0 ? formatDuration(0)
                                       : timeLeftText(m_total, m_saved, elapsed, 0));
    m_taskbar->setProgress(static_cast<quint64>(percent), 100);
}

void CRBClickRecoverFileDlg::reject()
{
    // Cancels at once without asking, unlike the checked-files dialog. A second press is ignored.
    if (!m_thread || m_token.IsCancelled())
        return;
    m_token.Cancel();
    setWindowTitle(tr("Aborting..."));
    m_cancel->setEnabled(false);
}

void CRBClickRecoverFileDlg::onFinished()
{
    m_thread->wait();
    m_taskbar->clear();
    // A cancel takes precedence over a failure. A failure's reason is kept in m_failure for the
    // caller.
    if (m_status.cancelled() || m_token.IsCancelled()) {
        done(SaveCancelled);
        return;
    }
    if (m_status.failed()) {
        m_failure = QString::fromStdString(m_status.reason);
        done(SaveStopped);
        return;
    }
    m_bar->setValue(100);
    done(SaveDone);
}

// ---- completion dialog

QString damagedFileText(const DamagedFile& file, size_t shownRanges)
{
    // Clamped so the count fits the int that the plural text and arg take.
    const auto sectors = static_cast<int>(std::min<uint64_t>(file.unreadableSectors, INT32_MAX));
    QString text = sectors == 1 ? CSaveCompleteDlg::tr("1 unreadable sector saved as zeros")
                                : CSaveCompleteDlg::tr("%1 unreadable sectors saved as zeros").arg(sectors);
    if (file.missing.empty())
        return text;
    // First and last byte of each range, counted from the start of the file, as the command
    // line's damaged: lines give them.
    QStringList ranges;
    for (size_t i = 0; i < file.missing.size() && i < shownRanges; ++i)
        ranges << QStringLiteral("%1-%2").arg(file.missing[i].begin).arg(file.missing[i].end - 1);
    text += CSaveCompleteDlg::tr("; missing bytes %1").arg(ranges.join(QStringLiteral(", ")));
    // Ranges past shownRanges are only counted.
    if (file.missing.size() > shownRanges)
        text += CSaveCompleteDlg::tr(" and %1 more ranges").arg(file.missing.size() - shownRanges);
    return text;
}

CSaveCompleteDlg::CSaveCompleteDlg(QWidget* parent, const SaveReport& report) : QDialog(parent)
{
    setObjectName(QStringLiteral("saveCompleteDlg"));
    setWindowTitle(tr("Save"));
    auto* layout = new QVBoxLayout(this);

    // The heading reflects only the cancelled flag. A failure stop still reads "completed", with
    // its reason shown on the next line.
    m_heading = new QLabel(report.cancelled ? tr("Save is cancelled.") : tr("Saving is completed."), this);
    m_heading->setObjectName(QStringLiteral("completeHeading"));
    QFont headingFont = m_heading->font();
    headingFont.setBold(true);
    m_heading->setFont(headingFont);
    layout->addWidget(m_heading);

    // The run fills stopReason only for a failed status.
    if (!report.stopReason.isEmpty()) {
        auto* stop = new QLabel(tr("Saving stopped: %1").arg(report.stopReason), this);
        stop->setObjectName(QStringLiteral("stopReason"));
        stop->setWordWrap(true);
        layout->addWidget(stop);
    }

    m_count = new QLabel(tr("%1 files have already been recovered.").arg(report.recovered), this);
    m_count->setObjectName(QStringLiteral("recoveredCount"));
    m_size = new QLabel(tr("Total recovered size %1.").arg(formatSize(report.writtenBytes)), this);
    m_size->setObjectName(QStringLiteral("recoveredSize"));
    layout->addWidget(m_count);
    layout->addWidget(m_size);

    const QString location = report.location;
    m_location = new QLabel(this);
    m_location->setObjectName(QStringLiteral("savedLocation"));
    m_location->setTextFormat(Qt::RichText);
    m_location->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    m_location->setWordWrap(true);
    // The link's target and text are both HTML-escaped, because the label renders rich text and a
    // path may hold characters such as "&" or "<".
    m_location->setText(tr("Files are saved in: ") + QStringLiteral("<a href=\"%1\">%2</a>")
                                                        .arg(QUrl::fromLocalFile(location).toString().toHtmlEscaped(),
                                                             location.toHtmlEscaped()));
    connect(m_location, &QLabel::linkActivated, this,
            [this, location] { openOrShowLocation(this, QUrl::fromLocalFile(location)); });
    layout->addWidget(m_location);

    // The problem section and its list are built only when some file failed or was saved with
    // zeros.
    const size_t problems = report.failedFiles.size() + report.damagedFiles.size();
    if (problems > 0) {
        m_problems = new QLabel(this);
        m_problems->setObjectName(QStringLiteral("problemSummary"));
        m_problems->setWordWrap(true);
        QStringList parts;
        if (!report.failedFiles.empty())
            parts << tr("%n file(s) could not be saved whole.", nullptr, static_cast<int>(report.failedFiles.size()));
        if (!report.damagedFiles.empty())
            parts << tr("%n file(s) were saved with zeros where the device could not be read.", nullptr,
                        static_cast<int>(report.damagedFiles.size()));
        m_problems->setText(parts.join(QLatin1Char(' ')));
        layout->addWidget(m_problems);

        m_problemModel = new QStandardItemModel(0, 2, this);
        m_problemModel->setHorizontalHeaderLabels({tr("File"), tr("Problem")});
        for (const FailedFile& f : report.failedFiles) {
            // partial separates files saved in part from files not saved at all.
            const QString what = f.partial ? tr("Saved in part: %1").arg(QString::fromStdString(f.reason))
                                           : tr("Not saved: %1").arg(QString::fromStdString(f.reason));
            m_problemModel->appendRow({new QStandardItem(fromPath(f.path)), new QStandardItem(what)});
        }
        for (const DamagedFile& d : report.damagedFiles) {
            auto* problem = new QStandardItem(damagedFileText(d, kShownRanges));
            // Every range in the tooltip: a file over a dead area may miss many.
            if (d.missing.size() > kShownRanges)
                problem->setToolTip(damagedFileText(d, d.missing.size()));
            m_problemModel->appendRow({new QStandardItem(fromPath(d.path)), problem});
        }
        // Makes every cell read-only, so the list cannot be edited in place.
        for (int row = 0; row < m_problemModel->rowCount(); ++row)
            for (int column = 0; column < 2; ++column)
                m_problemModel->item(row, column)->setEditable(false);

        auto* list = new QTreeView(this);
        list->setObjectName(QStringLiteral("problemList"));
        list->setModel(m_problemModel);
        list->setRootIsDecorated(false);
        list->setAlternatingRowColors(true);
        list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
        list->header()->setStretchLastSection(false);
        list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
        // The list stays hidden until toggled. adjustSize then grows or shrinks the dialog to fit.
        list->setVisible(false);
        auto* toggle = new QPushButton(tr("Show the list"), this);
        toggle->setObjectName(QStringLiteral("showProblems"));
        toggle->setCheckable(true);
        connect(toggle, &QPushButton::toggled, this, [this, list, toggle](bool on) {
            list->setVisible(on);
            toggle->setText(on ? tr("Hide the list") : tr("Show the list"));
            adjustSize();
        });
        auto* row = new QHBoxLayout;
        row->addWidget(toggle);
        row->addStretch(1);
        layout->addLayout(row);
        layout->addWidget(list, 1);
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    setMinimumWidth(400);
}

} // namespace brv::gui
