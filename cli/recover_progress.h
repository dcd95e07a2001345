#pragma once
// Save progress of the recovery writer on stderr, for `recover`, `search` and `carve`.
#include <cstdint>

#include "cli/cli_util.h"
#include "cli/scan_progress.h"
#include "output/recovery_writer.h"

namespace brv::cli {

// Draws written bytes against the bytes to write. After Ctrl-C it cancels saveToken when the
// next file starts, so the file being written is finished and no file is left half made.
class SaveProgressBar : public IRecoverSink {
  public:
    explicit SaveProgressBar(CancelToken& saveToken) : m_saveToken(saveToken) {}
    void OnFile(std::u16string_view) override
    {
        if (interruptToken.IsCancelled())
            m_saveToken.Cancel();
    }
    void OnPosition(uint64_t position, uint64_t total) override { m_bar.update(position, total ? total : 1); }
    void OnFinish(const Status&) override { m_bar.finish(); }

  private:
    CancelToken& m_saveToken;
    ProgressBar m_bar{"Saving", true};
};

} // namespace brv::cli
