#pragma once
// The first page: what the program does and what to do before starting.
#include <QWidget>

class QPushButton;

namespace brv::gui {

// The program's icon: the themed one when installed, the built-in copy otherwise.
QIcon applicationIcon();

class CHomePage : public QWidget {
    Q_OBJECT
  public:
    explicit CHomePage(QWidget* parent = nullptr);

    QPushButton* nextButton() const { return m_next; }

  signals:
    // The device page connects here once it exists.
    void nextRequested();

  private:
    QPushButton* m_next;
};

} // namespace brv::gui
