#pragma once
// The file selection options of `tree` and `recover`: parsing their values and testing a file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/search_criteria.h"
#include "cli/commands.h"

namespace brv::cli {

// Bytes: digits with an optional K, M or G (binary: 1024, 1024², 1024³), any case.
std::optional<uint64_t> parseByteSize(std::string_view s);
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS", UTC (a trailing 'Z' is allowed).
std::optional<FileTime> parseUtcTime(std::string_view s);
// "live", "deleted", "lost", "raw", or several of them separated by commas; adds to `bits`.
bool parseStates(std::string_view s, uint32_t& bits, std::string& error);

class FileMatcher {
  public:
    // False from Ready() when the name could not be made into an expression.
    explicit FileMatcher(const FileSelection& select);
    bool Ready() const { return m_ready; }
    // `path` is the file's '/'-joined path below the root, as --include globs see it.
    bool Matches(const CFileNode& file, const std::string& path) const;

  private:
    const FileSelection& m_select;
    std::vector<SearchCriteria> m_criteria; // each must pass
    bool m_ready = true;
};

} // namespace brv::cli
