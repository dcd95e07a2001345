/*
 * Turns a Status into text and implements Progress, which keeps the current stage's total and
 * position and forwards them to the optional sink. Position reports are thinned so that about one
 * per thousandth of the total goes out. Stage resets the bookkeeping, so the first position after
 * it is always reported.
 */
#include "common/progress.h"

namespace brv {

std::string ToString(const Status& status)
{
    switch (status.code) {
    case StatusCode::Ok: return "ok";
    case StatusCode::Cancelled: return "cancelled";
    case StatusCode::Failed: break;
    }
    return status.reason.empty() ? "failed" : "failed: " + status.reason;
}

void Progress::Stage(uint32_t textId, std::u16string_view text, uint64_t total)
{
    m_total = total;
    m_position = 0;
    m_reported = UINT64_MAX;
    if (m_sink)
        m_sink->OnStage(textId, text, total);
}

void Progress::SetTotal(uint64_t total)
{
    m_total = total;
    report(true);
}

void Progress::SetPosition(uint64_t position)
{
    m_position = position;
    report(false);
}

void Progress::Counters(std::span<const uint64_t> counters)
{
    if (m_sink)
        m_sink->OnCounters(counters);
}

void Progress::Finish(const Status& status)
{
    report(true);
    if (m_sink)
        m_sink->OnFinish(status);
}

void Progress::report(bool force)
{
    if (!m_sink)
        return;
    // With a total under 1000 the step is 0, so only a repeat of the last reported position is
    // dropped. A position behind the last report, or one equal to the total, always goes out.
    const uint64_t step = m_total / 1000;
    if (!force && m_reported != UINT64_MAX && m_position >= m_reported && m_position - m_reported <= step &&
        m_position != m_total)
        return;
    m_reported = m_position;
    m_sink->OnPosition(m_position, m_total);
}

} // namespace brv
