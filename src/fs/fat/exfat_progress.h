#pragma once
// The progress sink of the exFAT tree build. It keeps a running count against a
// total that the builder grows as it discovers folders, and shows whole percents.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "catalogue/dir_build_callback.h"

namespace brv {

class CRecoverProgressImpl : public IDIRBuildCallback {
  public:
    // onBar gets each new bar position (percent, rising only); onFinish is where a
    // dialog would close. Both run on the builder's thread.
    explicit CRecoverProgressImpl(std::function<void(uint32_t)> onBar = {},
                                  std::function<void()> onFinish = {});

    int Begin(const std::u16string& text, uint64_t total) override;
    int Advance(uint64_t n) override;
    int SetPosition(uint64_t) override { return 0; }
    int Finish() override;
    int Poll() override { return 0; }
    uint64_t GetTotal() override { return m_total; }
    int SetTotal(uint64_t total) override;
    int IsCancelled() override { return m_cancelled.load() ? 1 : 0; }
    std::u16string LoadText(uint32_t stringId) override { return DefaultUiText(stringId); }

    // May be called from another thread than the builder's.
    void Cancel() { m_cancelled.store(true); }
    uint32_t BarPosition() const { return m_bar; }
    uint64_t Count() const { return m_count; }
    bool Finished() const { return m_finished; }

  private:
    std::function<void(uint32_t)> m_onBar;
    std::function<void()> m_onFinish;
    uint64_t m_total = 1;
    uint64_t m_count = 0;
    uint32_t m_bar = 0;
    bool m_finished = false;
    std::atomic<bool> m_cancelled{false};
};

} // namespace brv
