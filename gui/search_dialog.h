#pragma once
// "Search files": a name, a file type, one of the three times, a size and a few other choices;
// on OK it walks the catalogue and keeps the files that pass, for the result page to list.
#include <QDialog>
#include <QString>
#include <vector>

#include "catalogue/file_node.h"
#include "catalogue/search_criteria.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QGroupBox;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace brv::gui {

// The type list's groups: a name and its masks ("*.jpg;*.jpeg;..."), from the RAW type table.
struct FileTypeGroup {
    QString name;
    QString mask;
};
std::vector<FileTypeGroup> fileTypeGroups();

class CSearchDialog : public QDialog {
    Q_OBJECT
  public:
    // Searches below `root`; `folder`, when it is not the root, is offered as a place to look in.
    CSearchDialog(CFileNode* root, CFileNode* folder, QWidget* parent = nullptr);

    // The files found by the last OK, in walk order.
    const std::vector<CFileNode*>& results() const { return m_results; }
    // "Search Files (name) ", cut when long, for the list's caption.
    QString resultTitle() const;
    // The criteria as the pages set them (compiled by the last OK).
    const SearchCriteria& criteria() const { return m_criteria; }

    // Fills the criteria from the pages and searches; false (with the message shown) when
    // nothing was found or the name cannot be a file name. The dialog stays open on a date
    // page whose numbers are out of range.
    bool runSearch();

    void accept() override;

  private:
    bool collectCriteria();

    CFileNode* m_root;
    CFileNode* m_folder;
    QLineEdit* m_name;
    QComboBox* m_location;
    QGroupBox* m_typePage;
    QComboBox* m_type;
    QGroupBox* m_datePage;
    QComboBox* m_dateKind;
    QRadioButton* m_lastMonths;
    QSpinBox* m_months;
    QRadioButton* m_lastDays;
    QSpinBox* m_days;
    QRadioButton* m_between;
    QDateTimeEdit* m_from;
    QDateTimeEdit* m_to;
    QGroupBox* m_sizePage;
    QComboBox* m_sizeOperation;
    QSpinBox* m_sizeKb;
    QGroupBox* m_otherPage;
    QCheckBox* m_caseSensitive;
    QCheckBox* m_includeEncrypted;
    QCheckBox* m_autoSelect;
    SearchCriteria m_criteria;
    std::vector<CFileNode*> m_results;
    bool m_keepOpen = false;
};

// Shows a message of the search and find dialogs; unattended, it goes to stderr.
void showSearchMessage(QWidget* parent, const QString& text);

} // namespace brv::gui
