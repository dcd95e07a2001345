/*
 * Sends the LauncherEntry Update signal on the session bus with the program's desktop-entry URI, a
 * progress fraction and a visibility flag; m_visible remembers the last visibility, so clear() and
 * the destructor send only after a bar was shown.
 */
#include "taskbar_progress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace brv::gui {

namespace {
const QString kObjectPath = QStringLiteral("/org/ondrix/Brevindel/LauncherEntry");
const QString kInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
} // namespace

CTaskbarProgress::CTaskbarProgress(QObject* parent) : QObject(parent) {}

CTaskbarProgress::~CTaskbarProgress()
{
    clear();
}

QString CTaskbarProgress::applicationUri()
{
    return QStringLiteral("application://org.ondrix.Brevindel.desktop");
}

void CTaskbarProgress::setIndeterminate()
{
    // The launcher entry has no busy state; an empty bar says "working".
    send(0.0, true);
}

void CTaskbarProgress::setProgress(quint64 position, quint64 total)
{
    // The position is capped at total: 5 of 20 gives 0.25 and 30 of 20 gives 1.0, while a zero
    // total skips the division.
    const double fraction = total ? static_cast<double>(std::min(position, total)) / static_cast<double>(total) : 0.0;
    send(fraction, true);
}

void CTaskbarProgress::clear()
{
    if (m_visible)
        send(0.0, false);
}

void CTaskbarProgress::send(double progress, bool visible)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Set before the bus check, so m_visible follows the last request, not what reached the bus.
    m_visible = visible;
    if (!bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, kInterface, QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), progress);
    properties.insert(QStringLiteral("progress-visible"), visible);
    signal << applicationUri() << properties;
    bus.send(signal);
}

} // namespace brv::gui
