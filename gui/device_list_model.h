#pragma once
// The device list of the device page as a Qt item model. Top-level rows are the things a
// person recognises on their own (a card, a disk, a volume spanning disks, an image file);
// a disk's partitions are its children. Sorting never moves a top-level row: it sorts the
// partitions under each disk.
#include <QAbstractItemModel>
#include <QIcon>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "storage/device_enum.h"

namespace brv::gui {

// A disk image file the user opened from the page; the page owns it for its whole life.
struct OpenedImage {
    std::string path;
    QString name; // file name as shown
    std::unique_ptr<CDiskDev> device;
    // The partitions its table lists, each with a window onto the device (declared after
    // it, so the windows go first). Empty when the file holds one file system from its
    // first sector.
    PartitionList partitions;
};

// One row of the list: what it stands for and where it is in the page's lists.
struct DeviceRow {
    enum Kind : int {
        Disk = 0,           // a whole disk
        Entry = 1,          // a partition or volume
        Removable = 2,      // a volume of removable media (floppy)
        Image = 3,          // an image file opened by the user
        ImagePartition = 4, // a partition of an opened image file
    };
    int kind = Disk;
    int index = -1; // into the disks, entries or images
    int part = -1;  // ImagePartition: into the image's partitions

    bool operator==(const DeviceRow&) const = default;
};

class FileTypeRecvListModel : public QAbstractItemModel {
    Q_OBJECT
  public:
    enum Column : int { DriveColumn = 0, CapacityColumn = 1, InformationColumn = 2, ColumnCount = 3 };
    enum Role : int {
        // int: DeviceRow::Kind of the row.
        RowKindRole = Qt::UserRole + 1,
        // qulonglong: the capacity in bytes, the sort key of the capacity column.
        SizeRole,
        // QString: "card", "usb", "external", "floppy", "disk", "partition", "image" (picks the icon).
        IconKindRole,
        // bool: the row stands at the top level on its own (sorting keeps it in place).
        GroupRowRole,
    };

    // All devices. The lists stay owned by the caller and must outlive the model; the
    // inventory is not const because sector counts are asked from its devices.
    FileTypeRecvListModel(DeviceInventory* inventory, const std::vector<std::unique_ptr<OpenedImage>>* images,
                          QObject* parent = nullptr);

    // The text shown over an empty list.
    static QString emptyText();

    // Builds the rows again from the lists (after an image was added).
    void rebuild();

    DeviceRow rowAt(const QModelIndex& index) const;
    // The index of a row's first column; invalid when the row is not listed.
    QModelIndex indexOf(const DeviceRow& row) const;
    bool externalOnly() const { return m_externalOnly; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // A negative column restores the enumeration order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  protected:
    FileTypeRecvListModel(DeviceInventory* inventory, const std::vector<std::unique_ptr<OpenedImage>>* images,
                          bool externalOnly, QObject* parent);

  private:
    struct Member {
        DeviceRow row;
        int order = 0; // position before any sorting
    };
    struct Group {
        DeviceRow row;
        std::vector<Member> members;
    };

    void build();
    QString cellText(const DeviceRow& row, int column) const;
    uint64_t sizeOf(const DeviceRow& row) const;
    QString iconKind(const DeviceRow& row) const;
    const EnumeratedDisk* diskOfEntry(const DeviceListEntry& entry) const;
    bool isCollapsed(const DeviceRow& row) const;
    void sortMembers(std::vector<Member>& members, int column, Qt::SortOrder order) const;

    DeviceInventory* m_inventory;
    const std::vector<std::unique_ptr<OpenedImage>>* m_images;
    bool m_externalOnly;
    std::vector<Group> m_groups;
    std::vector<uint64_t> m_entrySizes; // per entry, asked once per build
    std::vector<bool> m_collapsed;      // per entry: stands alone for its disk
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
};

// External devices only: cards, USB and the like. A disk with a single volume shows the
// volume alone; volumes spanning disks are not listed.
class NonLocalPartitionListMode : public FileTypeRecvListModel {
    Q_OBJECT
  public:
    NonLocalPartitionListMode(DeviceInventory* inventory, const std::vector<std::unique_ptr<OpenedImage>>* images,
                              QObject* parent = nullptr);
};

// The icon for an IconKindRole value, from the icon theme with the style's drive icons as
// fallback.
QIcon deviceIcon(const QString& kind);

} // namespace brv::gui
