#pragma once
// Save progress of the recovery writer on stderr, for `recover` and `carve`.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "cli/cli_util.h"
#include "output/recovery_writer.h"

namespace brv::cli {

class CliRecoverCallback : public IFileRecoverCallback {
public:
    int BeginSave(uint32_t, uint64_t totalBytes) override
    {
        m_total = totalBytes;
        return 0;
    }
    int AddFiles(uint32_t) override { return 0; }
    int AddBytes(uint64_t n) override
    {
        m_done += n;
        m_bar.update(m_done, m_total ? m_total : 1);
        return 0;
    }
    int SubtractBytes(uint64_t n) override
    {
        m_done -= n < m_done ? n : m_done;
        return 0;
    }
    int SetCurrentName(std::u16string_view) override { return 0; }
    int Poll() override { return 0; }
    uint64_t Bytes() const { return m_done; }
    void Finish() { m_bar.finish(); }

private:
    ProgressBar m_bar{"Saving", true};
    uint64_t m_total = 0;
    uint64_t m_done = 0;
};

// One line per saved file that holds zeros where the device gave nothing.
inline void printDamagedFiles(FILE* out, const RecoveryWriter& writer)
{
    for (const DamagedFile& d : writer.GetDamagedFiles())
        std::fprintf(out, "damaged: %s (%" PRIu64 " unreadable sectors)\n", d.path.c_str(),
                     d.unreadableSectors);
}

} // namespace brv::cli
