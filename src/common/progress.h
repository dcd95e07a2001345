#pragma once
// The one progress and cancel contract of every long engine call (scan, tree builds, RAW
// tree, saving). Engine calls run on the caller's thread and report to an IProgressSink on
// that thread; any other thread may cancel through the CancelToken. Every such call ends
// with a Status that tells a finished run, a cancelled one and a failed one apart.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brv {

enum class StatusCode { Ok, Cancelled, Failed };

struct Status {
    StatusCode code = StatusCode::Ok;
    std::string reason; // why it failed, for a person to read; empty otherwise

    static Status Ok() { return {}; }
    static Status Cancelled() { return {StatusCode::Cancelled, {}}; }
    static Status Failed(std::string why) { return {StatusCode::Failed, std::move(why)}; }

    bool ok() const { return code == StatusCode::Ok; }
    bool cancelled() const { return code == StatusCode::Cancelled; }
    bool failed() const { return code == StatusCode::Failed; }
};

// "ok", "cancelled" or "failed: <reason>".
std::string ToString(const Status& status);

// A value and how the call that made it ended. A cancelled call may still carry a partial
// value where the operation keeps what it found (the combined scan does).
template <class T>
struct Outcome {
    T value{};
    Status status;

    bool ok() const { return status.ok(); }
};

// Set from any thread, read by the engine between units of work.
class CancelToken {
public:
    void Cancel() noexcept { m_cancelled.store(true, std::memory_order_relaxed); }
    void Reset() noexcept { m_cancelled.store(false, std::memory_order_relaxed); }
    bool IsCancelled() const noexcept { return m_cancelled.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_cancelled{false};
};

// Where an engine call reports. Called on the engine's thread only; a GUI forwards through
// queued signals, the CLI draws a bar. Every method has an empty default.
class IProgressSink {
public:
    virtual ~IProgressSink() = default;
    // A new stage: its text (textId is the string number a user interface may translate,
    // 0 for none; text is the English default) and its range (0 when unknown).
    virtual void OnStage(uint32_t textId, std::u16string_view text, uint64_t total)
    {
        (void)textId;
        (void)text;
        (void)total;
    }
    virtual void OnPosition(uint64_t position, uint64_t total)
    {
        (void)position;
        (void)total;
    }
    // Counters of the running operation (the scan's statistics); meaning per operation.
    virtual void OnCounters(std::span<const uint64_t> counters) { (void)counters; }
    // The call is about to return.
    virtual void OnFinish(const Status& status) { (void)status; }
};

// What a long engine call is handed: an optional sink, an optional cancel token, and the
// position bookkeeping. Position reports are thinned to about one per thousandth of the
// range, so a sink behind a queued connection is never flooded.
class Progress {
public:
    Progress() = default;
    Progress(IProgressSink* sink, const CancelToken* cancel) : m_sink(sink), m_cancel(cancel) {}

    bool Cancelled() const { return m_cancel && m_cancel->IsCancelled(); }
    const CancelToken* Token() const { return m_cancel; }
    IProgressSink* Sink() const { return m_sink; }

    void Stage(uint32_t textId, std::u16string_view text, uint64_t total);
    void SetTotal(uint64_t total);
    void SetPosition(uint64_t position);
    void Advance(uint64_t n = 1) { SetPosition(m_position + n); }
    void Counters(std::span<const uint64_t> counters);
    void Finish(const Status& status);

    uint64_t Total() const { return m_total; }
    uint64_t Position() const { return m_position; }

private:
    void report(bool force);

    IProgressSink* m_sink = nullptr;
    const CancelToken* m_cancel = nullptr;
    uint64_t m_total = 0;
    uint64_t m_position = 0;
    uint64_t m_reported = UINT64_MAX;
};

} // namespace brv
