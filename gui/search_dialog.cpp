/*
 * Builds the "Search files" dialog over a result tree and runs the search when OK is pressed.
 * collectCriteria() turns each checked group box into a switch bit and its fields in a
 * SearchCriteria. runSearch() compiles the criteria and walks the tree from the root or the chosen
 * folder into m_results. accept() closes the dialog as accepted only when there are hits. The File
 * type choices come from the RAW type table, and messages go to a message box or, when unattended,
 * to stderr.
 */
#include "search_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTimeZone>
#include <QVBoxLayout>
#include <cstdio>

#include "app/config.h"
#include "raw/raw_type_table.h"
#include "roles.h"

namespace brv::gui {

namespace {

// kTicksPerSecond of 10,000,000 makes one tick 100 ns, and a day 864,000,000,000 ticks.
constexpr FileTime kTicksPerSecond = 10000000ULL;
constexpr FileTime kTicksPerDay = 86400ULL * kTicksPerSecond;

// Unix seconds are shifted by kFileTimeUnixEpochSeconds and then scaled to ticks, so the Unix
// epoch itself maps to kFileTimeUnixEpochSeconds * 10,000,000.
FileTime toFileTime(const QDateTime& t)
{
    return static_cast<FileTime>(t.toSecsSinceEpoch() + static_cast<qint64>(kFileTimeUnixEpochSeconds)) *
           kTicksPerSecond;
}

// Walks up the parents, stopping before `root`, and prepends each name; nodes without properties
// add nothing. For root/A/B the result is "A/B".
QString nodePath(const CFileNode* node, const CFileNode* root)
{
    QStringList parts;
    for (const CFileNode* n = node; n && n != root; n = n->GetParent())
        if (const IFileProperties* p = n->GetProperties())
            parts.prepend(QString::fromStdU16String(std::u16string(p->NameView())));
    return parts.join(QLatin1Char('/'));
}

} // namespace

std::vector<FileTypeGroup> fileTypeGroups()
{
    // Linux keeps no registry of file types: the groups are those of the RAW type table, each
    // with the extensions its rows name in their descriptions ("JPEG Graphics file(.jpg.jpeg)").
    static const QRegularExpression extension(QStringLiteral("\\.([A-Za-z0-9]+)"));
    std::vector<FileTypeGroup> groups;
    for (const RawFileTypeGroup& g : RawFileTypeTable::Get().Groups()) {
        QStringList masks;
        for (const RawFileTypeInfo& row : g.rows) {
            const QString description = QString::fromStdU16String(std::u16string(row.description));
            // Only the text after the last '(' is searched, so dots earlier in the description are
            // ignored; with no '(' the whole description is searched.
            const qsizetype open = description.lastIndexOf(QLatin1Char('('));
            auto it = extension.globalMatch(description.mid(open < 0 ? 0 : open));
            while (it.hasNext()) {
                // Masks are lowercased and kept once per group, so ".JPG" and ".jpg" give one
                // entry.
                const QString mask = QLatin1Char('.') + it.next().captured(1).toLower();
                if (!masks.contains(mask))
                    masks << mask;
            }
        }
        // The group's mask string is its extensions joined by ';', for example ".jpg;.jpeg".
        groups.push_back({QString::fromStdU16String(std::u16string(g.name)), masks.join(QLatin1Char(';'))});
    }
    return groups;
}

// When unattended, no modal box is opened; the text goes to stderr instead.
void showSearchMessage(QWidget* parent, const QString& text)
{
    if (isUnattended()) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return;
    }
    QMessageBox::information(parent, QString::fromStdString(AppConfig().GetProductTitle()), text);
}

// "Look in" has index 0 for anywhere and, only when the folder is not the root, index 1 for that
// folder's path; runSearch() relies on that index.
CSearchDialog::CSearchDialog(CFileNode* root, CFileNode* folder, QWidget* parent)
    : QDialog(parent), m_root(root), m_folder(folder)
{
    setObjectName(QStringLiteral("searchDialog"));
    setWindowTitle(tr("Search files"));

    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("searchName"));
    m_name->setMaxLength(static_cast<int>(SearchCriteria::kMaxName));
    m_location = new QComboBox;
    m_location->setObjectName(QStringLiteral("searchLocation"));
    m_location->addItem(tr("(Anywhere)"));
    // The folder entry is skipped for the root or a null folder, since it would match
    // "(Anywhere)".
    if (m_folder && m_folder != m_root)
        m_location->addItem(nodePath(m_folder, m_root));
    auto* top = new QFormLayout;
    top->addRow(tr("All or part of the file name:"), m_name);
    top->addRow(tr("Look in:"), m_location);

    m_typePage = new QGroupBox(tr("File type"));
    m_typePage->setObjectName(QStringLiteral("searchTypePage"));
    // Each page is a checkable group box that starts unchecked, and collectCriteria() reads a page
    // only when it is checked.
    m_typePage->setCheckable(true);
    m_typePage->setChecked(false);
    m_type = new QComboBox;
    m_type->setObjectName(QStringLiteral("searchType"));
    // The data "*" marks all files; collectCriteria() turns it into an empty mask.
    m_type->addItem(tr("(All Files)"), QStringLiteral("*"));
    for (const FileTypeGroup& g : fileTypeGroups())
        m_type->addItem(g.name, g.mask);
    (new QVBoxLayout(m_typePage))->addWidget(m_type);

    m_datePage = new QGroupBox(tr("Date"));
    m_datePage->setObjectName(QStringLiteral("searchDatePage"));
    m_datePage->setCheckable(true);
    m_datePage->setChecked(false);
    m_dateKind = new QComboBox;
    m_dateKind->setObjectName(QStringLiteral("searchDateKind"));
    m_dateKind->addItem(tr("Modified"), SearchTimeModified);
    m_dateKind->addItem(tr("Created"), SearchTimeCreated);
    m_dateKind->addItem(tr("Accessed"), SearchTimeAccessed);
    m_lastMonths = new QRadioButton(tr("in last"));
    m_lastMonths->setObjectName(QStringLiteral("searchLastMonths"));
    m_lastMonths->setChecked(true);
    m_months = new QSpinBox;
    m_months->setObjectName(QStringLiteral("searchMonths"));
    // These ranges match the checks in collectCriteria(): 1 to 120 months, 1 to 31 days.
    m_months->setRange(1, 120);
    m_lastDays = new QRadioButton(tr("in last"));
    m_lastDays->setObjectName(QStringLiteral("searchLastDays"));
    m_days = new QSpinBox;
    m_days->setObjectName(QStringLiteral("searchDays"));
    m_days->setRange(1, 31);
    m_between = new QRadioButton(tr("from"));
    m_between->setObjectName(QStringLiteral("searchBetween"));
    const QDateTime now = QDateTime::currentDateTime();
    // The range defaults to the last month up to now.
    m_from = new QDateTimeEdit(now.addMonths(-1));
    m_from->setObjectName(QStringLiteral("searchFrom"));
    m_from->setCalendarPopup(true);
    m_to = new QDateTimeEdit(now);
    m_to->setObjectName(QStringLiteral("searchTo"));
    m_to->setCalendarPopup(true);
    auto* dateGrid = new QGridLayout(m_datePage);
    dateGrid->addWidget(m_dateKind, 0, 0, 1, 4);
    dateGrid->addWidget(m_lastMonths, 1, 0);
    dateGrid->addWidget(m_months, 1, 1);
    dateGrid->addWidget(new QLabel(tr("month.")), 1, 2);
    dateGrid->addWidget(m_lastDays, 2, 0);
    dateGrid->addWidget(m_days, 2, 1);
    dateGrid->addWidget(new QLabel(tr("days.")), 2, 2);
    dateGrid->addWidget(m_between, 3, 0);
    dateGrid->addWidget(m_from, 3, 1, 1, 2);
    dateGrid->addWidget(new QLabel(tr("up to")), 4, 0, Qt::AlignRight);
    dateGrid->addWidget(m_to, 4, 1, 1, 2);
    dateGrid->setColumnStretch(3, 1);

    m_sizePage = new QGroupBox(tr("Size"));
    m_sizePage->setObjectName(QStringLiteral("searchSizePage"));
    m_sizePage->setCheckable(true);
    m_sizePage->setChecked(false);
    m_sizeOperation = new QComboBox;
    m_sizeOperation->setObjectName(QStringLiteral("searchSizeOperation"));
    m_sizeOperation->addItem(tr("Smaller than"), SizeSmallerThan);
    m_sizeOperation->addItem(tr("Bigger than"), SizeBiggerThan);
    m_sizeKb = new QSpinBox;
    m_sizeKb->setObjectName(QStringLiteral("searchSizeKb"));
    // The KB value fits an int and is multiplied by 1024 in 64 bits, so the byte count cannot
    // overflow.
    m_sizeKb->setRange(0, 2147483647);
    auto* sizeRow = new QHBoxLayout(m_sizePage);
    sizeRow->addWidget(m_sizeOperation);
    sizeRow->addWidget(m_sizeKb, 1);
    sizeRow->addWidget(new QLabel(tr("KB")));

    m_otherPage = new QGroupBox(tr("Other Parameters"));
    m_otherPage->setObjectName(QStringLiteral("searchOtherPage"));
    m_otherPage->setCheckable(true);
    m_otherPage->setChecked(false);
    m_caseSensitive = new QCheckBox(tr("Case sensitive"));
    m_caseSensitive->setObjectName(QStringLiteral("searchCaseSensitive"));
    m_includeEncrypted = new QCheckBox(tr("Include encrypted files"));
    m_includeEncrypted->setObjectName(QStringLiteral("searchIncludeEncrypted"));
    m_includeEncrypted->setChecked(true);
    auto* otherLayout = new QVBoxLayout(m_otherPage);
    otherLayout->addWidget(m_caseSensitive);
    otherLayout->addWidget(m_includeEncrypted);

    m_autoSelect = new QCheckBox(tr("Auto select files"));
    m_autoSelect->setObjectName(QStringLiteral("searchAutoSelect"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName(QStringLiteral("searchButtons"));
    connect(buttons, &QDialogButtonBox::accepted, this, &CSearchDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CSearchDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_typePage);
    layout->addWidget(m_datePage);
    layout->addWidget(m_sizePage);
    layout->addWidget(m_otherPage);
    layout->addWidget(m_autoSelect);
    layout->addStretch(1);
    layout->addWidget(buttons);
}

// The untranslated title is "Search Files (name) ", which is 16 characters plus the name, so names
// up to 14 characters are kept whole. For a longer name, its first 26 characters followed by "..."
// are used.
QString CSearchDialog::resultTitle() const
{
    const QString name = QString::fromStdU16String(m_criteria.name);
    const QString title = tr("Search Files (%1) ").arg(name);
    if (title.size() <= 30)
        return title;
    return tr("Search Files (%1...)").arg(name.left(26));
}

// Returns false only when a "last N" value is out of range; runSearch() then keeps the dialog open
// without a message.
bool CSearchDialog::collectCriteria()
{
    SearchCriteria c;
    c.name = m_name->text().toStdU16String();
    if (m_typePage->isChecked()) {
        c.switches |= SearchByType;
        QString mask = m_type->currentData().toString();
        // "*" takes every name; a type's masks are its extensions.
        if (mask == QLatin1String("*"))
            mask.clear();
        c.typeMask = mask.left(static_cast<int>(SearchCriteria::kMaxTypeMask)).toStdU16String();
    }
    if (m_datePage->isChecked()) {
        c.switches |= SearchByDate;
        c.date.which = m_dateKind->currentData().toUInt();
        if (m_between->isChecked()) {
            // The pickers show calendar times; they are taken as they read, as the catalogue's
            // times are shown, without a shift by the time zone.
            const QDateTime from = m_from->dateTime();
            const QDateTime to = m_to->dateTime();
            // A picked 10:00 becomes 10:00 UTC.
            c.date.from = toFileTime(QDateTime(from.date(), from.time(), QTimeZone::utc()));
            c.date.to = toFileTime(QDateTime(to.date(), to.time(), QTimeZone::utc()));
        } else {
            // Any mode other than months, including a missing choice, takes the days value.
            const int n = m_lastMonths->isChecked() ? m_months->value() : m_days->value();
            const bool monthsOk = !m_lastMonths->isChecked() || (n >= 1 && n <= 120);
            const bool daysOk = !m_lastDays->isChecked() || (n >= 1 && n <= 31);
            if (!monthsOk || !daysOk)
                return false;
            c.date.to = toFileTime(QDateTime::currentDateTimeUtc());
            // A month counts as 30 days, so 3 months span 90 days of ticks. The start is clamped
            // to 0 when the span reaches back past it.
            const FileTime span =
                static_cast<FileTime>(n) * (m_lastMonths->isChecked() ? 30 : 1) * kTicksPerDay;
            c.date.from = c.date.to > span ? c.date.to - span : 0;
        }
        // A range picked backwards is swapped so that from is never after to.
        if (c.date.from > c.date.to)
            std::swap(c.date.from, c.date.to);
    }
    if (m_sizePage->isChecked()) {
        c.switches |= SearchBySize;
        c.size.operation = m_sizeOperation->currentData().toUInt();
        // For example, 5 KB becomes 5120 bytes.
        c.size.bytes = static_cast<uint64_t>(m_sizeKb->value()) * 1024;
    }
    if (m_otherPage->isChecked()) {
        c.switches |= SearchByOther;
        c.caseSensitive = m_caseSensitive->isChecked();
        c.includeEncrypted = m_includeEncrypted->isChecked();
    }
    // Auto-select is recorded whether or not any page is checked.
    c.autoSelect = m_autoSelect->isChecked();
    m_criteria = std::move(c);
    return true;
}

// A forbidden character in the name, criteria that fail to compile, or no hits each show the "no
// files" message and leave m_keepOpen false, so accept() rejects the dialog.
bool CSearchDialog::runSearch()
{
    m_results.clear();
    m_keepOpen = false;
    const QString noFiles = tr("No files found matching your criterions.");
    if (HasForbiddenNameCharacter(m_name->text().toStdU16String())) {
        showSearchMessage(this, noFiles);
        return false;
    }
    if (!collectCriteria()) {
        m_keepOpen = true;
        return false;
    }
    if (!m_criteria.Compile()) {
        showSearchMessage(this, noFiles);
        return false;
    }
    // Index 1 exists only when a folder other than the root was given.
    CFileNode* start = (m_location->currentIndex() == 1 && m_folder) ? m_folder : m_root;
    SearchTree(m_criteria, start, m_results);
    if (m_results.empty()) {
        showSearchMessage(this, noFiles);
        return false;
    }
    return true;
}

// A successful search accepts, and a failed one rejects, unless collectCriteria() asked for the
// dialog to stay open.
void CSearchDialog::accept()
{
    if (runSearch()) {
        QDialog::accept();
        return;
    }
    if (!m_keepOpen)
        QDialog::reject();
}

} // namespace brv::gui
