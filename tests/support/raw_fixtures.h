#pragma once
// Fixtures for the carving tests: temp folders, real image files made by ImageMagick,
// and disk images that mix those files with random data.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/shell.h"

namespace brv::rawtest {

class TempDir {
  public:
    TempDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "brv-raw-XXXXXX").string();
        if (char* p = mkdtemp(templ.data()))
            m_path = p;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

using brv::test::shellQuote;

inline int runShell(const std::string& cmd)
{
    const int rc = std::system(cmd.c_str());
    return rc == -1 ? -1 : WEXITSTATUS(rc);
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool writeFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// Makes `name` in dir from a deterministic plasma picture with extra convert options.
// Fails the test (not skips) when ImageMagick is missing or fails.
// `format` is an ImageMagick output prefix such as "BMP3:" (empty: from the extension).
inline std::vector<uint8_t> makeImage(const TempDir& dir, const std::string& name,
                                      const std::string& options = "", const std::string& size = "160x120",
                                      const std::string& format = "")
{
    const std::string src = dir.file("src-" + size + ".png");
    if (!std::filesystem::exists(src)) {
        const int rc =
            runShell("convert -seed 7 -size " + size + " plasma:fractal " + shellQuote(src) + " 2>&1");
        EXPECT_EQ(rc, 0) << "convert is required for the carving tests";
    }
    const std::string out = dir.file(name);
    const int rc =
        runShell("convert " + shellQuote(src) + " " + options + " " + format + shellQuote(out) + " 2>&1");
    EXPECT_EQ(rc, 0) << "convert failed for " << name;
    auto data = readFile(out);
    EXPECT_FALSE(data.empty()) << name;
    return data;
}

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// Random bytes in which no sector starts like a file header: every sector begins with
// a zero word, which no analyser is asked about.
inline std::vector<uint8_t> quietRandom(size_t n, uint32_t seed)
{
    auto v = randomBytes(n, seed);
    for (size_t s = 0; s + 4 <= n; s += 512)
        v[s] = v[s + 1] = v[s + 2] = v[s + 3] = 0;
    return v;
}

inline void place(std::vector<uint8_t>& image, uint64_t sector, const std::vector<uint8_t>& file)
{
    const size_t at = static_cast<size_t>(sector * 512);
    if (image.size() < at + file.size())
        image.resize(at + file.size());
    std::copy(file.begin(), file.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

} // namespace brv::rawtest
