/*
 * Copies a whole device into an image file on a worker thread, keeping a map beside the image so
 * that a later copy to the same file goes on where this one stopped. MakeImageOfDevice asks for a
 * path. MakeImageTo checks the folder, refuses any target on the source, runs the dialog modally
 * and reports the outcome. The dialog starts the copy once it is shown. Progress comes back
 * through a relay as a queued signal, and a timer refreshes the unreadable count every 500 ms.
 * When the worker ends, the dialog saves the map and closes Accepted or Rejected. Cancel only sets
 * the token; the dialog closes when the worker returns.
 */
#include "image_rescue_dialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

#include "roles.h"
#include "save_flow.h"
#include "scan_dialogs.h"

namespace brv::gui {

// Passes the copy's position from the worker to the dialog, queued.
class CImageProgressRelay : public QObject, public IProgressSink {
    Q_OBJECT
  public:
    using QObject::QObject;
    // Called on the worker thread. The relay lives in the GUI thread, so the connection to the
    // dialog runs queued and onPosition runs in the GUI thread.
    void OnPosition(uint64_t position, uint64_t total) override { emit positionChanged(position, total); }

  signals:
    void positionChanged(quint64 position, quint64 total);
};

namespace {

void tell(QWidget* parent, QMessageBox::Icon icon, const QString& text)
{
    // When unattended, the text goes to stderr and no modal box waits for a click.
    if (isUnattended()) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return;
    }
    QMessageBox box(icon, QCoreApplication::applicationName(), text, QMessageBox::Ok, parent);
    box.exec();
}

shell::ScannedSource scannedSource(const ScanSource& source)
{
    // Copies the source fields one by one into the shell's type for DestinationOnSource.
    return {source.disk, source.entry, source.inventory, source.imagePath};
}

} // namespace

QString imageMapPath(const QString& imagePath)
{
    // "/media/usb/card.img" has its map at "/media/usb/card.img.map".
    return imagePath + QStringLiteral(".map");
}

uint64_t diskIoErrorCount(const std::string& diskName, const std::string& sysfsRoot)
{
    // A name off sysfs, but never a path of its own.
    if (diskName.empty() || diskName.find('/') != std::string::npos || diskName == "." || diskName == "..")
        return 0;
    // A name such as "sdb" reads sysfsRoot + "/block/sdb/device/ioerr_cnt". The checks above keep
    // a name from climbing out of "block".
    std::ifstream in(sysfsRoot + "/block/" + diskName + "/device/ioerr_cnt");
    std::string text;
    // A missing file or an empty read counts as no errors.
    if (!(in >> text))
        return 0;
    // The kernel writes it in hexadecimal ("0x1a").
    try {
        // Base 0 takes "0x1a" as 26 and plain decimal as well. Text that does not parse, or is out
        // of range, throws and gives 0.
        return std::stoull(text, nullptr, 0);
    } catch (...) {
        return 0;
    }
}

CImageRescueDlg::CImageRescueDlg(QWidget* parent, IStorageDev* device, const QString& imagePath)
    : QDialog(parent), m_device(device), m_imagePath(imagePath)
{
    setObjectName(QStringLiteral("imageRescueDialog"));
    setWindowTitle(tr("Creating an image"));
    auto* what = new QLabel(tr("Copying the whole device into %1. The parts that read are copied first; "
                               "the device is never written.")
                                .arg(QDir::toNativeSeparators(imagePath)),
                            this);
    what->setWordWrap(true);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("imageProgress"));
    // Tenths of a percent: 0 to 1000 is fine-grained and still fits an int.
    m_bar->setRange(0, 1000);
    m_bar->setValue(0);
    m_bar->setAccessibleName(tr("Creating an image"));
    auto* row = new QHBoxLayout;
    auto* caption = new QLabel(tr("Could not be read:"), this);
    m_unreadable = new QLabel(CIntelligentSearchingDialog::unreadableText(0), this);
    m_unreadable->setObjectName(QStringLiteral("imageUnreadable"));
    m_unreadable->setAccessibleName(caption->text());
    caption->setBuddy(m_unreadable);
    row->addWidget(caption);
    row->addWidget(m_unreadable, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    m_cancel = buttons->button(QDialogButtonBox::Cancel);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setToolTip(
        tr("Stop; what was copied is kept, and a later copy to the same file goes on from there."));
    connect(buttons, &QDialogButtonBox::rejected, this, &CImageRescueDlg::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(what);
    layout->addWidget(m_bar);
    layout->addLayout(row);
    layout->addWidget(buttons);
    // Wide enough for about 60 average characters of the font.
    setMinimumWidth(fontMetrics().averageCharWidth() * 60);

    // A child of the dialog, created in the GUI thread and deleted with the dialog.
    m_relay = new CImageProgressRelay(this);
    connect(m_relay, &CImageProgressRelay::positionChanged, this, &CImageRescueDlg::onPosition);
    // The unreadable count is polled from the map twice a second, not on every position signal.
    m_timer.setInterval(500);
    connect(&m_timer, &QTimer::timeout, this, &CImageRescueDlg::showUnreadable);
}

// The worker's lambda uses this and its members, so the destructor cancels the copy and waits for
// it before anything is freed.
CImageRescueDlg::~CImageRescueDlg()
{
    if (m_thread) {
        m_token.Cancel();
        m_thread->wait();
        delete m_thread;
    }
}

void CImageRescueDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // showEvent runs on each show; m_started lets the copy start only the first time.
    if (m_started)
        return;
    m_started = true;
    // Deferred to the event loop, so the dialog is painted before the map is loaded.
    QTimer::singleShot(0, this, &CImageRescueDlg::start);
}

void CImageRescueDlg::start()
{
    // Cancelling before start ran leaves the token set, and nothing is started.
    if (m_token.IsCancelled())
        return;
    // An earlier copy into the same file left its map: go on from it.
    std::string error;
    const std::string mapPath = QFile::encodeName(imageMapPath(m_imagePath)).toStdString();
    // If the map cannot be loaded, the dialog closes Rejected with a reason, which MakeImageTo
    // shows.
    if (!m_map.Load(mapPath, error)) {
        m_failure = tr("The map %1 beside the image cannot be read: %2")
                        .arg(imageMapPath(m_imagePath), QString::fromStdString(error));
        done(Rejected);
        return;
    }
    // The mapped device refers to the device and the map, and is kept as a member so it outlives
    // the worker.
    m_mapped = std::make_unique<CMappedDevice>(*m_device, m_map);
    m_timer.start();
    const std::string out = QFile::encodeName(m_imagePath).toStdString();
    // The worker writes m_result; the GUI thread reads it only in onFinished, after wait().
    m_thread = QThread::create([this, out] {
        Progress progress(m_relay, &m_token);
        m_result = RescueToImage(*m_mapped, m_map, out, progress);
    });
    // finished is emitted from the worker thread, so onFinished runs queued in the GUI thread.
    connect(m_thread, &QThread::finished, this, &CImageRescueDlg::onFinished);
    m_thread->start();
}

void CImageRescueDlg::onPosition(quint64 position, quint64 total)
{
    // A total of zero leaves the bar alone, and min clamps any overshoot: 512 MiB of 2 GiB gives
    // 250.
    if (total > 0)
        m_bar->setValue(static_cast<int>(std::min<quint64>(position, total) * 1000 / total));
}

void CImageRescueDlg::showUnreadable()
{
    m_unreadable->setText(CIntelligentSearchingDialog::unreadableText(m_map.UnreadableSectors()));
}

// Escape and the Cancel button both end up here. Before the worker exists the dialog closes at
// once. Once it runs, the token is set and the dialog stays open until onFinished closes it.
void CImageRescueDlg::reject()
{
    if (!m_thread) {
        m_token.Cancel();
        done(Rejected);
        return;
    }
    m_token.Cancel();
    m_cancel->setEnabled(false);
    setWindowTitle(tr("Cancelling..."));
}

void CImageRescueDlg::onFinished()
{
    // Waiting makes sure the thread has fully ended before m_result and the map are read.
    m_thread->wait();
    m_timer.stop();
    // One last refresh after the timer stops, so the final count is shown.
    showUnreadable();
    if (m_result.status.failed())
        m_failure = QString::fromStdString(m_result.status.reason);
    // Kept also when cancelled: the next copy goes on from it.
    std::string error;
    // The map is saved only when the result says the copy opened. A save error is recorded only
    // when there is no earlier failure, so the first reason is the one shown.
    if (m_result.opened &&
        !m_map.Save(QFile::encodeName(imageMapPath(m_imagePath)).toStdString(), "brevindel", error) &&
        m_failure.isEmpty())
        m_failure = tr("The map beside the image cannot be written: %1").arg(QString::fromStdString(error));
    // A status that is not ok, or any failure text, closes the dialog Rejected. If the text is
    // empty, MakeImageTo shows nothing.
    if (!m_result.status.ok() || !m_failure.isEmpty()) {
        done(Rejected);
        return;
    }
    m_bar->setValue(m_bar->maximum());
    done(Accepted);
}

QString MakeImageOfDevice(QWidget* parent, const ScanSource& source)
{
    // Suggests "card.img" in the folder last saved to.
    const QString suggested = QDir(LastSaveFolder()).filePath(QStringLiteral("card.img"));
    const QString path = QFileDialog::getSaveFileName(parent, CImageRescueDlg::tr("Save the image as"),
                                                      suggested, CImageRescueDlg::tr("Disk images (*.img)"));
    // An empty path means the file dialog was cancelled; nothing happens and an empty string comes
    // back.
    if (path.isEmpty())
        return {};
    return MakeImageTo(parent, source, path);
}

QString MakeImageTo(QWidget* parent, const ScanSource& source, const QString& imagePath,
                    const shell::DestinationPaths& paths)
{
    // Without a device there is nothing to copy; an empty result and no message.
    if (!source.device)
        return {};
    const QFileInfo info(imagePath);
    const QString folder = info.absolutePath();
    const std::string folderPath = QFile::encodeName(folder).toStdString();
    // The folder is what gets checked, not the file, which may not exist yet.
    const int code = shell::ValidateDestination(folderPath);
    if (code != shell::DestinationValid) {
        tell(parent, QMessageBox::Warning,
             QCoreApplication::translate("DestinationCheck", shell::DestinationMessage(code)));
        return {};
    }
    // Writing onto the failing device would destroy what is to be recovered: refused outright.
    struct stat target {
    }, copied{};
    // Only an existing target is compared. It may be a block device itself, or the scanned image
    // file under another path: the same st_dev and st_ino still match.
    const bool exists = ::stat(QFile::encodeName(imagePath).constData(), &target) == 0;
    const bool isDevice = exists && S_ISBLK(target.st_mode);
    const bool isSource = exists && !source.imagePath.empty() &&
                          ::stat(source.imagePath.c_str(), &copied) == 0 && copied.st_dev == target.st_dev &&
                          copied.st_ino == target.st_ino;
    // The last check asks the shell whether the folder lies on the scanned source.
    if (isDevice || isSource || shell::DestinationOnSource(folderPath, scannedSource(source), paths)) {
        tell(parent, QMessageBox::Warning,
             CImageRescueDlg::tr(
                 "The image cannot be saved on the device being copied. Please choose a folder "
                 "on another drive."));
        return {};
    }
    // The folder is remembered once the checks pass, before the copy starts.
    RememberSaveFolder(folder);

    // The absolute path is passed, so the map is placed beside the image wherever it is.
    CImageRescueDlg dialog(parent, source.device, info.absoluteFilePath());
    const int result = dialog.exec();
    if (result != QDialog::Accepted) {
        // With no failure text, as when nothing went wrong but the copy did not finish, nothing is
        // shown.
        if (!dialog.failure().isEmpty())
            tell(parent, QMessageBox::Warning,
                 CImageRescueDlg::tr("The image could not be made: %1").arg(dialog.failure()));
        return {};
    }
    QString text =
        CImageRescueDlg::tr("The image is saved as %1. It is listed with the drives now: choose it and "
                            "click Next to recover your files from the copy.")
            .arg(QDir::toNativeSeparators(info.absoluteFilePath()));
    // The unreadable count is added to the message only when some sectors could not be read.
    if (const uint64_t bad = dialog.result().unreadable; bad > 0)
        text += QLatin1Char('\n') + CImageRescueDlg::tr("%1 could not be read; the image holds zeros there.")
                                        .arg(CIntelligentSearchingDialog::unreadableText(bad));
    tell(parent, QMessageBox::Information, text);
    // A successful copy returns the image's absolute path; every other way out returns an empty
    // string.
    return info.absoluteFilePath();
}

} // namespace brv::gui

#include "image_rescue_dialog.moc"
