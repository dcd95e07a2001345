#pragma once
// What "Next >" on the device page starts: the whole scan run of the chosen device on a
// worker thread, with the "Full Scan" dialog for the pass and one "Building directory tree"
// dialog per tree, and the result root at the end.
//
//   auto* run = new CScanRun(mainWindow, source, this);
//   connect(run, &CScanRun::finished, ...);          // then status() and takeResult()
//   connect(run, &CScanRun::dialogHidden, ...);      // the close box hid a dialog
//   run->start();
//
// The main window is disabled while a dialog is open. The close box of a dialog hides it
// and minimises the main window; when the main window is restored, restoreHiddenDialog()
// brings the dialog back.
#include <QObject>
#include <QPointer>
#include <QThread>
#include <memory>
#include <vector>

#include "catalogue/file_node.h"
#include "common/progress.h"
#include "scan_source.h"

class QDialog;
class QWidget;

namespace brv {
class ScanSession;
}

namespace brv::gui {

class CScanDeviceMap;
class CScanProgressDialog;
class CIntelligentSearchingDialog;
class CBuildDirectoryDlg;
class CScanRunWorker;

class CScanRun : public QObject {
    Q_OBJECT
  public:
    // `mainWindow` (may be null) is disabled while a dialog is open; `source` and the device it
    // points at must outlive the run.
    CScanRun(QWidget* mainWindow, const ScanSource& source, QObject* parent = nullptr);
    // The trees of a scan loaded from a scan file: no pass over the device, only the tree
    // builds with their dialogs. `loaded` reads source.device.
    CScanRun(QWidget* mainWindow, const ScanSource& source, std::unique_ptr<ScanSession> loaded,
             QObject* parent = nullptr);
    // The rest of a scan that was stopped part way (ScanSession::LoadCheckpoint on the device
    // the source scans): the pass goes on from where it stopped, then the trees are built.
    struct ContinueStopped {};
    CScanRun(QWidget* mainWindow, const ScanSource& source, std::unique_ptr<ScanSession> stopped,
             ContinueStopped, QObject* parent = nullptr);
    // Mid-run: cancels every phase and waits for the worker; the result is dropped.
    ~CScanRun() override;

    // Cancels every phase, waits for the worker and hands over the session (null when there
    // is none), so that a scan stopped by the window closing can still be kept; finished() is
    // not emitted.
    std::unique_ptr<ScanSession> stopAndTakeSession();

    // Starts the run; false when it was started before or there is no device.
    bool start();
    bool isRunning() const;
    bool isFinished() const { return m_finished; }

    // After finished(): Ok with the root; Cancelled with the root when the scan or the RAW-only
    // build was cancelled and what was found is kept, without it when a tree build was
    // cancelled (nothing is kept); Failed when the device could not be read.
    Status status() const { return m_status; }
    // The root (a "Root" folder), or null; once.
    TreePtr takeResult() { return std::move(m_result); }
    // After finished(): the scan itself (null when the device could not be read), for saving it
    // and opening its other volumes; once. It reads the device of the source.
    std::unique_ptr<ScanSession> takeSession();
    // After finished(): the volumes found by the scan that the result holds trees of.
    const std::vector<size_t>& shownCandidates() const { return m_shown; }

    // Sectors the scan's pass could not read, as last reported (0 before the pass reports).
    uint64_t unreadableSectors() const { return m_unreadable; }

    // The progress dialog now open (also while hidden), or null.
    QDialog* currentDialog() const;

  public slots:
    // Shows the dialog the close box hid and disables the main window again.
    void restoreHiddenDialog();

  signals:
    void finished();
    // A progress dialog was opened; it is closed and deleted when its phase ends.
    void dialogOpened(QDialog* dialog);
    // The close box hid `dialog` and the main window was minimised.
    void dialogHidden(QDialog* dialog);

  private slots:
    void onPhaseStarted(int kind, int phase);
    void onStage(quint32 textId, const QString& text, quint64 total);
    void onPosition(quint64 position, quint64 total);
    void onCounters(const QList<quint64>& counters);
    void onPhaseEnded();
    void onDone();

  private:
    void openDialog(CScanProgressDialog* dialog, int phase);
    void closeDialog();
    void onHidden();

    QPointer<QWidget> m_mainWindow;
    std::unique_ptr<CScanRunWorker> m_worker;
    std::unique_ptr<QThread> m_thread;
    // Deleted by closeDialog(); parentless so that disabling the main window leaves it usable.
    QPointer<CScanProgressDialog> m_dialog;
    QPointer<CScanProgressDialog> m_hidden;
    bool m_started = false;
    bool m_finished = false;
    Status m_status;
    TreePtr m_result;
    uint64_t m_unreadable = 0;
    std::vector<size_t> m_shown;
    bool m_loaded = false;
    // Cancels the scan when the drive disappears; released when the run ends.
    std::shared_ptr<CScanDeviceMap> m_map;
};

} // namespace brv::gui
