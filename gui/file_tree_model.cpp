/*
 * Presents the catalogue's folders to a view as a one-column tree, answering straight from the
 * nodes. The folder children of a parent are listed on first request and kept in m_folders, while
 * m_rows keeps each listed folder's row so that parent() can build an index without searching.
 * indexOf builds the lists from the root down before a folder can get an index. A check mark goes
 * through the root's SetCheckState, and then every list built so far is repainted.
 */
#include "file_tree_model.h"

#include <QApplication>
#include <QIcon>
#include <QStyle>

#include "file_list_model.h"

namespace brv::gui {

namespace {

// The theme's icon of that name, else the style's standard pixmap, else a null icon when there is
// no application style.
QIcon themedIcon(const char* name, QStyle::StandardPixmap fallback)
{
    QStyle* style = QApplication::style();
    return QIcon::fromTheme(QLatin1String(name), style ? style->standardIcon(fallback) : QIcon());
}

} // namespace

FileTreeModel::FileTreeModel(CFileSystemNode* root, QObject* parent)
    : QAbstractItemModel(parent), m_root(root)
{
}

// Built once per parent and then served from the cache, so later changes to the children are not
// seen; unordered_map keeps element addresses across inserts, so the returned reference stays
// usable.
const std::vector<CFileNode*>& FileTreeModel::folders(const CFileNode* parent) const
{
    auto found = m_folders.find(parent);
    if (found != m_folders.end())
        return found->second;
    std::vector<CFileNode*> list;
    for (CFileNode* c = parent->GetFirstChild(); c; c = c->GetNextSibling())
        if (isFolderNode(c)) {
            m_rows[c] = static_cast<int>(list.size());
            list.push_back(c);
        }
    return m_folders.emplace(parent, std::move(list)).first->second;
}

CFileNode* FileTreeModel::nodeAt(const QModelIndex& index) const
{
    // An invalid index stands for the root, so the top rows are the root's folder children.
    return index.isValid() ? static_cast<CFileNode*>(index.internalPointer()) : m_root;
}

QModelIndex FileTreeModel::indexOfKnown(const CFileNode* folder) const
{
    // Answers only for folders whose parent list was already built; any other folder gets the
    // invalid index, as the root does.
    if (!folder || folder == m_root)
        return {};
    auto row = m_rows.find(folder);
    return row == m_rows.end() ? QModelIndex() : createIndex(row->second, 0, const_cast<CFileNode*>(folder));
}

QModelIndex FileTreeModel::indexOf(const CFileNode* folder) const
{
    if (!folder || folder == m_root || !isFolderNode(folder))
        return {};
    // The parents' folder lists must exist before the folder has a row.
    std::vector<const CFileNode*> chain;
    for (const CFileNode* n = folder; n && n != m_root; n = n->GetParent())
        chain.push_back(n);
    // chain.back() is the topmost ancestor below the root; if its parent is not the root, the walk
    // ended at a null parent.
    if (chain.back()->GetParent() != m_root)
        return {}; // not in this tree
    // Top down: for root/A/B the lists of the root and then of A are built, which gives B its row
    // in m_rows.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        folders((*it)->GetParent());
    return indexOfKnown(folder);
}

QModelIndex FileTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0)
        return {};
    const std::vector<CFileNode*>& list = folders(nodeAt(parent));
    if (static_cast<size_t>(row) >= list.size())
        return {};
    return createIndex(row, 0, list[static_cast<size_t>(row)]);
}

QModelIndex FileTreeModel::parent(const QModelIndex& child) const
{
    if (!child.isValid())
        return {};
    // The child's index came from its parent's list, so that parent's own row is already known; a
    // parent that is the root yields the invalid index.
    const CFileNode* up = nodeAt(child)->GetParent();
    return indexOfKnown(up);
}

int FileTreeModel::rowCount(const QModelIndex& parent) const
{
    // Only column 0 has children.
    if (parent.column() > 0)
        return 0;
    return static_cast<int>(folders(nodeAt(parent)).size());
}

int FileTreeModel::columnCount(const QModelIndex&) const
{
    return 1;
}

bool FileTreeModel::hasChildren(const QModelIndex& parent) const
{
    return rowCount(parent) > 0;
}

QVariant FileTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const CFileNode* node = nodeAt(index);
    const IFileProperties* p = node->GetProperties();
    switch (role) {
    case Qt::DisplayRole:
        return nodeName(node);
    case Qt::DecorationRole: {
        // Both icons are loaded on first paint and kept afterwards.
        if (m_folderIcon.isNull()) {
            m_folderIcon = themedIcon("folder", QStyle::SP_DirIcon);
            m_driveIcon = themedIcon("drive-harddisk", QStyle::SP_DriveHDIcon);
        }
        const NodeMark mark = nodeMark(node);
        if (mark == NodeMark::None)
            return node->IsFileSystemRoot() ? m_driveIcon : m_folderIcon;
        // Marked icons are made once per kind of mark.
        QIcon& icon = m_markedIcons[static_cast<int>(mark)];
        if (icon.isNull())
            icon = markedIcon(m_folderIcon, mark);
        return icon;
    }
    case Qt::ToolTipRole: {
        const QString text = markText(nodeMark(node));
        return text.isEmpty() ? QVariant() : QVariant(text);
    }
    case Qt::CheckStateRole:
        // Nodes without properties get no check box; flags() leaves them uncheckable to match.
        if (!p)
            return {};
        switch (p->GetCheckState()) {
        case CheckChecked:
            return Qt::Checked;
        case CheckPartial:
            return Qt::PartiallyChecked;
        default:
            return Qt::Unchecked;
        }
    case FileListModel::NodeRole:
        return QVariant::fromValue(const_cast<CFileNode*>(node));
    default:
        return {};
    }
}

bool FileTreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::CheckStateRole || !index.isValid() || !m_root)
        return false;
    const auto wanted = static_cast<Qt::CheckState>(value.toInt());
    // Partially checked, or any other value, asks for a toggle.
    const uint8_t state = wanted == Qt::Checked     ? uint8_t(CheckChecked)
                          : wanted == Qt::Unchecked ? uint8_t(CheckUnchecked)
                                                    : uint8_t(CheckToggle);
    m_root->SetCheckState(nodeAt(index), false, state);
    // The change can reach ancestors and descendants, so every known row is repainted, not just
    // this one.
    refreshCheckStates();
    emit checkStatesChanged();
    return true;
}

void FileTreeModel::refreshCheckStates()
{
    // Every list gathered so far is every row a view can show: ancestors and descendants of
    // the changed folder among them.
    for (const auto& [parent, list] : m_folders) {
        if (list.empty())
            continue;
        const QModelIndex up = indexOfKnown(parent);
        // Skips lists whose parent has no row of its own.
        if (parent != m_root && !up.isValid())
            continue;
        // Repaints only the check state, from the first to the last row of the list.
        emit dataChanged(index(0, 0, up), index(static_cast<int>(list.size()) - 1, 0, up),
                         {Qt::CheckStateRole});
    }
}

Qt::ItemFlags FileTreeModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (nodeAt(index)->GetProperties())
        f |= Qt::ItemIsUserCheckable;
    return f;
}

} // namespace brv::gui
