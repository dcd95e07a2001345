#pragma once
// The dialogs of a save: where to (CSelPathSaveFilesDlg), the running save of the checked
// files (CRecoveringDlg) or of one file (CRBClickRecoverFileDlg), and what came of it
// (CSaveCompleteDlg). The writer runs on a worker thread; these dialogs only show what its
// sink forwards through queued signals, so the window stays responsive.
#include <QDialog>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/progress.h"
#include "output/recovery_writer.h"
#include "scan_source.h"

class QDialogButtonBox;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QStandardItemModel;
class QThread;
class QTreeView;

namespace brv {
class CFileNode;
class CFileSystemNode;
} // namespace brv

namespace brv::gui {

class CTaskbarProgress;

// Forwards the writer's reports from its thread to the dialog's thread. Lives in the
// dialog's thread; its signals reach receivers there queued. It is also where the writer
// can be held: while paused, the writer waits in its next report, and a stop asked for
// from the dialog is handed to the writer only as the next file begins, so that the file
// being written is finished rather than left half written.
class CRecoverRelay : public QObject, public IRecoverSink {
    Q_OBJECT
  public:
    CRecoverRelay(QObject* parent, CancelToken* token) : QObject(parent), m_token(token) {}
    void OnPosition(uint64_t position, uint64_t total) override;
    void OnFile(std::u16string_view name) override;
    void OnCounters(std::span<const uint64_t> counters) override;

    // GUI thread.
    void pause();
    void resume();
    void stopBeforeNextFile();
    bool paused() const;

  signals:
    void positionChanged(quint64 written);
    void fileStarted(const QString& name);
    void countersChanged(quint64 recovered, quint64 failed, quint64 written);

  private:
    void waitWhilePaused();
    CancelToken* m_token;
    mutable std::mutex m_mutex;
    std::condition_variable m_resumed;
    bool m_paused = false;
    bool m_stopBeforeNextFile = false;
};

// What a save of checked files came to.
struct SaveReport {
    bool cancelled = false;
    // Why the destination stopped taking files (full, read-only); empty otherwise.
    QString stopReason;
    uint32_t recovered = 0;
    uint32_t failed = 0;
    uint64_t writtenBytes = 0;
    // The folder to open: the one top folder made, or the destination when there are several.
    QString location;
    std::vector<FailedFile> failedFiles;
    std::vector<DamagedFile> damagedFiles;
};

// "HH:MM:SS" left at this pace, or "Calculating..." in the first moments or while nothing
// is written; minimumMs is how long to wait before guessing.
QString timeLeftText(uint64_t total, uint64_t saved, uint64_t elapsedMs, uint64_t minimumMs);

// The destination dialog: the size of the selection, a folder tree, the space figures of
// the chosen folder. "Save" runs SaveCheckedFiles and closes unless a check refused.
class CSelPathSaveFilesDlg : public QDialog {
    Q_OBJECT
  public:
    CSelPathSaveFilesDlg(QWidget* parent, CFileSystemNode* root, const ScanSource& source);

    QString destination() const;
    void setDestination(const QString& folder);
    QLabel* spaceLabel() const { return m_space; }
    QLabel* summaryLabel() const { return m_summary; }
    QPushButton* saveButton() const { return m_saveButton; }
    // The usual places (Home, Pictures, mounted drives); each item's UserRole holds its path.
    QListWidget* placesList() const { return m_places; }
    QTreeView* folderTree() const { return m_tree; }
    // The folder the tree shows the contents of.
    QString treeRoot() const;
    // What the last SaveCheckedFiles from this dialog returned (0 before any).
    int saveResult() const { return m_result; }

  private slots:
    void onSave();
    void onBrowse();
    void onNewFolder();
    void onPathEdited();
    void reveal();

  private:
    void showSpace();
    void fillPlaces();
    // The tree shows the place holding folder (the deepest), or the whole system when none does.
    void showPlaceOf(const QString& folder);
    CFileSystemNode* m_root;
    const ScanSource& m_source;
    uint64_t m_checkedBytes = 0;
    QLabel* m_summary = nullptr;
    QLabel* m_space = nullptr;
    QLineEdit* m_path = nullptr;
    QTreeView* m_tree = nullptr;
    QListWidget* m_places = nullptr;
    QFileSystemModel* m_model = nullptr;
    // The folder to bring into view once the model has read the folders above it.
    QString m_revealPending;
    QPushButton* m_saveButton = nullptr;
    int m_result = 0;
};

// The running save of the checked files: every checked file-system root under root, each
// into its own top folder under destination. exec() returns 1 when the run ended, 2 when the
// user cancelled it.
class CRecoveringDlg : public QDialog {
    Q_OBJECT
  public:
    CRecoveringDlg(QWidget* parent, CFileSystemNode* root, IStorageDev* device, const QString& destination);
    ~CRecoveringDlg() override;

    const SaveReport& report() const { return m_report; }
    QPushButton* cancelButton() const { return m_cancel; }
    QProgressBar* bar() const { return m_bar; }

    // True while "Quit Saving?" holds the writer.
    bool savePaused() const;

  public slots:
    // Asks "Quit Saving?" with the writer held; Yes stops the run before its next file.
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private slots:
    void onPosition(quint64 written);
    void onFile(const QString& name);
    void onFinished();
    void refresh();

  private:
    void start();
    void maybeRefresh();
    void run();

    CFileSystemNode* m_root;
    IStorageDev* m_device;
    std::string m_destination;
    uint32_t m_totalFiles = 0;
    uint64_t m_total = 0;
    uint64_t m_saved = 0;
    QString m_fileName;
    CancelToken m_token;
    CRecoverRelay* m_relay = nullptr;
    QThread* m_thread = nullptr;
    SaveReport m_report;
    QElapsedTimer m_clock;
    qint64 m_lastRefresh = -1;
    QTimer m_timer;
    CTaskbarProgress* m_taskbar = nullptr;
    QLabel* m_timeLeft = nullptr;
    QLabel* m_elapsed = nullptr;
    QLabel* m_current = nullptr;
    QLabel* m_savedText = nullptr;
    QLabel* m_totalText = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;
    QMessageBox* m_question = nullptr; // "Quit Saving?" while it is open
    bool m_stopping = false;
    bool m_started = false;
    bool m_finished = false;
};

// The save of one file to an exact path. exec() returns 1 when it was written whole (or
// with unreadable parts), 0 when it failed, 2 when the user cancelled.
class CRBClickRecoverFileDlg : public QDialog {
    Q_OBJECT
  public:
    CRBClickRecoverFileDlg(QWidget* parent, CFileNode* node, IStorageDev* device, const QString& targetPath);
    ~CRBClickRecoverFileDlg() override;

    QPushButton* cancelButton() const { return m_cancel; }
    // Why the writer failed, when it did.
    const QString& failure() const { return m_failure; }

  public slots:
    // Cancels at once: the file is not worth a question.
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private slots:
    void onPosition(quint64 written);
    void onFinished();

  private:
    void refresh();
    CFileNode* m_node;
    IStorageDev* m_device;
    std::string m_target;
    QString m_name;
    uint64_t m_total = 0;
    uint64_t m_saved = 0;
    CancelToken m_token;
    CRecoverRelay* m_relay = nullptr;
    QThread* m_thread = nullptr;
    Status m_status;
    QString m_failure;
    QElapsedTimer m_clock;
    qint64 m_lastRefresh = -1;
    CTaskbarProgress* m_taskbar = nullptr;
    QLabel* m_timeLeft = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;
    bool m_started = false;
};

// A damaged file's problem as the completion dialog lists it: the unreadable sectors saved as
// zeros and, of the byte ranges they left missing, the first shownRanges ("...; missing
// bytes 4096-8191, 65536-69631").
QString damagedFileText(const DamagedFile& file, size_t shownRanges);

// What came of a save: completed or cancelled, how many files and bytes, where they are (a
// link that opens the file manager), and every file that failed or holds unreadable parts.
class CSaveCompleteDlg : public QDialog {
    Q_OBJECT
  public:
    CSaveCompleteDlg(QWidget* parent, const SaveReport& report);

    QLabel* headingLabel() const { return m_heading; }
    QLabel* countLabel() const { return m_count; }
    QLabel* sizeLabel() const { return m_size; }
    QLabel* locationLabel() const { return m_location; }
    // Null when every file came out whole.
    QLabel* problemLabel() const { return m_problems; }
    QStandardItemModel* problemModel() const { return m_problemModel; }

    // Ranges of missing bytes a damaged file's row names; its tooltip names them all.
    static constexpr size_t kShownRanges = 4;

  private:
    QLabel* m_heading = nullptr;
    QLabel* m_count = nullptr;
    QLabel* m_size = nullptr;
    QLabel* m_location = nullptr;
    QLabel* m_problems = nullptr;
    QStandardItemModel* m_problemModel = nullptr;
};

} // namespace brv::gui
