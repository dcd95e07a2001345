#pragma once
// Looking into one found file without saving it: the file is copied off the device into a
// private temporary folder under a "Loading..." dialog, shown as text, hex and picture, and
// the copy is removed again whatever happens.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <string>

#include "common/progress.h"
#include "scan_source.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QThread;
class QWidget;

namespace brv {
class CFileNode;
} // namespace brv

namespace brv::gui {

class CRecoverRelay;

// Larger files take too long to copy just to have a look.
constexpr uint64_t kMaxPreviewBytes = 83886080;

// Whether node can be previewed; when not, reason says why in the user's words.
bool CanPreview(CFileNode* node, QString* reason);

// The loading dialog's size text: "1.50 MBs", "2.00 KBs", "100 Bytes" (units of 1024).
QString previewSizeText(uint64_t bytes);

// The folder under which every preview makes its private folder: $XDG_RUNTIME_DIR/brevindel,
// else the user's cache folder.
QString previewBaseFolder();

// Removes the preview folders that runs which are gone (crashed or killed) left behind.
// Called once at start-up; folders of processes still running are left alone.
void CleanStalePreviewFolders();

// The whole double-click: the checks (a message when the file cannot be previewed), the
// copy under the loading dialog, then the preview dialog. Nothing of the copy remains when
// it returns.
void ShowPreview(QWidget* parent, CFileNode* node, const ScanSource& source);

// Copies one file to path on a worker thread while showing its size, a bar and Cancel.
// exec() returns Loaded (1) when the copy is whole or has only unreadable parts, else
// NotLoaded (2); failed() tells a failed copy from a cancelled one.
class CPreviewLoadingDlg : public QDialog {
    Q_OBJECT
  public:
    enum Result { Loaded = 1, NotLoaded = 2 };

    CPreviewLoadingDlg(QWidget* parent, CFileNode* node, IStorageDev* device, const QString& path);
    ~CPreviewLoadingDlg() override;

    bool failed() const { return m_status.failed(); }
    QPushButton* cancelButton() const { return m_cancel; }
    QProgressBar* bar() const { return m_bar; }
    QLabel* sizeLabel() const { return m_size; }

  public slots:
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private slots:
    void onPosition(quint64 written);
    void onFinished();

  private:
    void start();

    CFileNode* m_node;
    IStorageDev* m_device;
    std::string m_path;
    uint64_t m_total = 0;
    CancelToken m_token;
    Status m_status;
    CRecoverRelay* m_relay = nullptr;
    QThread* m_thread = nullptr;
    QLabel* m_size = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;
    bool m_started = false;
};

} // namespace brv::gui
