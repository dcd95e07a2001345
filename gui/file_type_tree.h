#pragma once
// The file types to look for: six groups of known types with tri-state check boxes, and
// "Other" for everything the scan finds that is not of a known type.
#include <QTreeWidget>
#include <cstdint>
#include <vector>

namespace brv::gui {

class CFileTypeTree : public QTreeWidget {
    Q_OBJECT
  public:
    // Item data role holding a type item's code (groups and "Other" hold none).
    static constexpr int TypeCodeRole = Qt::UserRole + 1;

    // Every type and "Other" checked.
    explicit CFileTypeTree(QWidget* parent = nullptr);

    // Codes of the checked (unchecked) type items: groups in tree order, items in table order.
    std::vector<int32_t> checkedTypes() const;
    std::vector<int32_t> uncheckedTypes() const;
    bool otherChecked() const;

    // Checks exactly the given codes; the groups follow.
    void setCheckedTypes(const std::vector<int32_t>& codes);
    void setOtherChecked(bool checked);

    // Group items are top-level items 0..5; "Other" is the last top-level item.
    QTreeWidgetItem* groupItem(int group) const { return topLevelItem(group); }
    int groupCount() const { return topLevelItemCount() - 1; }
    QTreeWidgetItem* otherItem() const { return topLevelItem(topLevelItemCount() - 1); }
    // The item of a type code; null for a code without a row.
    QTreeWidgetItem* typeItem(int32_t code) const;

  private:
    std::vector<int32_t> typesIn(Qt::CheckState state) const;
};

} // namespace brv::gui
