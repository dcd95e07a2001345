#pragma once
// The files of one folder (or a given list of nodes) as a table, answered straight from the
// catalogue: the model holds node pointers and a display order, never a copy of the tree.
#include <QAbstractTableModel>
#include <QColor>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalogue/file_node.h"
#include "check/file_check.h"

// Before the signals that carry nodes.
Q_DECLARE_METATYPE(brv::CFileNode*)

namespace brv::gui {

class FileCheckCache;

// A node the browser treats as a folder: it has children, has no properties (a bare root),
// or carries the folder attribute.
bool isFolderNode(const CFileNode* node);

// The node's name as the views show it.
QString nodeName(const CFileNode* node);

// Which overlay a node gets from its state flags, in this order of precedence.
enum class NodeMark { None = -1, Lost = 0, Deleted = 1, Raw = 2 };
NodeMark nodeMark(const CFileNode* node);

// The state icon of a mark (null for None) and the sentence the legend and tooltips use.
QIcon markIcon(NodeMark mark);
QString markText(NodeMark mark);

// `base` with the mark's icon in its lower right quarter, at any size the view asks for.
QIcon markedIcon(const QIcon& base, NodeMark mark);

class FileListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column {
        ColName,
        ColSize,
        ColType,
        ColModified,
        ColCount,
        ColCreated,
        ColAccessed,
        ColCheck, // whether the file decodes whole: intact, damaged, not checked
        ColumnCount
    };
    // The row's CFileNode*, for the page and the later preview.
    static constexpr int NodeRole = Qt::UserRole + 1;
    // The file's CheckVerdict as an int once it is checked; invalid before (and for folders).
    // The thumbnails draw their "damaged" badge from it.
    static constexpr int CheckVerdictRole = Qt::UserRole + 2;

    // `root` is the catalogue root whose counters follow the check marks.
    explicit FileListModel(CFileSystemNode* root, QObject* parent = nullptr);

    // Shows the children of `folder` in child order (re-applying the current sort).
    void setFolder(CFileNode* folder);
    // Shows the given nodes (search results) in the given order.
    void setNodes(std::vector<CFileNode*> nodes);
    void clear();
    CFileNode* folder() const { return m_folder; }

    CFileNode* nodeAt(int row) const;
    int rowOfNode(const CFileNode* node) const;
    bool isFolderRow(int row) const { return isFolderNode(nodeAt(row)); }

    // Sum of the sizes and number of the files below a folder, however deep; computed once.
    uint64_t folderSize(const CFileNode* folder) const { return aggregate(folder).bytes; }
    uint32_t folderFileCount(const CFileNode* folder) const { return aggregate(folder).files; }

    // Where the Check column's verdicts come from (null: the column stays empty). Not owned.
    void setCheckCache(FileCheckCache* checks);
    FileCheckCache* checkCache() const { return m_checks; }
    // "Hide damaged files": rows whose check found them damaged are left out, also those
    // found so later.
    void setHideDamaged(bool hide);
    bool hideDamaged() const { return m_hideDamaged; }
    // Rows of the listing left out because they are damaged.
    int hiddenCount() const { return sourceCount() - static_cast<int>(m_order.size()); }
    // Every file of the listing, shown or hidden, for a check of them all.
    std::vector<CFileNode*> listedFiles() const;
    // The text the Check column shows for a verdict.
    static QString verdictText(CheckVerdict verdict);

    // Checks (true) or unchecks every row shown.
    void setAllChecked(bool checked);
    // Check marks changed elsewhere (the folder tree): repaint the check column.
    void refreshCheckStates();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    // Folders first; equal keys keep the folder's order; a column below 0 restores it.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    int sortColumn() const { return m_sortColumn; }
    Qt::SortOrder sortOrder() const { return m_sortOrder; }

    // What the legend shows for the two text colours.
    struct ColourSample {
        QString text;
        QColor colour;
    };
    static ColourSample compressedSample();
    static ColourSample encryptedSample();

    // The type name shown for a file name (cached per extension) or for a folder.
    QString typeName(const CFileNode* node) const;

  signals:
    // A check mark was changed through this model; the catalogue counters changed with it.
    void checkStatesChanged();
    // Verdicts came in; with hideDamaged() rows may have gone.
    void verdictsChanged();
    // Of the verdicts that came in, those of damaged files (their pictures get a badge).
    void damagedFound(const QList<brv::CFileNode*>& nodes);

  private:
    struct Aggregate {
        uint64_t bytes = 0;
        uint32_t files = 0;
    };
    const Aggregate& aggregate(const CFileNode* folder) const;
    int sourceCount() const;
    CFileNode* sourceNode(uint32_t sourceRow) const;
    void rebuildOrder();
    void sortOrder();
    QIcon rowIcon(const CFileNode* node) const;
    void onChecked(CFileNode* node);
    void applyVerdicts();
    bool isDamaged(const CFileNode* node) const;
    // Re-lists the rows with the current sort and filter, keeping persistent indexes.
    void relayout();

    CFileSystemNode* m_root;
    CFileNode* m_folder = nullptr;   // rows are its children, or
    std::vector<CFileNode*> m_nodes; // a given list when m_folder is null
    std::vector<uint32_t> m_order;   // display row -> source row
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    mutable std::unordered_map<const CFileNode*, Aggregate> m_aggregates;
    mutable QHash<QString, QString> m_typeNames; // extension -> type name
    mutable QHash<QString, QIcon> m_icons;       // extension and mark -> icon
    FileCheckCache* m_checks = nullptr;
    bool m_hideDamaged = false;
    // Verdicts that came since the last repaint: gathered, so that a pass over 50,000 files
    // repaints and re-filters a few times a second rather than once per file.
    std::unordered_set<const CFileNode*> m_newVerdicts;
    QTimer m_verdictTimer;
};

} // namespace brv::gui
