#pragma once
// The crash reporter's dialog: says what happened, lists the files a report would carry
// (each can be left out), takes a description, then packs the files into a zip archive and
// hands it to the user's mail program.
#include <QDialog>
#include <vector>

#include "shell/report_files.h"

class QPlainTextEdit;
class QProcess;
class QPushButton;
class QTreeWidget;

namespace brv::gui {

inline constexpr int kMaxReportDescription = 131072;

class CCrashReportDialog : public QDialog {
    Q_OBJECT
  public:
    CCrashReportDialog(std::vector<shell::ReportFile> files, QString archivePath, QWidget* parent = nullptr);

    QTreeWidget* fileList() const { return m_files; }
    QPlainTextEdit* descriptionBox() const { return m_description; }
    QPushButton* sendButton() const { return m_send; }
    // The files whose boxes are checked.
    std::vector<std::string> checkedFiles() const;

  private:
    void send();
    void mailWithAttachment();
    void mailWithoutAttachment();
    void limitDescription();
    QString subject() const;

    std::vector<shell::ReportFile> m_reportFiles;
    QString m_archivePath;
    bool m_hasArchive = false;
    QTreeWidget* m_files;
    QPlainTextEdit* m_description;
    QPushButton* m_send;
    QPushButton* m_dontSend;
    QProcess* m_mailer = nullptr;
};

} // namespace brv::gui
