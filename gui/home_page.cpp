/*
 * Builds the welcome page: the logo, a title with the product name from the app config, the
 * instructions, a default "Next" button, a flat "Open Saved Scan…" button and the website and
 * support links. Both buttons only forward their clicks as the page's signals; whoever owns the
 * page connects them. The links are opened through openOrShowLocation, not by QLabel itself.
 */
#include "home_page.h"

#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/config.h"
#include "location_opener.h"

namespace brv::gui {

namespace {

QLabel* linkLabel(const QString& text, const std::string& url, const QString& objectName)
{
    // Both the URL and the text are HTML-escaped, so a "&" or "<" in either cannot break the
    // anchor markup.
    auto* label = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>")
                                 .arg(QString::fromStdString(url).toHtmlEscaped(), text.toHtmlEscaped()));
    label->setObjectName(objectName);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setFocusPolicy(Qt::StrongFocus); // reachable with Tab; Enter opens the link
    // With external opening off, a click only emits linkActivated, and the connection below opens
    // the link with the label's window as parent.
    label->setOpenExternalLinks(false);
    // The label is the context object, so the connection goes away when the label does.
    QObject::connect(label, &QLabel::linkActivated, label,
                     [label](const QString& link) { openOrShowLocation(label->window(), QUrl(link)); });
    // Screen readers get the plain link text rather than the anchor markup.
    label->setAccessibleName(text);
    return label;
}

} // namespace

QIcon applicationIcon()
{
    // The icon is looked up in the theme by the application id; the SVG compiled into the
    // resources is used when the theme has no such icon.
    return QIcon::fromTheme(QStringLiteral("org.ondrix.Brevindel"), QIcon(QStringLiteral(":/brevindel.svg")));
}

CHomePage::CHomePage(QWidget* parent)
    : QWidget(parent), m_next(new QPushButton(tr("Next >"))), m_openScan(new QPushButton(tr("Open Saved Scan…")))
{
    setObjectName(QStringLiteral("homePage"));
    // The product title is used for the logo's accessible name and in the title.
    const QString product = QString::fromStdString(AppConfig().GetProductTitle());

    auto* picture = new QLabel;
    picture->setPixmap(applicationIcon().pixmap(QSize(128, 128)));
    picture->setAlignment(Qt::AlignCenter);
    picture->setAccessibleName(tr("%1 logo").arg(product));

    auto* title = new QLabel(tr("Welcome to %1").arg(product));
    title->setObjectName(QStringLiteral("homeTitle"));
    QFont titleFont = title->font();
    // The title is 1.8 times the label's default point size, and bold.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.8);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);

    auto* instruction =
        new QLabel(tr("Before starting the recovery process, please put your card in the card "
                      "reader and connect it to your PC."));
    instruction->setObjectName(QStringLiteral("homeInstruction"));
    instruction->setAlignment(Qt::AlignCenter);
    instruction->setWordWrap(true);

    auto* promise = new QLabel(tr("Nothing is ever written to the card: it is only read."));
    promise->setAlignment(Qt::AlignCenter);
    promise->setWordWrap(true);

    m_next->setObjectName(QStringLiteral("homeNext"));
    // As the default button, Enter anywhere on the page presses Next.
    m_next->setDefault(true);
    m_next->setMinimumSize(130, 35);
    m_next->setToolTip(tr("Continue to the next step."));
    m_next->setAccessibleName(tr("Next"));
    // The click is passed straight on as the page's signal.
    connect(m_next, &QPushButton::clicked, this, &CHomePage::nextRequested);
    // The one step of this page takes the focus when it is shown: Enter or Space goes on.
    setFocusProxy(m_next);

    m_openScan->setObjectName(QStringLiteral("homeOpenScan"));
    m_openScan->setToolTip(tr("See the result of a scan saved earlier again, without scanning the card again."));
    // Flat, so it reads as a lesser choice beside Next.
    m_openScan->setFlat(true);
    connect(m_openScan, &QPushButton::clicked, this, &CHomePage::openScanRequested);

    const CardDRConfig& config = AppConfig();
    auto* links = new QHBoxLayout;
    links->addStretch();
    links->addWidget(linkLabel(tr("Website"), config.GetHomePageUrl(), QStringLiteral("websiteLink")));
    links->addSpacing(18);
    links->addWidget(linkLabel(tr("Support"), config.GetSupportPageUrl(), QStringLiteral("supportLink")));
    links->addStretch();

    auto* nextRow = new QHBoxLayout;
    nextRow->addStretch();
    nextRow->addWidget(m_next);
    nextRow->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    // The stretches of 2 above and 3 below share the spare height 2:3, so the content sits a
    // little above the middle and the links stay at the bottom.
    layout->addStretch(2);
    layout->addWidget(picture);
    layout->addSpacing(12);
    layout->addWidget(title);
    layout->addSpacing(8);
    layout->addWidget(instruction);
    layout->addWidget(promise);
    layout->addSpacing(24);
    layout->addLayout(nextRow);
    auto* openScanRow = new QHBoxLayout;
    openScanRow->addStretch();
    openScanRow->addWidget(m_openScan);
    openScanRow->addStretch();
    layout->addLayout(openScanRow);
    layout->addStretch(3);
    layout->addLayout(links);
}

} // namespace brv::gui
