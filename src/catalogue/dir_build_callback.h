#pragma once
// Progress and cancel sink of every tree builder. Builders accept a null pointer
// and then skip every call. Int results are Poll's: -1 once the user cancelled.
#include <cstdint>
#include <string>

#include "common/progress.h"

namespace brv {

class IDIRBuildCallback {
public:
    virtual ~IDIRBuildCallback() = default;
    virtual int Begin(const std::u16string& text, uint64_t total) = 0;
    virtual int Advance(uint64_t n) = 0;
    virtual int SetPosition(uint64_t pos) = 0;
    virtual int Finish() = 0;
    virtual int Poll() = 0;
    virtual uint64_t GetTotal() { return 1; }
    virtual int SetTotal(uint64_t total)
    {
        (void)total;
        return 0;
    }
    virtual int IsCancelled() { return 0; }
    // User-visible text by string-table number (1601 "Reading partition information...", ...).
    virtual std::u16string LoadText(uint32_t stringId) = 0;
};

// The engine's English texts for the string numbers builders ask for.
std::u16string DefaultUiText(uint32_t stringId);

// A callback for callers without a dialog: the default texts, an optional cancel flag,
// and an optional progress function.
class CSimpleBuildCallback : public IDIRBuildCallback {
public:
    int Begin(const std::u16string& text, uint64_t total) override;
    int Advance(uint64_t n) override;
    int SetPosition(uint64_t pos) override;
    int Finish() override;
    int Poll() override { return m_cancelled ? -1 : 0; }
    uint64_t GetTotal() override { return m_total; }
    int SetTotal(uint64_t total) override
    {
        m_total = total;
        return 0;
    }
    int IsCancelled() override { return m_cancelled ? 1 : 0; }
    std::u16string LoadText(uint32_t stringId) override { return DefaultUiText(stringId); }

    void Cancel() { m_cancelled = true; }
    uint64_t Position() const { return m_position; }
    const std::u16string& Text() const { return m_text; }

private:
    std::u16string m_text;
    uint64_t m_total = 1;
    uint64_t m_position = 0;
    bool m_cancelled = false;
};

// Lets a builder that speaks IDIRBuildCallback report into a Progress and see its cancel.
class CProgressBuildCallback : public IDIRBuildCallback {
public:
    explicit CProgressBuildCallback(Progress& progress) : m_progress(progress) {}
    int Begin(const std::u16string& text, uint64_t total) override
    {
        m_progress.Stage(0, text, total);
        return poll();
    }
    int Advance(uint64_t n) override
    {
        m_progress.Advance(n);
        return poll();
    }
    int SetPosition(uint64_t pos) override
    {
        m_progress.SetPosition(pos);
        return poll();
    }
    int Finish() override { return poll(); }
    int Poll() override { return poll(); }
    uint64_t GetTotal() override { return m_progress.Total() ? m_progress.Total() : 1; }
    int SetTotal(uint64_t total) override
    {
        m_progress.SetTotal(total);
        return poll();
    }
    int IsCancelled() override { return m_progress.Cancelled() ? 1 : 0; }
    std::u16string LoadText(uint32_t id) override { return DefaultUiText(id); }

private:
    int poll() { return m_progress.Cancelled() ? -1 : 0; }
    Progress& m_progress;
};

} // namespace brv
