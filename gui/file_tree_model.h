#pragma once
// The folders of the catalogue as a tree with tri-state check boxes. Top-level items are the
// root's children (the file systems and "Raw Files"); files stay in the list beside it.
#include <QAbstractItemModel>
#include <QIcon>
#include <unordered_map>
#include <vector>

#include "catalogue/file_node.h"

namespace brv::gui {

class FileTreeModel : public QAbstractItemModel {
    Q_OBJECT
  public:
    explicit FileTreeModel(CFileSystemNode* root, QObject* parent = nullptr);

    CFileSystemNode* root() const { return m_root; }
    // The folder of an index; the root for an invalid one.
    CFileNode* nodeAt(const QModelIndex& index) const;
    // The index of a folder below the root; invalid for the root itself or a file.
    QModelIndex indexOf(const CFileNode* folder) const;

    // Check marks changed elsewhere (the file list): repaint every row a view has seen.
    void refreshCheckStates();

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  signals:
    // A check mark was changed through this model; the catalogue counters changed with it.
    void checkStatesChanged();

  private:
    // The folder children of a node in child order, gathered on first use: a folder of a
    // million files is read once, not each time a view asks.
    const std::vector<CFileNode*>& folders(const CFileNode* parent) const;
    QModelIndex indexOfKnown(const CFileNode* folder) const;

    CFileSystemNode* m_root;
    mutable std::unordered_map<const CFileNode*, std::vector<CFileNode*>> m_folders;
    mutable std::unordered_map<const CFileNode*, int> m_rows; // folder -> row under its parent
    mutable QIcon m_folderIcon;
    mutable QIcon m_driveIcon;
    mutable QIcon m_markedIcons[3]; // by NodeMark
};

} // namespace brv::gui
