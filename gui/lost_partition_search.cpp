/*
 * Runs the quick search for lost partitions on a worker thread under a progress dialog, lists what
 * it found for the user to pick one, and provides a timed "Preparing Full Scan" dialog. The worker
 * never touches widgets: it reports through a CSearchRelay whose signals, emitted on the worker
 * thread, reach the dialog's slots on the GUI thread as queued calls.
 * SearchLostPartitionsWithDialog spins a local event loop until the thread ends, so the token,
 * relay and result on its stack stay alive for the whole search. The list dialog keeps each row's
 * index into the found list, so the caller can map the choice back.
 */
#include "lost_partition_search.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <memory>

#include "formats.h"
#include "partsearch/lost_partitions.h"

namespace brv::gui {

namespace {

// The search's reports, carried to the GUI thread; never touches a widget itself.
class CSearchRelay : public QObject, public IProgressSink {
    Q_OBJECT
  public:
    // Called on the worker thread; its only work is the emit, so setPosition runs later on the GUI
    // thread.
    void OnPosition(uint64_t position, uint64_t total) override { emit this->position(position, total); }

  signals:
    void position(quint64 position, quint64 total);
    void found(const QString& name);
};

// Adds one form row, a caption label as buddy of a right-aligned value label that also takes the
// caption as accessible name, and returns the value label for tick to fill.
QLabel* valueLabel(QFormLayout* form, const QString& text, const char* objectName)
{
    auto* value = new QLabel;
    value->setObjectName(QLatin1String(objectName));
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setAccessibleName(text);
    auto* label = new QLabel(text);
    label->setBuddy(value);
    form->addRow(label, value);
    return value;
}

} // namespace

// The three texts go to CScanProgressDialog, which owns the Cancel button that asks before
// stopping.
CLostPartitionSearchingDialog::CLostPartitionSearchingDialog(QWidget* parent)
    : CScanProgressDialog(parent, tr("Do you want to stop searching?"), tr("Searching"),
                          tr("The partitions found so far are kept and listed.")),
      m_bar(new QProgressBar), m_elapsed(nullptr), m_remaining(nullptr), m_found(new QLabel)
{
    setObjectName(QStringLiteral("lostPartitionSearchDialog"));
    setWindowTitle(tr("Quick scan lost partitions"));
    auto* intro = new QLabel(tr("Looking for volumes that the partition table no longer lists. This reads "
                                "only a few places of the drive and takes a short while."));
    intro->setWordWrap(true);
    m_bar->setObjectName(QStringLiteral("progress"));
    m_bar->setAccessibleName(tr("Quick scan lost partitions"));
    // A placeholder range until the first report; setPosition replaces it with one scaled to the
    // disk's total.
    m_bar->setRange(0, 1000);
    m_bar->setValue(0);
    m_bar->setMinimumWidth(fontMetrics().averageCharWidth() * 50);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_elapsed = valueLabel(form, tr("Elapsed Time:"), "elapsedValue");
    m_remaining = valueLabel(form, tr("Estimated Time Left:"), "remainingValue");
    m_found->setObjectName(QStringLiteral("foundValue"));
    m_found->setWordWrap(true);
    m_found->setText(tr("No lost partition found yet."));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancelButton());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(m_bar);
    layout->addLayout(form);
    layout->addWidget(m_found);
    layout->addLayout(buttons);

    // The clock and a 300 ms timer drive tick; calling it once here fills both time labels before
    // the first timeout.
    m_clock.start();
    m_timer.setInterval(300);
    connect(&m_timer, &QTimer::timeout, this, &CLostPartitionSearchingDialog::tick);
    m_timer.start();
    tick();
}

// Both total and position are divided by the same progressDivisor(total) before the int casts, so
// the bar keeps the ratio position/total; min() keeps a position past the total from overrunning
// the maximum.
void CLostPartitionSearchingDialog::setPosition(quint64 position, quint64 total)
{
    m_position = position;
    m_total = total;
    const uint64_t divisor = progressDivisor(total);
    m_bar->setRange(0, static_cast<int>(total / divisor));
    m_bar->setValue(static_cast<int>(std::min(position, total) / divisor));
    showBarOnTaskbar(m_bar);
}

void CLostPartitionSearchingDialog::addFound(const QString& name)
{
    // %n picks the plural form from m_count: the third find reads "Found 3 lost partition(s), the
    // last: …" with that name.
    ++m_count;
    m_found->setText(tr("Found %n lost partition(s), the last: %1", nullptr, m_count).arg(name));
}

void CLostPartitionSearchingDialog::tick()
{
    const int64_t ms = m_clock.elapsed();
    m_elapsed->setText(formatDuration(static_cast<uint64_t>(ms / 1000)));
    // The first seconds say too little to tell the rest.
    if (ms < 5000 || m_position == 0)
        m_remaining->setText(m_remainingText.next(0));
    else
        m_remaining->setText(m_remainingText.next(estimateRemainingMs(m_total, m_position, uint64_t(ms))));
}

// The worker lambda captures token, relay, result, disk and geometry by reference, which is why
// this function may not return before thread->wait().
Outcome<FoundPartitionList> SearchLostPartitionsWithDialog(QWidget* mainWindow, IStorageDev& disk,
                                                           const DiskGeometry& geometry)
{
    CancelToken token;
    CSearchRelay relay;
    Outcome<FoundPartitionList> result;
    // Created without a parent and deleted explicitly below; keepAbove places it over the main
    // window.
    auto* dialog = new CLostPartitionSearchingDialog;
    dialog->setCancelToken(&token);
    QObject::connect(&relay, &CSearchRelay::position, dialog, &CLostPartitionSearchingDialog::setPosition);
    QObject::connect(&relay, &CSearchRelay::found, dialog, &CLostPartitionSearchingDialog::addFound);
    // The close box only hides a progress dialog; this search is short: keep it in sight.
    QObject::connect(dialog, &CScanProgressDialog::hiddenByUser, dialog, &QWidget::show,
                     Qt::QueuedConnection);
    dialog->keepAbove(mainWindow);
    dialog->show();

    // Progress ties the relay to the token, so a Cancel confirmed in the dialog reaches the
    // search; each found partition is sent by name to addFound through the relay.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        Progress progress(&relay, &token);
        result = SearchLostPartitions(disk, geometry, progress, [&relay](const FoundPartition& found) {
            emit relay.found(QString::fromStdString(LostPartitionName(found)));
        });
    }));
    thread->setObjectName(QStringLiteral("lost partition search"));
    // The local loop keeps the GUI live, with bar updates and Cancel, until QThread::finished
    // quits it; wait() then makes sure the thread has fully ended before the unique_ptr destroys
    // the QThread.
    QEventLoop loop;
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    thread->wait();
    // The queued position and found calls still pending die with the dialog; the main window is
    // enabled again either way.
    delete dialog;
    if (mainWindow)
        mainWindow->setEnabled(true);
    return result;
}

// Row i keeps i in Qt::UserRole, which chosen() reads back as the index into found.
CLostPartitionsDialog::CLostPartitionsDialog(const FoundPartitionList& found, QWidget* parent)
    : QDialog(parent), m_list(new QTreeWidget)
{
    setObjectName(QStringLiteral("lostPartitionsDialog"));
    setWindowTitle(tr("Lost Partitions"));
    auto* intro =
        new QLabel(tr("These volumes were found on the drive although its partition table no longer "
                      "lists them. Choose one and click \"Scan\" to look for its files."));
    intro->setWordWrap(true);
    m_list->setObjectName(QStringLiteral("lostPartitionsList"));
    m_list->setRootIsDecorated(false);
    m_list->setAllColumnsShowFocus(true);
    m_list->setAccessibleName(tr("Lost partitions"));
    m_list->setHeaderLabels({tr("Name"), tr("Size"), tr("Start")});
    for (size_t i = 0; i < found.size(); ++i) {
        auto* item = new QTreeWidgetItem(m_list);
        item->setText(0, QString::fromStdString(LostPartitionName(found[i])));
        // The size column shows bytes, sectorCount times kSectorSize, formatted; the start is the
        // raw sector number.
        item->setText(1, formatSize(found[i].sectorCount * kSectorSize));
        item->setText(2, QString::number(found[i].startSector));
        item->setData(0, Qt::UserRole, int(i));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    }
    for (int column = 0; column < m_list->columnCount(); ++column)
        m_list->resizeColumnToContents(column);
    // The first row starts selected so Scan is enabled at once; with an empty list Scan stays
    // disabled and only Cancel does anything.
    if (m_list->topLevelItemCount() > 0)
        m_list->setCurrentItem(m_list->topLevelItem(0));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    QPushButton* scan = buttons->addButton(tr("Scan"), QDialogButtonBox::AcceptRole);
    scan->setObjectName(QStringLiteral("lostPartitionsScan"));
    scan->setDefault(true);
    scan->setEnabled(m_list->currentItem() != nullptr);
    connect(m_list, &QTreeWidget::currentItemChanged, scan,
            [scan](QTreeWidgetItem* current) { scan->setEnabled(current != nullptr); });
    // Double-click or Enter on a row accepts just like Scan.
    connect(m_list, &QTreeWidget::itemActivated, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(m_list, 1);
    layout->addWidget(buttons);
    m_list->setFocus();
}

int CLostPartitionsDialog::chosen() const
{
    const QTreeWidgetItem* item = m_list->currentItem();
    // -1 when no row is current, as with an empty list.
    return item ? item->data(0, Qt::UserRole).toInt() : -1;
}

// Does no work of its own: a timer fills the bar and accepting starts the full scan for the
// caller, while Cancel rejects.
CPreparingFullScanDialog::CPreparingFullScanDialog(QWidget* parent) : QDialog(parent), m_bar(new QProgressBar)
{
    setObjectName(QStringLiteral("preparingFullScanDialog"));
    setWindowTitle(tr("Preparing Full Scan"));
    auto* text = new QLabel(tr("Preparing \"Full Scan\" as no partition is found after the \"Quick Scan\"."));
    text->setWordWrap(true);
    auto* detail = new QLabel(tr("The full scan reads the whole drive; it finds files even where no volume "
                                 "is left. Click Cancel to choose another drive instead."));
    detail->setWordWrap(true);
    m_bar->setObjectName(QStringLiteral("progress"));
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_bar->setMinimumWidth(fontMetrics().averageCharWidth() * 50);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(m_bar);
    layout->addWidget(detail);
    layout->addWidget(buttons);

    m_timer.setInterval(200);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // The timer is stopped before accept, so no tick runs after the dialog has been accepted;
        // from 0 it takes 25 ticks to reach 100.
        m_bar->setValue(std::min(m_bar->value() + 4, 100));
        if (m_bar->value() >= 100) {
            m_timer.stop();
            accept();
        }
    });
    m_timer.start();
}

} // namespace brv::gui

#include "lost_partition_search.moc"
