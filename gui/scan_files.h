#pragma once
// A scan kept beyond its run: saved to a file ("Save Scan…") and opened again ("Open Saved
// Scan…") without reading the device a second time, and its other volumes ("Other Volumes
// Found…"), each rebuilt on request into a result of its own.
#include <QDialog>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "catalogue/file_node.h"
#include "scan_source.h"

class QTreeWidget;
class QPushButton;

namespace brv {
class ScanSession;
}

namespace brv::gui {

// The scan behind a result page, made the page's child so that it outlives the page's tree
// (the page deletes its tree before its children). It reads the device of the page's source.
class CKeptScan : public QObject {
    Q_OBJECT
  public:
    CKeptScan(std::unique_ptr<ScanSession> session, std::vector<size_t> shown, QObject* parent);
    ~CKeptScan() override;

    ScanSession& session() const { return *m_session; }
    // The volumes the result shows trees of; the others are offered apart.
    const std::vector<size_t>& shown() const { return m_shown; }
    // How many volumes the scan found that the result does not show.
    size_t otherVolumeCount() const;

  private:
    std::unique_ptr<ScanSession> m_session;
    std::vector<size_t> m_shown;
};

// The file name a scan file of `source` is offered under: "<name>.brvscan".
QString SuggestedScanFileName(const ScanSource& source);

// Writes the scan to `path`. Refused, with the reason in `error`, when the scan did not run
// to its end, when the place is on the device or image being recovered, or when it cannot be
// written. An image's scan file remembers the image, so that opening it finds the image again.
bool SaveScanTo(ScanSession& session, const ScanSource& source, const QString& path, QString* error);
// "Save Scan…": the file dialog, SaveScanTo and a message saying where the file is.
void SaveScanAs(QWidget* parent, ScanSession& session, const ScanSource& source);

// The image file a scan file saved here was made from; empty when none is remembered or the
// image is gone.
QString RememberedScanImage(const QString& scanPath);

// Every volume the scan found, as the command line's search lists them (number, file
// system, start, size, score, folders and files matched), those the result does not show
// first marked; "Open" rebuilds the chosen one.
class CFoundVolumesDialog : public QDialog {
    Q_OBJECT
  public:
    CFoundVolumesDialog(const CKeptScan& scan, QWidget* parent = nullptr);

    QTreeWidget* list() const { return m_list; }
    QPushButton* openButton() const { return m_open; }
    // The candidate chosen (its index in the scan's ranked list), or -1.
    int chosen() const;

  private:
    QTreeWidget* m_list;
    QPushButton* m_open;
};

// Rebuilds candidate `candidate` of the scan on a worker thread behind a "Building directory
// tree" dialog (the main window disabled meanwhile) and returns a "Root" holding its tree;
// null when it was cancelled or gave no tree (the reason in `error`, empty on cancel).
TreePtr BuildFoundVolume(QWidget* mainWindow, ScanSession& session, size_t candidate, QString* error);

// Names every volume at the top of a result as the folder tree shows it ("DEMOCARD (FAT32)"
// rather than the build order's "1 FAT32"), made safe for a folder name: that is the folder
// the files are saved in.
void NameVolumesAsShown(CFileNode* root);

} // namespace brv::gui
