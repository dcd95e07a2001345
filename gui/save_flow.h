#pragma once
// From "Save >" to the saved files: the destination checks, one after the other, each
// refusal with its message, then the running save and what came of it.
#include <QString>
#include <cstdint>

#include "scan_source.h"
#include "shell/destination_checks.h"

class QWidget;

namespace brv {
class CFileNode;
class CFileSystemNode;
} // namespace brv

namespace brv::gui {

enum SaveResult : int {
    SaveStopped = 0,   // a check refused, or the user said No: choose another folder
    SaveDone = 1,      // the run ended (files that failed are listed in its report)
    SaveCancelled = 2, // the user cancelled the run
};

// The result page's "Save >": "Please check the files that you want to save" when nothing
// is checked, else the destination dialog.
void StartSave(QWidget* parent, CFileSystemNode* root, const ScanSource& source);

// Checks the destination for the checked files of root (usable folder, not on the source,
// NTFS for encrypted files, no 4 GiB file on FAT16/32, free space), then saves them with the
// recovering dialog and shows the completion dialog. paths: where the checks look (tests).
int SaveCheckedFiles(QWidget* parent, CFileSystemNode* root, const ScanSource& source,
                     const QString& destination, const shell::DestinationPaths& paths = {});

// The right-click "recover this file": a save-as dialog, the same checks for the one file,
// its progress dialog, and a message with the result. A cancelled file is removed.
void SaveOneFile(QWidget* parent, CFileNode* node, const ScanSource& source);
// The same from the chosen path on (tests, and callers with their own file dialog).
int SaveOneFileTo(QWidget* parent, CFileNode* node, const ScanSource& source, const QString& targetPath,
                  const shell::DestinationPaths& paths = {});

// True when a checked file (in a checked or partly checked folder) is 4 GiB or larger.
bool HasCheckedFileOf4GiB(const CFileNode* root);

// The folder chooser's starting point: the last folder saved to, else the home folder.
QString LastSaveFolder();
void RememberSaveFolder(const QString& folder);

} // namespace brv::gui
