#pragma once
// The row of wizard buttons at the bottom of a page: "Help" on the left, "< Back" and
// "Next >" on the right. "Home" exists for pages that want it but is hidden.
#include <QWidget>

class QPushButton;

namespace brv::gui {

class CWizardButtons : public QWidget {
    Q_OBJECT
  public:
    explicit CWizardButtons(QWidget* parent = nullptr);

    QPushButton* nextButton() const { return m_next; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* homeButton() const { return m_home; }
    QPushButton* helpButton() const { return m_help; }

  signals:
    void nextClicked();
    void backClicked();
    void homeClicked();
    void helpClicked();

  private:
    QPushButton* m_next;
    QPushButton* m_back;
    QPushButton* m_home;
    QPushButton* m_help;
};

// Opens the help page in the user's web browser, or shows its address when none starts.
void openHelpPage(QWidget* parent = nullptr);

} // namespace brv::gui
