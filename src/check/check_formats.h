/*
 * Declares one checker per format family, each taking the whole file as a byte span and returning
 * a CheckResult. It also defines three builders for results: intact with no reason, notChecked
 * with a reason, and damaged with a reason and an optional share.
 */
#pragma once
// The checkers of each format family, over a whole file in memory.
#include "check/file_check.h"

namespace brv::check {

CheckResult checkJpeg(ByteSpan data);
CheckResult checkPng(ByteSpan data);
CheckResult checkGzip(ByteSpan data);
CheckResult checkZip(ByteSpan data);
CheckResult checkGif(ByteSpan data);
CheckResult checkTiff(ByteSpan data);
CheckResult checkRaf(ByteSpan data);
CheckResult checkPdf(ByteSpan data);
CheckResult checkMp3(ByteSpan data);
CheckResult checkIsoMedia(ByteSpan data);
CheckResult checkRiff(ByteSpan data);
CheckResult checkOle(ByteSpan data);

inline CheckResult intact()
{
    return {CheckVerdict::Intact, {}, std::nullopt};
}
inline CheckResult notChecked(std::string reason)
{
    return {CheckVerdict::NotChecked, std::move(reason), std::nullopt};
}
// The share stays empty unless a checker measures one, as checkGif does with decoded pixels over
// the picture's area.
inline CheckResult damaged(std::string reason, std::optional<double> share = std::nullopt)
{
    return {CheckVerdict::Damaged, std::move(reason), share};
}

} // namespace brv::check
