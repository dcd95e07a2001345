/*
 * Carries a save from the user's request to the written files. SaveCheckedFiles and SaveOneFileTo
 * each run destinationUsable first (the folder exists or is made, passes validation, and is not on
 * the source unless the user agrees). They then check the destination's file system against
 * encrypted and 4 GiB files, and then free space. Each refusal shows its message and returns
 * SaveStopped. The folder is remembered and a progress dialog is run only after every check
 * passes. StartSave and SaveOneFile are the entry points that first get the destination from the
 * user.
 */
#include "save_flow.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include "catalogue/file_node.h"
#include "location_opener.h"
#include "save_dialogs.h"

namespace brv::gui {

namespace {

// Exists only so the free functions below can call tr() in the "SaveFlow" translation context; it
// is used only through SaveFlowText::tr.
class SaveFlowText {
    Q_DECLARE_TR_FUNCTIONS(SaveFlow)
};

// 4 << 30 is 4,294,967,296 bytes. The checks compare with >=, so a file of exactly this size is
// already refused on FAT, whose largest file is one byte smaller.
constexpr uint64_t k4GiB = uint64_t(4) << 30;
const char* const kLastFolderKey = "save/lastFolder";

void showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text)
{
    QMessageBox box(icon, QCoreApplication::applicationName(), text, QMessageBox::Ok, parent);
    box.exec();
}

bool askOnSource(QWidget* parent)
{
    QMessageBox box(
        QMessageBox::Question, QCoreApplication::applicationName(),
        SaveFlowText::tr("The destination path you have selected is on the source partition/disk. "
                         "We strongly suggest you use another drive.\n Do you want to continue?"),
        QMessageBox::Yes | QMessageBox::No, parent);
    // No is the default, so pressing Enter does not accept a destination on the source; only an
    // explicit Yes returns true.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

enum class Creation { Declined, Made, Failed };

// A folder that does not exist yet is made when the user agrees; why it could not be made
// goes to failure.
Creation offerToCreate(QWidget* parent, const QString& folder, QString& failure)
{
    const QFileInfo info(folder);
    // A relative or existing path is reported as Declined without a question, so the caller keeps
    // the code ValidateDestination gave and shows its message.
    if (!info.isAbsolute() || info.exists())
        return Creation::Declined;
    QMessageBox box(QMessageBox::Question, QCoreApplication::applicationName(),
                    SaveFlowText::tr("The folder \"%1\" does not exist. Do you want to create it?").arg(folder),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() != QMessageBox::Yes)
        return Creation::Declined;
    std::error_code error;
    // create_directories also makes any missing parent folders. The error_code form reports
    // failure through error instead of throwing.
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(folder).toStdString()),
                                        error);
    if (!error)
        return Creation::Made;
    failure = QString::fromLocal8Bit(error.message());
    return Creation::Failed;
}

QString fatMessage()
{
    return SaveFlowText::tr("The file system of the destination volume is FAT, \n FAT format can't support single "
                            "file larger than 4GB, \nPlease save on the NTFS volume or other volumes that support "
                            "single file larger than 4GB.");
}

QString encryptionMessage()
{
    return SaveFlowText::tr("Encrypted file must be recovered on an NTFS partition,\nplease assign it to other drives.");
}

QString freeSpaceMessage()
{
    return SaveFlowText::tr("The free space is not enough, please select other drives!");
}

shell::ScannedSource scannedSource(const ScanSource& source)
{
    return {source.disk, source.entry, source.inventory, source.imagePath};
}

// The checks that do not depend on the number of files; false after showing why not.
bool destinationUsable(QWidget* parent, const QString& folder, const ScanSource& source,
                       const shell::DestinationPaths& paths)
{
    const std::string path = QFile::encodeName(folder).toStdString();
    int code = shell::ValidateDestination(path);
    if (code == shell::DestinationMissing) {
        QString failure;
        switch (offerToCreate(parent, folder, failure)) {
        case Creation::Made:
            // The new folder is validated again, so it must pass the same checks as one that
            // already existed. Declined keeps DestinationMissing and falls through to that code's
            // message.
            code = shell::ValidateDestination(path);
            break;
        case Creation::Failed:
            showMessage(
                parent, QMessageBox::Information,
                SaveFlowText::tr("The folder \"%1\" could not be created: %2.\nPlease choose another folder.")
                    .arg(folder, failure));
            return false;
        case Creation::Declined:
            break;
        }
    }
    if (code == shell::DestinationValid)
        return !shell::DestinationOnSource(path, scannedSource(source), paths) || askOnSource(parent);

    // DestinationMessage gives a source text that is translated here in the "DestinationCheck"
    // context, then extended for two codes.
    QString text = QCoreApplication::translate("DestinationCheck", shell::DestinationMessage(code));
    if (code == shell::DestinationNotAbsolute)
        text += QLatin1Char(' ') +
                SaveFlowText::tr("Please enter the complete path of the folder, starting with \"/\".");
    // A card is often mounted read-only while it is recovered: say which drive this is.
    else if (code == shell::DestinationReadOnly &&
             shell::DestinationOnSource(path, scannedSource(source), paths))
        text = SaveFlowText::tr("This folder is on the drive being recovered, which cannot be written to. "
                                "Please choose a folder on another drive.");
    showMessage(parent,
                shell::DestinationMessageIsWarning(code) ? QMessageBox::Warning : QMessageBox::Information,
                text);
    return false;
}

bool isFat16Or32(uint32_t kind)
{
    return kind == FsFat16 || kind == FsFat32;
}

// Known and not NTFS: an unknown file system gets the benefit of the doubt.
bool refusesEncrypted(uint32_t kind)
{
    // FsNone counts as unknown, so an undetected destination still accepts encrypted files; FAT
    // and any other known system refuse them.
    return kind != FsNone && kind != FsNtfs;
}

} // namespace

bool HasCheckedFileOf4GiB(const CFileNode* root)
{
    // Walks depth first with an explicit stack rather than recursion. Only descendants of root are
    // examined, never root's own size.
    std::vector<const CFileNode*> stack{root};
    while (!stack.empty()) {
        const CFileNode* f = stack.back();
        stack.pop_back();
        for (const CFileNode* c = f->GetFirstChild(); c; c = c->GetNextSibling()) {
            const IFileProperties* p = c->GetProperties();
            // An unchecked child is skipped with its whole subtree. A partly checked folder is
            // still descended, because it may hold fully checked files.
            if (!p || p->GetCheckState() == CheckUnchecked)
                continue;
            if (c->GetFirstChild() || p->IsFolder())
                stack.push_back(c);
            else if (p->GetCheckState() == CheckChecked && p->GetSize() >= k4GiB)
                return true;
        }
    }
    return false;
}

QString LastSaveFolder()
{
    QSettings settings(QStringLiteral("Ondrix"), QStringLiteral("Brevindel"));
    const QString last = settings.value(QLatin1String(kLastFolderKey)).toString();
    // A stored folder that is empty or no longer a directory, such as one on an unplugged drive,
    // falls back to the home folder.
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return last;
    return QDir::homePath();
}

void RememberSaveFolder(const QString& folder)
{
    QSettings settings(QStringLiteral("Ondrix"), QStringLiteral("Brevindel"));
    settings.setValue(QLatin1String(kLastFolderKey), folder);
}

void StartSave(QWidget* parent, CFileSystemNode* root, const ScanSource& source)
{
    SelectionCounters counters;
    if (root)
        root->GetSelectionCounters(counters);
    // A null root is treated like an empty selection. The dialog runs the save itself, so its
    // result is not used here.
    if (!root || counters.checkedFiles == 0) {
        showMessage(parent, QMessageBox::Information, SaveFlowText::tr("Please check the files that you want to save"));
        return;
    }
    CSelPathSaveFilesDlg dialog(parent, root, source);
    dialog.exec();
}

int SaveCheckedFiles(QWidget* parent, CFileSystemNode* root, const ScanSource& source, const QString& destination,
                     const shell::DestinationPaths& paths)
{
    if (!root)
        return SaveStopped;
    if (!destinationUsable(parent, destination, source, paths))
        return SaveStopped;
    SelectionCounters counters;
    root->GetSelectionCounters(counters);
    const std::string path = QFile::encodeName(destination).toStdString();
    const uint32_t kind = shell::GetDestinationFileSystem(path, paths);
    // Encrypted files are checked before the 4 GiB rule here. SaveOneFileTo checks them in the
    // reverse order, so a file failing both gets a different message on each path.
    if (counters.checkedEncryptedFiles > 0 && refusesEncrypted(kind)) {
        showMessage(parent, QMessageBox::Information, encryptionMessage());
        return SaveStopped;
    }
    if (isFat16Or32(kind) && HasCheckedFileOf4GiB(root)) {
        showMessage(parent, QMessageBox::Information, fatMessage());
        return SaveStopped;
    }
    uint64_t freeBytes = 0, totalBytes = 0;
    shell::DestinationSpace(path, freeBytes, totalBytes);
    // Compares free space with the bytes of the whole selection at once, not file by file.
    if (freeBytes < counters.checkedBytes) {
        showMessage(parent, QMessageBox::Warning, freeSpaceMessage());
        return SaveStopped;
    }

    // Remembered only after every check passed, so a refused folder is not offered as the next
    // starting point.
    RememberSaveFolder(destination);
    CRecoveringDlg running(parent, root, source.device, destination);
    // Any exec() result other than SaveCancelled counts as SaveDone. The completion dialog is
    // shown on cancel too, with the report as far as the run got.
    const int result = running.exec() == SaveCancelled ? SaveCancelled : SaveDone;
    CSaveCompleteDlg complete(parent, running.report());
    complete.exec();
    return result;
}

int SaveOneFileTo(QWidget* parent, CFileNode* node, const ScanSource& source, const QString& targetPath,
                  const shell::DestinationPaths& paths)
{
    const IFileProperties* props = node ? node->GetProperties() : nullptr;
    if (!props || targetPath.isEmpty())
        return SaveStopped;
    // The checks apply to the folder that will hold the target. The file name itself is not
    // validated.
    const QString folder = QFileInfo(targetPath).absolutePath();
    if (!destinationUsable(parent, folder, source, paths))
        return SaveStopped;
    const std::string folderPath = QFile::encodeName(folder).toStdString();
    const uint32_t kind = shell::GetDestinationFileSystem(folderPath, paths);
    // For a single file, the 4 GiB rule looks at this file's own size only.
    if (props->GetSize() >= k4GiB && isFat16Or32(kind)) {
        showMessage(parent, QMessageBox::Information, fatMessage());
        return SaveStopped;
    }
    if ((props->GetAttributes() & AttrEncrypted) && refusesEncrypted(kind)) {
        showMessage(parent, QMessageBox::Warning, encryptionMessage());
        return SaveStopped;
    }
    uint64_t freeBytes = 0, totalBytes = 0;
    shell::DestinationSpace(folderPath, freeBytes, totalBytes);
    if (freeBytes < props->GetSize()) {
        showMessage(parent, QMessageBox::Warning, freeSpaceMessage());
        return SaveStopped;
    }

    RememberSaveFolder(folder);
    CRBClickRecoverFileDlg running(parent, node, source.device, targetPath);
    const int result = running.exec();
    // The encoded path is needed by the POSIX stat and chmod calls below.
    const QByteArray target = QFile::encodeName(targetPath);
    if (result == SaveCancelled) {
        // Half a file would pass for the whole one.
        QFile::remove(targetPath);
        return SaveCancelled;
    }
    // A read-only original still leaves the user a copy they can change and delete.
    struct stat st {};
    // Adds only the owner's write bit to the mode the file already has. It runs before the failure
    // check, so a failed file that exists gets it too; when stat fails, chmod is not called.
    if (::stat(target.constData(), &st) == 0)
        ::chmod(target.constData(), st.st_mode | S_IWUSR);
    if (result != SaveDone) {
        showMessage(parent, QMessageBox::Warning, SaveFlowText::tr("Failed to recover this file."));
        return SaveStopped;
    }
    QMessageBox done(QMessageBox::Information, QCoreApplication::applicationName(),
                     SaveFlowText::tr("Recover completed!"), QMessageBox::Ok, parent);
    done.setInformativeText(SaveFlowText::tr("The file is saved as: %1").arg(targetPath));
    done.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* openFolder = done.addButton(SaveFlowText::tr("Open Folder"), QMessageBox::ActionRole);
    openFolder->setObjectName(QStringLiteral("openFolderButton"));
    // Where no file manager starts, the path is still one click from the clipboard.
    QPushButton* copyPath = done.addButton(SaveFlowText::tr("Copy Path"), QMessageBox::ActionRole);
    copyPath->setObjectName(QStringLiteral("copyPathButton"));
    // Copies and leaves the message open.
    QObject::disconnect(copyPath, &QAbstractButton::clicked, nullptr, nullptr);
    QObject::connect(copyPath, &QPushButton::clicked, &done,
                     [targetPath] { QGuiApplication::clipboard()->setText(targetPath); });
    done.setDefaultButton(QMessageBox::Ok);
    done.exec();
    // clickedButton() is read after exec() returns, so the folder opens only once the message is
    // closed.
    if (done.clickedButton() == openFolder)
        openOrShowLocation(parent, QUrl::fromLocalFile(folder));
    return SaveDone;
}

void SaveOneFile(QWidget* parent, CFileNode* node, const ScanSource& source)
{
    const IFileProperties* props = node ? node->GetProperties() : nullptr;
    // Folders are ignored here: there is no single file to save as.
    if (!props || props->IsFolder())
        return;
    const QString name = QString::fromStdU16String(std::u16string(props->NameView()));
    QString filter = SaveFlowText::tr("All Files (*)");
    const QString suffix = QFileInfo(name).suffix();
    if (!suffix.isEmpty()) {
        // For "photo.jpg" the filter becomes "<type description> (*.jpg);;All Files (*)", so the
        // file's own type is offered first. A name without a suffix gets only "All Files (*)".
        const QString typeName = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension).comment();
        filter = QStringLiteral("%1 (*.%2);;").arg(typeName, suffix) + filter;
    }
    const QString target =
        QFileDialog::getSaveFileName(parent, SaveFlowText::tr("Recover File"), LastSaveFolder() + QLatin1Char('/') + name, filter);
    // An empty result means the user closed the save dialog without choosing.
    if (target.isEmpty())
        return;
    // The result is not used here, since SaveOneFileTo shows every outcome to the user itself.
    SaveOneFileTo(parent, node, source, target);
}

} // namespace brv::gui
