/*
 * Turns the tree builder's counted steps into a whole percent that only rises. Begin resets count
 * and bar but keeps the total SetTotal last gave. Advance adds to the count and calls onBar only
 * when the rounded percent climbs. Finish marks the end and calls onFinish.
 */
#include "fs/fat/exfat_progress.h"

#include <utility>

namespace brv {

CRecoverProgressImpl::CRecoverProgressImpl(std::function<void(uint32_t)> onBar,
                                           std::function<void()> onFinish)
    : m_onBar(std::move(onBar)), m_onFinish(std::move(onFinish))
{
}

int CRecoverProgressImpl::Begin(const std::u16string&, uint64_t)
{
    m_count = 0;
    m_bar = 0;
    m_finished = false;
    return 0;
}

int CRecoverProgressImpl::Advance(uint64_t n)
{
    m_count += n;
    if (m_total == 0)
        return 0;
    // round(count / total * 100), kept at the bar's end when the count runs ahead.
    const long double exact = static_cast<long double>(m_count) * 100.0L / static_cast<long double>(m_total);
    const uint32_t percent = exact >= 100.0L ? 100u : static_cast<uint32_t>(exact + 0.5L);
    // Example: with total 3, counts 1, 2 and 3 give 33, 67 and 100. A total that SetTotal grows
    // can lower the percent, which then stays silent until it passes m_bar again.
    if (percent > m_bar) {
        m_bar = percent;
        if (m_onBar)
            m_onBar(m_bar);
    }
    return 0;
}

int CRecoverProgressImpl::Finish()
{
    m_finished = true;
    if (m_onFinish)
        m_onFinish();
    return 0;
}

int CRecoverProgressImpl::SetTotal(uint64_t total)
{
    m_total = total;
    return 0;
}

} // namespace brv
