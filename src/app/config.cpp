/*
 * Fills the version numbers from build constants and composes the version and caption texts from
 * them. The CardDRConfig edition answers each address query with a constant fixed at build time.
 * AppConfig hands out one shared instance.
 */
#include "app/config.h"

#include "build_config.h"

namespace brv {

// m_version holds major and minor, and m_build holds patch and tweak; only the first pair reaches
// any text.
CDRConfig::CDRConfig()
    : m_version{BREVINDEL_VERSION_MAJOR, BREVINDEL_VERSION_MINOR}, m_build{BREVINDEL_VERSION_PATCH,
                                                                           BREVINDEL_VERSION_TWEAK}
{
}

std::string CDRConfig::GetVersionText() const
{
    // With major 1 and minor 2 this gives "1.2"; patch and tweak are left out.
    return std::to_string(m_version[0]) + "." + std::to_string(m_version[1]);
}

std::string CDRConfig::GetCaption() const
{
    // With title "Brevindel" and version "1.2" the caption is "Brevindel 1.2".
    return GetProductTitle() + " " + GetVersionText();
}

bool CDRConfig::ShowScanResults()
{
    // Until SetScanResultsHandler has stored a handler, the answer is false.
    return m_showScanResults ? m_showScanResults() : false;
}

std::string CardDRConfig::GetHomePageUrl() const
{
    return BREVINDEL_HOME_URL;
}
std::string CardDRConfig::GetSupportPageUrl() const
{
    return BREVINDEL_SUPPORT_URL;
}
std::string CardDRConfig::GetHelpPageUrl() const
{
    return BREVINDEL_HELP_URL;
}
std::string CardDRConfig::GetSocialPageUrl1() const
{
    return BREVINDEL_SOCIAL_URL_1;
}
std::string CardDRConfig::GetSocialPageUrl2() const
{
    return BREVINDEL_SOCIAL_URL_2;
}
std::string CardDRConfig::GetNewsFeedUrl() const
{
    return BREVINDEL_NEWS_FEED_URL;
}
std::string CardDRConfig::GetSupportAddress() const
{
    return BREVINDEL_SUPPORT_EMAIL;
}
std::string CardDRConfig::GetSupportName() const
{
    return BREVINDEL_SUPPORT_NAME;
}

CardDRConfig& AppConfig()
{
    // A function-local static is built on the first call, with thread-safe initialisation, and the
    // same object lasts for the rest of the process.
    static CardDRConfig config;
    return config;
}

const char* BuildVersionText()
{
    return BREVINDEL_VERSION_TEXT;
}

} // namespace brv

namespace brv {

const char* BuildDescriptionText()
{
    return BREVINDEL_DESCRIPTION;
}

} // namespace brv
