#include "fs/fat/fat_file_properties.h"

#include "fs/fat/fat_entry.h"

namespace brv {

// A tree holds one per FAT entry: the benchmark's bytes per node follow this size.
static_assert(sizeof(void*) != 8 || sizeof(CFATFileProperties) <= 80);
static_assert(FatStepsToTime(FatTimeToSteps(kFatTimeEpoch)) == kFatTimeEpoch);

namespace {

bool hasForbiddenChar(std::u16string_view name)
{
    return name.find_first_of(u"?*|\\/:\"<>") != std::u16string_view::npos;
}

} // namespace

std::unique_ptr<CFATFileProperties> EntrySetToProperties(ByteSpan set)
{
    if (set.empty() || set.size() % kFatEntrySize != 0)
        return nullptr;
    const size_t count = set.size() / kFatEntrySize;
    std::u16string longName;
    bool tooLong = false;
    bool ended = false;
    // The entries hold the name backwards: the last one before the short entry has its start.
    // Reading from there, the name ends at its terminator; entries beyond it hold no name.
    for (size_t i = count - 1; i-- > 0;) {
        ByteSpan e = set.subspan(i * kFatEntrySize, kFatEntrySize);
        if (!IsLongNameEntry(e))
            return nullptr;
        if (tooLong || ended)
            continue;
        std::u16string part = LongNameEntryText(e, &ended);
        if (longName.size() + part.size() > kMaxLongName) {
            tooLong = true;
            continue;
        }
        longName += part;
    }
    ByteSpan e = set.subspan((count - 1) * kFatEntrySize, kFatEntrySize);
    if (IsLongNameEntry(e))
        return nullptr;

    auto p = std::make_unique<CFATFileProperties>();
    if (!tooLong && !longName.empty() && !hasForbiddenChar(longName))
        p->SetName(longName);
    else
        p->SetName(ShortNameText(e, false));
    p->SetSize(FatEntrySize(e));
    p->SetAttributes(FatEntryAttributes(e));
    p->SetTimes(FatDateTimeToFileTime(le16(e, 0x10), le16(e, 0x0E)),
                FatDateTimeToFileTime(le16(e, 0x18), le16(e, 0x16)), FatDateTimeToFileTime(le16(e, 0x12), 0));
    p->SetStateFlags(IsDeletedEntry(e) ? StateDeleted : 0);
    p->SetStartCluster(FatEntryStartCluster(e));
    return p;
}

} // namespace brv
