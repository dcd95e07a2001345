#pragma once
// The advanced settings of a scan's RAW search: whether files are looked for by their content
// at all, whether only that way, and how large such a file may grow. The kinds of files are
// chosen in the device page's type tree, so they are not asked for again here.
#include <QDialog>

#include "scan/contract/search_settings.h"

class QCheckBox;
class QSpinBox;

namespace brv::gui {

class CAdvanceSettingMasterDlg : public QDialog {
    Q_OBJECT
  public:
    // Shows the RAW switches of `settings`.
    explicit CAdvanceSettingMasterDlg(const SearchSettings& settings, QWidget* parent = nullptr);

    // `settings` with the RAW switches as the dialog shows them; every other field unchanged.
    SearchSettings apply(SearchSettings settings) const;

    // Every switch at its default.
    void restoreDefaults();

    QCheckBox* rawEnabledBox() const { return m_rawEnabled; }
    QCheckBox* rawOnlyBox() const { return m_rawOnly; }
    QSpinBox* maxSizeBox() const { return m_maxSize; }

  private:
    void showValues(bool rawEnabled, bool rawOnly, uint64_t maxSize);
    void follow();

    QCheckBox* m_rawEnabled;
    QCheckBox* m_rawOnly;
    QSpinBox* m_maxSize;
};

} // namespace brv::gui
