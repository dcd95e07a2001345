/*
 * A table model of found files for either one folder or a flat node list such as search results.
 * It supplies icons, type names, times and a Check column fed by FileCheckCache. m_order maps
 * shown rows to source positions: rebuildOrder sorts by the chosen column with folders first and
 * drops damaged files when they are hidden, and relayout redoes this while keeping persistent
 * indexes on the same nodes. Verdicts arrive as queued signals, gather in m_newVerdicts and are
 * applied by a single-shot timer. Folder totals, type names and icons are cached per folder or per
 * extension.
 */
#include "file_list_model.h"

#include <QApplication>
#include <QIconEngine>
#include <QMimeDatabase>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <algorithm>
#include <array>
#include <numeric>
#include <string_view>

#include "common/types.h"
#include "file_check_cache.h"
#include "formats.h"

namespace brv::gui {

namespace {

// A null icon when no application style exists, so it serves as the last fallback of
// QIcon::fromTheme.
QIcon standardIcon(QStyle::StandardPixmap pixmap)
{
    QStyle* style = QApplication::style();
    return style ? style->standardIcon(pixmap) : QIcon();
}

// Draws the base icon and, in its lower right quarter, the mark; painted at the size and
// pixel ratio asked for, so it stays sharp at any scale.
class MarkedIconEngine : public QIconEngine {
  public:
    MarkedIconEngine(QIcon base, QIcon mark) : m_base(std::move(base)), m_mark(std::move(mark)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        m_base.paint(painter, rect, Qt::AlignCenter, mode, state);
        // Three quarters of the smaller edge, plus one before the division; e.g. a 16×16 rect
        // gives 17*3/4 = 12, so the mark covers the lower right 12×12.
        const int side = (std::min(rect.width(), rect.height()) + 1) * 3 / 4;
        // rect.right() is left+width-1, so the +1 makes the corner end on the rect's last pixel.
        const QRect corner(rect.right() - side + 1, rect.bottom() - side + 1, side, side);
        m_mark.paint(painter, corner, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // The pixmap holds size*scale device pixels but is painted in logical coordinates; e.g.
        // 16×16 at scale 2 is 32×32 pixels, drawn at full resolution.
        QPixmap pm(size * scale);
        pm.setDevicePixelRatio(scale);
        pm.fill(Qt::transparent);
        QPainter painter(&pm);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }
    // Any size is served, since paint draws into whatever rect it gets.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine* clone() const override { return new MarkedIconEngine(m_base, m_mark); }

  private:
    QIcon m_base;
    QIcon m_mark;
};

QIcon folderIcon()
{
    return QIcon::fromTheme(QStringLiteral("folder"), standardIcon(QStyle::SP_DirIcon));
}

const QMimeDatabase& mimeDatabase()
{
    // Built on first use and shared by every model.
    static const QMimeDatabase db;
    return db;
}

// The text after the last dot of the name; empty without a dot.
QString extensionOf(const CFileNode* node)
{
    // E.g. "photo.tar.gz" gives "gz"; "README", "file." and a node without properties give an
    // empty string.
    const IFileProperties* p = node->GetProperties();
    if (!p)
        return {};
    const std::u16string_view name = p->NameView();
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos)
        return {};
    return QString::fromUtf16(name.data() + dot + 1, static_cast<qsizetype>(name.size() - dot - 1));
}

// A dark palette needs lighter shades of the same hues to stay readable.
bool darkPalette()
{
    const QPalette palette = QApplication::palette();
    // QColor lightness runs from 0 to 255, so a base colour in the darker half counts as dark.
    return palette.color(QPalette::Base).lightness() < 128;
}

QColor compressedColor()
{
    return darkPalette() ? QColor(0x7a, 0xa6, 0xff) : QColor(0, 0, 255);
}

QColor encryptedColor()
{
    return darkPalette() ? QColor(0x5c, 0xd6, 0x5c) : QColor(0, 160, 0);
}

QColor damagedColor()
{
    return darkPalette() ? QColor(0xff, 0x80, 0x80) : QColor(0xc0, 0, 0);
}

// A time whose valid bit is clear is returned as 0, the same as for a column with no time.
FileTime timeOf(const IFileProperties* p, int column)
{
    switch (column) {
    case FileListModel::ColModified:
        return (p->GetValidFields() & MaskModificationTime) ? p->GetModificationTime() : 0;
    case FileListModel::ColCreated:
        return (p->GetValidFields() & MaskCreationTime) ? p->GetCreationTime() : 0;
    case FileListModel::ColAccessed:
        return (p->GetValidFields() & MaskLastAccessTime) ? p->GetLastAccessTime() : 0;
    default:
        return 0;
    }
}

} // namespace

bool isFolderNode(const CFileNode* node)
{
    if (!node)
        return false;
    const IFileProperties* p = node->GetProperties();
    // A node without properties counts as a folder, and so does any node with children, whatever
    // its properties say.
    return !p || node->ChildCount() > 0 || p->IsFolder();
}

QString nodeName(const CFileNode* node)
{
    const IFileProperties* p = node ? node->GetProperties() : nullptr;
    if (!p)
        return {};
    const std::u16string_view name = p->NameView();
    const QString stored = QString::fromUtf16(name.data(), static_cast<qsizetype>(name.size()));
    // Only file system roots get the label form; every other node shows its stored name.
    if (!node->IsFileSystemRoot())
        return stored;
    // A volume is known by its label ("DEMOCARD (FAT32)"), not by the order it was built in.
    const std::u16string* label = static_cast<const CFileSystemNode*>(node)->GetLabel();
    const QString text = label ? QString::fromStdU16String(*label).trimmed() : QString();
    const uint32_t type = node->GetFileSystemType();
    // RAW roots, types without a short name, and empty or blank labels all fall back to the stored
    // name.
    const char* fileSystemName = type == FsRaw ? nullptr : FileSystemShortName(type);
    if (text.isEmpty() || !fileSystemName)
        return stored;
    const QString fileSystem = QLatin1String(fileSystemName);
    // The label is trimmed first, so "  CARD " shows as "CARD (name)" or, on a lost root, "CARD
    // (lost name)", with name the type's short name.
    if (p->GetStateFlags() & StateLost)
        return FileListModel::tr("%1 (lost %2)").arg(text, fileSystem);
    return QStringLiteral("%1 (%2)").arg(text, fileSystem);
}

NodeMark nodeMark(const CFileNode* node)
{
    const IFileProperties* p = node ? node->GetProperties() : nullptr;
    if (!p)
        return NodeMark::None;
    // Tested in priority order: a node both lost and deleted shows as Lost.
    const uint8_t state = p->GetStateFlags();
    if (state & StateLost)
        return NodeMark::Lost;
    if (state & StateDeleted)
        return NodeMark::Deleted;
    if (state & (StateRaw | StateRawLike))
        return NodeMark::Raw;
    // Files found by their content carry no state of their own; only RAW properties set this.
    if (p->GetValidFields() & MaskRawOnly)
        return NodeMark::Raw;
    return NodeMark::None;
}

QIcon markIcon(NodeMark mark)
{
    switch (mark) {
    case NodeMark::Lost:
        return QIcon::fromTheme(QStringLiteral("dialog-question"),
                                standardIcon(QStyle::SP_MessageBoxQuestion));
    case NodeMark::Deleted:
        return QIcon::fromTheme(
            QStringLiteral("user-trash-full"),
            QIcon::fromTheme(QStringLiteral("user-trash"), standardIcon(QStyle::SP_TrashIcon)));
    case NodeMark::Raw:
        return QIcon::fromTheme(QStringLiteral("drive-harddisk"), standardIcon(QStyle::SP_DriveHDIcon));
    case NodeMark::None:
        break;
    }
    return {};
}

QString markText(NodeMark mark)
{
    switch (mark) {
    case NodeMark::Lost:
        return FileListModel::tr("Unknown(Lost) folder");
    case NodeMark::Deleted:
        return FileListModel::tr("Deleted file/folder");
    case NodeMark::Raw:
        return FileListModel::tr(
            "RAW files are the files that are not referenced by file system structures.");
    case NodeMark::None:
        break;
    }
    return {};
}

QIcon markedIcon(const QIcon& base, NodeMark mark)
{
    if (mark == NodeMark::None)
        return base;
    // Builds a new engine on each call; rowIcon caches the result per extension and mark, so this
    // happens once per pair.
    return QIcon(new MarkedIconEngine(base, markIcon(mark)));
}

FileListModel::ColourSample FileListModel::compressedSample()
{
    return {tr("Blue text represent Compressed file"), compressedColor()};
}

FileListModel::ColourSample FileListModel::encryptedSample()
{
    return {tr("Green text represent Encrypted file"), encryptedColor()};
}

FileListModel::FileListModel(CFileSystemNode* root, QObject* parent)
    : QAbstractTableModel(parent), m_root(root)
{
    // Verdicts arriving within 150 ms of the first are applied together, in one repaint or
    // relayout.
    m_verdictTimer.setSingleShot(true);
    m_verdictTimer.setInterval(150);
    connect(&m_verdictTimer, &QTimer::timeout, this, &FileListModel::applyVerdicts);
}

QString FileListModel::verdictText(CheckVerdict verdict)
{
    switch (verdict) {
    case CheckVerdict::Intact:
        return tr("Intact");
    case CheckVerdict::Damaged:
        return tr("Damaged");
    case CheckVerdict::NotChecked:
        break;
    }
    return tr("Not checked");
}

void FileListModel::setCheckCache(FileCheckCache* checks)
{
    // Every connection from the old cache to this model is dropped, so its late signals are not
    // mixed in.
    if (m_checks)
        disconnect(m_checks, nullptr, this, nullptr);
    m_checks = checks;
    if (m_checks) {
        // Queued because the cache emits on its worker thread; onChecked then runs on this model's
        // thread.
        connect(m_checks, &FileCheckCache::checked, this, &FileListModel::onChecked, Qt::QueuedConnection);
        connect(
            m_checks, &FileCheckCache::checkedMany, this,
            [this](const QList<CFileNode*>& nodes) {
                for (CFileNode* node : nodes)
                    onChecked(node);
            },
            Qt::QueuedConnection);
    }
}

void FileListModel::onChecked(CFileNode* node)
{
    // A set, so a node reported twice before the timer fires is applied once; the timer is not
    // restarted, so a steady stream is still applied every 150 ms.
    m_newVerdicts.insert(node);
    if (!m_verdictTimer.isActive())
        m_verdictTimer.start();
}

void FileListModel::applyVerdicts()
{
    if (m_newVerdicts.empty())
        return;
    QList<CFileNode*> damaged;
    // Only nodes now damaged are gathered; the rest need just a repaint.
    for (const CFileNode* node : m_newVerdicts)
        if (isDamaged(node))
            damaged << const_cast<CFileNode*>(node);
    m_newVerdicts.clear();
    // Hiding damaged files changes which rows exist, so the order is rebuilt; otherwise every row
    // is marked changed, since the new verdicts may belong to rows anywhere in the list.
    if (m_hideDamaged && !damaged.isEmpty()) {
        // Rows may go: a node of another listing is simply not among the rows.
        relayout();
    } else if (!m_order.empty()) {
        // The views repaint only what they show, however long the range.
        emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1),
                         {Qt::DisplayRole, Qt::ToolTipRole, Qt::ForegroundRole, CheckVerdictRole});
    }
    if (!damaged.isEmpty())
        emit damagedFound(damaged);
    emit verdictsChanged();
}

bool FileListModel::isDamaged(const CFileNode* node) const
{
    FileCheck check;
    // Without a cache nothing counts as damaged.
    return m_checks && m_checks->lookup(node, &check) && check.verdict == CheckVerdict::Damaged;
}

void FileListModel::setHideDamaged(bool hide)
{
    if (m_hideDamaged == hide)
        return;
    m_hideDamaged = hide;
    // Rebuilding the order removes or restores damaged rows while keeping persistent indexes on
    // their nodes.
    relayout();
}

// Walks the source, not m_order, so files hidden as damaged are included; folders are left out.
std::vector<CFileNode*> FileListModel::listedFiles() const
{
    std::vector<CFileNode*> files;
    const auto count = static_cast<uint32_t>(sourceCount());
    files.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        if (CFileNode* node = sourceNode(i); !isFolderNode(node))
            files.push_back(node);
    return files;
}

void FileListModel::setFolder(CFileNode* folder)
{
    beginResetModel();
    // Pending verdicts belong to the old listing and are dropped with it.
    m_newVerdicts.clear();
    m_folder = folder;
    m_nodes.clear();
    rebuildOrder();
    endResetModel();
}

void FileListModel::setNodes(std::vector<CFileNode*> nodes)
{
    beginResetModel();
    m_newVerdicts.clear();
    m_folder = nullptr;
    m_nodes = std::move(nodes);
    rebuildOrder();
    endResetModel();
}

void FileListModel::clear()
{
    setNodes({});
}

int FileListModel::sourceCount() const
{
    return static_cast<int>(m_folder ? m_folder->ChildCount() : m_nodes.size());
}

CFileNode* FileListModel::sourceNode(uint32_t sourceRow) const
{
    // sourceRow must be below sourceCount(); m_nodes is indexed without a check.
    return m_folder ? m_folder->ChildAt(sourceRow) : m_nodes[sourceRow];
}

// Null for rows outside m_order, which data and setData rely on for stray indexes.
CFileNode* FileListModel::nodeAt(int row) const
{
    if (row < 0 || static_cast<size_t>(row) >= m_order.size())
        return nullptr;
    return sourceNode(m_order[static_cast<size_t>(row)]);
}

// A linear scan over the shown rows; -1 when the node is hidden or not in this listing.
int FileListModel::rowOfNode(const CFileNode* node) const
{
    for (size_t row = 0; row < m_order.size(); ++row)
        if (sourceNode(m_order[row]) == node)
            return static_cast<int>(row);
    return -1;
}

// Computed once per folder and kept in m_aggregates; e.g. a folder with files of 3 and 5 bytes and
// a subfolder holding one 2-byte file gives 10 bytes and 3 files.
const FileListModel::Aggregate& FileListModel::aggregate(const CFileNode* folder) const
{
    auto found = m_aggregates.find(folder);
    if (found != m_aggregates.end())
        return found->second;
    // Iterative: folder trees can be deeper than the stack allows.
    Aggregate sum;
    std::vector<const CFileNode*> stack{folder};
    while (!stack.empty()) {
        const CFileNode* n = stack.back();
        stack.pop_back();
        for (const CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) {
            if (isFolderNode(c)) {
                stack.push_back(c);
            } else {
                // Files under every nested folder are counted; folders themselves are not.
                sum.bytes += c->GetProperties()->GetSize();
                ++sum.files;
            }
        }
    }
    return m_aggregates.emplace(folder, sum).first->second;
}

QString FileListModel::typeName(const CFileNode* node) const
{
    // A key no extension can be, for folders.
    const bool folder = isFolderNode(node);
    // Keys keep the extension's case, so "JPG" and "jpg" are looked up and cached apart.
    const QString key = folder ? QStringLiteral("/") : extensionOf(node);
    auto found = m_typeNames.constFind(key);
    if (found != m_typeNames.constEnd())
        return *found;
    QString name;
    if (folder) {
        name = mimeDatabase().mimeTypeForName(QStringLiteral("inode/directory")).comment();
    } else {
        const QMimeType type =
            mimeDatabase().mimeTypeForFile(QStringLiteral("x.") + key, QMimeDatabase::MatchExtension);
        // E.g. an extension the database does not know, "abc", gives "ABC File"; a name without an
        // extension gives "File".
        if (!key.isEmpty() && !type.isDefault())
            name = type.comment();
        else if (!key.isEmpty())
            name = tr("%1 File").arg(key.toUpper());
        else
            name = tr("File");
    }
    m_typeNames.insert(key, name);
    return name;
}

QIcon FileListModel::rowIcon(const CFileNode* node) const
{
    const bool folder = isFolderNode(node);
    const QString ext = folder ? QStringLiteral("/") : extensionOf(node);
    const NodeMark mark = nodeMark(node);
    // E.g. a deleted ".jpg" file keys as "jpg", a newline and the Deleted mark's number, so each
    // extension and mark pair gets its own cached icon.
    const QString key = ext + QLatin1Char('\n') + QString::number(static_cast<int>(mark));
    auto found = m_icons.constFind(key);
    if (found != m_icons.constEnd())
        return *found;
    QIcon base;
    if (folder) {
        base = folderIcon();
    } else {
        const QMimeType type =
            mimeDatabase().mimeTypeForFile(QStringLiteral("x.") + ext, QMimeDatabase::MatchExtension);
        // Falls back from the type's own icon to its generic icon, then to the style's file icon.
        base = QIcon::fromTheme(type.iconName(),
                                QIcon::fromTheme(type.genericIconName(), standardIcon(QStyle::SP_FileIcon)));
    }
    const QIcon icon = markedIcon(base, mark);
    m_icons.insert(key, icon);
    return icon;
}

int FileListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_order.size());
}

int FileListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const
{
    const CFileNode* node = nodeAt(index.row());
    // Rows out of range and nodes without properties show nothing in any role.
    if (!node || !node->GetProperties())
        return {};
    const IFileProperties* p = node->GetProperties();
    const int column = index.column();
    const bool folder = isFolderNode(node);
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case ColName:
            return nodeName(node);
        case ColSize:
            // Folders show the total size of all files beneath them, from the cached aggregate.
            return formatSize(folder ? folderSize(node) : p->GetSize());
        case ColType:
            return typeName(node);
        case ColCount: {
            const uint32_t files = folder ? folderFileCount(node) : 0;
            // Files and folders holding no files leave the cell blank.
            return files ? QString::number(files) : QString();
        }
        case ColModified:
        case ColCreated:
        case ColAccessed:
            return formatFileTime(timeOf(p, column));
        case ColCheck: {
            if (folder || !m_checks)
                return {};
            FileCheck check;
            if (m_checks->lookup(node, &check))
                return verdictText(check.verdict);
            // Asked while the row is drawn: it is on screen and wants its verdict.
            m_checks->request(const_cast<CFileNode*>(node));
            // Rows of a type with no check show "Not checked" instead of waiting for a verdict
            // that will not come.
            return m_checks->canCheck(node) ? tr("Checking…") : verdictText(CheckVerdict::NotChecked);
        }
        default:
            return {};
        }
    case Qt::DecorationRole:
        return column == ColName ? QVariant(rowIcon(node)) : QVariant();
    case Qt::CheckStateRole:
        if (column != ColName)
            return {};
        switch (p->GetCheckState()) {
        case CheckChecked:
            return Qt::Checked;
        case CheckPartial:
            return Qt::PartiallyChecked;
        default:
            return Qt::Unchecked;
        }
    case Qt::ForegroundRole:
        // Damage colours only the Check cell; compression wins over encryption when both
        // attributes are set.
        if (column == ColCheck && isDamaged(node))
            return damagedColor();
        if (p->GetAttributes() & AttrCompressed)
            return compressedColor();
        if (p->GetAttributes() & AttrEncrypted)
            return encryptedColor();
        return {};
    case Qt::ToolTipRole: {
        if (column == ColCheck) {
            FileCheck check;
            if (folder || !m_checks || !m_checks->lookup(node, &check))
                return {};
            if (check.detail.isEmpty())
                return verdictText(check.verdict);
            return tr("%1: %2").arg(verdictText(check.verdict), check.detail);
        }
        QStringList lines;
        const QString mark = markText(nodeMark(node));
        if (!mark.isEmpty())
            lines << mark;
        if (p->GetAttributes() & AttrCompressed)
            lines << tr("Blue text represent Compressed file");
        else if (p->GetAttributes() & AttrEncrypted)
            lines << tr("Green text represent Encrypted file");
        return lines.isEmpty() ? QVariant() : QVariant(lines.join(QLatin1Char('\n')));
    }
    case Qt::TextAlignmentRole:
        if (column == ColSize || column == ColCount)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    case NodeRole:
        return QVariant::fromValue(const_cast<CFileNode*>(node));
    case CheckVerdictRole: {
        FileCheck check;
        if (folder || !m_checks || !m_checks->lookup(node, &check))
            return {};
        return static_cast<int>(check.verdict);
    }
    default:
        return {};
    }
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case ColName:
        return tr("Name");
    case ColSize:
        return tr("Size");
    case ColType:
        return tr("File Type");
    case ColModified:
        return tr("Modification Time");
    case ColCount:
        return tr("Files Count");
    case ColCreated:
        return tr("Create Time");
    case ColAccessed:
        return tr("Last Access Time");
    case ColCheck:
        return tr("Check");
    default:
        return {};
    }
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (index.column() == ColName)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

bool FileListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    CFileNode* node = nodeAt(index.row());
    if (role != Qt::CheckStateRole || index.column() != ColName || !node || !m_root)
        return false;
    // The catalogue carries the change to the files below and the folders above.
    const auto wanted = static_cast<Qt::CheckState>(value.toInt());
    // Any state other than checked or unchecked, such as PartiallyChecked, is passed on as
    // CheckToggle.
    const uint8_t state = wanted == Qt::Checked     ? uint8_t(CheckChecked)
                          : wanted == Qt::Unchecked ? uint8_t(CheckUnchecked)
                                                    : uint8_t(CheckToggle);
    m_root->SetCheckState(node, false, state);
    // The whole row is announced, and checkStatesChanged lets listeners recount what is checked.
    emit dataChanged(this->index(index.row(), 0), this->index(index.row(), ColumnCount - 1),
                     {Qt::CheckStateRole});
    emit checkStatesChanged();
    return true;
}

void FileListModel::setAllChecked(bool checked)
{
    if (m_order.empty() || !m_root)
        return;
    const uint8_t state = checked ? CheckChecked : CheckUnchecked;
    // Some rows are hidden as damaged, so setting the folder as a whole would check them too.
    if (m_folder && hiddenCount() > 0) {
        // Damaged files are hidden: only the rows shown are meant, as for search results.
        for (uint32_t row : m_order) {
            CFileNode* node = sourceNode(row);
            m_root->SetCheckState(node, node->GetFirstChild() == nullptr, state);
        }
        // Folders above the rows set one by one are settled once, here.
        RefreshCheckStates(m_root);
    } else if (m_folder) {
        // One walk over the folder instead of one walk up the ancestors per row.
        m_root->SetCheckState(m_folder, false, state);
    } else {
        // Search results: checking row by row would settle the folders above each row from
        // all their children, once per row, which for the files of one big folder is
        // quadratic. The files are set alone, and every folder and counter is settled once.
        for (CFileNode* node : m_nodes)
            m_root->SetCheckState(node, node->GetFirstChild() == nullptr, state);
        RefreshCheckStates(m_root);
    }
    // Only column 0 is marked changed, since the check box lives in the Name column.
    refreshCheckStates();
    emit checkStatesChanged();
}

void FileListModel::refreshCheckStates()
{
    if (!m_order.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
}

void FileListModel::sort(int column, Qt::SortOrder order)
{
    m_sortColumn = column;
    m_sortOrder = order;
    relayout();
}

void FileListModel::relayout()
{
    // Persistent indexes are remapped by node, not by row: each index's node is read before
    // rebuildOrder and found again afterwards.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<CFileNode*> nodes;
    nodes.reserve(static_cast<size_t>(before.size()));
    for (const QModelIndex& index : before)
        nodes.push_back(nodeAt(index.row()));

    rebuildOrder();

    if (!before.isEmpty()) {
        std::unordered_map<const CFileNode*, int> rowOf;
        rowOf.reserve(m_order.size());
        for (size_t row = 0; row < m_order.size(); ++row)
            rowOf.emplace(sourceNode(m_order[row]), static_cast<int>(row));
        QModelIndexList after;
        after.reserve(before.size());
        for (qsizetype i = 0; i < before.size(); ++i) {
            auto found = rowOf.find(nodes[static_cast<size_t>(i)]);
            // A node no longer shown, e.g. hidden as damaged, gets an invalid index, so a
            // selection on it is dropped.
            after << (found == rowOf.end() ? QModelIndex() : index(found->second, before[i].column()));
        }
        changePersistentIndexList(before, after);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void FileListModel::rebuildOrder()
{
    sortOrder();
    // Damaged rows are removed after sorting, so the order of the rest is unchanged; without a
    // cache nothing is hidden.
    if (m_hideDamaged && m_checks)
        std::erase_if(m_order, [this](uint32_t row) { return isDamaged(sourceNode(row)); });
}

void FileListModel::sortOrder()
{
    const auto count = static_cast<uint32_t>(sourceCount());
    m_order.resize(count);
    std::iota(m_order.begin(), m_order.end(), 0u);
    // An out-of-range column, such as -1 for unsorted, leaves the rows in source order.
    if (m_sortColumn < 0 || m_sortColumn >= ColumnCount || count == 0)
        return;

    std::vector<uint8_t> folder(count);
    for (uint32_t i = 0; i < count; ++i)
        folder[i] = isFolderNode(sourceNode(i)) ? 1 : 0;
    // Folders go ahead of files in both directions; stable_partition keeps their source order
    // until the sort.
    const auto filesBegin =
        std::stable_partition(m_order.begin(), m_order.end(), [&](uint32_t i) { return folder[i] != 0; });

    // Each row's key is read once and sorted beside its row number: the comparisons then walk
    // one contiguous array instead of chasing node pointers across the catalogue.
    const bool ascending = m_sortOrder == Qt::AscendingOrder;
    const auto split = static_cast<size_t>(filesBegin - m_order.begin());
    auto sortBy = [&](auto keyOf, auto less) {
        using Key = decltype(keyOf(uint32_t{}));
        struct Item {
            Key key;
            uint32_t row;
        };
        std::vector<Item> items(count);
        for (size_t i = 0; i < count; ++i)
            items[i] = {keyOf(m_order[i]), m_order[i]};
        auto cmp = [&](const Item& a, const Item& b) {
            // Descending swaps the arguments instead of negating the result, so equal keys keep
            // their order under stable_sort.
            return ascending ? less(a.key, b.key) : less(b.key, a.key);
        };
        // The two ranges are sorted apart, so folders stay in front of files.
        std::stable_sort(items.begin(), items.begin() + static_cast<ptrdiff_t>(split), cmp);
        std::stable_sort(items.begin() + static_cast<ptrdiff_t>(split), items.end(), cmp);
        for (size_t i = 0; i < count; ++i)
            m_order[i] = items[i].row;
    };
    auto plainLess = [](const auto& a, const auto& b) { return a < b; };
    switch (m_sortColumn) {
    case ColName: {
        // UTF-16 code units, case and all: "B.txt" before "a.txt". The first sixteen units,
        // packed big-endian, decide most comparisons without touching the name (camera names
        // share long prefixes); a missing unit packs as 0, below every real one, so a prefix
        // sorts first.
        constexpr size_t kHeadWords = 4;
        struct NameKey {
            std::array<uint64_t, kHeadWords> head{};
            std::u16string_view name;
        };
        auto keyOf = [&](uint32_t i) {
            NameKey key;
            if (const IFileProperties* p = sourceNode(i)->GetProperties())
                key.name = p->NameView();
            const size_t units = std::min(key.name.size(), kHeadWords * 4);
            for (size_t u = 0; u < units; ++u)
                key.head[u / 4] |= uint64_t(key.name[u]) << (48 - 16 * (u % 4));
            return key;
        };
        sortBy(keyOf, [](const NameKey& a, const NameKey& b) {
            for (size_t w = 0; w < kHeadWords; ++w)
                if (a.head[w] != b.head[w])
                    return a.head[w] < b.head[w];
            // Only names whose first sixteen units all match reach the full comparison.
            return a.name < b.name;
        });
        break;
    }
    case ColType:
        // Every extension listed goes through typeName, which fills its cache as a side effect.
        sortBy([&](uint32_t i) { return typeName(sourceNode(i)); }, plainLess);
        break;
    case ColCheck:
        // Not yet checked first, then not checked, intact, damaged.
        sortBy(
            [&](uint32_t i) -> int {
                FileCheck check;
                // Nodes without a verdict get -1, below every verdict value.
                return m_checks && m_checks->lookup(sourceNode(i), &check) ? static_cast<int>(check.verdict) : -1;
            },
            plainLess);
        break;
    case ColSize:
    case ColCount:
        sortBy(
            [&](uint32_t i) -> uint64_t {
                const CFileNode* n = sourceNode(i);
                if (folder[i])
                    return m_sortColumn == ColSize ? folderSize(n) : folderFileCount(n);
                // Files count as 0 in the Count column, so among files the source order is kept.
                return m_sortColumn == ColSize && n->GetProperties() ? n->GetProperties()->GetSize() : 0;
            },
            plainLess);
        break;
    default:
        sortBy(
            [&](uint32_t i) -> FileTime {
                const IFileProperties* p = sourceNode(i)->GetProperties();
                // The remaining columns are the three times; an unset time is 0, so such files
                // sort first when ascending.
                return p ? timeOf(p, m_sortColumn) : 0;
            },
            plainLess);
        break;
    }
}

} // namespace brv::gui
