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
    QPushButton* openScanButton() const { return m_openScan; }

  signals:
    // The device page connects here once it exists.
    void nextRequested();
    // "Open Saved Scan…": back to a result saved earlier, without scanning again.
    void openScanRequested();

  private:
    QPushButton* m_next;
    QPushButton* m_openScan;
};

} // namespace brv::gui
