#pragma once
// A scan stopped part way (cancelled, the window closed, the drive pulled out) is kept in the
// state folder, one file per drive or image, so that choosing the same drive again can go on
// from where it stopped instead of reading the whole drive once more.
#include <QObject>
#include <QString>
#include <memory>

#include "storage/bad_sector_map.h"
#include "storage/mapped_device.h"

class QWidget;

namespace brv {
class ScanSession;
}

namespace brv::gui {

struct ScanSource;

// The device of one scan as the scan reads it: through a bad-sector map, so that a known bad
// area is not read twice and a drive that disappears stops the scan. Shared by the copies of
// the scan's source, since the kept session reads through it for as long as it lives.
class CScanDeviceMap {
  public:
    explicit CScanDeviceMap(IStorageDev& device) : m_map(device.GetSectorCount()), m_mapped(device, m_map) {}
    CScanDeviceMap(const CScanDeviceMap&) = delete;
    CScanDeviceMap& operator=(const CScanDeviceMap&) = delete;

    CMappedDevice& device() { return m_mapped; }
    BadSectorMap& map() { return m_map; }

  private:
    BadSectorMap m_map;
    CMappedDevice m_mapped;
};

// Keeps a scan's map alive as a child of the object that owns the session reading through it:
// children are deleted after their parent's members, so the session goes first.
class CScanMapKeeper : public QObject {
  public:
    CScanMapKeeper(std::shared_ptr<CScanDeviceMap> map, QObject* parent)
        : QObject(parent), m_map(std::move(map))
    {
    }

  private:
    std::shared_ptr<CScanDeviceMap> m_map;
};

// Where the stopped scan of this source is kept: a name made from a digest of what identifies
// the drive or image (never its text, which may hold anything), in the state folder. Empty
// when the source has nothing to tell it by.
QString checkpointPath(const ScanSource& source);

// Writes the session's checkpoint (with the map when given) for the source. False, with the
// reason, when the session cannot be continued or the file cannot be written.
bool keepCheckpoint(const ScanSession& session, const ScanSource& source, const BadSectorMap* map,
                    QString* error = nullptr);
void dropCheckpoint(const ScanSource& source);

// When a stopped scan of this very drive is kept, asks whether to continue it. Continue: the
// session that goes on from where it stopped, reading `device` (the map gets what was kept with
// it). Start over: the kept scan is deleted. A kept scan that does not belong to this drive
// (another card in the same reader) is not offered: null, and the file stays for its own card.
std::unique_ptr<ScanSession> offerCheckpoint(QWidget* parent, const ScanSource& source, IStorageDev& device,
                                             BadSectorMap* map);

} // namespace brv::gui
