#pragma once
// Save progress of the recovery writer on stderr, for `recover`, `search` and `carve`.
#include <cstdint>

#include "cli/cli_util.h"
#include "output/recovery_writer.h"

namespace brv::cli {

// Draws written bytes against the bytes to write; never cancels.
class SaveProgressBar : public IRecoverSink {
  public:
    void OnPosition(uint64_t position, uint64_t total) override { m_bar.update(position, total ? total : 1); }
    void OnFinish(const Status&) override { m_bar.finish(); }

  private:
    ProgressBar m_bar{"Saving", true};
};

} // namespace brv::cli
