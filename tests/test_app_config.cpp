// The configuration answers: version from the build, the texts built from it, and the
// results hook the interface may offer.
#include <gtest/gtest.h>

#include <string>

#include "app/config.h"

using namespace brv;

TEST(AppConfig, VersionComesFromTheBuild)
{
    const CardDRConfig& config = AppConfig();
    const std::string full = BuildVersionText(); // "major.minor[.patch[.tweak]]"
    const std::string majorMinor =
        std::to_string(config.VersionMajor()) + "." + std::to_string(config.VersionMinor());
    EXPECT_EQ(config.GetVersionText(), majorMinor);
    EXPECT_EQ(full.rfind(majorMinor, 0), 0u) << full;
    // The prefix check alone would let "1.2" pass inside "1.23", so the next character must be a
    // dot or the text must end there.
    EXPECT_TRUE(full.size() == majorMinor.size() || full[majorMinor.size()] == '.') << full;
    EXPECT_EQ(config.GetCaption(), "Brevindel " + majorMinor);
    EXPECT_EQ(config.GetProductTitle(), "Brevindel");
    EXPECT_EQ(config.GetFamilyName(), "Ondrix");
    EXPECT_EQ(config.GetTranslationUrl(), "");
    for (const std::string& url :
         {config.GetHomePageUrl(), config.GetSupportPageUrl(), config.GetHelpPageUrl(),
          config.GetSocialPageUrl1(), config.GetSocialPageUrl2(), config.GetNewsFeedUrl()})
        EXPECT_EQ(url.rfind("http", 0), 0u) << url;
    EXPECT_NE(config.GetSupportAddress().find('@'), std::string::npos);
    EXPECT_EQ(&AppConfig(), &config); // one per process
}

TEST(AppConfig, ScanResultsNeedAPageThatOffersToShowThem)
{
    CardDRConfig config;
    // A default-constructed config has no handler and answers false; once one is set,
    // ShowScanResults calls it exactly once and returns its answer.
    EXPECT_FALSE(config.ShowScanResults());
    int calls = 0;
    config.SetScanResultsHandler([&] { return ++calls > 0; });
    EXPECT_TRUE(config.ShowScanResults());
    EXPECT_EQ(calls, 1);
}
