#pragma once
// Progress on the program's launcher or taskbar entry, where the desktop offers it: docks
// and panels that follow the Unity launcher-entry D-Bus signal (KDE Plasma, Dash to Dock,
// Plank). Elsewhere the signal goes nowhere and nothing is shown.
#include <QObject>
#include <QString>

namespace brv::gui {

class CTaskbarProgress : public QObject {
    Q_OBJECT
  public:
    explicit CTaskbarProgress(QObject* parent = nullptr);
    // Takes the progress off the entry again.
    ~CTaskbarProgress() override;

    // The entry shows activity without a known end.
    void setIndeterminate();
    // position of total; a total of 0 shows an empty bar.
    void setProgress(quint64 position, quint64 total);
    void clear();

    // The desktop entry the docks know the program by.
    static QString applicationUri();

  private:
    void send(double progress, bool visible);
    bool m_visible = false;
};

} // namespace brv::gui
