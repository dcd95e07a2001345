/*
 * Opens a disk node for reading, first directly and, when the kernel refuses a non-root process
 * with EACCES or EPERM, through UDisks2 on the D-Bus system bus. openDiskForReading tries a
 * CDiskDev on the path and only on a permission refusal calls openThroughUDisks. That function
 * resolves the node to a UDisks2 object with Manager.ResolveDevice, asks Block.OpenForBackup, and
 * on a generic Failed error asks Block.OpenDevice read-only. The descriptor it gets back is
 * duplicated and adopted by a new CDiskDev. Each failure becomes translated user text that tells a
 * missing service apart from a refused authorisation and from other errors. deviceAccessHelp
 * caches, once per process, whether the program is root and whether UDisks2 is reachable.
 */
#include "device_access.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "app/log.h"
#include "platform/linux/access_advice.h"

namespace brv::gui {

namespace {

// Bus name, manager object path and interfaces of UDisks2 used by every call below.
const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/UDisks2/Manager");
const QString kManagerInterface = QStringLiteral("org.freedesktop.UDisks2.Manager");
const QString kBlockInterface = QStringLiteral("org.freedesktop.UDisks2.Block");
// polkit may wait for the user to type a password.
constexpr int kCallTimeoutMs = 5 * 60 * 1000;

// The free functions here have no class to supply a translation context, so they share the context
// "brv::gui::DeviceAccess".
QString tr(const char* text)
{
    return QCoreApplication::translate("brv::gui::DeviceAccess", text);
}

// True for D-Bus errors meaning no UDisks2 answered at all, as opposed to UDisks2 answering with a
// refusal; callers then show the generic advice instead of relaying a service message.
bool serviceMissing(const QDBusMessage& reply)
{
    const QString name = reply.errorName();
    return name == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
           name == QStringLiteral("org.freedesktop.DBus.Error.NoServer") ||
           name == QStringLiteral("org.freedesktop.DBus.Error.Disconnected") ||
           name == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// Two lines: the application name and node it cannot read, then the translated advice from
// kDeviceAccessAdvice.
QString noAccessText(const QString& devicePath)
{
    return tr("%1 cannot read %2.").arg(QCoreApplication::applicationName(), devicePath) + QLatin1Char('\n') +
           tr(kDeviceAccessAdvice);
}

// Allowing interactive authorisation lets polkit prompt; QDBus::Block with the five-minute timeout
// keeps the calling thread waiting until the prompt is answered.
QDBusMessage call(const QDBusConnection& bus, QDBusMessage message)
{
    message.setInteractiveAuthorizationAllowed(true);
    return bus.call(message, QDBus::Block, kCallTimeoutMs);
}

// The UDisks2 object of a device node, asked from UDisks2 itself rather than built from the
// node's name.
QString resolveObject(const QDBusConnection& bus, const QString& devicePath, QDBusMessage& reply)
{
    // ResolveDevice takes a device spec dict and an options dict and answers with a list of object
    // paths; only the first is used. reply is handed back so the caller can read any error.
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kManagerPath, kManagerInterface,
                                                          QStringLiteral("ResolveDevice"));
    message << QVariantMap{{QStringLiteral("path"), devicePath}} << QVariantMap{};
    reply = call(bus, message);
    // An error reply or an answer with no arguments yields an empty object path; the caller then
    // decides the message from reply.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const auto paths = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
    return paths.isEmpty() ? QString() : paths.first().path();
}

// -1 for an error reply, an empty answer or an invalid descriptor.
int descriptorFrom(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return -1;
    // F_DUPFD_CLOEXEC with 3 takes the lowest free number of at least 3, so the copy never lands
    // on stdin, stdout or stderr and is closed in any exec'd child.
    const auto fd = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().at(0));
    // The wrapper closes its own descriptor: keep a duplicate.
    return fd.isValid() ? ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
}

// Function-local static: empty until deviceAccessHelp probes or setDeviceAccessHelp stores an
// answer, and shared by both.
std::optional<AccessHelp>& storedHelp()
{
    static std::optional<AccessHelp> help;
    return help;
}

// False without a connected bus or its bus interface; true when UDisks2 already owns its name or
// is listed as activatable.
bool diskServiceOn(const QDBusConnection& bus)
{
    if (!bus.isConnected() || !bus.interface())
        return false;
    QDBusConnectionInterface* dbus = bus.interface();
    if (dbus->isServiceRegistered(kService))
        return true;
    // UDisks2 is usually started by the bus on the first call.
    const QDBusReply<QStringList> activatable = dbus->activatableServiceNames();
    // A failed activatableServiceNames query counts as unavailable.
    return activatable.isValid() && activatable.value().contains(kService);
}

} // namespace

// Only the first call probes the system bus and checks the effective uid; later calls return the
// stored answer.
AccessHelp deviceAccessHelp()
{
    if (!storedHelp())
        storedHelp() = AccessHelp{::geteuid() == 0, diskServiceOn(QDBusConnection::systemBus())};
    return *storedHelp();
}

void setDeviceAccessHelp(const AccessHelp& help)
{
    storedHelp() = help;
}

// On every path that returns -1, error is filled with text for the user.
int openThroughUDisks(const QDBusConnection& bus, const QString& devicePath, QString& error)
{
    if (!bus.isConnected()) {
        error = noAccessText(devicePath);
        return -1;
    }
    QDBusMessage reply;
    const QString object = resolveObject(bus, devicePath, reply);
    // If UDisks2 itself answered with an error, such as an unknown device, its message is shown. A
    // missing service, or an empty path list with no error, gets the generic advice.
    if (object.isEmpty()) {
        error = reply.type() == QDBusMessage::ErrorMessage && !serviceMissing(reply)
                    ? tr("The disk service does not know %1: %2").arg(devicePath, reply.errorMessage())
                    : noAccessText(devicePath);
        return -1;
    }
    // OpenForBackup opens the node exclusively, which a mounted card refuses; a plain
    // read-only OpenDevice then does, under the same authorisation.
    reply = call(
        bus,
        QDBusMessage::createMethodCall(kService, object, kBlockInterface, QStringLiteral("OpenForBackup"))
            << QVariantMap{});
    int fd = descriptorFrom(reply);
    // Only the generic Failed error leads to the OpenDevice retry. A refused authorisation or a
    // missing service goes straight to the error text below.
    if (fd < 0 && reply.errorName() == QStringLiteral("org.freedesktop.UDisks2.Error.Failed")) {
        reply = call(
            bus,
            QDBusMessage::createMethodCall(kService, object, kBlockInterface, QStringLiteral("OpenDevice"))
                << QStringLiteral("r") << QVariantMap{});
        fd = descriptorFrom(reply);
    }
    if (fd >= 0)
        return fd;
    // startsWith matches every error name beginning with NotAuthorized, such as
    // NotAuthorizedCanObtain.
    if (reply.errorName().startsWith(QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorized")))
        error = tr("Reading %1 was not allowed.").arg(devicePath);
    else if (serviceMissing(reply))
        error = noAccessText(devicePath);
    else
        error = tr("The disk service could not open %1: %2").arg(devicePath, reply.errorMessage());
    LogWriteA(3, "UDisks2 open of %s failed: %s", devicePath.toUtf8().constData(),
              reply.errorName().toUtf8().constData());
    return -1;
}

// result.disk is set on success; otherwise it stays null and result.error says why.
DiskOpening openDiskForReading(const QString& devicePath, const QDBusConnection& bus)
{
    DiskOpening result;
    const std::string path = devicePath.toStdString();
    auto direct = std::make_unique<CDiskDev>(path);
    if (direct->IsOpen()) {
        result.disk = std::move(direct);
        return result;
    }
    // The errno of the direct attempt decides whether asking UDisks2 could help.
    const int err = direct->GetOpenError();
    // Root was refused by the system itself (a locked device, a security module): no password
    // and no group would change that.
    if ((err != EACCES && err != EPERM) || ::geteuid() == 0) {
        result.error =
            tr("%1 cannot be opened: %2").arg(devicePath, QString::fromLocal8Bit(std::strerror(err)));
        return result;
    }
    // openThroughUDisks writes its reason straight into result.error.
    const int fd = openThroughUDisks(bus, devicePath, result.error);
    if (fd < 0)
        return result;
    // The descriptor goes to CDiskDev through AdoptedDescriptor; a CDiskDev that does not come up
    // open is reported as a descriptor not handed over read-only.
    auto adopted = std::make_unique<CDiskDev>(AdoptedDescriptor{fd}, path);
    if (!adopted->IsOpen()) {
        result.error = tr("The disk service handed over %1 in a form that is not read-only.").arg(devicePath);
        return result;
    }
    result.disk = std::move(adopted);
    // Lets callers know the disk was obtained through the disk service rather than opened
    // directly.
    result.throughUDisks = true;
    return result;
}

} // namespace brv::gui
