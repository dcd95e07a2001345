#pragma once
// "Create an image first": a failing card loses more with every pass over it, so the one pass
// made copies it into an image file (good areas first, bad areas narrowed from their edges,
// as the command line's `image` does), and the recovery then reads the copy. The map of what
// could not be read is kept beside the image (IMAGE.map, GNU ddrescue's format), so that a
// rescue stopped halfway goes on where it left, and ddrescue can go on from it too.
#include <QDialog>
#include <QString>
#include <QTimer>
#include <memory>

#include "common/progress.h"
#include "output/image_rescue.h"
#include "scan_source.h"
#include "shell/destination_checks.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QThread;

namespace brv::gui {

class CImageProgressRelay;

// Sectors met unreadable beyond which the end of a scan offers to make an image first.
constexpr uint64_t kManyUnreadableSectors = 64;

// The map kept beside an image.
QString imageMapPath(const QString& imagePath);

// The kernel's count of failed requests to a disk (sysfs device/ioerr_cnt, SCSI and USB card
// readers); 0 when it keeps none.
uint64_t diskIoErrorCount(const std::string& diskName, const std::string& sysfsRoot = "/sys");

// The copy running on a worker thread: its bar, the sectors found unreadable so far, Cancel
// (which keeps what was copied and the map, for the next run). exec() returns Accepted when
// the copy reached the end of the device, Rejected when it was cancelled or failed.
class CImageRescueDlg : public QDialog {
    Q_OBJECT
  public:
    CImageRescueDlg(QWidget* parent, IStorageDev* device, const QString& imagePath);
    ~CImageRescueDlg() override;

    const ImageRescueResult& result() const { return m_result; }
    // Why the image or its map could not be written; empty otherwise.
    const QString& failure() const { return m_failure; }
    QProgressBar* bar() const { return m_bar; }
    QLabel* unreadableLabel() const { return m_unreadable; }
    QPushButton* cancelButton() const { return m_cancel; }

  public slots:
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private slots:
    void onPosition(quint64 position, quint64 total);
    void onFinished();
    void showUnreadable();

  private:
    void start();

    IStorageDev* m_device;
    QString m_imagePath;
    BadSectorMap m_map;
    std::unique_ptr<CMappedDevice> m_mapped;
    CancelToken m_token;
    ImageRescueResult m_result;
    QString m_failure;
    CImageProgressRelay* m_relay = nullptr;
    QThread* m_thread = nullptr;
    QTimer m_timer;
    QProgressBar* m_bar = nullptr;
    QLabel* m_unreadable = nullptr;
    QPushButton* m_cancel = nullptr;
    bool m_started = false;
};

// Asks where the image goes, then makes it. Returns the image's path when the copy reached
// the end of the device (the caller lists it), empty otherwise.
QString MakeImageOfDevice(QWidget* parent, const ScanSource& source);
// The same to a chosen path (tests, and callers with their own file dialog): refuses a path
// on the device being copied or the device itself, says what came of it.
QString MakeImageTo(QWidget* parent, const ScanSource& source, const QString& imagePath,
                    const shell::DestinationPaths& paths = {});

} // namespace brv::gui
