#pragma once
// "Find file by name": moves the result page's selection to the next file whose name
// matches, in the listed folder first, then folder by folder in the tree's order.
#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace brv {
class CFileNode;
}

namespace brv::gui {

class CResultPage;

class CFindDialog : public QDialog {
    Q_OBJECT
  public:
    explicit CFindDialog(CResultPage* page, QWidget* parent = nullptr);

    QLineEdit* nameEdit() const { return m_name; }
    QCheckBox* matchCaseBox() const { return m_matchCase; }
    QCheckBox* wholeWordBox() const { return m_wholeWord; }
    QPushButton* findNextButton() const { return m_findNext; }

    // Selects the next match; false, with "No files found", when there is none.
    bool findNext();

  protected:
    // Enter is "Find Next", wherever the focus is in the dialog: it never closes it.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    CResultPage* m_page;
    QLineEdit* m_name;
    QCheckBox* m_matchCase;
    QCheckBox* m_wholeWord;
    QPushButton* m_findNext;
};

} // namespace brv::gui
