#pragma once
// The answers that differ between editions of the product: names, version, web addresses
// and the support mailbox. Built once per process and never changed afterwards.
#include <cstdint>
#include <functional>
#include <string>

namespace brv {

class CDRConfig {
  public:
    // The version comes from the build (the CMake project version).
    CDRConfig();
    virtual ~CDRConfig() = default;
    CDRConfig(const CDRConfig&) = delete;
    CDRConfig& operator=(const CDRConfig&) = delete;

    // Texts are UTF-8; an empty text is a valid answer.
    virtual std::string GetHomePageUrl() const = 0;
    virtual std::string GetSupportPageUrl() const = 0;
    virtual std::string GetHelpPageUrl() const = 0;
    virtual std::string GetSocialPageUrl1() const = 0;
    virtual std::string GetSocialPageUrl2() const = 0;
    virtual std::string GetNewsFeedUrl() const = 0;
    virtual std::string GetTranslationUrl() const = 0;
    virtual std::string GetSupportAddress() const = 0;
    virtual std::string GetSupportName() const = 0;
    // "major.minor".
    virtual std::string GetVersionText() const;
    virtual std::string GetProductTitle() const = 0;
    virtual std::string GetFamilyName() const = 0;
    // The main window's caption: the product title, a space and the version text.
    virtual std::string GetCaption() const;
    // Asks the interface to show the page with a scan's result; false when no page has
    // offered to (the wizard shows its results itself).
    virtual bool ShowScanResults();
    void SetScanResultsHandler(std::function<bool()> handler) { m_showScanResults = std::move(handler); }

    uint16_t VersionMajor() const { return m_version[0]; }
    uint16_t VersionMinor() const { return m_version[1]; }
    // Build and revision numbers: in no text.
    uint16_t VersionBuild() const { return m_build[0]; }
    uint16_t VersionRevision() const { return m_build[1]; }

  private:
    uint16_t m_version[2];
    uint16_t m_build[2];
    std::function<bool()> m_showScanResults;
};

class CardDRConfig : public CDRConfig {
  public:
    std::string GetHomePageUrl() const override;
    std::string GetSupportPageUrl() const override;
    std::string GetHelpPageUrl() const override;
    std::string GetSocialPageUrl1() const override;
    std::string GetSocialPageUrl2() const override;
    std::string GetNewsFeedUrl() const override;
    std::string GetTranslationUrl() const override { return {}; }
    std::string GetSupportAddress() const override;
    std::string GetSupportName() const override;
    std::string GetProductTitle() const override { return "Brevindel"; }
    std::string GetFamilyName() const override { return "Ondrix"; }
};

// The process-wide configuration, built on first use.
CardDRConfig& AppConfig();

// The full version ("0.1", "1.2.3") as the build knows it, for --version lines.
const char* BuildVersionText();
// One line on what the program does, for --help and package descriptions.
const char* BuildDescriptionText();

} // namespace brv
