#pragma once
// Opening a saved folder or a web page with whatever the desktop offers. Not every machine has
// a file manager or a browser the desktop can start (a bare window manager, a root session, a
// live system): then the address is shown with a button that copies it, so a click never does
// nothing.
#include <QDialog>
#include <QUrl>
#include <functional>

class QLineEdit;
class QPushButton;

namespace brv::gui {

// Starts the desktop's handler for url; false when none started.
using UrlOpener = std::function<bool(const QUrl&)>;

// Replaces the desktop's opener (tests); an empty function restores it.
void setUrlOpener(UrlOpener opener);

// Opens url; when nothing starts, shows CLocationDialog with its address instead. True when
// the desktop opened it.
bool openOrShowLocation(QWidget* parent, const QUrl& url);

// The address that could not be opened, selectable, with "Copy".
class CLocationDialog : public QDialog {
    Q_OBJECT
  public:
    CLocationDialog(QWidget* parent, const QUrl& url);

    QLineEdit* addressField() const { return m_address; }
    QPushButton* copyButton() const { return m_copy; }

  private:
    QLineEdit* m_address = nullptr;
    QPushButton* m_copy = nullptr;
};

} // namespace brv::gui
