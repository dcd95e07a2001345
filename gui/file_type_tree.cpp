/*
 * Builds the file-type tree: one checkable group per entry of kGroupsShown, each filled with the
 * rows of the raw type table's group of the same name, then a final "Other" item. Each type item
 * stores its code under TypeCodeRole. Group items are auto-tristate, so Qt works out their check
 * mark from their children. The getters and setters walk top-level items 0 to groupCount() - 1 and
 * their children, and rely on "Other" being the last top-level item.
 */
#include "file_type_tree.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QMimeDatabase>
#include <QStyle>
#include <algorithm>

#include "raw/raw_type_table.h"

namespace brv::gui {

namespace {

// The groups as the tree shows them, with the file name whose icon stands for the group.
struct GroupShown {
    // Matched with == against a table group's name; a name with no match leaves its group item in
    // the tree with no children.
    std::u16string_view tableName;
    const char* title;
    // A made-up file name: the MIME lookup goes by its extension, so only the extension picks the
    // icon.
    const char* iconFile;
};

// The order here is the order of the top-level items, so groupItem(g) is entry g. The titles are
// marked under the context "brv::gui::CFileTypeTree", which is the context tr() uses in the
// constructor to look them up.
const GroupShown kGroupsShown[] = {
    {u"Graphics", QT_TRANSLATE_NOOP("brv::gui::CFileTypeTree", "Graphics"), "file.bmp"},
    {u"Documents", QT_TRANSLATE_NOOP("brv::gui::CFileTypeTree", "Documents"), "file.doc"},
    {u"Archives", QT_TRANSLATE_NOOP("brv::gui::CFileTypeTree", "Archives"), "file.cab"},
    {u"Multimedia", QT_TRANSLATE_NOOP("brv::gui::CFileTypeTree", "Multimedia"), "file.wav"},
    {u"Email", QT_TRANSLATE_NOOP("brv::gui::CFileTypeTree", "Email"), "file.pst"},
    {u"Databases and Financials", QT_TRANSLATE_NOOP("brv::gui::CFileTypeTree", "Databases and Financials"),
     "file.mdb"},
};

// The desktop's icon for files of that name, or a plain file icon.
QIcon iconForFileName(const QString& fileName)
{
    // Static, so the MIME database is set up once and shared by every call.
    static QMimeDatabase mimes;
    // The last fallback: the theme's "text-x-generic", or the style's file icon when the theme has
    // none.
    const QIcon generic = QIcon::fromTheme(QStringLiteral("text-x-generic"),
                                           QApplication::style()->standardIcon(QStyle::SP_FileIcon));
    const QList<QMimeType> types = mimes.mimeTypesForFileName(fileName);
    if (types.isEmpty())
        return generic;
    // The first type is taken as the best match for the name. Its icon name is tried first, then
    // its generic icon name, then the plain file icon.
    const QMimeType& type = types.front();
    return QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), generic));
}

} // namespace

CFileTypeTree::CFileTypeTree(QWidget* parent) : QTreeWidget(parent)
{
    setObjectName(QStringLiteral("fileTypeTree"));
    setHeaderHidden(true);
    setColumnCount(1);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAccessibleName(tr("File Types:"));
    // Long descriptions end in "…" rather than pushing a horizontal scroll bar; the tooltip
    // has them whole.
    header()->setStretchLastSection(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextElideMode(Qt::ElideRight);

    const RawFileTypeTable& table = RawFileTypeTable::Get();
    for (const GroupShown& shown : kGroupsShown) {
        auto* group = new QTreeWidgetItem(this);
        group->setText(0, tr(shown.title));
        group->setIcon(0, iconForFileName(QLatin1String(shown.iconFile)));
        // Auto-tristate: all children checked gives Checked, some give PartiallyChecked, and
        // checking the group sets every child.
        group->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
        const auto groups = table.Groups();
        const auto it = std::find_if(groups.begin(), groups.end(),
                                     [&](const RawFileTypeGroup& g) { return g.name == shown.tableName; });
        // A group missing from the table stays as an empty, checkable item.
        if (it == groups.end())
            continue;
        for (const RawFileTypeInfo& row : it->rows) {
            auto* item = new QTreeWidgetItem(group);
            const QString description = QString::fromStdU16String(std::u16string(row.description));
            // The table's English text is the lookup key under the context
            // "brv::RawFileTypeTable"; without a translation it is shown as is.
            item->setText(0, QCoreApplication::translate("brv::RawFileTypeTable", description.toUtf8().constData()));
            // The whole text goes in the tooltip because the row itself may be cut off with "…".
            item->setToolTip(0, item->text(0));
            // Stored as int; typesIn, setCheckedTypes and typeItem read it back with toInt().
            item->setData(0, TypeCodeRole, int(row.typeCode));
            // A short name "JPG" gives "File.jpg", so the icon comes from the extension.
            item->setIcon(0, iconForFileName(QStringLiteral("File.") +
                                             QString::fromStdU16String(std::u16string(row.shortName)).toLower()));
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable |
                           Qt::ItemNeverHasChildren);
            // Every type starts checked, so each group shows Checked too.
            item->setCheckState(0, Qt::Checked);
        }
    }
    auto* other = new QTreeWidgetItem(this);
    other->setText(0, tr("Other"));
    other->setToolTip(0, tr("Also keep files of kinds not listed above."));
    other->setIcon(0, iconForFileName(QStringLiteral("file")));
    other->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren);
    other->setCheckState(0, Qt::Checked);
    // Item 0 is the first group, "Graphics".
    setCurrentItem(topLevelItem(0));
}

// Collects only type items. Group items are skipped, whatever their tristate mark, and "Other" is
// never visited because groupCount() stops before it.
std::vector<int32_t> CFileTypeTree::typesIn(Qt::CheckState state) const
{
    std::vector<int32_t> codes;
    for (int g = 0; g < groupCount(); ++g) {
        const QTreeWidgetItem* group = groupItem(g);
        for (int i = 0; i < group->childCount(); ++i)
            if (group->child(i)->checkState(0) == state)
                codes.push_back(group->child(i)->data(0, TypeCodeRole).toInt());
    }
    return codes;
}

std::vector<int32_t> CFileTypeTree::checkedTypes() const
{
    return typesIn(Qt::Checked);
}

std::vector<int32_t> CFileTypeTree::uncheckedTypes() const
{
    return typesIn(Qt::Unchecked);
}

bool CFileTypeTree::otherChecked() const
{
    return otherItem()->checkState(0) == Qt::Checked;
}

// Each item is checked only if its code is in the list. Codes that have no item are ignored,
// duplicates do no harm, and "Other" is left as it is.
void CFileTypeTree::setCheckedTypes(const std::vector<int32_t>& codes)
{
    for (int g = 0; g < groupCount(); ++g) {
        QTreeWidgetItem* group = groupItem(g);
        for (int i = 0; i < group->childCount(); ++i) {
            QTreeWidgetItem* item = group->child(i);
            const bool on = std::find(codes.begin(), codes.end(), item->data(0, TypeCodeRole).toInt()) != codes.end();
            item->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
        }
    }
}

void CFileTypeTree::setOtherChecked(bool checked)
{
    otherItem()->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

// Returns the first item with the code, searching groups in tree order.
QTreeWidgetItem* CFileTypeTree::typeItem(int32_t code) const
{
    for (int g = 0; g < groupCount(); ++g) {
        QTreeWidgetItem* group = groupItem(g);
        for (int i = 0; i < group->childCount(); ++i)
            if (group->child(i)->data(0, TypeCodeRole).toInt() == code)
                return group->child(i);
    }
    return nullptr;
}

} // namespace brv::gui
