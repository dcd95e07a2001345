#pragma once
// The page where the user picks the card, disk, volume or image file to scan and the kinds
// of files to look for. It owns the devices it lists for as long as it lives, so that what
// it hands to the scan stays valid on the pages above it.
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base_page.h"
#include "partsearch/partition_search.h"
#include "device_list_model.h"
#include "scan_source.h"
#include "storage/device_enum.h"

class QAction;
class QLabel;
class QSplitter;
class QTreeView;

namespace brv {
class ScanSession;
}

namespace brv::gui {

class CFileTypeTree;
class CWizardButtons;

class CDevicePage : public CBasePage {
    Q_OBJECT
  public:
    // `enumerate` lists the machine's devices; empty means the real disks, probed as the
    // command line probes them.
    explicit CDevicePage(std::function<DeviceInventory()> enumerate = {}, QWidget* parent = nullptr);
    ~CDevicePage() override;

    // Opens a disk image read-only and lists it, selected. False (with the reason) when the
    // file cannot be read or is empty.
    bool openImage(const QString& path, QString* error = nullptr);

    QTreeView* deviceList() const { return m_view; }
    FileTypeRecvListModel* deviceModel() const { return m_model; }
    CFileTypeTree* typeTree() const { return m_types; }
    CWizardButtons* wizardButtons() const { return m_buttons; }
    QAction* showLocalDrivesAction() const { return m_showLocal; }
    QAction* refreshAction() const { return m_refresh; }
    QAction* openImageAction() const { return m_openImage; }
    QAction* advancedSettingsAction() const { return m_advanced; }
    // "Create an image first…": copies the selected drive into an image file and lists it.
    QAction* makeImageAction() const { return m_makeImage; }
    // Shown above the list while the selected drive has shown read errors.
    QWidget* readErrorNote() const { return m_errorNote; }
    // A scan of source met unreadable sectors: its drive is marked as showing errors.
    void noteReadErrors(const ScanSource& source);
    // Whether the selected drive has shown read errors (a scan here, or the kernel's count).
    bool selectedShowsErrors();
    // Copies the selected drive into imagePath and lists the image, selected; its path, or
    // empty when no image was made (tests, and callers with their own file dialog).
    QString makeImageTo(const QString& imagePath);
    // "Find Lost Partitions…": the quick search of the chosen row's disk or image.
    QAction* findLostPartitionsAction() const { return m_findLost; }
    // The RAW switches the next scan uses (the rest of the record keeps its defaults).
    const SearchSettings& rawSettings() const { return m_rawSettings; }
    QLabel* emptyListLabel() const { return m_emptyLabel; }
    const DeviceInventory& inventory() const { return m_inventory; }

    // Loads a saved scan for the listed drive (or opened image) it was made of, the chosen
    // row first, and chooses that row. False with the reason when the file cannot be used or
    // no listed drive is the one scanned.
    bool openSavedScan(const QString& path, ScanSource& source, std::unique_ptr<ScanSession>& session,
                       QString& error);

  signals:
    void scanRequested(const brv::gui::ScanSource& source);
    // The main window pops the page.
    void backRequested();

  public slots:
    // Enumerates the devices again and lists them.
    void refresh();
    // The quick search of the chosen row's disk (or image) for volumes its table no longer
    // lists: the chosen find is scanned; with none found, the whole disk after "Preparing
    // Full Scan".
    void findLostPartitions();
    // Scans the selected row, or says that none is selected.
    void next();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void makeModel();
    void updateEmptyLabel();
    void fitColumns();
    void chooseImage();
    void editAdvancedSettings();
    void makeImage();
    void updateErrorNote();
    // The selected row as a source to copy (device and where it lies); false with why not.
    bool selectedCopySource(ScanSource& source, QString& error);
    void clearAccessDevices();
    // The device to scan for a row, opening it now when enumeration could not; null with
    // the reason otherwise.
    IStorageDev* deviceFor(const DeviceRow& row, QString& error);
    // What a scan of the row at index reads, with the page's type choice and RAW settings.
    bool sourceFor(const QModelIndex& index, ScanSource& source, QString& error);
    IStorageDev* openForAccess(const std::string& path, QString& error);

    std::function<DeviceInventory()> m_enumerate;
    DeviceInventory m_inventory;
    std::vector<std::unique_ptr<OpenedImage>> m_images;
    // Devices opened on "Next" because enumeration was not allowed to (by node path), and
    // windows onto them; freed newest first, before the inventory.
    std::vector<std::pair<std::string, std::unique_ptr<IStorageDev>>> m_accessDevices;

    FileTypeRecvListModel* m_model = nullptr;
    QTreeView* m_view;
    QLabel* m_emptyLabel;
    CFileTypeTree* m_types;
    QSplitter* m_splitter;
    CWizardButtons* m_buttons;
    QAction* m_refresh;
    QAction* m_showLocal;
    QAction* m_openImage;
    QAction* m_advanced;
    QAction* m_makeImage = nullptr;
    QWidget* m_errorNote = nullptr;
    // What scans found unreadable: devices, disks and entries by address, images by path.
    std::vector<const void*> m_errorSources;
    std::vector<std::string> m_errorImages;
    QAction* m_findLost;
    SearchSettings m_rawSettings;
    // Volumes the quick search found and a scan was asked of; their windows read the disks
    // and images above, so they are declared after them and go first.
    std::vector<FoundPartition> m_lostPartitions;
};

} // namespace brv::gui
