#pragma once
// The two windows a person watches while a device is scanned: "Full Scan" for the pass over
// the device, "Building directory tree" for each tree built afterwards. Both are fed by the
// scan run (scan_run_controller.h) on the GUI thread and cancel through the token of their
// own phase.
#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <cstdint>

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QToolButton;
class QWidget;

namespace brv {
class CancelToken;
}

namespace brv::gui {

class CTaskbarProgress;

// Positions are divided by this before they reach a bar, so that its range stays at most
// 1000 steps: 1 up to 1000, else the smallest power of ten that brings n down to 1000.
uint64_t progressDivisor(uint64_t n);

// Milliseconds still to go when `done` of `range` steps took `elapsedMs`, computed in whole
// tenths of a second as the dialog always has; 0 while nothing is done.
uint64_t estimateRemainingMs(uint64_t range, uint64_t done, uint64_t elapsedMs);

// The text of the remaining time: "Calculating..." until an estimate of at least a second
// has come, "HH:MM:SS" from then on, even when a later estimate is zero.
class CRemainingTimeText {
  public:
    QString next(uint64_t remainingMs);

  private:
    bool m_shown = false;
};

// Lets through one call per interval: the first call only starts the clock, every later call
// passes when the interval has gone by since the last one that passed.
class CIntervalGate {
  public:
    explicit CIntervalGate(int64_t intervalMs) : m_interval(intervalMs) {}
    bool pass(int64_t nowMs);

  private:
    int64_t m_interval;
    int64_t m_last = -1;
};

// What both progress dialogs share: a Cancel that asks first and then sets the phase's
// token, keys that cannot close the window, a close box that only hides it, and the
// progress on the launcher entry for as long as the dialog lives.
class CScanProgressDialog : public QDialog {
    Q_OBJECT
  public:
    ~CScanProgressDialog() override;

    // Keeps the dialog above mainWindow (null: nothing) and disables the main window, without
    // being its child: a child would be disabled with it.
    void keepAbove(QWidget* mainWindow);

    // The token the Cancel button sets; not owned, must outlive the dialog (or be reset).
    void setCancelToken(CancelToken* token) { m_token = token; }
    bool cancelRequested() const { return m_cancelled; }

    // Escape and the window manager's close go through here; neither may end the phase.
    void reject() override {}

  signals:
    // The close box hid the dialog; the phase goes on.
    void hiddenByUser();

  protected:
    CScanProgressDialog(QWidget* parent, const QString& question, const QString& questionCaption,
                        const QString& questionDetail = QString());

    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    QPushButton* cancelButton() const { return m_cancelButton; }
    CTaskbarProgress* taskbar() const { return m_taskbar; }
    // The bar's position against its range on the launcher entry.
    void showBarOnTaskbar(const QProgressBar* bar);

  private:
    void askToCancel();
    void cancel();

    QString m_question;
    QString m_questionCaption;
    QString m_questionDetail; // what the answer Yes does with the work so far
    QPushButton* m_cancelButton;
    CTaskbarProgress* m_taskbar;
    QPointer<QMessageBox> m_box;
    CancelToken* m_token = nullptr;
    bool m_cancelled = false;
};

// "Full Scan": elapsed and remaining time, what the scan has found so far, the bar.
class CIntelligentSearchingDialog : public CScanProgressDialog {
    Q_OBJECT
  public:
    // Indexes of the counters the scan reports (its statistics record).
    enum Counter {
        FatBoot = 1,
        FatFolders = 2,
        NtfsBoot = 4,
        NtfsFileRecords = 5,
        FilesIdentified = 6,
        FilesFound = 7,
        // After the sixteen counters: sectors the device would not give.
        UnreadableSectors = 16
    };

    // "none", or the sectors and their size: "24 sectors (0.01 MB)".
    static QString unreadableText(uint64_t sectors);

    // How many kinds the found line names before it says how many more there are.
    static constexpr int kShownKinds = 4;

    explicit CIntelligentSearchingDialog(QWidget* parent = nullptr);

    bool detailsShown() const;

  public slots:
    // The pass covers `count` blocks from `first`.
    void setProgressRange(quint64 first, quint64 count);
    // Blocks done so far; shown at most every 301 ms.
    void setProgressPosition(quint64 position);
    // The scan's counters; the texts follow at most every 301 ms.
    void setStatistics(const QList<quint64>& counters);
    // Files found by content so far: {type code, count} of the types that changed. The
    // most found kinds are shown by name at once (the engine sends a few a second at most),
    // and the counters with them, so that the two never disagree.
    void setFoundFiles(const QList<QPair<int, quint64>>& counts);
    void setDetailsShown(bool shown);

  private:
    void tick();
    void showCounters();
    void showFound();
    void showUnreadable();
    int64_t now() const { return m_clock.elapsed(); }

    QProgressBar* m_bar;
    QLabel* m_elapsed;
    QLabel* m_remaining;
    QLabel* m_filesIdentified;
    QLabel* m_filesFound;
    QLabel* m_foundKinds;
    QLabel* m_unreadable;
    uint64_t m_unreadableShown = 0;
    QLabel* m_fatBoot;
    QLabel* m_fatFolders;
    QLabel* m_ntfsBoot;
    QLabel* m_ntfsRecords;
    QWidget* m_details;
    QToolButton* m_detailsButton;
    QTimer m_timer;
    QElapsedTimer m_clock;

    QList<quint64> m_counters;
    QMap<int, quint64> m_found; // type code -> files of that type found so far
    uint64_t m_divisor = 1;
    uint64_t m_range = 0;
    int64_t m_rangeSetAt = 0;
    uint64_t m_elapsedSeconds = 0;
    CIntervalGate m_positionGate{301};
    CIntervalGate m_countersGate{301};
    CRemainingTimeText m_remainingText;
};

// "Building directory tree": what the builder is doing, its bar and the time since the
// stage began.
class CBuildDirectoryDlg : public CScanProgressDialog {
    Q_OBJECT
  public:
    explicit CBuildDirectoryDlg(QWidget* parent = nullptr);

    // The stage text shown for a stage the engine names by number, in the user's language.
    static QString stageText(uint32_t textId, const QString& engineText);

  public slots:
    // A new stage: its text, a range of `total` steps (0: unknown) and the clock from zero.
    void begin(const QString& text, quint64 total);
    void setPosition(quint64 position, quint64 total);

  private:
    void showElapsed();
    void refreshElapsed();

    QLabel* m_stage;
    QProgressBar* m_bar;
    QLabel* m_elapsed;
    QTimer m_timer;
    QElapsedTimer m_sinceBegin;
    int64_t m_lastRefresh = -1;
    uint64_t m_divisor = 1;
};

} // namespace brv::gui
