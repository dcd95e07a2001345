#include "main_window.h"

#include <QCloseEvent>
#include <QIcon>
#include <QStackedWidget>

#include "app/config.h"
#include "home_page.h"
#include "preferences.h"

namespace brv::gui {

CMainWindow::CMainWindow(QWidget* parent) : QMainWindow(parent), m_pages(new QStackedWidget(this))
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QString::fromStdString(AppConfig().GetCaption()));
    setWindowIcon(applicationIcon());
    setMinimumSize(610, 480);
    resize(800, 600);
    m_pages->setObjectName(QStringLiteral("pageStack"));
    setCentralWidget(m_pages);
    pushPage(new CHomePage);
    CPreferences().restoreWindow(this);
}

void CMainWindow::pushPage(QWidget* page)
{
    m_pages->addWidget(page);
    m_pages->setCurrentWidget(page);
    page->setFocus();
}

void CMainWindow::popPage()
{
    if (m_pages->count() <= 1)
        return;
    QWidget* top = m_pages->widget(m_pages->count() - 1);
    m_pages->setCurrentIndex(m_pages->count() - 2);
    m_pages->removeWidget(top);
    top->deleteLater();
}

QWidget* CMainWindow::topPage() const
{
    return m_pages->count() ? m_pages->widget(m_pages->count() - 1) : nullptr;
}

int CMainWindow::pageCount() const
{
    return m_pages->count();
}

void CMainWindow::closeEvent(QCloseEvent* event)
{
    CPreferences().saveWindow(this);
    event->accept();
}

} // namespace brv::gui
