#pragma once
// Shell helpers for tests that build real images with mkfs, sfdisk, FUSE mounts and
// The Sleuth Kit. Every command's exit code is checked by the caller.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/shell.h"

namespace brv::test::disk {

inline std::string quote(const std::string& s) { return shellQuote(s); }

struct CommandResult {
    int status = -1;
    std::string output; // stdout and stderr
};

inline CommandResult run(const std::string& command)
{
    CommandResult r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// Runs a command that must succeed; the test fails with its output otherwise.
inline std::string mustRun(const std::string& command)
{
    CommandResult r = run(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    return r.output;
}

using brv::test::TempDir;

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool writeFile(const std::string& path, const std::vector<uint8_t>& data, bool append = false)
{
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// Copies `data` into `image` at a byte offset without truncating it.
inline bool writeAt(const std::string& image, uint64_t offset, const std::vector<uint8_t>& data)
{
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

// Mounts an exFAT image through exfat-fuse. Running as root, exfat-fuse wants a block
// device, so the image is attached to a loop device first.
class ExfatFuseMount {
  public:
    ExfatFuseMount(const std::string& image, const std::string& dir) : m_dir(dir)
    {
        std::filesystem::create_directories(dir);
        CommandResult r = run("losetup -f --show " + quote(image));
        if (r.status != 0) {
            ADD_FAILURE() << "losetup: " << r.output;
            return;
        }
        m_loop = r.output.substr(0, r.output.find('\n'));
        r = run("mount.exfat-fuse " + quote(m_loop) + " " + quote(dir));
        if (r.status != 0) {
            ADD_FAILURE() << "mount.exfat-fuse: " << r.output;
            return;
        }
        m_mounted = true;
    }
    ~ExfatFuseMount() { unmount(); }
    bool ok() const { return m_mounted; }
    // Unmounts and detaches; the image then holds everything written.
    void unmount()
    {
        if (m_mounted) {
            EXPECT_EQ(run("umount " + quote(m_dir)).status, 0);
            m_mounted = false;
        }
        if (!m_loop.empty()) {
            EXPECT_EQ(run("losetup -d " + quote(m_loop)).status, 0);
            m_loop.clear();
        }
    }
    std::string operator/(const std::string& name) const { return m_dir + "/" + name; }

  private:
    std::string m_dir;
    std::string m_loop;
    bool m_mounted = false;
};

} // namespace brv::test::disk
