#pragma once
// The one window of the interactive application: a stack of full-size pages, of which only
// the top one is shown. It starts with the home page.
#include <QMainWindow>

class QStackedWidget;

namespace brv::gui {

class CMainWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit CMainWindow(QWidget* parent = nullptr);

    // Hides the current page and shows `page` on top; the window owns it from now on.
    void pushPage(QWidget* page);
    // Removes and deletes the top page and shows the one below; the home page stays.
    void popPage();
    QWidget* topPage() const;
    int pageCount() const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QStackedWidget* m_pages;
};

} // namespace brv::gui
