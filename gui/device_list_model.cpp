/*
 * A two-level Qt item model listing the disks, volumes and opened images the program can read
 * from. build() turns the DeviceInventory and the image list into m_groups, where each top-level
 * Group holds a DeviceRow and its member rows. Removable entries come first, then images with
 * their partitions, then enumerated disks (external buses first) with their single-extent volumes,
 * then multi-extent volumes. An index's internalId records its level: 0 for a group, group row + 1
 * for a member, so parent() and rowAt() decode it without pointers. cellText, sizeOf and iconKind
 * derive every cell from a DeviceRow, and data() maps roles onto them. Because rows hold positions
 * in the inventory and image vectors, rebuild() has to run after those vectors change.
 */
#include "device_list_model.h"

#include <QApplication>
#include <QFile>
#include <QStyle>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/log.h"
#include "device_access.h"
#include "formats.h"

namespace brv::gui {

namespace {

// internalId of a top-level index; a child carries its group's row + 1.
constexpr quintptr kTopLevel = 0;

} // namespace

// Lists everything: externalOnly is false.
FileTypeRecvListModel::FileTypeRecvListModel(DeviceInventory* inventory,
                                             const std::vector<std::unique_ptr<OpenedImage>>* images,
                                             QObject* parent)
    : FileTypeRecvListModel(inventory, images, false, parent)
{
}

// build() runs without reset signals here because no view can be attached yet.
FileTypeRecvListModel::FileTypeRecvListModel(DeviceInventory* inventory,
                                             const std::vector<std::unique_ptr<OpenedImage>>* images,
                                             bool externalOnly, QObject* parent)
    : QAbstractItemModel(parent), m_inventory(inventory), m_images(images), m_externalOnly(externalOnly)
{
    build();
}

// External-only variant: internal disks and multi-extent volumes are dropped, and an external disk
// with exactly one volume is shown as that volume alone.
NonLocalPartitionListMode::NonLocalPartitionListMode(DeviceInventory* inventory,
                                                     const std::vector<std::unique_ptr<OpenedImage>>* images,
                                                     QObject* parent)
    : FileTypeRecvListModel(inventory, images, true, parent)
{
}

QString FileTypeRecvListModel::emptyText()
{
    return tr("No card detected. Please connect your card and click the 'Refresh' button.");
}

// The reset makes views drop every index, persistent ones included, before the groups are rebuilt.
void FileTypeRecvListModel::rebuild()
{
    beginResetModel();
    build();
    endResetModel();
}

void FileTypeRecvListModel::build()
{
    // m_collapsed starts all false with one flag per entry; the disk loop sets the flags of
    // collapsed cards.
    m_groups.clear();
    m_entrySizes.clear();
    m_collapsed.assign(m_inventory->entries.size(), false);
    const std::vector<DeviceListEntry>& entries = m_inventory->entries;
    // An entry's size is its opened device's size, else its first extent's size, else 0; for
    // example, an unopened entry whose first extent has 2048 sectors gets 2048 × kSectorSize
    // bytes.
    for (const DeviceListEntry& e : entries)
        m_entrySizes.push_back(e.device              ? e.device->GetSectorCount() * kSectorSize
                               : e.extents.empty()   ? 0
                                                     : e.extents.front().sectorCount * kSectorSize);

    // Each removable entry becomes a childless group at the top of the list.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].removable)
            m_groups.push_back({{DeviceRow::Removable, int(i)}, {}});
    // Images are listed only when an image vector was given.
    if (m_images)
        for (size_t i = 0; i < m_images->size(); ++i) {
            // An image is read as the disk it was copied from: its partitions sit under it.
            Group group{{DeviceRow::Image, int(i)}, {}};
            const PartitionList& partitions = (*m_images)[i]->partitions;
            for (size_t p = 0; p < partitions.size(); ++p)
                group.members.push_back({{DeviceRow::ImagePartition, int(i), int(p)}, int(p)});
            m_groups.push_back(std::move(group));
        }

    // Cards and USB disks before the machine's own disks, each kind in the kernel's order.
    std::vector<const EnumeratedDisk*> disks;
    for (const EnumeratedDisk& d : m_inventory->disks)
        disks.push_back(&d);
    // The comparator only ranks external above internal, and stable_sort keeps inventory order
    // within each kind.
    std::stable_sort(disks.begin(), disks.end(), [](const EnumeratedDisk* a, const EnumeratedDisk* b) {
        return IsExternalBus(a->description.busType) && !IsExternalBus(b->description.busType);
    });

    for (const EnumeratedDisk* d : disks) {
        // diskPos is the disk's position in m_inventory->disks, recovered from the pointer because
        // the sorted vector holds pointers; it is not d->index, which is what extents refer to.
        const int diskPos = int(d - m_inventory->disks.data());
        if (m_externalOnly) {
            // In external-only mode every disk is logged at level 2 with its bus type, kept or
            // not.
            LogWriteA(2, "%s, bus_type: %d", d->displayName.c_str(), int(d->description.busType));
            if (!IsExternalBus(d->description.busType))
                continue;
        }
        Group group{{DeviceRow::Disk, diskPos}, {}};
        for (size_t i = 0; i < entries.size(); ++i) {
            const DeviceListEntry& e = entries[i];
            // Only non-removable volumes lying on exactly one extent of this disk join it;
            // multi-extent volumes get their own groups below.
            if (e.removable || e.extents.size() != 1 || e.extents.front().diskIndex != d->index)
                continue;
            // order records arrival position so an unsorted view can return to it.
            group.members.push_back({{DeviceRow::Entry, int(i)}, int(group.members.size())});
        }
        // A card with one volume is that volume to the person holding it.
        if (m_externalOnly && group.members.size() == 1) {
            // The volume's row replaces the disk's row at the top level with no members;
            // isCollapsed then lets cellText show the disk's name beside it.
            m_collapsed[size_t(group.members.front().row.index)] = true;
            m_groups.push_back({group.members.front().row, {}});
        }
        else
            m_groups.push_back(std::move(group));
    }

    // Entries made of more than one extent become top-level rows at the end, only in the full
    // list.
    if (!m_externalOnly)
        for (size_t i = 0; i < entries.size(); ++i)
            if (!entries[i].removable && entries[i].extents.size() > 1)
                m_groups.push_back({{DeviceRow::Entry, int(i)}, {}});

    // Re-applies the last column chosen through sort(), so a rebuild keeps the user's ordering.
    if (m_sortColumn >= 0)
        for (Group& g : m_groups)
            sortMembers(g.members, m_sortColumn, m_sortOrder);
}

// A foreign or invalid index yields index -1, which data() treats as empty; a member is found in
// the group at internalId - 1.
DeviceRow FileTypeRecvListModel::rowAt(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this)
        return {DeviceRow::Disk, -1};
    if (index.internalId() == kTopLevel)
        return m_groups[size_t(index.row())].row;
    return m_groups[index.internalId() - 1].members[size_t(index.row())].row;
}

// Linear search over groups and their members; the index is for column 0, and an absent row gives
// an invalid index.
QModelIndex FileTypeRecvListModel::indexOf(const DeviceRow& row) const
{
    for (size_t g = 0; g < m_groups.size(); ++g) {
        if (m_groups[g].row == row)
            return createIndex(int(g), 0, kTopLevel);
        const auto& members = m_groups[g].members;
        for (size_t m = 0; m < members.size(); ++m)
            if (members[m].row == row)
                return createIndex(int(m), 0, quintptr(g + 1));
    }
    return {};
}

// Members exist only under top-level parents, so no third level is ever created; member 2 of group
// 0 becomes createIndex(2, column, 1).
QModelIndex FileTypeRecvListModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column < 0 || column >= ColumnCount || row < 0)
        return {};
    if (!parent.isValid())
        return size_t(row) < m_groups.size() ? createIndex(row, column, kTopLevel) : QModelIndex();
    if (parent.internalId() != kTopLevel || size_t(row) >= m_groups[size_t(parent.row())].members.size())
        return {};
    return createIndex(row, column, quintptr(parent.row() + 1));
}

// The group's row is recovered from the child's internalId; the parent is always in column 0.
QModelIndex FileTypeRecvListModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == kTopLevel)
        return {};
    return createIndex(int(child.internalId() - 1), 0, kTopLevel);
}

int FileTypeRecvListModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return int(m_groups.size());
    // Only column 0 of a group has children, and members have none.
    if (parent.internalId() != kTopLevel || parent.column() != 0)
        return 0;
    return int(m_groups[size_t(parent.row())].members.size());
}

int FileTypeRecvListModel::columnCount(const QModelIndex&) const
{
    return ColumnCount;
}

// Matches the first extent's diskIndex against EnumeratedDisk::index, not against the vector
// position.
const EnumeratedDisk* FileTypeRecvListModel::diskOfEntry(const DeviceListEntry& entry) const
{
    if (entry.extents.empty())
        return nullptr;
    for (const EnumeratedDisk& d : m_inventory->disks)
        if (d.index == entry.extents.front().diskIndex)
            return &d;
    return nullptr;
}

// Only Entry rows can be collapsed; m_collapsed is indexed by entry position.
bool FileTypeRecvListModel::isCollapsed(const DeviceRow& row) const
{
    return row.kind == DeviceRow::Entry && m_collapsed[size_t(row.index)];
}

namespace {

// For a permission error as non-root, the text depends on whether UDisks2 can ask for a password;
// as root or for other errors the strerror text is shown, and 0 gives a plain "Cannot be read".
QString lockedText(int openError)
{
    const AccessHelp help = deviceAccessHelp();
    if ((openError == EACCES || openError == EPERM) && !help.asRoot)
        return help.diskService ? FileTypeRecvListModel::tr("Your password will be asked for to read it")
                                : FileTypeRecvListModel::tr("Your user may not read it");
    if (openError == 0)
        return FileTypeRecvListModel::tr("Cannot be read");
    return FileTypeRecvListModel::tr("Cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(openError)));
}

// Label, a space when it is non-empty, then "(mount point, file system)", with "*" for an
// unmounted volume.
QString entryName(const DeviceListEntry& e)
{
    QString text = QString::fromStdU16String(e.label);
    if (!text.isEmpty())
        text += QLatin1Char(' ');
    const QString where = e.mountPoint.empty() ? QStringLiteral("*") : QString::fromStdString(e.mountPoint);
    return text + QStringLiteral("(%1, %2)").arg(where, QLatin1String(FileSystemDisplayName(e.fileSystemType)));
}

} // namespace

// Text for the Drive and Information columns; the Capacity column gets nothing here because data()
// formats sizes itself.
QString FileTypeRecvListModel::cellText(const DeviceRow& row, int column) const
{
    switch (row.kind) {
    case DeviceRow::Disk: {
        const EnumeratedDisk& d = m_inventory->disks[size_t(row.index)];
        if (column == DriveColumn)
            return QString::fromStdString(d.displayName.empty() ? d.path : d.displayName);
        // The lock text appears only for a disk that failed to open with a recorded error.
        if (column == InformationColumn && !d.device && d.openError != 0)
            return lockedText(d.openError);
        // A loop device is a file seen as a disk: name the file.
        if (column == InformationColumn && !d.backingFile.empty())
            return tr("Reads the file %1").arg(QFile::decodeName(d.backingFile.c_str()));
        return {};
    }
    case DeviceRow::Entry:
    case DeviceRow::Removable: {
        const DeviceListEntry& e = m_inventory->entries[size_t(row.index)];
        if (column == DriveColumn)
            return entryName(e);
        if (column != InformationColumn)
            return {};
        if (!e.device)
            return lockedText(e.openError);
        // Multi-extent volumes show their inventory description.
        if (e.extents.size() > 1)
            return QString::fromStdString(e.description);
        // The card stands alone in the list: name the reader or stick it is in.
        if (isCollapsed(row))
            if (const EnumeratedDisk* d = diskOfEntry(e))
                return QString::fromStdString(d->displayName);
        return {};
    }
    case DeviceRow::Image: {
        const OpenedImage& image = *(*m_images)[size_t(row.index)];
        if (column == DriveColumn)
            return image.name;
        if (column == InformationColumn)
            return tr("Disk image %1").arg(QString::fromStdString(image.path));
        return {};
    }
    case DeviceRow::ImagePartition: {
        const OpenedImage& image = *(*m_images)[size_t(row.index)];
        const PartitionRecord& partition = *image.partitions[size_t(row.part)];
        if (column == DriveColumn) {
            const QString label = QString::fromStdU16String(partition.volumeLabel).trimmed();
            const QString fileSystem = QLatin1String(FileSystemDisplayName(partition.fileSystemType));
            // Partition numbers shown to the user are 1-based: part 0 reads "Partition 1".
            return label.isEmpty() ? tr("Partition %1 (%2)").arg(row.part + 1).arg(fileSystem)
                                   : QStringLiteral("%1 (%2)").arg(label, fileSystem);
        }
        if (column == InformationColumn)
            return tr("Partition %1 of %2").arg(row.part + 1).arg(image.name);
        return {};
    }
    }
    return {};
}

// Sizes in bytes; entries use the sizes cached by build(), and an image without an opened device
// reports 0.
uint64_t FileTypeRecvListModel::sizeOf(const DeviceRow& row) const
{
    switch (row.kind) {
    case DeviceRow::Disk:
        return m_inventory->disks[size_t(row.index)].sectorCount * kSectorSize;
    case DeviceRow::Entry:
    case DeviceRow::Removable:
        return m_entrySizes[size_t(row.index)];
    case DeviceRow::Image: {
        const OpenedImage& image = *(*m_images)[size_t(row.index)];
        return image.device ? image.device->GetSectorCount() * kSectorSize : 0;
    }
    case DeviceRow::ImagePartition:
        return (*m_images)[size_t(row.index)]->partitions[size_t(row.part)]->sectorCount * kSectorSize;
    }
    return 0;
}

namespace {

// Internal buses give "disk". SD, MMC, or a removable disk on an external bus other than USB gives
// "card". USB gives "card" when removable and "usb" otherwise. Any other external bus gives
// "external".
QString diskKind(const EnumeratedDisk& d)
{
    const uint32_t bus = d.description.busType;
    if (!IsExternalBus(bus))
        return QStringLiteral("disk");
    if (bus == BusSd || bus == BusMmc || (d.removable && bus != BusUsb))
        return QStringLiteral("card");
    if (bus == BusUsb)
        return d.removable ? QStringLiteral("card") : QStringLiteral("usb");
    return QStringLiteral("external");
}

} // namespace

// A volume on an internal or unknown disk shows as a partition; on an external disk it takes the
// disk's kind, so a collapsed card row gets the card icon.
QString FileTypeRecvListModel::iconKind(const DeviceRow& row) const
{
    switch (row.kind) {
    case DeviceRow::Disk:
        return diskKind(m_inventory->disks[size_t(row.index)]);
    case DeviceRow::Removable:
        return QStringLiteral("floppy");
    case DeviceRow::Image:
        return QStringLiteral("image");
    case DeviceRow::ImagePartition:
        return QStringLiteral("partition");
    case DeviceRow::Entry: {
        const DeviceListEntry& e = m_inventory->entries[size_t(row.index)];
        const EnumeratedDisk* d = diskOfEntry(e);
        if (!d || !IsExternalBus(d->description.busType))
            return QStringLiteral("partition");
        return diskKind(*d);
    }
    }
    return QStringLiteral("disk");
}

// Theme icons, each falling back on a style standard icon; an unknown kind gets the hard-disk
// icon.
QIcon deviceIcon(const QString& kind)
{
    QStyle* style = QApplication::style();
    const QIcon hdd = QIcon::fromTheme(QStringLiteral("drive-harddisk"), style->standardIcon(QStyle::SP_DriveHDIcon));
    const QIcon removable =
        QIcon::fromTheme(QStringLiteral("drive-removable-media"), style->standardIcon(QStyle::SP_DriveFDIcon));
    if (kind == QLatin1String("card"))
        return QIcon::fromTheme(QStringLiteral("media-flash"), removable);
    if (kind == QLatin1String("usb"))
        return QIcon::fromTheme(QStringLiteral("drive-removable-media-usb"), removable);
    if (kind == QLatin1String("external"))
        return removable;
    if (kind == QLatin1String("floppy"))
        return QIcon::fromTheme(QStringLiteral("media-floppy"), style->standardIcon(QStyle::SP_DriveFDIcon));
    if (kind == QLatin1String("partition"))
        return QIcon::fromTheme(QStringLiteral("drive-partition"), hdd);
    if (kind == QLatin1String("image"))
        return QIcon::fromTheme(QStringLiteral("application-x-raw-disk-image"),
                                QIcon::fromTheme(QStringLiteral("media-optical"), style->standardIcon(QStyle::SP_DriveCDIcon)));
    return hdd;
}

QVariant FileTypeRecvListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // rowAt marks an index of another model with -1.
    const DeviceRow row = rowAt(index);
    if (row.index < 0)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == CapacityColumn)
            return formatSize(sizeOf(row));
        return cellText(row, index.column());
    case Qt::ToolTipRole: {
        // Whole texts for narrow windows, and the node for those who know it.
        QString node;
        if (row.kind == DeviceRow::Disk)
            node = QString::fromStdString(m_inventory->disks[size_t(row.index)].path);
        else if (row.kind == DeviceRow::Image || row.kind == DeviceRow::ImagePartition)
            node = QString::fromStdString((*m_images)[size_t(row.index)]->path);
        else
            node = QString::fromStdString(m_inventory->entries[size_t(row.index)].nodePath);
        QStringList lines{cellText(row, DriveColumn)};
        const QString information = cellText(row, InformationColumn);
        if (!information.isEmpty())
            lines << information;
        // The node is left out when the information text already contains it, as the "Disk image"
        // text holding the image path does.
        if (!node.isEmpty() && !information.contains(node))
            lines << node;
        return lines.join(QLatin1Char('\n'));
    }
    case Qt::DecorationRole:
        return index.column() == DriveColumn ? deviceIcon(iconKind(row)) : QVariant();
    case Qt::TextAlignmentRole:
        if (index.column() == CapacityColumn)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    case RowKindRole:
        return row.kind;
    case SizeRole:
        return QVariant::fromValue<qulonglong>(sizeOf(row));
    case IconKindRole:
        return iconKind(row);
    case GroupRowRole:
        // True for group rows, letting delegates style them apart from members.
        return index.internalId() == kTopLevel;
    default:
        return {};
    }
}

QVariant FileTypeRecvListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::TextAlignmentRole && section == CapacityColumn)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return {};
    switch (section) {
    case DriveColumn:
        return tr("Drive");
    case CapacityColumn:
        return tr("Capacity");
    case InformationColumn:
        return tr("Information");
    default:
        return {};
    }
}

Qt::ItemFlags FileTypeRecvListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Members are flagged as never having children, so views need not ask them for a row count.
    if (index.internalId() != kTopLevel)
        result |= Qt::ItemNeverHasChildren;
    return result;
}

// A negative column restores build order. Otherwise members are first reset to build order and
// then stable-sorted, so ties fall in build order whatever the previous sort was.
void FileTypeRecvListModel::sortMembers(std::vector<Member>& members, int column, Qt::SortOrder order) const
{
    if (column < 0) {
        std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.order < b.order; });
        return;
    }
    // Text compares by UTF-16 code units, so case matters; equal keys keep their order.
    auto compare = [&](const Member& a, const Member& b) -> int {
        if (column == CapacityColumn) {
            const uint64_t x = sizeOf(a.row), y = sizeOf(b.row);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        return QString::compare(cellText(a.row, column), cellText(b.row, column), Qt::CaseSensitive);
    };
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.order < b.order; });
    std::stable_sort(members.begin(), members.end(), [&](const Member& a, const Member& b) {
        const int c = compare(a, b);
        // Descending order uses c > 0 rather than reversing, so equal keys still keep build order.
        return order == Qt::AscendingOrder ? c < 0 : c > 0;
    });
}

// Only members inside each group are reordered; groups keep their order, so persistent top-level
// indexes stay as they are.
void FileTypeRecvListModel::sort(int column, Qt::SortOrder order)
{
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Remember which row each persistent child index points at, to find it again after.
    const QModelIndexList before = persistentIndexList();
    std::vector<DeviceRow> rows;
    rows.reserve(size_t(before.size()));
    for (const QModelIndex& index : before)
        rows.push_back(rowAt(index));

    m_sortColumn = column;
    m_sortOrder = order;
    for (Group& g : m_groups)
        sortMembers(g.members, column, order);

    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const QModelIndex& old = before[i];
        if (old.internalId() == kTopLevel) {
            after.append(old);
            continue;
        }
        const QModelIndex moved = indexOf(rows[size_t(i)]);
        // The old column is kept; a row that can no longer be found maps to an invalid index.
        after.append(moved.isValid() ? createIndex(moved.row(), old.column(), moved.internalId()) : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

} // namespace brv::gui
