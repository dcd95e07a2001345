/*
 * Shows a crash-report dialog that lists the report files, each checked by default, beside a
 * free-text description box. On Send it packs the checked files into one archive and hands it to
 * the user's mail program. send checks that something is to be sent, writes the archive, disables
 * both buttons, then prefers xdg-email with the archive attached. When that tool is missing, fails
 * to start or exits with an error, mailWithoutAttachment opens a mailto link instead and tells the
 * user where the archive lies. m_hasArchive, set in send, tells that fallback whether there is a
 * file to mention.
 */
#include "crash_report_dialog.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/config.h"
#include "home_page.h"

namespace brv::gui {

namespace {

// How long the mail program's launcher may take to answer before we assume it is open.
constexpr int kMailerPatienceMs = 30000;

// Indices of the file tree's columns; the width-padding loop stops before TypeColumn, so the last
// column keeps the width the stretching header gives it.
enum Column { NameColumn, DescriptionColumn, SizeColumn, TypeColumn };

// Worked numbers: 1 byte gives 1 KB, 1025 bytes give 2 KB, and an empty file still shows 0 KB. The
// dialog's class name is the translation context, so this string is translated with the dialog's
// own.
QString sizeText(uint64_t bytes)
{
    // Whole kilobytes, rounded up, so a short file does not read as empty.
    return QCoreApplication::translate("brv::gui::CCrashReportDialog", "%1 KB").arg((bytes + 1023) / 1024);
}

} // namespace

// The tree rows are added in the order of m_reportFiles, and checkedFiles relies on that to map
// row i back to file i. The widgets made here are put into the layout at the end of the
// constructor.
CCrashReportDialog::CCrashReportDialog(std::vector<shell::ReportFile> files, QString archivePath,
                                       QWidget* parent)
    : QDialog(parent), m_reportFiles(std::move(files)), m_archivePath(std::move(archivePath)),
      m_files(new QTreeWidget), m_description(new QPlainTextEdit),
      m_send(new QPushButton(tr("&Send Error Report"))), m_dontSend(new QPushButton(tr("&Don't Send")))
{
    const QString product = QString::fromStdString(AppConfig().GetProductTitle());
    setObjectName(QStringLiteral("crashReportDialog"));
    setWindowTitle(tr("%1 Error Report").arg(product));
    setWindowIcon(applicationIcon());

    auto* icon = new QLabel;
    icon->setPixmap(applicationIcon().pixmap(QSize(48, 48)));
    icon->setAccessibleName(tr("%1 logo").arg(product));
    auto* message =
        new QLabel(tr("%1 has encountered a problem and needs to close.  We are sorry for the inconvenience.")
                       .arg(product));
    message->setObjectName(QStringLiteral("reportMessage"));
    message->setWordWrap(true);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addWidget(message, 1);

    auto* filesLabel = new QLabel(tr("Please tell us about this problem. These files help us find the cause; "
                                     "uncheck any you do not want to send:"));
    filesLabel->setWordWrap(true);
    m_files->setObjectName(QStringLiteral("reportFiles"));
    m_files->setAccessibleName(tr("Files to send"));
    m_files->setRootIsDecorated(false);
    m_files->setHeaderLabels({tr("Name"), tr("Description"), tr("Size"), tr("Type")});
    m_files->header()->setStretchLastSection(true);
    // Each row starts checked. The Name column shows only the file name, while the tooltip keeps
    // the full path. Any kind other than Log is described as a crash report.
    for (const shell::ReportFile& file : m_reportFiles) {
        auto* item = new QTreeWidgetItem(m_files);
        item->setText(NameColumn, QFileInfo(QString::fromStdString(file.path)).fileName());
        const bool log = file.kind == shell::ReportFile::Kind::Log;
        item->setText(DescriptionColumn, log ? tr("log file") : tr("crash report"));
        item->setText(SizeColumn, sizeText(file.size));
        item->setTextAlignment(SizeColumn, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(TypeColumn, tr("Text Document"));
        item->setCheckState(NameColumn, Qt::Checked);
        item->setToolTip(NameColumn, QString::fromStdString(file.path));
    }
    // Room between the columns, which fit their texts exactly otherwise.
    const int padding = fontMetrics().averageCharWidth() * 2;
    // Pads Name, Description and Size by two average character widths each.
    for (int column = NameColumn; column < TypeColumn; ++column) {
        m_files->resizeColumnToContents(column);
        m_files->setColumnWidth(column, m_files->columnWidth(column) + padding);
    }
    // Selects the first row only when there is one, since topLevelItem(0) has no row to return on
    // an empty list.
    if (!m_reportFiles.empty())
        m_files->setCurrentItem(m_files->topLevelItem(0));
    // Caps the list at about four rows plus the header and 8 pixels, so the description box below
    // gets the spare height.
    m_files->setMaximumHeight(m_files->sizeHintForRow(0) * 4 + m_files->header()->sizeHint().height() + 8);

    auto* descriptionLabel = new QLabel(tr("&What were you doing when the problem happened? (optional)"));
    descriptionLabel->setBuddy(m_description);
    m_description->setObjectName(QStringLiteral("reportDescription"));
    m_description->setAccessibleName(tr("Description of the problem"));
    m_description->setTabChangesFocus(true);
    // Every edit, typed or pasted, passes through limitDescription.
    connect(m_description, &QPlainTextEdit::textChanged, this, &CCrashReportDialog::limitDescription);

    m_send->setObjectName(QStringLiteral("reportSend"));
    m_send->setDefault(true);
    m_dontSend->setObjectName(QStringLiteral("reportDontSend"));
    auto* buttons = new QDialogButtonBox;
    // The button box only places the buttons. Send is wired to send rather than to accept, so
    // pressing it does not close the dialog by itself.
    buttons->addButton(m_send, QDialogButtonBox::AcceptRole);
    buttons->addButton(m_dontSend, QDialogButtonBox::RejectRole);
    connect(m_send, &QPushButton::clicked, this, &CCrashReportDialog::send);
    connect(m_dontSend, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addSpacing(8);
    layout->addWidget(filesLabel);
    layout->addWidget(m_files);
    layout->addWidget(descriptionLabel);
    layout->addWidget(m_description, 1);
    layout->addWidget(buttons);
    resize(560, 440);
}

// Bounded by both the row count and the file count, so neither can be indexed past the other.
std::vector<std::string> CCrashReportDialog::checkedFiles() const
{
    std::vector<std::string> checked;
    for (int i = 0; i < m_files->topLevelItemCount() && i < static_cast<int>(m_reportFiles.size()); ++i) {
        if (m_files->topLevelItem(i)->checkState(NameColumn) == Qt::Checked)
            checked.push_back(m_reportFiles[static_cast<size_t>(i)].path);
    }
    return checked;
}

void CCrashReportDialog::limitDescription()
{
    // QPlainTextEdit has no length limit of its own.
    const QString text = m_description->toPlainText();
    if (text.size() <= kMaxReportDescription)
        return;
    // Blocks textChanged so that setPlainText does not call this slot again. The cursor is then
    // moved to the end, because setPlainText puts it at the start. Pasting too long a text keeps
    // its first kMaxReportDescription characters.
    QSignalBlocker block(m_description);
    m_description->setPlainText(text.left(kMaxReportDescription));
    m_description->moveCursor(QTextCursor::End);
}

QString CCrashReportDialog::subject() const
{
    return tr("Error report for %1").arg(QString::fromStdString(AppConfig().GetProductTitle()));
}

void CCrashReportDialog::send()
{
    const std::vector<std::string> files = checkedFiles();
    // With no checked file and an empty or whitespace-only description, the dialog stays open. A
    // description alone is enough: no archive is written and only the mailto path runs.
    if (files.empty() && m_description->toPlainText().trimmed().isEmpty()) {
        QMessageBox::information(
            this, windowTitle(),
            tr("Please select a file to send, or enter  \na message describing the problem."));
        return;
    }
    // Reset on every attempt, so an earlier attempt's archive is not mentioned after a later one
    // sends no files.
    m_hasArchive = false;
    if (!files.empty()) {
        std::string error;
        // If packing fails, send returns with both buttons still enabled, so the user can uncheck
        // files or choose Don't Send.
        if (!shell::writeReportArchive(files, m_archivePath.toStdString(), error)) {
            QMessageBox::critical(
                this, windowTitle(),
                tr("The error report could not be packed: %1").arg(QString::fromStdString(error)));
            return;
        }
        m_hasArchive = true;
    }
    // Disabled so that a second click cannot start a second mailer while the first is pending.
    m_send->setEnabled(false);
    m_dontSend->setEnabled(false);
    if (m_hasArchive && !QStandardPaths::findExecutable(QStringLiteral("xdg-email")).isEmpty())
        mailWithAttachment();
    else
        mailWithoutAttachment();
}

void CCrashReportDialog::mailWithAttachment()
{
    // An argument list, never a shell line: the description is the user's free text.
    const QStringList arguments{QStringLiteral("--utf8"),
                                QStringLiteral("--subject"),
                                subject(),
                                QStringLiteral("--body"),
                                m_description->toPlainText(),
                                QStringLiteral("--attach"),
                                m_archivePath,
                                QString::fromStdString(AppConfig().GetSupportAddress())};
    // Parented to the dialog, so it is deleted with it. m_mailer is kept so the timer and the
    // fallback can check it or detach from it.
    m_mailer = new QProcess(this);
    connect(m_mailer, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        if (status == QProcess::NormalExit && code == 0)
            accept();
        else
            mailWithoutAttachment();
    });
    // Only a failed start is handled here. A crash also ends in finished with CrashExit, which the
    // handler above turns into the fallback.
    connect(m_mailer, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            mailWithoutAttachment();
    });
    // Some mail programs keep their launcher running while a window is open.
    QTimer::singleShot(kMailerPatienceMs, this, [this] {
        // A launcher still running after the wait counts as success. Once the fallback has run,
        // m_mailer is null and this does nothing.
        if (m_mailer && m_mailer->state() != QProcess::NotRunning)
            accept();
    });
    m_mailer->start(QStringLiteral("xdg-email"), arguments);
}

void CCrashReportDialog::mailWithoutAttachment()
{
    // Drops every connection from the process to the dialog, so that a later finished signal
    // cannot run this fallback a second time. The process itself is left running.
    if (m_mailer) {
        m_mailer->disconnect(this);
        m_mailer = nullptr;
    }
    const QString address = QString::fromStdString(AppConfig().GetSupportAddress());
    // RFC 6068: every field percent-encoded, line breaks as CR LF.
    QString body = m_description->toPlainText();
    body.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    QUrl url(QStringLiteral("mailto:") + address);
    // Each field is encoded on its own, so an '&' or '=' in the subject or body cannot end or
    // split a query field.
    url.setQuery(QStringLiteral("subject=") + QString::fromLatin1(QUrl::toPercentEncoding(subject())) +
                 QStringLiteral("&body=") + QString::fromLatin1(QUrl::toPercentEncoding(body)));
    const bool opened = QDesktopServices::openUrl(url);
    // Opened with an archive: the user attaches it. Not opened with an archive: the user sends the
    // file by hand. Not opened without one: the user writes to the address. Opened without an
    // archive: no message is shown.
    if (opened && m_hasArchive) {
        QMessageBox::information(this, windowTitle(),
                                 tr("Your mail program cannot take the report as an attachment from here. "
                                    "Please attach the file\n    '%1'\nto the new message.")
                                     .arg(m_archivePath));
    } else if (!opened && m_hasArchive) {
        QMessageBox::warning(this, windowTitle(),
                             tr("The error report was not sent.  Please send the file\n    '%1'\nto %2.")
                                 .arg(m_archivePath, address));
    } else if (!opened) {
        QMessageBox::warning(this, windowTitle(),
                             tr("The error report was not sent.  Please write to %1.").arg(address));
    }
    // Accepted in every case, even when nothing opened, because the messages above have told the
    // user what to do instead.
    accept();
}

} // namespace brv::gui
