#pragma once
// Temp folders, shell commands with checked exit codes, and whole-file reads and writes:
// the plumbing of every test that builds images with real tools.
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace brv::test {

inline std::string shellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a command with mtools' geometry check off and a UTF-8 locale; returns its exit status.
inline int runShell(const std::string& cmd, std::string* output = nullptr)
{
    const std::string full =
        "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + cmd + (output ? "" : " >/dev/null") + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (output)
            output->append(buf, n);
    const int rc = pclose(p);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class TempDir {
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/brvtestXXXXXX";
        const char* d = mkdtemp(tmpl);
        if (d)
            m_path = d;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }
    bool ok() const { return !m_path.empty(); }

  private:
    std::string m_path;
};

inline std::vector<uint8_t> readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<uint8_t> data(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return in ? data : std::vector<uint8_t>{};
}

inline bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// A volume filled through a mount by one shell script run in dir: setup makes the image and
// mounts it on "mnt", each file is copied to mnt/PATH from a copy of its bytes beside the image,
// then teardown runs (it unmounts). Returns "" when all of it worked, else what it printed;
// after a failure "mnt" is unmounted so that the folder can be removed.
inline std::string fillThroughMount(const std::string& dir, const std::string& setup,
                                    const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files,
                                    const std::string& teardown)
{
    std::string script = "set -e\ncd \"$1\"\n" + setup + "\n";
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string copy = dir + "/orig" + std::to_string(i);
        if (!writeWholeFile(copy, files[i].second))
            return "cannot write " + copy;
        script += "cp " + shellQuote(copy) + " " + shellQuote("mnt/" + files[i].first) + "\n";
    }
    script += teardown + "\n";
    std::string log;
    if (runShell("bash -c " + shellQuote(script) + " _ " + shellQuote(dir) + " 2>&1", &log) == 0)
        return "";
    runShell("umount " + shellQuote(dir + "/mnt") + " 2>/dev/null");
    return log.empty() ? "the script failed" : log;
}

// The lines of text, without their line ends.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Lines of text that start with prefix.
inline std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    for (std::string& line : lines(text))
        if (line.rfind(prefix, 0) == 0)
            found.push_back(std::move(line));
    return found;
}

} // namespace brv::test
