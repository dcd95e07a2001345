/*
 * Builds a one-tab dialog that edits the RAW part of SearchSettings: an enable switch, a size
 * limit and a "RAW only" switch. showValues loads values into the widgets. follow() then keeps the
 * two dependent controls disabled, and "only" unchecked, while RAW is off. restoreDefaults reuses
 * showValues with a default SearchSettings. apply() reads the widgets back into a copy of the
 * caller's settings and leaves every other field as passed in.
 */
#include "raw_settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "formats.h"

namespace brv::gui {

// The widgets are created without a parent here; they become children of the dialog once the
// layouts below are installed on it.
CAdvanceSettingMasterDlg::CAdvanceSettingMasterDlg(const SearchSettings& settings, QWidget* parent)
    : QDialog(parent), m_rawEnabled(new QCheckBox(tr("Recover RAW files:"))),
      m_rawOnly(new QCheckBox(tr("Recover RAW files only"))), m_maxSize(new QSpinBox)
{
    setObjectName(QStringLiteral("advancedSettingsDialog"));
    setWindowTitle(tr("Advanced Settings"));
    m_rawEnabled->setObjectName(QStringLiteral("rawEnabled"));
    m_rawOnly->setObjectName(QStringLiteral("rawOnly"));
    m_maxSize->setObjectName(QStringLiteral("maxRawFileSize"));
    for (QCheckBox* box : {m_rawEnabled, m_rawOnly}) {
        QFont bold = box->font();
        bold.setBold(true);
        box->setFont(bold);
    }
    m_rawEnabled->setToolTip(
        tr("Also look for files by their content, where no folder names them any more."));
    m_rawOnly->setToolTip(
        tr("Skip the folders of FAT and NTFS volumes: only files found by content are listed."));
    // The largest size the field takes is the largest 32-bit number; nothing below 0.
    m_maxSize->setRange(0, std::numeric_limits<int>::max());
    m_maxSize->setGroupSeparatorShown(true);
    m_maxSize->setAccessibleName(tr("Maximal file size:"));
    auto* sizeText = new QLabel;
    sizeText->setObjectName(QStringLiteral("maxRawFileSizeText"));
    // The readable size beside the field is written only from this signal, so it changes with each
    // value change of the spin box.
    connect(m_maxSize, &QSpinBox::valueChanged, sizeText, [sizeText](int bytes) {
        sizeText->setText(QStringLiteral("(%1)").arg(formatSize(uint64_t(bytes))));
    });

    auto* sizeRow = new QHBoxLayout;
    sizeRow->addWidget(m_maxSize, 1);
    sizeRow->addWidget(new QLabel(tr("Bytes.")));
    sizeRow->addWidget(sizeText);
    auto* sizeLabel = new QLabel(tr("Maximal file size:"));
    sizeLabel->setBuddy(m_maxSize);

    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("rawPage"));
    auto* form = new QFormLayout(page);
    form->addRow(m_rawEnabled);
    form->addRow(sizeLabel, sizeRow);
    form->addRow(m_rawOnly);
    auto* hint = new QLabel(tr("The kinds of files to look for are chosen under \"File Types:\" on the "
                               "device page."));
    hint->setWordWrap(true);
    hint->setForegroundRole(QPalette::PlaceholderText);
    form->addRow(hint);

    auto* tabs = new QTabWidget;
    tabs->addTab(page, tr("RAW"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel |
                                         QDialogButtonBox::RestoreDefaults);
    buttons->button(QDialogButtonBox::RestoreDefaults)->setText(tr("Default"));
    buttons->button(QDialogButtonBox::RestoreDefaults)->setObjectName(QStringLiteral("defaultButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons->button(QDialogButtonBox::RestoreDefaults), &QPushButton::clicked, this,
            &CAdvanceSettingMasterDlg::restoreDefaults);
    // Toggling RAW runs follow again, so the dependent controls enable and disable with it.
    connect(m_rawEnabled, &QCheckBox::toggled, this, &CAdvanceSettingMasterDlg::follow);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addWidget(buttons);

    showValues(settings.rawEnabled, settings.rawOnly, settings.maxRawFileSize);
}

void CAdvanceSettingMasterDlg::showValues(bool rawEnabled, bool rawOnly, uint64_t maxSize)
{
    m_rawEnabled->setChecked(rawEnabled);
    // "Only" is shown checked only when RAW is enabled, whatever pair is stored.
    m_rawOnly->setChecked(rawEnabled && rawOnly);
    // Stored sizes above the spin box's range are clamped: 5000000000 shows as 2147483647.
    m_maxSize->setValue(int(std::min<uint64_t>(maxSize, uint64_t(std::numeric_limits<int>::max()))));
    // Called directly because setChecked emits toggled only when the state actually changes.
    follow();
}

void CAdvanceSettingMasterDlg::follow()
{
    // Without RAW files there is nothing to size, and "only RAW" would find nothing at all.
    const bool on = m_rawEnabled->isChecked();
    // Unchecking here means apply() never returns rawOnly set while rawEnabled is clear.
    if (!on)
        m_rawOnly->setChecked(false);
    m_rawOnly->setEnabled(on);
    m_maxSize->setEnabled(on);
}

void CAdvanceSettingMasterDlg::restoreDefaults()
{
    // Only the widgets change; nothing is stored until the caller calls apply.
    const SearchSettings defaults;
    showValues(defaults.rawEnabled, defaults.rawOnly, defaults.maxRawFileSize);
}

SearchSettings CAdvanceSettingMasterDlg::apply(SearchSettings settings) const
{
    settings.rawEnabled = m_rawEnabled->isChecked();
    settings.rawOnly = m_rawOnly->isChecked();
    // The range keeps the value non-negative, so the conversion to uint64_t leaves it unchanged.
    settings.maxRawFileSize = uint64_t(m_maxSize->value());
    return settings;
}

} // namespace brv::gui
