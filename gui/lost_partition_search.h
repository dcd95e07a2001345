#pragma once
// "Find Lost Partitions…": the quick search of a disk for the boot sectors of volumes its
// partition table no longer lists, the list of what it found, and, when it found nothing,
// "Preparing Full Scan", which goes on to the full scan of the whole disk by itself.
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include "partsearch/partition_search.h"
#include "scan_dialogs.h"

class QLabel;
class QProgressBar;
class QTreeWidget;

namespace brv::gui {

// "Quick scan lost partitions": the bar over the disk, the time since the start and the time
// left, how many volumes were found so far, and a Cancel that asks first.
class CLostPartitionSearchingDialog : public CScanProgressDialog {
    Q_OBJECT
  public:
    explicit CLostPartitionSearchingDialog(QWidget* parent = nullptr);

    QProgressBar* bar() const { return m_bar; }
    QLabel* foundLabel() const { return m_found; }

  public slots:
    void setPosition(quint64 position, quint64 total);
    void addFound(const QString& name);

  private:
    void tick();

    QProgressBar* m_bar;
    QLabel* m_elapsed;
    QLabel* m_remaining;
    QLabel* m_found;
    QTimer m_timer;
    QElapsedTimer m_clock;
    CRemainingTimeText m_remainingText;
    uint64_t m_position = 0;
    uint64_t m_total = 0;
    int m_count = 0;
};

// Runs the quick search of `disk` on a worker thread with the searching dialog up (the main
// window disabled meanwhile). Cancelled: what was found until then.
Outcome<FoundPartitionList> SearchLostPartitionsWithDialog(QWidget* mainWindow, IStorageDev& disk,
                                                           const DiskGeometry& geometry);

// The volumes found, by the names "Lost(FAT32-LABEL)" with their start and size; "Scan" scans
// the chosen one.
class CLostPartitionsDialog : public QDialog {
    Q_OBJECT
  public:
    CLostPartitionsDialog(const FoundPartitionList& found, QWidget* parent = nullptr);

    QTreeWidget* list() const { return m_list; }
    // Index into the list given, or -1.
    int chosen() const;

  private:
    QTreeWidget* m_list;
};

// 'Preparing "Full Scan"…' when the quick search found nothing: the bar fills by 4 every
// 200 ms and the dialog is accepted at 100 (about 5 seconds); Cancel rejects it.
class CPreparingFullScanDialog : public QDialog {
    Q_OBJECT
  public:
    explicit CPreparingFullScanDialog(QWidget* parent = nullptr);

    QProgressBar* bar() const { return m_bar; }

  private:
    QProgressBar* m_bar;
    QTimer m_timer;
};

} // namespace brv::gui
