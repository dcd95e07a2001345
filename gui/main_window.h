#pragma once
// The one window of the interactive application: a stack of full-size pages, of which only
// the top one is shown: the home page, the device page, the result page.
#include <QMainWindow>
#include <functional>
#include <memory>

#include "catalogue/file_node.h"
#include "storage/device_enum.h"

class QStackedWidget;

namespace brv {
class ScanSession;
}

namespace brv::gui {

class CDevicePage;
class CResultPage;
class CScanRun;
struct ScanSource;

class CMainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // enumerate lists the machine's devices for the device page; empty = the real ones.
    explicit CMainWindow(QWidget* parent = nullptr, std::function<DeviceInventory()> enumerate = {});
    ~CMainWindow() override;

    // Hides the current page and shows `page` on top; the window owns it from now on.
    void pushPage(QWidget* page);
    // Removes and deletes the top page and shows the one below; the home page stays.
    void popPage();
    QWidget* topPage() const;
    int pageCount() const;

    // The device page with an image file opened and chosen, as `brevindel IMAGE` starts.
    bool openImageAtStart(const QString& path);
    // The scan started by the device page's "Next >", while it runs.
    CScanRun* currentScan() const { return m_scan.get(); }

    // "Open Saved Scan…" with the file chosen: the device page finds the drive or image the
    // scan was made of and the result is shown without scanning. False (after saying why)
    // when it cannot be used.
    bool openSavedScanFile(const QString& path);
    // "Other Volumes Found…" of a result page: the chosen volume rebuilt into a result page of
    // its own, on top. `candidate` < 0 asks the person which.
    bool openFoundVolume(CResultPage* page, int candidate = -1);

  public slots:
    void showDevicePage();
    // Asks for a saved scan file and opens it.
    void openSavedScan();

  signals:
    // A scan ended: with the result page pushed, or with the device page still on top.
    void scanFinished();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  public:
    // Keeps the window and its minimum within the screen's free area (at 200 % a 1280×800
    // screen leaves 640×400 logical pixels, less the panels): the buttons at the bottom stay
    // reachable.
    void fitToScreen(const QRect& available);

  private:
    void sizeStackToTopPage();
    void startScan(const ScanSource& source);
    void finishScan();
    // A scan whose pass was stopped is kept for the next time the drive is chosen; a
    // continued one that ran to its end (when `mayDrop`) deletes what was kept.
    void keepStoppedScan(const ScanSession* session, bool mayDrop);
    void leaveResultPage();
    // After a scan that met many unreadable sectors: "Create an image first?".
    void offerImage(CDevicePage* devicePage, uint64_t unreadable);
    CResultPage* pushResultPage(TreePtr root, const ScanSource& source);

    QStackedWidget* m_pages;
    std::function<DeviceInventory()> m_enumerate;
    std::unique_ptr<CScanRun> m_scan;
    std::unique_ptr<ScanSource> m_source; // of the last scan
    bool m_continued = false;             // the last scan went on with a stopped one
};

} // namespace brv::gui
