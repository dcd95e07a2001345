/*
 * Saves a finished scan to a file, remembers which disk image it came from, and opens further
 * volumes the scan found. SaveScanAs asks for a path and hands it to SaveScanTo. SaveScanTo
 * refuses unfinished scans and places on the scanned source, then stores the image path in
 * QSettings under the scan file's path for RememberedScanImage. CFoundVolumesDialog lists the
 * candidates of a CKeptScan and returns the chosen index, which BuildFoundVolume builds on a
 * worker thread while a CBuildDirectoryDlg shows progress through CBuildRelay's queued signals.
 * NameVolumesAsShown then gives volume nodes the names they are displayed under.
 */
#include "scan_files.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include "app/config.h"
#include "file_list_model.h"
#include "formats.h"
#include "location_opener.h"
#include "save_flow.h"
#include "scan/scan_run.h"
#include "scan/scan_session.h"
#include "scan_dialogs.h"
#include "shell/destination_checks.h"

namespace brv::gui {

namespace {

// The settings group that maps saved scan files to the images they were made from.
const QString kScanImagesGroup = QStringLiteral("scanFiles/images");

QString productTitle()
{
    return QString::fromStdString(AppConfig().GetProductTitle());
}

// Beside the window and type preferences.
QSettings scanSettings()
{
    // A new QSettings object is made and returned on each call.
    return QSettings(QStringLiteral("Ondrix"), QStringLiteral("Brevindel"));
}

// QSettings keys cannot hold every character a path can: the path goes in hex.
QString settingsKey(const QString& scanPath)
{
    // The absolute path in the local file-name encoding, written as hex: "/a" becomes the key
    // "scanFiles/images/2f61".
    return kScanImagesGroup + QLatin1Char('/') +
           QString::fromLatin1(QFile::encodeName(QFileInfo(scanPath).absoluteFilePath()).toHex());
}

// The file-system names the command line's search prints.
QString fileSystemText(uint32_t type)
{
    const char* name = FileSystemShortName(type);
    // A type without a short name shows as the translated "Unknown".
    return name ? QString::fromLatin1(name) : QCoreApplication::translate("FoundVolumes", "Unknown");
}

// A tree build's progress, carried to the GUI thread; never touches a widget itself.
class CBuildRelay : public QObject, public IProgressSink {
    Q_OBJECT
  public:
    void OnStage(uint32_t textId, std::u16string_view text, uint64_t total) override
    {
        // Called on the worker thread. The view is copied into a QString here because the queued
        // signal reaches the GUI-thread dialog only later, and a view does not own its text.
        emit stage(textId, QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())), total);
    }
    // Like OnStage, this runs on the worker thread, and the receivers on the GUI thread get it
    // queued.
    void OnPosition(uint64_t position, uint64_t total) override { emit this->position(position, total); }

  signals:
    void stage(quint32 textId, const QString& text, quint64 total);
    void position(quint64 position, quint64 total);
};

} // namespace

CKeptScan::CKeptScan(std::unique_ptr<ScanSession> session, std::vector<size_t> shown, QObject* parent)
    : QObject(parent), m_session(std::move(session)), m_shown(std::move(shown))
{
    setObjectName(QStringLiteral("keptScan"));
}

CKeptScan::~CKeptScan() = default;

size_t CKeptScan::otherVolumeCount() const
{
    const size_t all = m_session->Candidates().size();
    // Candidates not in the shown result, never below 0: five candidates with two shown give 3.
    return all > m_shown.size() ? all - m_shown.size() : 0;
}

QString SuggestedScanFileName(const ScanSource& source)
{
    // An image is named by its file name alone, a device by its display name.
    QString name = source.imagePath.empty()
                       ? source.displayName
                       : QFileInfo(QFile::decodeName(source.imagePath.c_str())).fileName();
    // A device's name may hold a slash ("/media/card") or brackets: keep letters and digits.
    for (QChar& c : name)
        if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('.'))
            c = QLatin1Char('_');
    // A name left empty becomes "scan"; "/media/card" becomes "_media_card.brvscan".
    if (name.isEmpty())
        name = QStringLiteral("scan");
    return name + QStringLiteral(".brvscan");
}

bool SaveScanTo(ScanSession& session, const ScanSource& source, const QString& path, QString* error)
{
    // Every refusal goes through here, and error may be null.
    auto refuse = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    // Only a complete session is saved.
    if (!session.Complete())
        return refuse(QCoreApplication::translate(
            "ScanFiles", "The scan was stopped before its end; only a finished scan can be saved."));
    const QFileInfo target(path);
    const std::string folder = QFile::encodeName(target.absolutePath()).toStdString();
    const shell::ScannedSource scanned{source.disk, source.entry, source.inventory, source.imagePath};
    // A scan file written on the card would overwrite what is being recovered.
    if (shell::DestinationOnSource(folder, scanned) ||
        (!source.imagePath.empty() &&
         target.absoluteFilePath() ==
             QFileInfo(QFile::decodeName(source.imagePath.c_str())).absoluteFilePath()))
        return refuse(QCoreApplication::translate(
            "ScanFiles",
            "This place is on the drive being recovered. Please choose a folder on another drive."));
    const Status saved = session.SaveScan(QFile::encodeName(target.absoluteFilePath()).toStdString());
    if (!saved.ok())
        return refuse(QCoreApplication::translate("ScanFiles", "The scan could not be saved: %1")
                          .arg(QString::fromStdString(saved.reason)));
    // For an image, its path is stored under the scan file's key. For a device, any old entry
    // under that key is removed, so a reused file name offers no stale image.
    QSettings settings = scanSettings();
    if (!source.imagePath.empty())
        settings.setValue(settingsKey(path), QFile::decodeName(source.imagePath.c_str()));
    else
        settings.remove(settingsKey(path));
    return true;
}

void SaveScanAs(QWidget* parent, ScanSession& session, const ScanSource& source)
{
    // The dialog opens in the last folder used for saving, with the suggested name.
    const QString path = QFileDialog::getSaveFileName(
        parent, QCoreApplication::translate("ScanFiles", "Save Scan"),
        LastSaveFolder() + QLatin1Char('/') + SuggestedScanFileName(source),
        QCoreApplication::translate("ScanFiles", "Saved scans (*.brvscan);;All files (*)"));
    // An empty path means the person cancelled.
    if (path.isEmpty())
        return;
    QString error;
    if (!SaveScanTo(session, source, path, &error)) {
        QMessageBox::warning(parent, productTitle(), error);
        return;
    }
    // Only a successful save updates the remembered folder.
    RememberSaveFolder(QFileInfo(path).absolutePath());
    QMessageBox done(QMessageBox::Information, productTitle(),
                     QCoreApplication::translate("ScanFiles", "The scan is saved."), QMessageBox::Ok, parent);
    done.setInformativeText(QCoreApplication::translate(
                                "ScanFiles",
                                "Saved as: %1\nOpen it later with \"Open Saved Scan…\" to see this result "
                                "again without scanning; the card or image must be connected.")
                                .arg(QDir::toNativeSeparators(path)));
    done.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* openFolder =
        done.addButton(QCoreApplication::translate("ScanFiles", "Open Folder"), QMessageBox::ActionRole);
    openFolder->setObjectName(QStringLiteral("openScanFolderButton"));
    done.setDefaultButton(QMessageBox::Ok);
    // exec() runs a nested event loop until the box closes; clickedButton() then tells whether
    // Open Folder was chosen.
    done.exec();
    if (done.clickedButton() == openFolder)
        openOrShowLocation(parent, QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

QString RememberedScanImage(const QString& scanPath)
{
    const QString image = scanSettings().value(settingsKey(scanPath)).toString();
    // Empty when nothing is stored or the image no longer exists, so the caller never gets a path
    // to a missing file.
    return !image.isEmpty() && QFileInfo::exists(image) ? image : QString();
}

CFoundVolumesDialog::CFoundVolumesDialog(const CKeptScan& scan, QWidget* parent)
    : QDialog(parent), m_list(new QTreeWidget), m_open(nullptr)
{
    setObjectName(QStringLiteral("foundVolumesDialog"));
    setWindowTitle(tr("Volumes Found"));
    auto* intro = new QLabel(
        tr("The scan found these volumes on the device. A card that was formatted again may still hold "
           "the files of an older volume: open it to see them. The higher the score, the more of the "
           "volume was found."));
    intro->setWordWrap(true);

    m_list->setObjectName(QStringLiteral("foundVolumesList"));
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setAllColumnsShowFocus(true);
    m_list->setAccessibleName(tr("Volumes found"));
    m_list->setHeaderLabels({tr("#"), tr("File system"), tr("Start"), tr("Size"), tr("Score"), tr("Folders"),
                             tr("Files"), tr("Shown")});
    const CandidateList& candidates = scan.session().Candidates();
    const std::vector<size_t>& shown = scan.shown();
    QTreeWidgetItem* first = nullptr;
    QTreeWidgetItem* firstOther = nullptr;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const CSearchedPartitionInfo& c = *candidates[i];
        // A linear search of shown for each candidate.
        const bool inResult = std::find(shown.begin(), shown.end(), i) != shown.end();
        auto* item = new QTreeWidgetItem(m_list);
        item->setText(0, QString::number(i + 1));
        item->setText(1, fileSystemText(c.fileSystemType));
        item->setText(2, QString::number(c.partitionStart));
        // The size is sectorCount times kSectorSize bytes.
        item->setText(3, formatSize(c.sectorCount * kSectorSize));
        item->setText(4, QString::number(c.score));
        item->setText(5, QString::number(c.foldersMatched));
        item->setText(6, QString::number(c.filesMatched));
        // "in the result" takes precedence over "suggested".
        item->setText(7, inResult ? tr("in the result") : c.suggested ? tr("suggested") : QString());
        // The candidate's index is kept on column 0 for chosen().
        item->setData(0, Qt::UserRole, int(i));
        for (int column : {0, 2, 3, 4, 5, 6})
            item->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
        if (!first)
            first = item;
        if (!inResult && !firstOther)
            firstOther = item;
    }
    for (int column = 0; column < m_list->columnCount(); ++column)
        m_list->resizeColumnToContents(column);
    // The first volume not already in the result is preselected, otherwise the first row; with no
    // candidates, no row is current.
    if (QTreeWidgetItem* current = firstOther ? firstOther : first)
        m_list->setCurrentItem(current);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    m_open = buttons->addButton(tr("Open"), QDialogButtonBox::AcceptRole);
    m_open->setObjectName(QStringLiteral("foundVolumesOpen"));
    m_open->setDefault(true);
    // Open is enabled only while a row is current, and activating a row accepts only when there is
    // an item.
    m_open->setEnabled(m_list->currentItem() != nullptr);
    connect(m_list, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current) { m_open->setEnabled(current != nullptr); });
    connect(m_list, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        if (item)
            accept();
    });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(m_list, 1);
    layout->addWidget(buttons);
    m_list->setFocus();
    // The width is at least the header's full length plus 40 pixels, so every column fits without
    // scrolling.
    resize(std::max(sizeHint().width(), m_list->header()->length() + 40), sizeHint().height());
}

int CFoundVolumesDialog::chosen() const
{
    const QTreeWidgetItem* item = m_list->currentItem();
    // -1 when no row is current.
    return item ? item->data(0, Qt::UserRole).toInt() : -1;
}

TreePtr BuildFoundVolume(QWidget* mainWindow, ScanSession& session, size_t candidate, QString* error)
{
    // token, relay and built live on this stack frame and the worker uses them by reference, so
    // the function must not return before the thread ends.
    CancelToken token;
    CBuildRelay relay;
    Outcome<TreePtr> built;
    // The dialog stays usable while the main window is disabled: it is not its child.
    auto* dialog = new CBuildDirectoryDlg;
    // The token lives on this frame, so the dialog that uses it is deleted below, before the token
    // goes.
    dialog->setCancelToken(&token);
    QObject::connect(&relay, &CBuildRelay::stage, dialog,
                     [dialog](quint32 id, const QString& text, quint64 total) {
                         dialog->begin(CBuildDirectoryDlg::stageText(id, text), total);
                     });
    QObject::connect(&relay, &CBuildRelay::position, dialog, &CBuildDirectoryDlg::setPosition);
    // The close box only hides a progress dialog; nothing else here would bring it back.
    QObject::connect(dialog, &CScanProgressDialog::hiddenByUser, dialog, &QWidget::show,
                     Qt::QueuedConnection);
    dialog->keepAbove(mainWindow);
    dialog->show();

    // The lambda runs on the new thread; Progress passes reports to relay and gives the build the
    // token to check.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        Progress progress(&relay, &token);
        built = BuildCandidateTree(session, candidate, {}, progress);
    }));
    thread->setObjectName(QStringLiteral("volume build"));
    // The nested loop keeps the GUI thread running until the thread's finished signal quits it, so
    // queued progress reaches the dialog and Cancel can be clicked.
    QEventLoop loop;
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    // wait() ensures the thread has fully ended before the unique_ptr destroys it.
    thread->wait();
    // Reports still queued for the dialog go with it.
    delete dialog;
    // Undoes the disabling done by keepAbove.
    if (mainWindow)
        mainWindow->setEnabled(true);

    if (!built.value) {
        if (error)
            *error = built.status.cancelled() ? QString() : QString::fromStdString(built.status.reason);
        return nullptr;
    }
    // The built volume goes under a new node named "Root", and release() hands it over to that
    // node.
    TreePtr root(new CFileSystemNode);
    root->SetProperties(new CMyFileProperties(u"Root"));
    root->AppendChild(built.value.release());
    // Recount runs after the child is added, so the root's totals include the volume.
    root->Recount();
    return root;
}

void NameVolumesAsShown(CFileNode* root)
{
    // A null root leaves nothing to rename.
    if (!root)
        return;
    for (CFileNode* volume = root->GetFirstChild(); volume; volume = volume->GetNextSibling()) {
        IFileProperties* old = volume->GetProperties();
        // Only file-system roots that have properties are renamed.
        if (!volume->IsFileSystemRoot() || !old)
            continue;
        QString shown = nodeName(volume);
        const std::u16string_view stored = old->NameView();
        // A volume whose stored name already matches is left alone.
        if (shown == QString::fromUtf16(stored.data(), static_cast<qsizetype>(stored.size())))
            continue;
        // A label may hold what no folder name can.
        for (QChar& c : shown)
            if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
                c = QLatin1Char('_');
        // Trimmed, then cut to kMaxName - 1 characters.
        shown = shown.trimmed().left(int(CMyFileProperties::kMaxName) - 1);
        // A name that would be empty, or would mean the current or parent folder, leaves the
        // stored name in place.
        if (shown.isEmpty() || shown == QLatin1String(".") || shown == QLatin1String(".."))
            continue;
        // State flags and check state carry over, so the volume's selection is unchanged.
        auto* renamed = new CMyFileProperties(shown.toStdU16String(), old->GetStateFlags());
        renamed->SetCheckState(old->GetCheckState());
        volume->SetProperties(renamed);
        // The old properties are deleted only after the node holds the new ones.
        delete old;
    }
}

} // namespace brv::gui

#include "scan_files.moc"
