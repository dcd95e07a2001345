/*
 * Previews one found file: CanPreview screens it, then ShowPreview makes a private per-process
 * folder under previewBaseFolder, runs CPreviewLoadingDlg to copy the file there on a worker
 * thread, opens the preview dialog on the copy and removes the folder. While a preview is open its
 * folder is also recorded in a mutex-guarded global, so an exit handler can remove it if the
 * process exits before ShowPreview returns. CleanStalePreviewFolders removes folders whose name
 * carries the pid of a process that no longer exists. The loading dialog starts its thread only
 * once shown, cancels through a shared token and settles on Loaded or NotLoaded only after the
 * thread has finished.
 */
#include "preview.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/file_node.h"
#include "output/recovery_writer.h"
#include "preview_dialog.h"
#include "save_dialogs.h"

namespace brv::gui {

namespace {

class PreviewText {
    Q_DECLARE_TR_FUNCTIONS(Preview)
};

const QLatin1String kFolderPrefix("preview-");

// The folder of the preview on screen, removed at exit should the process end while it is
// open (a normal unwind removes it earlier). Guarded: exit may run on another thread.
std::mutex s_activeMutex;
std::string s_activeFolder;

void removeActiveFolder()
{
    std::lock_guard guard(s_activeMutex);
    if (s_activeFolder.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(s_activeFolder, ignored);
    s_activeFolder.clear();
}

void setActiveFolder(const QString& folder)
{
    // The exit handler is registered once, on the first preview; a function-local static is
    // initialised only once, even across threads.
    static const bool registered = [] { return std::atexit(removeActiveFolder) == 0; }();
    (void)registered;
    std::lock_guard guard(s_activeMutex);
    s_activeFolder = QFile::encodeName(folder).toStdString();
}

// Forgets the folder once its owner has removed it.
struct ActiveFolder {
    explicit ActiveFolder(const QString& folder) { setActiveFolder(folder); }
    // Only forgets the path; the folder itself is removed by the QTemporaryDir in ShowPreview.
    ~ActiveFolder()
    {
        std::lock_guard guard(s_activeMutex);
        s_activeFolder.clear();
    }
    ActiveFolder(const ActiveFolder&) = delete;
    ActiveFolder& operator=(const ActiveFolder&) = delete;
};

bool processGone(qint64 pid)
{
    // Signal 0 only probes for the process; only ESRCH means it is gone, so a process of another
    // user (EPERM) counts as alive and its folder is kept.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The copy keeps the original's extension (some picture formats are known by it alone), but
// nothing else of a name that came off a damaged disk.
QString copyName(const CFileNode* node)
{
    const IFileProperties* props = node ? node->GetProperties() : nullptr;
    const QString name = props ? QString::fromStdU16String(std::u16string(props->NameView())) : QString();
    const QString suffix = QFileInfo(name).suffix();
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]{1,8}$"));
    // "IMG_1.CR2" gives "preview.CR2" and "a.tar.gz" gives "preview.gz"; a suffix such as "jpg!"
    // or one longer than 8 characters fails the pattern and the copy is just "preview".
    return plain.match(suffix).hasMatch() ? QStringLiteral("preview.") + suffix : QStringLiteral("preview");
}

void information(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Information, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                    parent);
    box.exec();
}

} // namespace

bool CanPreview(CFileNode* node, QString* reason)
{
    auto refuse = [reason](const QString& why) {
        if (reason)
            *reason = why;
        return false;
    };
    const IFileProperties* props = node ? node->GetProperties() : nullptr;
    if (!props)
        return refuse(PreviewText::tr("Cannot preview this file."));
    const bool attributesKnown = (props->GetValidFields() & MaskAttributes) != 0;
    // Folders carry no size of their own: ask about the folder before the size, so that it
    // is named for what it is.
    if (attributesKnown && props->IsFolder())
        return refuse(PreviewText::tr("Cannot preview directory."));
    if (props->GetSize() == 0)
        return refuse(PreviewText::tr("Cannot preview this file."));
    // With unknown attributes the encryption and size-limit checks cannot be made, and the file is
    // allowed.
    if (!attributesKnown)
        return true;
    if (props->GetAttributes() & AttrEncrypted)
        return refuse(PreviewText::tr("Cannot preview encrypted file."));
    // The 80 MiB limit is applied only when the size field is marked valid.
    if ((props->GetValidFields() & MaskSize) && props->GetSize() > kMaxPreviewBytes)
        return refuse(PreviewText::tr("The file is too big to preview. (Max size: 80M)"));
    return true;
}

QString previewSizeText(uint64_t bytes)
{
    constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    if (bytes >= kGiB)
        return PreviewText::tr("%1 GBs").arg(static_cast<double>(bytes) / kGiB, 0, 'f', 2);
    // bytes > kMiB - 1 means bytes >= 1 MiB: 1572864 gives "1.50 MBs", 1023 gives "1023 Bytes".
    if (bytes > kMiB - 1)
        return PreviewText::tr("%1 MBs").arg(static_cast<double>(bytes) / kMiB, 0, 'f', 2);
    if (bytes > kKiB - 1)
        return PreviewText::tr("%1 KBs").arg(static_cast<double>(bytes) / kKiB, 0, 'f', 2);
    return PreviewText::tr("%1 Bytes").arg(bytes);
}

QString previewBaseFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // Relative values are to be ignored, as the XDG base directory rules say.
    if (!runtime.isEmpty() && runtime.startsWith('/') && QFileInfo(QFile::decodeName(runtime)).isDir())
        return QFile::decodeName(runtime) + QStringLiteral("/brevindel");
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/brevindel");
}

void CleanStalePreviewFolders()
{
    QDir base(previewBaseFolder());
    const QStringList entries =
        base.entryList({kFolderPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        // preview-<pid>-XXXXXX
        const QStringList parts = entry.mid(kFolderPrefix.size()).split(QLatin1Char('-'));
        bool isPid = false;
        const qint64 pid = parts.value(0).toLongLong(&isPid);
        // This run's own folders are never removed here, even if their name matches.
        if (isPid && pid != QCoreApplication::applicationPid() && processGone(pid))
            QDir(base.filePath(entry)).removeRecursively();
    }
}

void ShowPreview(QWidget* parent, CFileNode* node, const ScanSource& source)
{
    QString reason;
    if (!CanPreview(node, &reason)) {
        information(parent, reason);
        return;
    }
    const QString base = previewBaseFolder();
    if (!QDir().mkpath(base)) {
        information(parent, PreviewText::tr("Cannot preview this file."));
        return;
    }
    ::chmod(QFile::encodeName(base).constData(), 0700);
    // A private folder rather than a guessable name in a shared one: no one else can swap the
    // copy for a link, or read what came off the card.
    QTemporaryDir folder(base + QLatin1Char('/') + kFolderPrefix +
                         QString::number(QCoreApplication::applicationPid()) + QStringLiteral("-XXXXXX"));
    if (!folder.isValid()) {
        information(parent, PreviewText::tr("Cannot preview this file."));
        return;
    }
    // Destroyed before folder; every return from here on removes the folder explicitly.
    ActiveFolder active(folder.path());
    const QString path = folder.filePath(copyName(node));

    int loaded = CPreviewLoadingDlg::NotLoaded;
    bool failed = false;
    {
        // Scoped so the dialog, whose destructor waits for its copy thread, is gone before the
        // folder is removed.
        CPreviewLoadingDlg loading(parent, node, source.device, path);
        loaded = loading.exec();
        failed = loading.failed();
    }
    if (loaded != CPreviewLoadingDlg::Loaded) {
        folder.remove();
        // Only a failed copy is reported; a cancelled one ends without a message.
        if (failed)
            information(parent, PreviewText::tr("Cannot preview this file."));
        return;
    }
    // The copy keeps the original's read-only attribute; the folder must stay removable.
    ::chmod(QFile::encodeName(path).constData(), 0600);
    {
        CFilePreviewDlg preview(parent, path,
                                QString::fromStdU16String(std::u16string(node->GetProperties()->NameView())));
        preview.exec();
    }
    folder.remove();
}

// ---- loading dialog

CPreviewLoadingDlg::CPreviewLoadingDlg(QWidget* parent, CFileNode* node, IStorageDev* device,
                                       const QString& path)
    : QDialog(parent), m_node(node), m_device(device), m_path(QFile::encodeName(path).toStdString())
{
    setObjectName(QStringLiteral("previewLoadingDlg"));
    setWindowTitle(tr("Loading..."));
    const IFileProperties* props = node ? node->GetProperties() : nullptr;
    // Without properties the total is 0, and onPosition then leaves the bar at 0.
    m_total = props ? props->GetSize() : 0;

    m_size = new QLabel(previewSizeText(m_total), this);
    m_size->setObjectName(QStringLiteral("previewSize"));
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("previewBar"));
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    m_cancel = buttons->button(QDialogButtonBox::Cancel);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(buttons, &QDialogButtonBox::rejected, this, &CPreviewLoadingDlg::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_size);
    layout->addWidget(m_bar);
    layout->addWidget(buttons);
    setMinimumWidth(320);

    // Progress from the worker thread reaches onPosition through this relay's signal.
    m_relay = new CRecoverRelay(this, &m_token);
    connect(m_relay, &CRecoverRelay::positionChanged, this, &CPreviewLoadingDlg::onPosition);
}

CPreviewLoadingDlg::~CPreviewLoadingDlg()
{
    // Reached while the copy may still run: cancel and wait so the thread never outlives the
    // dialog whose m_status and relay it uses.
    if (m_thread) {
        m_token.Cancel();
        m_thread->wait();
        delete m_thread;
    }
}

void CPreviewLoadingDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    // Once on screen, so that a quick copy still shows where the wait came from.
    QTimer::singleShot(0, this, &CPreviewLoadingDlg::start);
}

void CPreviewLoadingDlg::start()
{
    // A Cancel pressed before the queued start ran has already closed the dialog through reject,
    // so no thread is made.
    if (m_token.IsCancelled())
        return;
    m_thread = QThread::create([this] {
        Progress progress(m_relay, &m_token);
        // m_status is written on the worker thread and read in onFinished only after wait().
        m_status = RecoverSingleFile(m_device, m_node, m_path, progress);
    });
    connect(m_thread, &QThread::finished, this, &CPreviewLoadingDlg::onFinished);
    m_thread->start();
}

void CPreviewLoadingDlg::onPosition(quint64 written)
{
    if (m_total > 0)
        m_bar->setValue(static_cast<int>(std::min<uint64_t>(written, m_total) * 100 / m_total));
}

void CPreviewLoadingDlg::reject()
{
    if (!m_thread) {
        // Not started yet: there is nothing to wait for.
        m_token.Cancel();
        m_status = Status::Cancelled();
        done(NotLoaded);
        return;
    }
    // A second Cancel while the thread winds down does nothing; the dialog closes from onFinished.
    if (m_token.IsCancelled())
        return;
    m_token.Cancel();
    m_cancel->setEnabled(false);
}

void CPreviewLoadingDlg::onFinished()
{
    m_thread->wait();
    // A cancel turns any result that is not a failure into Cancelled, even a finished copy, so it
    // is NotLoaded; a failure is kept so that failed() still reports it.
    if (m_token.IsCancelled() && !m_status.failed())
        m_status = Status::Cancelled();
    if (!m_status.ok()) {
        done(NotLoaded);
        return;
    }
    m_bar->setValue(100);
    done(Loaded);
}

} // namespace brv::gui
