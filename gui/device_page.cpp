/*
 * Builds the wizard page where a person picks the drive, partition or image file to recover from
 * and the kinds of files to look for, and turns the chosen row into a ScanSource handed on through
 * scanRequested. The page owns the device lists (m_inventory, m_images) that the list model reads
 * through pointers. It also owns the devices opened later for rows the enumeration left closed
 * (m_accessDevices) and the lost partitions a search turned up (m_lostPartitions). Whenever those
 * lists change, the model is built again or rebuilt before anything that still points into the old
 * lists is destroyed. Read errors reported after a scan are remembered by object address and image
 * path, and they drive the warning strip above the list.
 */
#include "device_page.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/config.h"
#include "device_access.h"
#include "dynamic_entries.h"
#include "file_type_tree.h"
#include "fs/volume_opener.h"
#include "home_page.h"
#include "image_rescue_dialog.h"
#include "raw/raw_type_table.h"
#include "lost_partition_search.h"
#include "partsearch/lost_partitions.h"
#include "raw_settings_dialog.h"
#include "scan/scan_file.h"
#include "scan/scan_session.h"
#include "scan_files.h"
#include "wizard_buttons.h"

namespace brv::gui {

namespace {

// Reads the title from the application config on each call; every message box of the page uses it
// as its caption.
QString productTitle()
{
    return QString::fromStdString(AppConfig().GetProductTitle());
}

// Lays out the application icon beside a bold, larger title with the instruction wrapped under it.
// The caller's layout takes ownership of the widget.
QWidget* makeHeader(QWidget* parent)
{
    auto* header = new QWidget(parent);
    header->setObjectName(QStringLiteral("devicePageHeader"));
    auto* icon = new QLabel(header);
    // The icon is half again the style's large icon size: with a 32 px metric, side is 32 * 3 / 2
    // = 48 px.
    const int side = header->style()->pixelMetric(QStyle::PM_LargeIconSize) * 3 / 2;
    icon->setPixmap(applicationIcon().pixmap(QSize(side, side)));

    auto* title = new QLabel(productTitle(), header);
    title->setObjectName(QStringLiteral("devicePageTitle"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setBold(true);
    title->setFont(titleFont);

    auto* instruction = new QLabel(CDevicePage::tr("Please select the drive you want to recover."), header);
    instruction->setObjectName(QStringLiteral("devicePageInstruction"));
    instruction->setWordWrap(true);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(title);
    texts->addWidget(instruction);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(icon);
    row->addSpacing(header->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing) * 2);
    row->addLayout(texts, 1);
    return header;
}

} // namespace

// The widgets are made in the initialiser list so the toolbar lambdas and makeModel can use them.
// The first enumeration and the first model come last, because makeModel reads m_showLocal and the
// view's header, and both must exist by then.
CDevicePage::CDevicePage(std::function<DeviceInventory()> enumerate, QWidget* parent)
    : CBasePage(parent),
      m_enumerate(std::move(enumerate)),
      m_view(new QTreeView),
      m_emptyLabel(new QLabel(FileTypeRecvListModel::emptyText())),
      m_types(new CFileTypeTree),
      m_splitter(new QSplitter(Qt::Horizontal)),
      m_buttons(new CWizardButtons)
{
    setObjectName(QStringLiteral("devicePage"));
    // An empty enumeration function falls back to enumerating the machine's devices with the table
    // prober. refresh calls the same function again.
    if (!m_enumerate)
        m_enumerate = [] { return EnumerateDevices(TableProber()); };

    auto* toolbar = new QToolBar;
    toolbar->setObjectName(QStringLiteral("deviceToolbar"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_refresh = toolbar->addAction(QIcon::fromTheme(QStringLiteral("view-refresh"),
                                                    style()->standardIcon(QStyle::SP_BrowserReload)),
                                   tr("Refresh"));
    m_refresh->setObjectName(QStringLiteral("refreshAction"));
    m_refresh->setToolTip(tr("Search newly connected devices."));
    m_refresh->setShortcut(QKeySequence::Refresh);
    m_showLocal = toolbar->addAction(QIcon::fromTheme(QStringLiteral("drive-harddisk"),
                                                      style()->standardIcon(QStyle::SP_DriveHDIcon)),
                                     tr("Show Local Drives"));
    m_showLocal->setObjectName(QStringLiteral("showLocalDrivesAction"));
    m_showLocal->setToolTip(tr("Show/Hide local drives."));
    m_showLocal->setCheckable(true);
    // Starting unchecked means the first model is the external-only NonLocalPartitionListMode.
    m_showLocal->setChecked(false);
    m_openImage = toolbar->addAction(QIcon::fromTheme(QStringLiteral("document-open"),
                                                      style()->standardIcon(QStyle::SP_DialogOpenButton)),
                                     tr("Open disk image…"));
    m_openImage->setObjectName(QStringLiteral("openImageAction"));
    m_openImage->setToolTip(tr("Recover from a copy of a card or disk saved as a file."));
    m_openImage->setShortcut(QKeySequence::Open);
    connect(m_refresh, &QAction::triggered, this, &CDevicePage::refresh);
    connect(m_showLocal, &QAction::toggled, this, [this] {
        // Same lists, other rows: the chosen device stays chosen when it is still listed.
        const QModelIndexList selected = m_view->selectionModel()->selectedRows();
        // With nothing selected, a Disk row with index -1 stands for "no choice", and the index
        // check below skips restoring the selection. A DeviceRow is kept rather than a
        // QModelIndex, because makeModel deletes the model that the old index points into.
        const DeviceRow chosen = selected.isEmpty() ? DeviceRow{DeviceRow::Disk, -1} : m_model->rowAt(selected.front());
        // When the chosen row is not shown in the other mode, indexOf gives an invalid index.
        makeModel();
        if (chosen.index >= 0)
            m_view->setCurrentIndex(m_model->indexOf(chosen));
    });
    connect(m_openImage, &QAction::triggered, this, &CDevicePage::chooseImage);
    m_advanced =
        toolbar->addAction(QIcon::fromTheme(QStringLiteral("preferences-other"),
                                            style()->standardIcon(QStyle::SP_FileDialogDetailedView)),
                           tr("Advanced Settings…"));
    m_advanced->setObjectName(QStringLiteral("advancedSettingsAction"));
    m_advanced->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_advanced->setToolTip(tr("How large a file found by its content may be, and whether only such files "
                              "are looked for."));
    connect(m_advanced, &QAction::triggered, this, &CDevicePage::editAdvancedSettings);
    m_makeImage = toolbar->addAction(QIcon::fromTheme(QStringLiteral("media-floppy"),
                                                      style()->standardIcon(QStyle::SP_DriveFDIcon)),
                                     tr("Create an image first…"));
    m_makeImage->setObjectName(QStringLiteral("makeImageAction"));
    m_makeImage->setToolTip(tr("Copy the selected drive into an image file and recover from the copy: "
                               "a failing card is read only once."));
    connect(m_makeImage, &QAction::triggered, this, &CDevicePage::makeImage);

    // A drive that has shown read errors: the safer way is offered where the person looks.
    m_errorNote = new QWidget;
    m_errorNote->setObjectName(QStringLiteral("readErrorNote"));
    auto* noteIcon = new QLabel;
    // The warning icon uses the small icon size, so the strip stays about one text line high.
    const int noteSide = style()->pixelMetric(QStyle::PM_SmallIconSize);
    noteIcon->setPixmap(QIcon::fromTheme(QStringLiteral("dialog-warning"),
                                         style()->standardIcon(QStyle::SP_MessageBoxWarning))
                            .pixmap(QSize(noteSide, noteSide)));
    auto* noteText = new QLabel(tr("This drive has shown read errors. Every pass over a failing drive wears it "
                                   "further: copy it into an image first, then recover from the copy."));
    noteText->setWordWrap(true);
    auto* noteButton = new QPushButton(tr("Create an image first…"));
    noteButton->setObjectName(QStringLiteral("readErrorImageButton"));
    // The button fires the toolbar action, so both routes reach makeImage with the same selected
    // row.
    connect(noteButton, &QPushButton::clicked, m_makeImage, &QAction::trigger);
    auto* noteLayout = new QHBoxLayout(m_errorNote);
    noteLayout->setContentsMargins(0, 0, 0, 0);
    noteLayout->addWidget(noteIcon);
    noteLayout->addWidget(noteText, 1);
    noteLayout->addWidget(noteButton);
    // Stays hidden until updateErrorNote finds that the selected row has shown read errors.
    m_errorNote->setVisible(false);
    m_findLost = toolbar->addAction(QIcon::fromTheme(QStringLiteral("edit-find"),
                                                     style()->standardIcon(QStyle::SP_FileDialogContentsView)),
                                    tr("Find Lost Partitions…"));
    m_findLost->setObjectName(QStringLiteral("findLostPartitionsAction"));
    m_findLost->setToolTip(tr("Quickly look for volumes the chosen drive held before its partitions were "
                              "deleted or changed (Ctrl+L)."));
    m_findLost->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    connect(m_findLost, &QAction::triggered, this, &CDevicePage::findLostPartitions);

    // Left pane: the kinds of files to look for.
    auto* typePane = new QWidget;
    typePane->setObjectName(QStringLiteral("fileTypePane"));
    auto* caption = new QLabel(tr("File Types:"));
    caption->setObjectName(QStringLiteral("fileTypeCaption"));
    caption->setBuddy(m_types);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* typeLayout = new QVBoxLayout(typePane);
    typeLayout->setContentsMargins(0, 0, 0, 0);
    typeLayout->addWidget(caption);
    typeLayout->addWidget(line);
    typeLayout->addWidget(m_types, 1);

    // Right pane: the devices, with the empty text over the list when there is none.
    m_view->setObjectName(QStringLiteral("deviceList"));
    m_view->setAccessibleName(tr("Drives"));
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setAllColumnsShowFocus(true);
    m_view->setUniformRowHeights(true);
    // Paths and names keep both ends when the column is narrow.
    m_view->setTextElideMode(Qt::ElideMiddle);
    // Double-click starts the scan, and the person cannot expand or collapse rows: makeModel and
    // the reset handler expand every row, so partitions always stay visible under their disk.
    m_view->setExpandsOnDoubleClick(false);
    m_view->setItemsExpandable(false);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    const int iconSide = style()->pixelMetric(QStyle::PM_ListViewIconSize) * 3 / 2;
    m_view->setIconSize(QSize(iconSide, iconSide));
    // The view is filtered for Return/Enter, and its viewport for resizes that call for the
    // columns to be fitted again (see eventFilter).
    m_view->installEventFilter(this);
    m_view->viewport()->installEventFilter(this);
    connect(m_view, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        if (!index.isValid())
            return;
        // next() reads the selection, so the clicked row is made current first.
        m_view->setCurrentIndex(index);
        next();
    });

    m_emptyLabel->setObjectName(QStringLiteral("deviceListEmpty"));
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    m_emptyLabel->setWordWrap(true);
    // The label lies over the viewport through a layout, so it must let clicks through to the list
    // beneath it.
    m_emptyLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Drawn in the palette's placeholder colour so it reads as a hint, not as an entry.
    m_emptyLabel->setForegroundRole(QPalette::PlaceholderText);
    auto* overlay = new QVBoxLayout(m_view->viewport());
    overlay->addWidget(m_emptyLabel);

    m_splitter->setObjectName(QStringLiteral("deviceSplitter"));
    // Neither pane can be dragged down to nothing.
    m_splitter->setChildrenCollapsible(false);
    m_splitter->addWidget(typePane);
    m_splitter->addWidget(m_view);
    // When the window grows, all of the extra width goes to the device list; the type pane keeps
    // its size.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    // Wide enough for the longest group name ("Databases and Financials") with its box and icon.
    const int typeWidth = fontMetrics().averageCharWidth() * 40;
    // The pane may shrink to 18 average characters; the 40-character width is only the starting
    // size.
    typePane->setMinimumWidth(fontMetrics().averageCharWidth() * 18);
    // Starting ratio 1:3. With an average character width of 7 px, the sizes are 280 and 840 px,
    // which Qt scales to the room it actually has.
    m_splitter->setSizes({typeWidth, typeWidth * 3});

    m_buttons->nextButton()->setToolTip(tr("Click this when you have the drive selected."));
    connect(m_buttons, &CWizardButtons::nextClicked, this, &CDevicePage::next);
    connect(m_buttons, &CWizardButtons::backClicked, this, &CDevicePage::backRequested);
    // Help opens the help page relative to the top-level window.
    connect(m_buttons, &CWizardButtons::helpClicked, this, [this] { openHelpPage(window()); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(makeHeader(this));
    layout->addWidget(toolbar);
    layout->addWidget(m_errorNote);
    layout->addWidget(m_splitter, 1);
    layout->addWidget(m_buttons);

    // The inventory is filled before makeModel, because the model reads it through &m_inventory.
    // refresh repeats the same two steps.
    m_inventory = m_enumerate();
    AddDynamicVolumeEntries(m_inventory, TableProber());
    makeModel();
    // Focus given to the page lands on the device list, so the keyboard works at once.
    setFocusProxy(m_view);
}

// Teardown order: found partitions first, then the model after the view has been detached from it,
// and last the devices opened for access.
CDevicePage::~CDevicePage()
{
    m_lostPartitions.clear();
    m_view->setModel(nullptr);
    delete m_model;
    m_model = nullptr;
    clearAccessDevices();
}

// Replaces the list model with one of the mode chosen by m_showLocal, built over the page's own
// lists. It keeps the sort column and order the person chose and ties the view's new selection
// model to the error strip. It is called on start, on a mode switch and on refresh.
void CDevicePage::makeModel()
{
    FileTypeRecvListModel* old = m_model;
    // A fresh page lists the devices in the order they were found until a column is clicked.
    const int sortColumn = m_view->isSortingEnabled() ? m_view->header()->sortIndicatorSection() : -1;
    // Only the order is read here; it is paired with the column above when the indicator is set
    // again.
    const Qt::SortOrder sortOrder = m_view->header()->sortIndicatorOrder();
    if (m_showLocal->isChecked())
        m_model = new FileTypeRecvListModel(&m_inventory, &m_images, this);
    else
        m_model = new NonLocalPartitionListMode(&m_inventory, &m_images, this);
    // Sorting is switched off while the model and header are set up, so the view does not sort the
    // new model by an indicator that has not been restored yet.
    m_view->setSortingEnabled(false);
    // The view leaves its old selection model behind; nothing else uses it.
    QItemSelectionModel* oldSelection = m_view->selectionModel();
    m_view->setModel(m_model);
    delete oldSelection;
    // The old model is deleted only after the view has moved to the new one, so the view never
    // points at a deleted model.
    delete old;

    QHeaderView* header = m_view->header();
    header->setStretchLastSection(true);
    header->setSectionResizeMode(FileTypeRecvListModel::DriveColumn, QHeaderView::Interactive);
    header->setSectionResizeMode(FileTypeRecvListModel::CapacityColumn, QHeaderView::ResizeToContents);
    // Fitted here, once CapacityColumn has been sized to its contents, because fitColumns
    // subtracts that width.
    fitColumns();
    // Column -1 keeps the enumeration order: the model's sort treats a negative column that way,
    // and turning sorting on below sorts by this indicator.
    header->setSortIndicator(sortColumn, sortOrder);
    m_view->setSortingEnabled(true);
    // Expanded by code, because rows cannot be expanded by the person.
    m_view->expandAll();
    // setModel made a new selection model, so the error strip has to be connected again. The old
    // connection went with the deleted selection model.
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &CDevicePage::updateErrorNote);
    // A model reset drops the view's expanded state, and the row count may have changed. Both are
    // restored here so partitions stay shown and the empty text matches the new list.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        m_view->expandAll();
        updateEmptyLabel();
    });
    updateEmptyLabel();
}

// Gives the drive column three fifths of the width the capacity column leaves. The last column
// stretches over the rest.
void CDevicePage::fitColumns()
{
    // The drive's name is what a person looks for: it gets the larger share of the width
    // the capacity leaves, so a narrow window cuts the information first.
    QHeaderView* header = m_view->header();
    const int room = m_view->viewport()->width() - header->sectionSize(FileTypeRecvListModel::CapacityColumn);
    // Example: a viewport of 800 px with a 100 px capacity column gives room 700, so the drive
    // column gets 420. If the room is 50, 30 is under the minimum section size, and the minimum is
    // used.
    header->resizeSection(FileTypeRecvListModel::DriveColumn, std::max(room * 3 / 5, header->minimumSectionSize()));
}

void CDevicePage::updateEmptyLabel()
{
    // rowCount with no parent counts top-level rows only, which is enough: a disk with partitions
    // is itself a top-level row.
    m_emptyLabel->setVisible(m_model->rowCount() == 0);
}

// Destroys from the back. deviceFor adds a disk opened for access before any window made over it,
// so windows go before the devices they read through.
void CDevicePage::clearAccessDevices()
{
    while (!m_accessDevices.empty())
        m_accessDevices.pop_back();
}

// Enumerates into a local and swaps it in, so the previous lists stay alive in old until the
// function returns. Found partitions go first. Then makeModel replaces the model that was built
// over the old contents. Then the access devices go, while the old inventory's devices under any
// windows still exist.
void CDevicePage::refresh()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    DeviceInventory old = m_enumerate();
    AddDynamicVolumeEntries(old, TableProber());
    std::swap(m_inventory, old);
    m_lostPartitions.clear();
    // The old model is gone before the old lists and the devices opened for them go.
    makeModel();
    clearAccessDevices();
    // There is no early return between the two cursor calls, so the wait cursor is always removed.
    QApplication::restoreOverrideCursor();
}

void CDevicePage::chooseImage()
{
    // The filter lists raw, forensic, virtual-machine and split-image extensions, with "All files"
    // for anything else. A cancelled dialog returns an empty path.
    const QString path = QFileDialog::getOpenFileName(
        this, tr("Open disk image"), QString(),
        tr("Disk images (*.img *.dd *.raw *.bin *.E01 *.Ex01 *.vhd *.vhdx *.vmdk *.qcow2 *.qcow *.vdi *.001 "
           "*.aa);;All files (*)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!openImage(path, &error))
        QMessageBox::warning(this, productTitle(), error);
}

void CDevicePage::editAdvancedSettings()
{
    // The dialog starts from the current settings, and they are replaced only when the dialog is
    // accepted.
    CAdvanceSettingMasterDlg dialog(m_rawSettings, this);
    if (dialog.exec() == QDialog::Accepted)
        m_rawSettings = dialog.apply(m_rawSettings);
}

// Opens the file as a disk device, lists the partitions its table describes, and selects its row.
// Returns false with a message in *error when the file cannot be read. error may be null, as
// openSavedScan passes none.
bool CDevicePage::openImage(const QString& path, QString* error)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // Paths are kept in the local 8-bit encoding the C library uses to open files. Comparing after
    // making them absolute lets a relative and an absolute spelling of one file match.
    const std::string native = QFile::encodeName(absolute).toStdString();
    for (size_t i = 0; i < m_images.size(); ++i) {
        if (m_images[i]->path == native) {
            // A file that is already open is selected again instead of being opened a second time.
            m_view->setCurrentIndex(m_model->indexOf({DeviceRow::Image, int(i)}));
            return true;
        }
    }
    auto device = std::make_unique<CDiskDev>(native);
    QString reason;
    // Checks in order: a container format that was recognised but could not be read, then a failed
    // open (EINVAL meaning the path is neither a regular file nor a disk), then a file of zero
    // sectors.
    if (!device->IsOpen() && !device->GetContainerError().empty())
        reason = tr("it is a %1 image that cannot be read: %2")
                     .arg(QString::fromUtf8(ContainerKindName(device->GetContainerKind())),
                          QString::fromStdString(device->GetContainerError()));
    else if (!device->IsOpen())
        reason = device->GetOpenError() == EINVAL ? tr("it is neither a file nor a disk")
                                                  : QString::fromLocal8Bit(std::strerror(device->GetOpenError()));
    else if (device->GetSectorCount() == 0)
        reason = tr("the file is empty");
    if (!reason.isEmpty()) {
        if (error)
            *error = tr("%1 cannot be opened: %2").arg(absolute, reason);
        return false;
    }
    auto image = std::make_unique<OpenedImage>();
    image->path = native;
    image->name = QFileInfo(absolute).fileName();
    image->device = std::move(device);
    // A file system written from the first sector is the image itself, not a partition of it.
    AnalyzePartitionTable(image->device.get(), image->partitions, TableProber());
    // Example: a card image whose only listed partition starts at sector 0 holds its file system
    // from the first sector, so it shows as the image row alone.
    if (image->partitions.size() == 1 && image->partitions.front()->startSector == 0)
        image->partitions.clear();
    // A record without a device has nothing to read, so it gets no row.
    std::erase_if(image->partitions, [](const std::unique_ptr<PartitionRecord>& p) { return !p->device; });
    m_images.push_back(std::move(image));
    // Rebuilt before selecting, so the new image already has a row; m_images.size() - 1 is the
    // image just added.
    m_model->rebuild();
    m_view->setCurrentIndex(m_model->indexOf({DeviceRow::Image, int(m_images.size() - 1)}));
    return true;
}

// Opens a disk by path for reading, at most once per path. A second call returns the same device.
// The device stays owned by m_accessDevices until clearAccessDevices. On failure it returns null
// and sets error.
IStorageDev* CDevicePage::openForAccess(const std::string& path, QString& error)
{
    for (const auto& [opened, device] : m_accessDevices)
        if (opened == path)
            return device.get();
    DiskOpening opening = openDiskForReading(QString::fromStdString(path));
    if (!opening.disk) {
        error = opening.error;
        return nullptr;
    }
    // A disk device reads nothing until its size is known.
    if (opening.disk->GetSectorCount() == 0) {
        // This device is not kept, so a later try opens the path again, for example after a card
        // has been inserted.
        error = tr("%1 holds no data (no card inserted?)").arg(QString::fromStdString(path));
        return nullptr;
    }
    m_accessDevices.emplace_back(path, std::move(opening.disk));
    return m_accessDevices.back().second.get();
}

// Finds the device that a row reads from. Images and their partitions carry their own devices.
// Disks and volumes use the enumerated device when there is one, else open their node, or, for a
// volume on a single disk, a window onto that disk.
IStorageDev* CDevicePage::deviceFor(const DeviceRow& row, QString& error)
{
    switch (row.kind) {
    case DeviceRow::Image:
        return m_images[size_t(row.index)]->device.get();
    case DeviceRow::ImagePartition:
        return m_images[size_t(row.index)]->partitions[size_t(row.part)]->device.get();
    case DeviceRow::Disk: {
        EnumeratedDisk& disk = m_inventory.disks[size_t(row.index)];
        return disk.device ? disk.device.get() : openForAccess(disk.path, error);
    }
    case DeviceRow::Entry:
    case DeviceRow::Removable: {
        DeviceListEntry& entry = m_inventory.entries[size_t(row.index)];
        if (entry.device)
            return entry.device.get();
        if (!entry.nodePath.empty())
            return openForAccess(entry.nodePath, error);
        // No node of its own (a file system written on the whole disk): a window onto the disk.
        if (entry.extents.size() == 1) {
            const DeviceExtent& extent = entry.extents.front();
            for (EnumeratedDisk& disk : m_inventory.disks) {
                if (disk.index != extent.diskIndex)
                    continue;
                IStorageDev* parent = disk.device ? disk.device.get() : openForAccess(disk.path, error);
                if (!parent)
                    return nullptr;
                // The window is cached under the disk path plus its start: disk path P with a
                // volume at sector 2048 gives the key "P#2048", so a second request returns the
                // same window.
                const std::string key = disk.path + "#" + std::to_string(extent.startSector);
                for (const auto& [opened, device] : m_accessDevices)
                    if (opened == key)
                        return device.get();
                m_accessDevices.emplace_back(
                    key, std::make_unique<CPartitionDevice>(parent, extent.startSector, extent.sectorCount));
                return m_accessDevices.back().second.get();
            }
        }
        // Reached by a volume over several extents, or one whose extent names no enumerated disk.
        error = tr("The volume cannot be read.");
        return nullptr;
    }
    }
    // A kind not handled above yields null and leaves error untouched.
    return nullptr;
}

// Starts a scan of the selected row, or warns why it cannot.
void CDevicePage::next()
{
    const QModelIndexList selected = m_view->selectionModel() ? m_view->selectionModel()->selectedRows()
                                                              : QModelIndexList();
    if (selected.isEmpty()) {
        QMessageBox::warning(this, productTitle(), tr("Please select the drive you want to recover."));
        return;
    }
    const QModelIndex index = selected.front();
    // A row with a negative index names no device and is ignored without a message.
    if (m_model->rowAt(index).index < 0)
        return;
    ScanSource source;
    QString error;
    if (!sourceFor(index, source, error)) {
        QMessageBox::warning(this, productTitle(),
                             tr("%1 cannot be read.\n\n%2")
                                 .arg(index.siblingAtColumn(FileTypeRecvListModel::DriveColumn).data().toString(),
                                      error));
        return;
    }
    emit scanRequested(source);
}

// Searches the chosen row's whole disk for volumes its partition table no longer lists. It then
// scans either a found volume the person picks or, if none is found, the whole disk.
void CDevicePage::findLostPartitions()
{
    const QModelIndex current = m_view->currentIndex();
    if (!current.isValid()) {
        QMessageBox::warning(this, productTitle(), tr("Please select the drive you want to recover."));
        return;
    }
    // The search walks a whole disk: a partition row stands for the disk it is on.
    QModelIndex diskIndex = current.siblingAtColumn(0);
    DeviceRow row = m_model->rowAt(diskIndex);
    if (row.kind == DeviceRow::ImagePartition) {
        row = {DeviceRow::Image, row.index, -1};
    } else if (row.kind == DeviceRow::Entry || row.kind == DeviceRow::Removable) {
        // Extents name disks by their index field, not by their position in the list, so the loop
        // converts one into the other. Example: an extent on the disk whose index is 5, stored at
        // position 2, gives the row {Disk, 2}.
        const DeviceListEntry& entry = m_inventory.entries[size_t(row.index)];
        int disk = -1;
        if (entry.extents.size() == 1)
            for (size_t d = 0; d < m_inventory.disks.size(); ++d)
                if (m_inventory.disks[d].index == entry.extents.front().diskIndex)
                    disk = int(d);
        if (disk < 0) {
            QMessageBox::information(this, productTitle(),
                                     tr("This volume spans several drives. Please choose one of the drives "
                                        "to look for lost partitions on."));
            return;
        }
        row = {DeviceRow::Disk, disk, -1};
    }
    diskIndex = m_model->indexOf(row);
    // The external-only list shows a disk with a single volume as the volume alone, so the disk
    // row may not be listed. The search then reads the chosen row's own device.
    if (!diskIndex.isValid())
        diskIndex = current.siblingAtColumn(0);
    ScanSource disk;
    QString error;
    if (!sourceFor(diskIndex, disk, error)) {
        QMessageBox::warning(this, productTitle(), tr("The drive cannot be read.\n\n%1").arg(error));
        return;
    }
    DiskGeometry geometry;
    // Only a physical disk can report a geometry; any other device searches with an empty one.
    if (auto* physical = dynamic_cast<CDiskDev*>(disk.device); !physical || !physical->GetGeometry(geometry))
        geometry = {};

    Outcome<FoundPartitionList> found = SearchLostPartitionsWithDialog(window(), *disk.device, geometry);
    if (found.status.failed()) {
        QMessageBox::warning(this, productTitle(),
                             tr("The drive could not be searched: %1").arg(QString::fromStdString(found.status.reason)));
        return;
    }
    if (found.value.empty()) {
        // Cancelled with nothing found: the person stopped it; nothing more happens.
        if (found.status.cancelled())
            return;
        CPreparingFullScanDialog preparing(this);
        if (preparing.exec() == QDialog::Accepted)
            emit scanRequested(disk);
        return;
    }
    CLostPartitionsDialog choice(found.value, this);
    // A negative chosen() means nothing was picked, even when the dialog was accepted.
    if (choice.exec() != QDialog::Accepted || choice.chosen() < 0)
        return;
    FoundPartition& chosen = found.value[size_t(choice.chosen())];
    ScanSource source = disk;
    // The pointer is taken before the move below. Moving the record moves its unique_ptr, not the
    // device, so the pointer stays valid while m_lostPartitions keeps the record.
    source.device = chosen.device.get();
    source.displayName = QString::fromStdString(LostPartitionName(chosen));
    // Saving refuses the whole disk the volume lies on, as for a partition of it.
    source.entry = nullptr;
    m_lostPartitions.push_back(std::move(chosen));
    emit scanRequested(source);
}

// Fills a ScanSource for a row: its device, where it came from (disk, volume or image file), the
// name shown in the list, the raw settings and the file-type filter. Returns false with error set
// when the device cannot be opened.
bool CDevicePage::sourceFor(const QModelIndex& index, ScanSource& source, QString& error)
{
    const DeviceRow row = m_model->rowAt(index);
    if (row.index < 0)
        return false;
    source.device = deviceFor(row, error);
    if (!source.device)
        return false;
    source.inventory = &m_inventory;
    source.displayName = index.siblingAtColumn(FileTypeRecvListModel::DriveColumn).data().toString();
    if (row.kind == DeviceRow::Disk) {
        source.disk = &m_inventory.disks[size_t(row.index)];
    } else if (row.kind == DeviceRow::Image || row.kind == DeviceRow::ImagePartition) {
        source.imagePath = m_images[size_t(row.index)]->path;
    } else {
        const DeviceListEntry& entry = m_inventory.entries[size_t(row.index)];
        source.entry = &entry;
        // A volume over several disks gets no disk; one on a single disk also records that disk.
        if (entry.extents.size() == 1)
            for (const EnumeratedDisk& disk : m_inventory.disks)
                if (disk.index == entry.extents.front().diskIndex)
                    source.disk = &disk;
    }

    source.settings.rawEnabled = m_rawSettings.rawEnabled;
    source.settings.rawOnly = m_rawSettings.rawOnly;
    source.settings.maxRawFileSize = m_rawSettings.maxRawFileSize;
    source.settings.enabledTypes = m_types->checkedTypes();
    // "Other" checked keeps every file but the unchecked kinds; unchecked keeps only the
    // checked kinds.
    if (m_types->otherChecked()) {
        source.useExclude = true;
        source.excludeTypes = m_types->uncheckedTypes();
    } else {
        source.useInclude = true;
        source.includeTypes = source.settings.enabledTypes;
    }
    return true;
}

// Reads a saved scan file and looks among the listed devices for the one it was made of. On
// success it selects that row and returns its source and loaded session. A damaged file or no
// matching device sets error and returns false.
bool CDevicePage::openSavedScan(const QString& path, ScanSource& source, std::unique_ptr<ScanSession>& session,
                                QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = tr("The scan file cannot be opened: %1").arg(file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    // span points into bytes, which lives until the function returns, so every attempt below reads
    // the same data.
    const ByteSpan span(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
    // The image a scan file of this program was made from is opened again; a device must be listed.
    if (const QString image = RememberedScanImage(path); !image.isEmpty())
        openImage(image);

    // The chosen row first, then every row whose device is open already: nothing asks for
    // rights just to be compared.
    std::vector<QModelIndex> rows;
    if (m_view->currentIndex().isValid())
        rows.push_back(m_view->currentIndex().siblingAtColumn(0));
    // A stack that starts at the root visits every row at every depth. The current row is listed
    // once more here, and the order among siblings is not kept.
    std::vector<QModelIndex> pending{QModelIndex()};
    while (!pending.empty()) {
        const QModelIndex parent = pending.back();
        pending.pop_back();
        for (int r = 0; r < m_model->rowCount(parent); ++r) {
            const QModelIndex child = m_model->index(r, 0, parent);
            rows.push_back(child);
            pending.push_back(child);
        }
    }
    error.clear();
    for (const QModelIndex& index : rows) {
        const DeviceRow row = m_model->rowAt(index);
        if (row.index < 0)
            continue;
        const bool open = row.kind == DeviceRow::Image || row.kind == DeviceRow::ImagePartition ||
                          (row.kind == DeviceRow::Disk && m_inventory.disks[size_t(row.index)].device) ||
                          ((row.kind == DeviceRow::Entry || row.kind == DeviceRow::Removable) &&
                           m_inventory.entries[size_t(row.index)].device);
        // rows.front() is the current row, or, without one, the first top-level row. Only that row
        // may open a device that is still closed.
        if (!open && index != rows.front())
            continue;
        ScanSource candidate;
        QString why;
        if (!sourceFor(index, candidate, why))
            continue;
        Outcome<std::unique_ptr<ScanSession>> loaded = ScanSession::LoadScanBytes(*candidate.device, span);
        if (loaded.value) {
            m_view->setCurrentIndex(index);
            source = candidate;
            session = std::move(loaded.value);
            return true;
        }
        // Only the device can be wrong for another row; a damaged file is damaged for all.
        if (!IsScanFromAnotherDevice(loaded.status)) {
            error = tr("The scan file cannot be used: %1").arg(QString::fromStdString(loaded.status.reason));
            return false;
        }
    }
    error = tr("None of the drives listed here is the one this scan was made of. Insert that card, or open "
               "the image file that was scanned, and open the scan again.");
    return false;
}

// Remembers the device, disk record and volume record of a scan that hit read errors, by address,
// and the image by path. The strip is then updated for the current selection.
void CDevicePage::noteReadErrors(const ScanSource& source)
{
    for (const void* p : {static_cast<const void*>(source.device), static_cast<const void*>(source.disk),
                          static_cast<const void*>(source.entry)})
        if (p)
            m_errorSources.push_back(p);
    if (!source.imagePath.empty())
        m_errorImages.push_back(source.imagePath);
    updateErrorNote();
}

// Tells whether the selected row, or a disk it lies on, has shown read errors. A disk counts when
// it or its device has been noted, or when diskIoErrorCount reports errors for its name.
bool CDevicePage::selectedShowsErrors()
{
    const QModelIndexList selected = m_view->selectionModel() ? m_view->selectionModel()->selectedRows()
                                                              : QModelIndexList();
    if (selected.isEmpty())
        return false;
    const DeviceRow row = m_model->rowAt(selected.front());
    if (row.index < 0)
        return false;
    auto noted = [this](const void* p) {
        return p && std::find(m_errorSources.begin(), m_errorSources.end(), p) != m_errorSources.end();
    };
    auto diskShows = [&](const EnumeratedDisk& disk) {
        return noted(&disk) || noted(disk.device.get()) || diskIoErrorCount(disk.name) > 0;
    };
    switch (row.kind) {
    case DeviceRow::Image:
    case DeviceRow::ImagePartition: {
        // An image counts through its device or its path. A partition of an image counts through
        // the whole image.
        const OpenedImage& image = *m_images[size_t(row.index)];
        return noted(image.device.get()) ||
               std::find(m_errorImages.begin(), m_errorImages.end(), image.path) != m_errorImages.end();
    }
    case DeviceRow::Disk:
        return diskShows(m_inventory.disks[size_t(row.index)]);
    case DeviceRow::Entry:
    case DeviceRow::Removable: {
        const DeviceListEntry& entry = m_inventory.entries[size_t(row.index)];
        if (noted(&entry) || noted(entry.device.get()))
            return true;
        // A volume counts when any disk under any of its extents counts, so a volume over two
        // disks warns if either has errors.
        for (const DeviceExtent& extent : entry.extents)
            for (const EnumeratedDisk& disk : m_inventory.disks)
                if (disk.index == extent.diskIndex && diskShows(disk))
                    return true;
        return false;
    }
    }
    return false;
}

// Connected to each new selection model in makeModel, and also run after errors are noted.
void CDevicePage::updateErrorNote()
{
    m_errorNote->setVisible(selectedShowsErrors());
}

// Like sourceFor without the display of a scan's settings or type filter: it gives only what an
// image copy needs. A row with a negative index returns false with error left empty, so the caller
// shows nothing.
bool CDevicePage::selectedCopySource(ScanSource& source, QString& error)
{
    const QModelIndexList selected = m_view->selectionModel() ? m_view->selectionModel()->selectedRows()
                                                              : QModelIndexList();
    if (selected.isEmpty()) {
        error = tr("Please select the drive you want to recover.");
        return false;
    }
    const QModelIndex index = selected.front();
    const DeviceRow row = m_model->rowAt(index);
    if (row.index < 0)
        return false;
    source.device = deviceFor(row, error);
    if (!source.device)
        return false;
    source.inventory = &m_inventory;
    source.displayName = index.siblingAtColumn(FileTypeRecvListModel::DriveColumn).data().toString();
    if (row.kind == DeviceRow::Disk) {
        source.disk = &m_inventory.disks[size_t(row.index)];
    } else if (row.kind == DeviceRow::Image || row.kind == DeviceRow::ImagePartition) {
        source.imagePath = m_images[size_t(row.index)]->path;
    } else {
        const DeviceListEntry& entry = m_inventory.entries[size_t(row.index)];
        source.entry = &entry;
        // The disk under it, for the check that the image does not go onto that disk.
        if (entry.extents.size() == 1)
            for (const EnumeratedDisk& disk : m_inventory.disks)
                if (disk.index == entry.extents.front().diskIndex)
                    source.disk = &disk;
    }
    return true;
}

// Copies the selected drive into an image file, then opens that file as an image row, which
// becomes selected. An empty path from MakeImageOfDevice ends it without a message.
void CDevicePage::makeImage()
{
    ScanSource source;
    QString error;
    if (!selectedCopySource(source, error)) {
        if (!error.isEmpty())
            QMessageBox::warning(this, productTitle(), error);
        return;
    }
    const QString image = MakeImageOfDevice(this, source);
    if (!image.isEmpty() && !openImage(image, &error))
        QMessageBox::warning(this, productTitle(), error);
}

// Like makeImage with the target path given and no messages. It returns the opened image's path,
// or an empty string on any failure.
QString CDevicePage::makeImageTo(const QString& imagePath)
{
    ScanSource source;
    QString error;
    if (!selectedCopySource(source, error))
        return {};
    const QString image = MakeImageTo(this, source, imagePath);
    if (image.isEmpty() || !openImage(image, &error))
        return {};
    return image;
}

bool CDevicePage::eventFilter(QObject* watched, QEvent* event)
{
    // Every viewport resize gives the columns a new share of the width.
    if (watched == m_view->viewport() && event->type() == QEvent::Resize)
        fitColumns();
    if (watched == m_view && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // next() reads the selection, so the current row is selected first. The key is consumed so
        // the view does not also act on it.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_view->currentIndex().isValid()) {
            m_view->selectionModel()->select(m_view->currentIndex(),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            next();
            return true;
        }
    }
    return CBasePage::eventFilter(watched, event);
}

} // namespace brv::gui
