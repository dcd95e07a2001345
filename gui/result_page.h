#pragma once
// What a scan found: the folder tree with check boxes on the left, the chosen folder's files
// on the right, the checked count and size below, and "Save >".
#include <QString>
#include <memory>
#include <mutex>
#include <vector>

#include "base_page.h"
#include "catalogue/file_node.h"
#include "scan_source.h"

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QModelIndex;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QTreeView;

namespace brv::gui {

class CFindDialog;
class CWizardButtons;
class FileCheckCache;
class FileListModel;
class FileTreeModel;
class ThumbnailView;

class CResultPage : public CBasePage {
    Q_OBJECT
  public:
    // Takes the catalogue; it is deleted with the page.
    CResultPage(brv::TreePtr root, const ScanSource& source, QWidget* parent = nullptr);
    ~CResultPage() override;

    // With files listed, leaving throws the scan away: ask first.
    bool canLeave() override;

    CFileSystemNode* root() const { return m_root.get(); }
    const ScanSource& source() const { return m_source; }
    // The folder whose files are listed (the root when none of the tree's folders is).
    CFileNode* currentFolder() const;
    // Lists the children of `folder` and selects it in the tree.
    void openFolder(CFileNode* folder);
    // Back to the parent of the listed folder, with the folder left selected in the list.
    void goUp();

    QTreeView* folderView() const { return m_treeView; }
    QTreeView* fileView() const { return m_listView; }
    FileTreeModel* folderModel() const { return m_treeModel; }
    FileListModel* fileModel() const { return m_listModel; }
    QLabel* statusLabel() const { return m_status; }
    CWizardButtons* wizardButtons() const { return m_buttons; }
    QAction* upAction() const { return m_upAction; }
    QAction* selectAllAction() const { return m_selectAllAction; }
    QAction* deselectAllAction() const { return m_deselectAllAction; }
    // "Thumbnail": the files as a grid of pictures (checked) or as the list.
    QAction* thumbnailAction() const { return m_thumbnailAction; }
    // The grid's sort (the list sorts by its header): column and direction, shared with the list.
    QComboBox* sortBox() const { return m_sortBox; }
    QToolButton* sortOrderButton() const { return m_sortOrder; }
    QToolBar* toolbar() const { return m_toolbar; }
    // The grid, made the first time it is shown (null before).
    ThumbnailView* thumbnailView() const { return m_thumbnailView; }
    // Shows the files as the grid (true) or the list, keeping the current row and selection.
    void setThumbnailMode(bool on);
    // "Search Files": the search dialog; what it finds replaces the listed files.
    QAction* searchAction() const { return m_searchAction; }
    // "Find File" (Ctrl+F): the find dialog, made the first time (null before).
    QAction* findAction() const { return m_findAction; }
    CFindDialog* findDialog() const { return m_findDialog; }
    // Lists `nodes` (search results) under the caption `title`, with no folder chosen.
    void showSearchResults(std::vector<CFileNode*> nodes, const QString& title);
    void openSearchDialog();
    void openFindDialog();
    // "Hide Damaged Files": leaves out the files whose check finds them damaged; while on,
    // every file of the listing is checked in the background.
    QAction* hideDamagedAction() const { return m_hideDamagedAction; }
    void setHideDamaged(bool hide);
    // The verdicts of the Check column.
    FileCheckCache* checkCache() const { return m_checks; }
    // "Checking files: N left" while a background check runs, and how many damaged files
    // are hidden.
    QLabel* checkStatusLabel() const { return m_checkStatus; }
    // Reading the device from another thread (preview, saving) waits for the thumbnail
    // worker's current read (and interrupts the check in hand) and keeps both waiting
    // while held.
    std::unique_lock<std::mutex> holdDevice();
    // Puts `row` (commands about the whole scan) above the wizard buttons; the page owns it.
    void addScanRow(QWidget* row);
    // The question before leaving with files listed; empty leaves without asking (a result
    // opened over another, which stays below it).
    void setLeaveQuestion(const QString& question);
    // Where a file is in the result: its folders from the top, as the tree names them.
    QString locationOf(const CFileNode* node) const;
    // The menu the file list shows for a row (null where there is none); the caller owns it.
    std::unique_ptr<QMenu> contextMenuFor(const QModelIndex& index);

  signals:
    void backRequested();
    void saveRequested();
    void recoverFileRequested(brv::CFileNode* node);
    void previewRequested(brv::CFileNode* node);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void activateRow(const QModelIndex& index);
    void updateStatus();
    void updateLocation();
    void showHeaderMenu(const QPoint& pos);
    QWidget* makeLegend();
    void showSortState();
    void fitToolbar();
    void setUpChecks();
    void updateCheckStatus();
    void checkListingIfHiding();
    void addLocationActions(QMenu& menu, CFileNode* node);
    void showCurrentLocation(const QModelIndex& current);

    brv::TreePtr m_root;
    ScanSource m_source;
    FileTreeModel* m_treeModel;
    FileListModel* m_listModel;
    QTreeView* m_treeView;
    QTreeView* m_listView;
    QSplitter* m_splitter;
    QLabel* m_location;
    QLabel* m_status;
    CWizardButtons* m_buttons;
    QAction* m_upAction;
    QAction* m_selectAllAction;
    QAction* m_deselectAllAction;
    QAction* m_thumbnailAction;
    QAction* m_searchAction;
    QAction* m_findAction;
    QAction* m_hideDamagedAction = nullptr;
    FileCheckCache* m_checks = nullptr;
    QLabel* m_checkStatus = nullptr;
    quint64 m_checksLeft = 0;
    CFindDialog* m_findDialog = nullptr;
    QStackedWidget* m_filesStack;
    ThumbnailView* m_thumbnailView = nullptr;
    QToolBar* m_toolbar = nullptr;
    QComboBox* m_sortBox = nullptr;
    QToolButton* m_sortOrder = nullptr;
    QWidget* m_sortRow = nullptr;
    bool m_syncingTree = false;
    QString m_leaveQuestion;
    QString m_searchTitle;
};

} // namespace brv::gui
