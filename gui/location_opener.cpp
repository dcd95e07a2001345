/*
 * Opens a folder or web address with whatever can start it and, when nothing starts, shows the
 * address in a small dialog with a Copy button. A replaceable opener held in a function-local
 * static comes first. Without one, xdg-open is run when it is on the PATH, and QDesktopServices is
 * used otherwise. With xdg-open, failure can also come later, as a non-zero exit code, so the
 * fallback dialog is then opened from the process's finished handler rather than from
 * openOrShowLocation.
 */
#include "location_opener.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace brv::gui {

namespace {

// Built on first use and shared by setUrlOpener and openOrShowLocation whichever runs first; it
// stays an empty function until replaced, and while empty openOrShowLocation goes to the desktop's
// own means.
UrlOpener& opener()
{
    static UrlOpener current;
    return current;
}

// What a person would paste: a plain path for a local folder, the address otherwise.
QString addressText(const QUrl& url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

// open() returns at once and WA_DeleteOnClose frees the dialog when it closes, so no caller waits
// for it or has to delete it.
void showAddress(QWidget* parent, const QUrl& url)
{
    auto* dialog = new CLocationDialog(parent, url);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

// xdg-open starts and then finds no handler, quietly: its exit code is the only sign. The
// process is left without a parent so that a file manager it runs in the foreground is not
// killed when this program ends; it deletes itself when it ends first.
bool openWithXdgOpen(QWidget* parent, const QUrl& url, const QString& program)
{
    auto* process = new QProcess;
    // The QPointer becomes null if the parent widget is destroyed while xdg-open still runs;
    // hadParent tells that case apart from a call that had no parent to begin with.
    QPointer<QWidget> owner(parent);
    const bool hadParent = parent != nullptr;
    QObject::connect(process, &QProcess::finished, process,
                     [process, owner, hadParent, url](int code, QProcess::ExitStatus status) {
                         // A crash or non-zero exit shows the address, except when the parent
                         // existed and has gone since: then nothing is shown, while a call made
                         // without a parent shows a top-level dialog.
                         if ((status != QProcess::NormalExit || code != 0) && (owner || !hadParent))
                             showAddress(owner, url);
                         process->deleteLater();
                     });
    process->setProgram(program);
    process->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString()});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    // Blocks for up to five seconds; a program that never starts is deleted here and false makes
    // openOrShowLocation show the address at once.
    if (process->waitForStarted(5000))
        return true;
    delete process;
    return false;
}

} // namespace

void setUrlOpener(UrlOpener replacement)
{
    opener() = std::move(replacement);
}

// For the xdg-open path true only means the process started; a failure found later is shown by the
// finished handler after this has already returned true.
bool openOrShowLocation(QWidget* parent, const QUrl& url)
{
    bool opened = false;
    if (opener()) {
        opened = opener()(url);
    } else {
        const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        opened = xdgOpen.isEmpty() ? QDesktopServices::openUrl(url) : openWithXdgOpen(parent, url, xdgOpen);
    }
    if (!opened)
        showAddress(parent, url);
    return opened;
}

CLocationDialog::CLocationDialog(QWidget* parent, const QUrl& url) : QDialog(parent)
{
    setObjectName(QStringLiteral("locationDialog"));
    const bool folder = url.isLocalFile();
    setWindowTitle(folder ? tr("Saved files") : tr("Web page"));
    auto* text = new QLabel(folder ? tr("No file manager could be started. The files are in this folder:")
                                   : tr("No web browser could be started. Open this address in one:"),
                            this);
    text->setWordWrap(true);

    m_address = new QLineEdit(addressText(url), this);
    m_address->setObjectName(QStringLiteral("locationAddress"));
    m_address->setReadOnly(true);
    m_address->setAccessibleName(folder ? tr("Folder") : tr("Address"));
    // The field is made as wide as its text plus 24 pixels, so a long path is seen whole rather
    // than scrolled.
    m_address->setMinimumWidth(m_address->fontMetrics().horizontalAdvance(m_address->text()) + 24);
    m_copy = new QPushButton(tr("&Copy"), this);
    m_copy->setObjectName(QStringLiteral("locationCopy"));
    // Keeps Copy from becoming the dialog's default button when it takes focus.
    m_copy->setAutoDefault(false);
    connect(m_copy, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(m_address->text());
        m_copy->setText(tr("Copied"));
    });
    auto* row = new QHBoxLayout;
    row->addWidget(m_address, 1);
    row->addWidget(m_copy);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addLayout(row);
    layout->addWidget(buttons);
    // Selected and focused so the address can be copied with the keyboard straight away.
    m_address->selectAll();
    m_address->setFocus();
}

} // namespace brv::gui
