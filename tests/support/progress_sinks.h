#pragma once
// Progress sinks for tests: one that records what an engine call reports, one that cancels
// after a number of reports (a cancel at a chosen point, on the engine's own thread).
#include <cstdint>
#include <string>
#include <vector>

#include "common/progress.h"

namespace brv::test {

struct RecordingSink : IProgressSink {
    struct Stage {
        uint32_t textId;
        std::u16string text;
        uint64_t total;
    };
    std::vector<Stage> stages;
    std::vector<std::pair<uint64_t, uint64_t>> positions; // position, total
    std::vector<Status> finishes;

    void OnStage(uint32_t textId, std::u16string_view text, uint64_t total) override
    {
        stages.push_back({textId, std::u16string(text), total});
    }
    void OnPosition(uint64_t position, uint64_t total) override { positions.emplace_back(position, total); }
    void OnFinish(const Status& status) override { finishes.push_back(status); }

    std::vector<uint32_t> textIds() const
    {
        std::vector<uint32_t> ids;
        for (const Stage& s : stages)
            ids.push_back(s.textId);
        return ids;
    }
};

// Cancels the token at the n-th stage or position report.
struct CancelAfterReports : IProgressSink {
    CancelToken& token;
    int left;
    CancelAfterReports(CancelToken& t, int n) : token(t), left(n) {}
    void OnStage(uint32_t, std::u16string_view, uint64_t) override { count(); }
    void OnPosition(uint64_t, uint64_t) override { count(); }
    void count()
    {
        if (--left == 0)
            token.Cancel();
    }
};

} // namespace brv::test
