#pragma once
// What every page of the wizard stack is: a full-size widget that may refuse to be left.
#include <QWidget>

namespace brv::gui {

class CBasePage : public QWidget {
    Q_OBJECT
  public:
    using QWidget::QWidget;
    // Asked before the page is popped or the window closed; a page holding results asks the
    // user first. True: the page may go.
    virtual bool canLeave() { return true; }
};

} // namespace brv::gui
