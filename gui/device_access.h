#pragma once
// Opens a disk for reading as the user the program runs as. A node the user may not open is
// asked for from UDisks2 (Block.OpenForBackup), which lets polkit ask for a password and
// hands back a read-only descriptor; the program itself never runs as root.
#include <QDBusConnection>
#include <QString>
#include <memory>

#include "storage/disk_dev.h"

namespace brv::gui {

struct DiskOpening {
    std::unique_ptr<CDiskDev> disk; // null on failure
    QString error;                  // what to tell the user on failure
    bool throughUDisks = false;
};

// Who could let this program read a disk its user may not open: polkit through UDisks2, or
// nobody when the program already runs as root (then the system itself refuses). Decides
// which advice is true to give.
struct AccessHelp {
    bool asRoot = false;
    bool diskService = true; // UDisks2 answers, or can be started, on the system bus
};

// Asked once per process (the system bus is only looked at the first time).
AccessHelp deviceAccessHelp();
// Replaces the answer (tests).
void setDeviceAccessHelp(const AccessHelp& help);

// The UDisks2 answer alone: a read-only descriptor for the node, or -1 with the reason.
int openThroughUDisks(const QDBusConnection& bus, const QString& devicePath, QString& error);

// Direct open first; on EACCES or EPERM through UDisks2 on `bus` (the system bus), unless the
// program runs as root, for whom polkit can do nothing more.
DiskOpening openDiskForReading(const QString& devicePath,
                               const QDBusConnection& bus = QDBusConnection::systemBus());

} // namespace brv::gui
