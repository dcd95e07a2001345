/*
 * Builds the bottom row of wizard buttons and passes each button's click on as this widget's own
 * signal; a free function opens the configured help address. The buttons are made without a parent
 * by wizardButton and become this widget's children when the layout takes them. Home starts
 * hidden, and Next is marked as the default button.
 */
#include "wizard_buttons.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QUrl>

#include "app/config.h"
#include "location_opener.h"

namespace brv::gui {

namespace {

QPushButton* wizardButton(const QString& text, const QString& tip, const char* name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(QLatin1String(name));
    button->setToolTip(tip);
    // Every button gets the same 96-pixel minimum width, so short labels such as "Help" do not
    // shrink below the others.
    button->setMinimumWidth(96);
    return button;
}

} // namespace

CWizardButtons::CWizardButtons(QWidget* parent)
    : QWidget(parent),
      m_next(wizardButton(tr("Next >"), tr("Continue to the next step."), "wizardNext")),
      m_back(wizardButton(tr("< Back"), tr("Back to the previous step."), "wizardBack")),
      m_home(wizardButton(tr("Home"), tr("Return to main interface."), "wizardHome")),
      m_help(wizardButton(tr("Help"), QString(), "wizardHelp"))
{
    setObjectName(QStringLiteral("wizardButtons"));
    // Home stays hidden until a page shows it through homeButton().
    m_home->hide();
    m_next->setDefault(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_help);
    // The stretch keeps Help at the left edge and pushes Home, Back and Next to the right, in that
    // order.
    row->addStretch();
    row->addWidget(m_home);
    row->addWidget(m_back);
    row->addWidget(m_next);
    connect(m_next, &QPushButton::clicked, this, &CWizardButtons::nextClicked);
    connect(m_back, &QPushButton::clicked, this, &CWizardButtons::backClicked);
    connect(m_home, &QPushButton::clicked, this, &CWizardButtons::homeClicked);
    connect(m_help, &QPushButton::clicked, this, &CWizardButtons::helpClicked);
}

void openHelpPage(QWidget* parent)
{
    // The address is the UTF-8 std::string from AppConfig(); an empty one becomes an empty QUrl.
    openOrShowLocation(parent, QUrl(QString::fromStdString(AppConfig().GetHelpPageUrl())));
}

} // namespace brv::gui
