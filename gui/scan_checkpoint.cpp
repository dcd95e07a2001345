#include "scan_checkpoint.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include "app/config.h"
#include "platform/linux/state_folder.h"
#include "scan/scan_session.h"
#include "scan_source.h"

namespace brv::gui {

namespace {

// What tells one drive or image from another across runs. A reader's path alone is not
// enough (cards change in it) and the mount point changes from plug to plug; the checkpoint
// itself checks the device's first sectors when it is loaded.
QByteArray identityOf(const ScanSource& source)
{
    if (!source.device)
        return {};
    QByteArray id;
    auto add = [&id](const QByteArray& part) {
        id += part;
        id += '\0';
    };
    if (!source.imagePath.empty()) {
        const QString path = QString::fromStdString(source.imagePath);
        const QString canonical = QFileInfo(path).canonicalFilePath();
        add("image");
        add(QFile::encodeName(canonical.isEmpty() ? QFileInfo(path).absoluteFilePath() : canonical));
        // A partition of the image is a scan of its own.
        add(source.displayName.toUtf8());
    } else if (source.entry) {
        const DeviceListEntry& e = *source.entry;
        add("entry");
        add(QByteArray::fromStdString(e.nodePath));
        add(QString::fromStdU16String(e.label).toUtf8());
        add(QByteArray::number(e.fileSystemType));
        for (const DeviceExtent& x : e.extents)
            add(QByteArray::number(x.startSector) + ':' + QByteArray::number(x.sectorCount));
        if (source.disk)
            add(QByteArray::fromStdString(source.disk->path + '\n' + source.disk->displayName));
    } else if (source.disk) {
        add("disk");
        add(QByteArray::fromStdString(source.disk->path + '\n' + source.disk->displayName));
        // A lost volume found on the disk is named after where it lies.
        add(source.displayName.toUtf8());
    } else {
        return {};
    }
    add(QByteArray::number(quint64(source.device->GetSectorCount())));
    return id;
}

QString title()
{
    return QString::fromStdString(AppConfig().GetProductTitle());
}

} // namespace

QString checkpointPath(const ScanSource& source)
{
    const QByteArray id = identityOf(source);
    if (id.isEmpty())
        return {};
    const QByteArray digest = QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(32);
    return QString::fromStdString(stateFolderPath()) + QStringLiteral("/stopped-scans/") +
           QString::fromLatin1(digest) + QStringLiteral(".brvscan");
}

bool keepCheckpoint(const ScanSession& session, const ScanSource& source, const BadSectorMap* map,
                    QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!session.CanContinue())
        return fail(QObject::tr("The scan cannot be continued later."));
    const QString path = checkpointPath(source);
    if (path.isEmpty())
        return fail(QObject::tr("The drive cannot be told apart from others."));
    const QString folder = QFileInfo(path).absolutePath();
    if (!makePrivateFolder(QFile::encodeName(folder).toStdString()))
        return fail(QObject::tr("The folder %1 cannot be used.").arg(folder));
    const Status saved = session.SaveCheckpoint(QFile::encodeName(path).toStdString(), map);
    if (!saved.ok())
        return fail(QString::fromStdString(saved.reason));
    return true;
}

void dropCheckpoint(const ScanSource& source)
{
    if (const QString path = checkpointPath(source); !path.isEmpty())
        QFile::remove(path);
}

std::unique_ptr<ScanSession> offerCheckpoint(QWidget* parent, const ScanSource& source, IStorageDev& device,
                                             BadSectorMap* map)
{
    const QString path = checkpointPath(source);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return nullptr;
    // Loaded before asking: only a scan this drive can go on with is offered. The map is filled
    // only when the person chooses to continue.
    BadSectorMap kept(device.GetSectorCount());
    Outcome<std::unique_ptr<ScanSession>> loaded =
        ScanSession::LoadCheckpoint(device, QFile::encodeName(path).toStdString(), &kept);
    if (!loaded.value)
        return nullptr;
    const uint64_t sectors = device.GetSectorCount();
    const uint64_t stopped = loaded.value->ResumeSector();
    const int percent = sectors ? int(stopped * 100 / sectors) : 0;

    QMessageBox box(QMessageBox::Question, title(),
                    QObject::tr("Continue the scan stopped at %1 %?").arg(percent), QMessageBox::NoButton,
                    parent);
    box.setObjectName(QStringLiteral("continueQuestion"));
    box.setInformativeText(
        QObject::tr("This drive was scanned before and the scan was stopped. Continuing reads "
                    "only the rest of the drive, looking for the file types chosen then."));
    QPushButton* go = box.addButton(QObject::tr("&Continue"), QMessageBox::AcceptRole);
    go->setObjectName(QStringLiteral("continueButton"));
    QPushButton* over = box.addButton(QObject::tr("&Start Over"), QMessageBox::DestructiveRole);
    over->setObjectName(QStringLiteral("startOverButton"));
    box.setDefaultButton(go);
    box.exec();
    if (box.clickedButton() != go) {
        // Only an explicit Start Over throws the stopped scan away.
        if (box.clickedButton() == over)
            QFile::remove(path);
        return nullptr;
    }
    if (map) {
        // Through its text form, since maps are not copied. A map that does not come through
        // only costs reading the bad areas again.
        std::string error;
        map->ParseMapfile(kept.ToMapfile(std::string()), error);
    }
    return std::move(loaded.value);
}

} // namespace brv::gui
