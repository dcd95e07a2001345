/*
 * Shows a scan's result tree as a folder tree beside a file list, with an optional thumbnail grid
 * in the list's place. From there the user checks files, browses, searches and finds, previews,
 * and hands files over to be saved or recovered. The tree and list models share one root; each
 * model's checkStatesChanged refreshes the other and the status line. openFolder is the one path
 * by which a folder gets listed, and it moves the tree's current row to match, with m_syncingTree
 * stopping the loop back. The FileCheckCache made in setUpChecks supplies verdicts for hiding
 * damaged files and the device mutex that saving, preview and the grid share, so it must exist
 * before the first listing.
 */
#include "result_page.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/config.h"
#include "file_check_cache.h"
#include "file_list_model.h"
#include "file_tree_model.h"
#include "find_dialog.h"
#include "formats.h"
#include "search_dialog.h"
#include "thumbnail_cache.h"
#include "thumbnail_view.h"
#include "wizard_buttons.h"

namespace brv::gui {

namespace {

// Theme icon by name, or the style's standard icon when the theme has none.
QIcon themedIcon(const char* name, QStyle::StandardPixmap fallback, const QWidget* widget)
{
    return QIcon::fromTheme(QLatin1String(name), widget->style()->standardIcon(fallback, nullptr, widget));
}

// Names from folder up to, but not including, root, joined with '/'. Example: root > DCIM > 100
// gives "DCIM/100"; root itself or null gives an empty string.
QString folderPath(const CFileNode* folder, const CFileNode* root)
{
    QStringList parts;
    for (const CFileNode* n = folder; n && n != root; n = n->GetParent())
        parts.prepend(nodeName(n));
    return parts.join(QLatin1Char('/'));
}

} // namespace

CResultPage::CResultPage(brv::TreePtr root, const ScanSource& source, QWidget* parent)
    : CBasePage(parent), m_root(std::move(root)), m_source(source),
      m_treeModel(new FileTreeModel(m_root.get(), this)), m_listModel(new FileListModel(m_root.get(), this)),
      m_treeView(new QTreeView), m_listView(new QTreeView), m_splitter(new QSplitter(Qt::Horizontal)),
      m_location(new QLabel), m_status(new QLabel), m_buttons(new CWizardButtons)
{
    setObjectName(QStringLiteral("resultPage"));
    // The default question canLeave asks. setLeaveQuestion can replace it, and an empty question
    // turns the prompt off.
    m_leaveQuestion = tr("Are you sure you want to leave this interface? You'll need to do the scan again. ");
    // The status line must be right from the start, whoever built the tree.
    if (m_root)
        m_root->Recount();

    auto* hint = new QLabel(tr("Double click on the file to preview; check the files to recover"));
    hint->setObjectName(QStringLiteral("resultHint"));
    hint->setWordWrap(true);
    QFont hintFont = hint->font();
    hintFont.setBold(true);
    hint->setFont(hintFont);

    auto* toolbar = new QToolBar;
    m_toolbar = toolbar;
    toolbar->setObjectName(QStringLiteral("resultToolbar"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_upAction = toolbar->addAction(themedIcon("go-up", QStyle::SP_FileDialogToParent, this), tr("Up"));
    m_upAction->setObjectName(QStringLiteral("resultUp"));
    m_upAction->setToolTip(tr("Move up to the parent folder (Backspace)."));
    m_upAction->setShortcut(QKeySequence(Qt::Key_Backspace));
    // Bound to the page, the shortcut fires only while focus is in the page or one of its
    // children.
    m_upAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(m_upAction); // Backspace works in both panes
    m_selectAllAction = toolbar->addAction(themedIcon("edit-select-all", QStyle::SP_DialogApplyButton, this),
                                           tr("Check All"));
    m_selectAllAction->setObjectName(QStringLiteral("resultSelectAll"));
    m_selectAllAction->setToolTip(tr("Check all files in the list (Ctrl+A)."));
    // Ctrl+A checks, as the button does: highlighting every row alone would save nothing.
    m_selectAllAction->setShortcut(QKeySequence::SelectAll);
    m_selectAllAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(m_selectAllAction);
    m_deselectAllAction = toolbar->addAction(
        themedIcon("edit-select-none", QStyle::SP_DialogResetButton, this), tr("Uncheck All"));
    m_deselectAllAction->setObjectName(QStringLiteral("resultDeselectAll"));
    m_deselectAllAction->setToolTip(tr("Uncheck all files in the list (Ctrl+Shift+A)."));
    m_deselectAllAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A));
    m_deselectAllAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(m_deselectAllAction);
    toolbar->addSeparator();
    m_searchAction = toolbar->addAction(themedIcon("system-search", QStyle::SP_FileDialogContentsView, this),
                                        tr("Search Files"));
    m_searchAction->setObjectName(QStringLiteral("resultSearch"));
    m_searchAction->setToolTip(tr("Generate a list of files matching specific criterions."));
    m_findAction =
        toolbar->addAction(themedIcon("edit-find", QStyle::SP_FileDialogDetailedView, this), tr("Find File"));
    m_findAction->setObjectName(QStringLiteral("resultFind"));
    m_findAction->setToolTip(tr("Locate file in the list by its name."));
    m_findAction->setShortcut(QKeySequence::Find);
    m_findAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(m_findAction); // Ctrl+F from either pane
    connect(m_searchAction, &QAction::triggered, this, &CResultPage::openSearchDialog);
    connect(m_findAction, &QAction::triggered, this, &CResultPage::openFindDialog);
    m_thumbnailAction = toolbar->addAction(
        themedIcon("view-list-icons", QStyle::SP_FileDialogContentsView, this), tr("Thumbnail"));
    m_thumbnailAction->setObjectName(QStringLiteral("resultThumbnail"));
    m_thumbnailAction->setToolTip(tr("Toggle files list in Thumbnail mode."));
    m_thumbnailAction->setCheckable(true);
    connect(m_thumbnailAction, &QAction::toggled, this, &CResultPage::setThumbnailMode);
    m_hideDamagedAction = toolbar->addAction(
        themedIcon("dialog-warning", QStyle::SP_MessageBoxWarning, this), tr("Hide Damaged Files"));
    m_hideDamagedAction->setObjectName(QStringLiteral("resultHideDamaged"));
    m_hideDamagedAction->setToolTip(
        tr("Hide the files that would not open whole: parts of them are missing or belong to another file."));
    m_hideDamagedAction->setCheckable(true);
    connect(m_hideDamagedAction, &QAction::toggled, this, &CResultPage::setHideDamaged);
    connect(m_upAction, &QAction::triggered, this, &CResultPage::goUp);
    // Check All and Uncheck All act on the listed rows through the list model.
    connect(m_selectAllAction, &QAction::triggered, this, [this] { m_listModel->setAllChecked(true); });
    connect(m_deselectAllAction, &QAction::triggered, this, [this] { m_listModel->setAllChecked(false); });

    m_treeView->setObjectName(QStringLiteral("resultTree"));
    m_treeView->setModel(m_treeModel);
    m_treeView->setHeaderHidden(true);
    m_treeView->setUniformRowHeights(true);
    m_treeView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_treeView->setAccessibleName(tr("Folders"));

    m_listView->setObjectName(QStringLiteral("resultList"));
    m_listView->setModel(m_listModel);
    m_listView->setRootIsDecorated(false);
    m_listView->setItemsExpandable(false);
    m_listView->setUniformRowHeights(true); // a folder may list a million files
    m_listView->setAllColumnsShowFocus(true);
    m_listView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_listView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listView->setContextMenuPolicy(Qt::CustomContextMenu);
    m_listView->setAccessibleName(tr("Files"));
    // The filter turns Return and Enter into activateRow; see eventFilter.
    m_listView->installEventFilter(this);
    QHeaderView* header = m_listView->header();
    // By name, as a file manager opens a folder.
    header->setSortIndicator(FileListModel::ColName, Qt::AscendingOrder);
    header->setSortIndicatorShown(true);
    header->setSectionsClickable(true);
    m_listView->setSortingEnabled(true);
    // Created and Accessed start hidden; showHeaderMenu can show them.
    header->setSectionHidden(FileListModel::ColCreated, true);
    header->setSectionHidden(FileListModel::ColAccessed, true);
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    // Widths from the font, so they hold at any scale: times shown whole, names roomy.
    const QFontMetrics metrics = m_listView->fontMetrics();
    // Room for a full date and time plus three average characters, shared by the three time
    // columns.
    const int timeWidth =
        metrics.horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + metrics.averageCharWidth() * 3;
    header->resizeSection(FileListModel::ColName, metrics.averageCharWidth() * 32);
    header->resizeSection(FileListModel::ColSize, metrics.horizontalAdvance(QStringLiteral("1000.0 MB")) +
                                                      metrics.averageCharWidth() * 3);
    for (int column : {FileListModel::ColModified, FileListModel::ColCreated, FileListModel::ColAccessed})
        header->resizeSection(column, timeWidth);
    connect(header, &QHeaderView::customContextMenuRequested, this, &CResultPage::showHeaderMenu);

    auto* caption = new QLabel(tr("Files"));
    caption->setObjectName(QStringLiteral("filesCaption"));
    QFont captionFont = caption->font();
    captionFont.setBold(true);
    caption->setFont(captionFont);
    caption->setBuddy(m_listView);
    m_location->setObjectName(QStringLiteral("filesLocation"));
    m_location->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The grid has no header to click: the same sort, offered beside the caption.
    m_sortRow = new QWidget;
    m_sortRow->setObjectName(QStringLiteral("resultSortRow"));
    auto* sortLayout = new QHBoxLayout(m_sortRow);
    sortLayout->setContentsMargins(0, 0, 0, 0);
    m_sortBox = new QComboBox;
    m_sortBox->setObjectName(QStringLiteral("resultSortBox"));
    m_sortBox->setAccessibleName(tr("Sort by"));
    for (int column :
         {FileListModel::ColName, FileListModel::ColSize, FileListModel::ColType, FileListModel::ColModified})
        m_sortBox->addItem(m_listModel->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
                           column);
    auto* sortLabel = new QLabel(tr("S&ort by:"));
    sortLabel->setBuddy(m_sortBox);
    m_sortOrder = new QToolButton;
    m_sortOrder->setObjectName(QStringLiteral("resultSortOrder"));
    m_sortOrder->setCheckable(true); // checked: descending
    m_sortOrder->setAutoRaise(true);
    sortLayout->addWidget(sortLabel);
    sortLayout->addWidget(m_sortBox);
    sortLayout->addWidget(m_sortOrder);
    m_sortRow->setVisible(false);
    // Sorts through the list view; its header's sortIndicatorChanged then runs showSortState,
    // which redraws the order button's arrow and texts.
    auto applyGridSort = [this] {
        m_listView->sortByColumn(m_sortBox->currentData().toInt(),
                                 m_sortOrder->isChecked() ? Qt::DescendingOrder : Qt::AscendingOrder);
    };
    connect(m_sortBox, &QComboBox::activated, this, applyGridSort);
    connect(m_sortOrder, &QToolButton::clicked, this, applyGridSort);
    // Keeps the grid's combo and order button in step with the header, whichever side changed the
    // sort.
    connect(header, &QHeaderView::sortIndicatorChanged, this, &CResultPage::showSortState);

    auto* captionRow = new QHBoxLayout;
    captionRow->addWidget(caption);
    captionRow->addWidget(m_location, 1);
    m_checkStatus = new QLabel;
    m_checkStatus->setObjectName(QStringLiteral("resultCheckStatus"));
    captionRow->addWidget(m_checkStatus);
    captionRow->addWidget(m_sortRow);

    auto* filesPane = new QWidget;
    auto* filesLayout = new QVBoxLayout(filesPane);
    filesLayout->setContentsMargins(0, 0, 0, 0);
    filesLayout->addLayout(captionRow);
    m_filesStack = new QStackedWidget;
    m_filesStack->setObjectName(QStringLiteral("resultFilesStack"));
    m_filesStack->addWidget(m_listView);
    filesLayout->addWidget(m_filesStack, 1);

    m_splitter->setObjectName(QStringLiteral("resultSplitter"));
    // Neither pane can be collapsed to nothing, and the files pane gets three times the tree's
    // share of extra width.
    m_splitter->setChildrenCollapsible(false);
    m_splitter->addWidget(m_treeView);
    m_splitter->addWidget(filesPane);
    m_splitter->setStretchFactor(0, 1);
    m_splitter->setStretchFactor(1, 3);
    m_treeView->setMinimumWidth(120);
    m_listView->setMinimumWidth(200);

    m_status->setObjectName(QStringLiteral("resultStatus"));
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);

    QPushButton* save = m_buttons->nextButton();
    save->setText(tr("Save >"));
    save->setToolTip(tr("Check the files you want to recover and click to save."));
    save->setAccessibleName(tr("Save"));
    QFont saveFont = save->font();
    saveFont.setBold(true);
    saveFont.setPointSizeF(saveFont.pointSizeF() * 1.15);
    save->setFont(saveFont);
    // Half again as tall and as wide as its natural size with the enlarged font.
    save->setMinimumHeight(save->sizeHint().height() * 3 / 2);
    save->setMinimumWidth(save->sizeHint().width() * 3 / 2);
    // Saving reads the device on its own thread, as the preview does: the grid's worker
    // waits meanwhile.
    connect(m_buttons, &CWizardButtons::nextClicked, this, [this] {
        // The lock lasts until the lambda returns, so it covers the slots connected directly to
        // saveRequested.
        std::unique_lock<std::mutex> device = holdDevice();
        emit saveRequested();
    });
    connect(m_buttons, &CWizardButtons::backClicked, this, &CResultPage::backRequested);
    connect(m_buttons, &CWizardButtons::helpClicked, this, [this] { openHelpPage(window()); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addWidget(toolbar);
    layout->addWidget(m_splitter, 1);
    layout->addWidget(makeLegend());
    layout->addWidget(m_status);
    layout->addWidget(m_buttons);

    connect(m_treeView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // openFolder sets m_syncingTree while it moves the tree's current row, so this
                // handler does not call it a second time.
                if (!m_syncingTree && current.isValid())
                    openFolder(m_treeModel->nodeAt(current));
            });
    connect(m_listView, &QTreeView::doubleClicked, this, &CResultPage::activateRow);
    connect(m_listView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &CResultPage::showCurrentLocation);
    connect(m_listView, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // contextMenuFor returns null for folders and empty space, so no menu opens there.
        if (std::unique_ptr<QMenu> menu = contextMenuFor(m_listView->indexAt(pos)))
            menu->exec(m_listView->viewport()->mapToGlobal(pos));
    });
    // A change in one view shows in the other, and in the counters below.
    connect(m_treeModel, &FileTreeModel::checkStatesChanged, this, [this] {
        m_listModel->refreshCheckStates();
        updateStatus();
    });
    connect(m_listModel, &FileListModel::checkStatesChanged, this, [this] {
        m_treeModel->refreshCheckStates();
        updateStatus();
    });

    // Must run before the first openFolder below: listing a folder calls checkListingIfHiding,
    // which uses m_checks.
    setUpChecks();

    setTabOrder(m_treeView, m_listView);
    // The page takes focus as a whole when it is shown: the folders come first.
    setFocusProxy(m_treeView);
    // Fills the grid's sort controls from the header's starting name-ascending sort.
    showSortState();
    updateStatus();
    // Opens the tree's first top-level folder when there is one; otherwise it lists the root
    // itself.
    const QModelIndex first = m_treeModel->index(0, 0);
    if (first.isValid()) {
        m_treeView->expand(first);
        openFolder(m_treeModel->nodeAt(first));
    } else {
        openFolder(m_root.get());
    }
    m_treeView->setFocus();
}

CResultPage::~CResultPage()
{
    // The views and models read the tree until they go; the tree goes last. The grid's
    // worker reads nodes too: it stops with the grid.
    delete m_thumbnailView;
    m_thumbnailView = nullptr;
    // The views are children destroyed later, so detaching them first leaves no view pointing at a
    // deleted model.
    m_listView->setModel(nullptr);
    m_treeView->setModel(nullptr);
    delete m_listModel;
    delete m_treeModel;
    // The checks' worker reads nodes too.
    delete m_checks;
    m_checks = nullptr;
}

CFileNode* CResultPage::currentFolder() const
{
    return m_listModel->folder();
}

void CResultPage::openFolder(CFileNode* folder)
{
    // Null and non-folder nodes are ignored.
    if (!folder || !isFolderNode(folder))
        return;
    // Relisting only on a real change keeps the list's rows and selection when the same folder is
    // picked again.
    if (folder != m_listModel->folder()) {
        m_listModel->setFolder(folder);
        checkListingIfHiding();
    }
    m_syncingTree = true;
    // A folder the tree model cannot find leaves the tree with no current row.
    const QModelIndex index = m_treeModel->indexOf(folder);
    if (index.isValid()) {
        m_treeView->setCurrentIndex(index);
        m_treeView->scrollTo(index);
    } else {
        m_treeView->selectionModel()->clear();
    }
    m_syncingTree = false;
    updateLocation();
}

void CResultPage::goUp()
{
    CFileNode* folder = currentFolder();
    // Nothing to do with no folder listed, at the root, or at a node without a parent.
    if (!folder || folder == m_root.get() || !folder->GetParent())
        return;
    openFolder(folder->GetParent());
    // The folder just left becomes the current row: from DCIM/100, Up lists DCIM with 100
    // selected.
    const int row = m_listModel->rowOfNode(folder);
    if (row >= 0) {
        m_listView->setCurrentIndex(m_listModel->index(row, 0));
        // The grid, when it has been built, gets the same row through its model's mapping.
        if (m_thumbnailView)
            m_thumbnailView->setCurrentIndex(m_thumbnailView->thumbnailModel()->mapFromSource(m_listModel->index(row, 0)));
    }
}

void CResultPage::showSearchResults(std::vector<CFileNode*> nodes, const QString& title)
{
    m_listModel->setNodes(std::move(nodes));
    checkListingIfHiding();
    // No folder is listed: a click on any folder of the tree lists it again.
    m_syncingTree = true;
    m_treeView->selectionModel()->clear();
    m_syncingTree = false;
    // A search list has no parent folder to go up to.
    m_upAction->setEnabled(false);
    m_location->setText(title);
    m_searchTitle = title;
    // "Auto select files" may have checked some.
    m_treeModel->refreshCheckStates();
    m_listModel->refreshCheckStates();
    updateStatus();
    if (m_listModel->rowCount() > 0)
        m_listView->setCurrentIndex(m_listModel->index(0, 0));
}

void CResultPage::openSearchDialog()
{
    // Modal; the list changes only when the dialog is accepted.
    CSearchDialog dialog(m_root.get(), currentFolder(), this);
    if (dialog.exec() == QDialog::Accepted)
        showSearchResults(dialog.results(), dialog.resultTitle());
}

void CResultPage::openFindDialog()
{
    // One find dialog per page, created on first use and parented to the page; later calls just
    // show and raise it.
    if (!m_findDialog)
        m_findDialog = new CFindDialog(this, this);
    m_findDialog->show();
    m_findDialog->raise();
    m_findDialog->activateWindow();
}

// Locks the checks' device mutex, which the thumbnail view is given too; needs m_checks, so it
// works only after setUpChecks.
std::unique_lock<std::mutex> CResultPage::holdDevice()
{
    // The thumbnails' worker reads under the checks' lock.
    return m_checks->holdDevice();
}

void CResultPage::activateRow(const QModelIndex& index)
{
    // Double click, Enter and the grid's rowActivated all arrive here with a list-model row.
    CFileNode* node = m_listModel->nodeAt(index.row());
    if (!node)
        return;
    if (isFolderNode(node)) {
        openFolder(node);
        // The opened folder's first row becomes current, so the keyboard can carry on from there.
        if (m_listModel->rowCount() > 0)
            m_listView->setCurrentIndex(m_listModel->index(0, 0));
    } else {
        // The preview reads the same device handle on its own thread: the grid's worker
        // waits meanwhile.
        std::unique_lock<std::mutex> device = holdDevice();
        emit previewRequested(node);
    }
}

void CResultPage::setThumbnailMode(bool on)
{
    // Called directly with a new state, this sets the action first and runs again through toggled,
    // so the action and the shown view stay in agreement.
    if (m_thumbnailAction->isChecked() != on) {
        m_thumbnailAction->setChecked(on); // comes back here through toggled
        return;
    }
    // The grid is built on first use over the list model, with the checks' device mutex, so its
    // device reads take turns with saving and preview.
    if (on && !m_thumbnailView) {
        m_thumbnailView = new ThumbnailView(m_listModel, m_source.device, nullptr, m_checks->deviceMutex());
        m_thumbnailView->setAccessibleName(tr("Files"));
        m_thumbnailView->setMinimumWidth(200);
        m_filesStack->addWidget(m_thumbnailView);
        connect(m_thumbnailView, &ThumbnailView::rowActivated, this, &CResultPage::activateRow);
        connect(m_thumbnailView, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
            const QModelIndex index = m_thumbnailView->indexAt(pos);
            if (std::unique_ptr<QMenu> menu =
                    contextMenuFor(m_thumbnailView->thumbnailModel()->mapToSource(index)))
                menu->exec(m_thumbnailView->viewport()->mapToGlobal(pos));
        });
        m_thumbnailView->setContextMenuPolicy(Qt::CustomContextMenu);
    }
    // Turning off before the grid was ever built: the list is already showing.
    if (!m_thumbnailView)
        return;
    // The two views have their own selection: carry the rows over (the grid shows one column).
    ThumbnailModel* grid = m_thumbnailView->thumbnailModel();
    QAbstractItemView* from = on ? static_cast<QAbstractItemView*>(m_listView) : m_thumbnailView;
    QAbstractItemView* to = on ? static_cast<QAbstractItemView*>(m_thumbnailView) : m_listView;
    const QModelIndexList rows = from->selectionModel()->selectedRows(FileListModel::ColName);
    const int current = from->currentIndex().row();
    QItemSelection selection;
    for (const QModelIndex& row : rows) {
        // The grid has one column, so rows map by row number; the list selection adds Rows so that
        // whole rows light up.
        const QModelIndex target = on ? grid->index(row.row(), FileListModel::ColName)
                                      : m_listModel->index(row.row(), FileListModel::ColName);
        selection.select(target, target);
    }
    to->selectionModel()->select(selection,
                                 on ? QItemSelectionModel::ClearAndSelect
                                    : QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    if (current >= 0) {
        const QModelIndex target = on ? grid->index(current, FileListModel::ColName)
                                      : m_listModel->index(current, FileListModel::ColName);
        // NoUpdate moves the current row without changing the selection just carried over.
        to->selectionModel()->setCurrentIndex(target, QItemSelectionModel::NoUpdate);
        to->scrollTo(target);
    }
    // Focus moves only if the view being hidden had it.
    const bool hadFocus = from->hasFocus();
    // The sort row shows only with the grid, which has no clickable header.
    m_sortRow->setVisible(on);
    m_filesStack->setCurrentWidget(to);
    if (hadFocus)
        to->setFocus();
}

std::unique_ptr<QMenu> CResultPage::contextMenuFor(const QModelIndex& index)
{
    // Files only: folders and clicks off any row give no menu.
    CFileNode* node = m_listModel->nodeAt(index.row());
    if (!node || isFolderNode(node))
        return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    QAction* recover = menu->addAction(tr("Recover this file…"));
    recover->setObjectName(QStringLiteral("recoverThisFile"));
    // The device is held only while the direct receivers of recoverFileRequested run.
    connect(recover, &QAction::triggered, this, [this, node] {
        std::unique_lock<std::mutex> device = holdDevice();
        emit recoverFileRequested(node);
    });
    addLocationActions(*menu, node);
    return menu;
}

bool CResultPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_listView && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Return or Enter on the current row opens a folder or previews a file, and the key is
        // consumed; other keys pass on.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            m_listView->currentIndex().isValid()) {
            activateRow(m_listView->currentIndex());
            return true;
        }
    }
    return CBasePage::eventFilter(watched, event);
}

void CResultPage::showSortState()
{
    const QHeaderView* header = m_listView->header();
    // A sort column that the combo does not offer, such as Created, leaves the combo as it was.
    const int at = m_sortBox->findData(header->sortIndicatorSection());
    if (at >= 0)
        m_sortBox->setCurrentIndex(at);
    const bool descending = header->sortIndicatorOrder() == Qt::DescendingOrder;
    m_sortOrder->setChecked(descending);
    m_sortOrder->setArrowType(descending ? Qt::DownArrow : Qt::UpArrow);
    m_sortOrder->setToolTip(descending ? tr("Descending: click for ascending")
                                       : tr("Ascending: click for descending"));
    m_sortOrder->setAccessibleName(descending ? tr("Descending") : tr("Ascending"));
}

void CResultPage::resizeEvent(QResizeEvent* event)
{
    CBasePage::resizeEvent(event);
    fitToolbar();
}

// Texts beside the icons while they fit; icons alone when the window is narrow, so that no
// command (Thumbnail last of all) hides behind the toolbar's overflow arrow.
void CResultPage::fitToolbar()
{
    const int room = m_toolbar->width();
    if (room <= 0)
        return;
    if (m_toolbar->toolButtonStyle() == Qt::ToolButtonTextBesideIcon) {
        // Shown with texts: switch to icons alone once the texts no longer fit.
        if (m_toolbar->sizeHint().width() > room)
            m_toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
        return;
    }
    // Shown as icons: try texts again on each resize and keep them if they fit, so widening the
    // window brings them back.
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    if (m_toolbar->sizeHint().width() > room)
        m_toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
}

QString CResultPage::locationOf(const CFileNode* node) const
{
    // A file straight under the root gives an empty path.
    return node ? folderPath(node->GetParent(), m_root.get()) : QString();
}

void CResultPage::addLocationActions(QMenu& menu, CFileNode* node)
{
    CFileNode* folder = node ? node->GetParent() : nullptr;
    if (!folder)
        return;
    // A search lists files from many folders: say where each one is, and go there.
    QAction* open = menu.addAction(tr("Open Containing Folder"));
    open->setObjectName(QStringLiteral("openContainingFolder"));
    // Disabled when the file's folder is already the one listed.
    open->setEnabled(folder != currentFolder());
    connect(open, &QAction::triggered, this, [this, node, folder] {
        openFolder(folder);
        // After the folder opens, the file becomes the list's current row.
        const int row = m_listModel->rowOfNode(node);
        if (row >= 0)
            m_listView->setCurrentIndex(m_listModel->index(row, 0));
    });
    QAction* copy = menu.addAction(tr("Copy Location"));
    copy->setObjectName(QStringLiteral("copyLocation"));
    connect(copy, &QAction::triggered, this, [this, node] {
        // Example: a file IMG_1.JPG in DCIM/100 copies as "DCIM/100/IMG_1.JPG"; for a file in the
        // root the location is empty, so the text starts with '/'.
        QApplication::clipboard()->setText(locationOf(node) + QLatin1Char('/') + nodeName(node));
    });
}

void CResultPage::showCurrentLocation(const QModelIndex& current)
{
    // Only a search's list has no folder of its own to name.
    if (m_treeView->selectionModel()->currentIndex().isValid())
        return;
    const CFileNode* node = m_listModel->nodeAt(current.row());
    if (!node)
        return;
    // The search title, then a dash, then "in" and the folder path; the tooltip holds the path
    // alone.
    m_location->setText(m_searchTitle + QStringLiteral("  —  ") + tr("in %1").arg(locationOf(node)));
    m_location->setToolTip(locationOf(node));
}

void CResultPage::addScanRow(QWidget* row)
{
    auto* box = qobject_cast<QVBoxLayout*>(layout());
    // Works only while the page's layout is the QVBoxLayout built in the constructor; a null row
    // is ignored.
    if (!box || !row)
        return;
    // Inserted just above the wizard buttons, below the status line.
    box->insertWidget(box->indexOf(m_buttons), row);
}

void CResultPage::setLeaveQuestion(const QString& question)
{
    m_leaveQuestion = question;
}

bool CResultPage::canLeave()
{
    // No question when nothing is listed or the question is empty.
    if (m_listModel->rowCount() == 0 || m_leaveQuestion.isEmpty())
        return true;
    QMessageBox box(QMessageBox::Question, QString::fromStdString(AppConfig().GetProductTitle()),
                    m_leaveQuestion, QMessageBox::Yes | QMessageBox::No, this);
    // No is the default, so Enter keeps the user on the page.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void CResultPage::updateStatus()
{
    SelectionCounters c;
    if (m_root)
        m_root->GetSelectionCounters(c);
    // Totals cover the whole tree from the root, not only the listed folder.
    m_status->setText(tr("Total %1 in %2 files, ").arg(formatSize(c.totalBytes)).arg(c.files) +
                      tr("Selected %1 in %2 files.").arg(formatSize(c.checkedBytes)).arg(c.checkedFiles));
}

void CResultPage::updateLocation()
{
    CFileNode* folder = currentFolder();
    // Up is off at the root and when no folder is listed.
    m_upAction->setEnabled(folder && folder != m_root.get());
    m_location->setText(folderPath(folder, m_root.get()));
}

void CResultPage::showHeaderMenu(const QPoint& pos)
{
    QHeaderView* header = m_listView->header();
    QMenu menu(this);
    // Starts after the name column, so names can never be hidden.
    for (int column = FileListModel::ColName + 1; column < FileListModel::ColumnCount; ++column) {
        QAction* action = menu.addAction(m_listModel->headerData(column, Qt::Horizontal).toString());
        action->setCheckable(true);
        action->setChecked(!header->isSectionHidden(column));
        // Each toggle shows or hides its column at once, while the menu is still open.
        connect(action, &QAction::toggled, header,
                [header, column](bool shown) { header->setSectionHidden(column, !shown); });
    }
    menu.exec(header->mapToGlobal(pos));
}

QWidget* CResultPage::makeLegend()
{
    auto* legend = new QWidget;
    legend->setObjectName(QStringLiteral("resultLegend"));
    auto* grid = new QGridLayout(legend);
    grid->setContentsMargins(0, 0, 0, 0);
    const int iconSide = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    int row = 0;
    // One icon-and-text row per mark; row ends up as their count.
    for (NodeMark mark : {NodeMark::Deleted, NodeMark::Lost, NodeMark::Raw}) {
        auto* icon = new QLabel;
        icon->setPixmap(markIcon(mark).pixmap(QSize(iconSide, iconSide), devicePixelRatioF()));
        auto* text = new QLabel(markText(mark));
        text->setWordWrap(true);
        grid->addWidget(icon, row, 0);
        grid->addWidget(text, row, 1);
        ++row;
    }
    // The colours as the list draws them, so the legend follows a dark theme too.
    FileListModel::ColourSample samples[] = {FileListModel::compressedSample(),
                                             FileListModel::encryptedSample()};
    auto* colours = new QVBoxLayout;
    for (const auto& sample : samples) {
        auto* text = new QLabel(sample.text);
        QPalette palette = text->palette();
        palette.setColor(QPalette::WindowText, sample.colour);
        text->setPalette(palette);
        colours->addWidget(text);
    }
    colours->addStretch();
    // The colour samples sit in a third column spanning all the mark rows, and column 1 takes the
    // spare width.
    grid->addLayout(colours, 0, 2, row, 1);
    grid->setColumnStretch(1, 1);
    return legend;
}

void CResultPage::setUpChecks()
{
    m_checks = new FileCheckCache(m_source.device);
    m_listModel->setCheckCache(m_checks);
    // Beside the type: what a file is, then whether it is whole.
    QHeaderView* header = m_listView->header();
    // Moves the verdict column to just after the type column in display order; its logical index
    // stays the same.
    header->moveSection(header->visualIndex(FileListModel::ColCheck), header->visualIndex(FileListModel::ColType) + 1);
    // Wide enough for the NotChecked text plus three average characters.
    header->resizeSection(FileListModel::ColCheck,
                          m_listView->fontMetrics().horizontalAdvance(FileListModel::verdictText(CheckVerdict::NotChecked)) +
                              m_listView->fontMetrics().averageCharWidth() * 3);
    // Queued, so the handler runs on the page's thread whichever thread emits passProgress.
    connect(m_checks, &FileCheckCache::passProgress, this,
            [this](quint64 remaining) {
                m_checksLeft = remaining;
                updateCheckStatus();
            },
            Qt::QueuedConnection);
    // Resets and layout changes can change which rows are hidden, so the count is redrawn.
    connect(m_listModel, &FileListModel::verdictsChanged, this, &CResultPage::updateCheckStatus);
    connect(m_listModel, &QAbstractItemModel::modelReset, this, &CResultPage::updateCheckStatus);
    connect(m_listModel, &QAbstractItemModel::layoutChanged, this, &CResultPage::updateCheckStatus);
}

void CResultPage::setHideDamaged(bool hide)
{
    if (m_hideDamagedAction->isChecked() != hide) {
        m_hideDamagedAction->setChecked(hide); // comes back here through toggled
        return;
    }
    m_listModel->setHideDamaged(hide);
    // Hiding queues every listed file for checking.
    if (hide)
        m_checks->checkAll(m_listModel->listedFiles());
    else
        m_checks->checkAll({}); // the rows on screen are still checked as they are shown
    updateCheckStatus();
}

void CResultPage::checkListingIfHiding()
{
    // A new listing: what was queued for the last one is of no use on screen.
    m_checks->cancelPending();
    // The count is filled again by the next passProgress.
    m_checksLeft = 0;
    // Only listings that are being filtered are queued whole.
    if (m_listModel->hideDamaged())
        m_checks->checkAll(m_listModel->listedFiles());
    updateCheckStatus();
}

void CResultPage::updateCheckStatus()
{
    QStringList parts;
    // Example text: "Checking files: 12 left · 3 damaged files hidden"; the progress part shows
    // only while hiding is on.
    if (m_listModel->hideDamaged() && m_checksLeft > 0)
        parts << tr("Checking files: %1 left").arg(m_checksLeft);
    const int hidden = m_listModel->hiddenCount();
    if (hidden > 0)
        parts << (hidden == 1 ? tr("1 damaged file hidden") : tr("%1 damaged files hidden").arg(hidden));
    m_checkStatus->setText(parts.join(QStringLiteral(" · ")));
}

} // namespace brv::gui
