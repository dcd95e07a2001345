#pragma once
// The file selection options of `tree` and `recover`: parsing their values and testing a file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/search_criteria.h"
#include "cli/commands.h"

namespace brv::cli {

// Bytes: digits with an optional K, M or G (binary: 1024, 1024², 1024³), any case.
std::optional<uint64_t> parseByteSize(std::string_view s);
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS", UTC (a trailing 'Z' is allowed).
std::optional<FileTime> parseUtcTime(std::string_view s);
// "WIDTHxHEIGHT" (an 'x' or 'X' between two positive numbers), e.g. "800x600".
std::optional<std::pair<uint32_t, uint32_t>> parsePictureSize(std::string_view s);
// "live", "deleted", "lost", "raw", or several of them separated by commas; adds to `bits`.
bool parseStates(std::string_view s, uint32_t& bits, std::string& error);

class FileMatcher {
  public:
    // False from Ready() when the name could not be made into an expression.
    explicit FileMatcher(const FileSelection& select);
    bool Ready() const { return m_ready; }
    // `path` is the file's '/'-joined path below the root, as --include globs see it.
    bool Matches(const CFileNode& file, const std::string& path) const;
    // Where what the files hold is read from, for the options that ask about it; without
    // one those options pass no file.
    void SetInfoSource(const IFileInfoSource* info) { m_content.info = info; }

  private:
    const FileSelection& m_select;
    std::vector<SearchCriteria> m_criteria; // each must pass
    SearchCriteria m_content;               // what the file holds: tested last, it reads the device
    bool m_ready = true;
};

} // namespace brv::cli
