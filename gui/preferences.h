#pragma once
// The user's preferences between runs, in QSettings under "Ondrix"/"Brevindel".
#include <QList>
#include <QSettings>

class QWidget;

namespace brv::gui {

// The file types the user chose last time: the checked RAW type codes and "Other".
struct FileTypeChoice {
    QList<int> enabledTypes;
    bool otherChecked = true;
};

class CPreferences {
  public:
    CPreferences();

    void saveWindow(const QWidget* window);
    // False when nothing was stored (the window keeps its default size).
    bool restoreWindow(QWidget* window);

    void saveFileTypeChoice(const FileTypeChoice& choice);
    // Empty (with "Other" checked) when nothing was stored.
    FileTypeChoice fileTypeChoice();

  private:
    QSettings m_settings;
};

} // namespace brv::gui
