/*
 * Checks a fresh SearchSettings' default switches and its 50000000-byte raw size limit, and that
 * IsTypeEnabled answers from enabledTypes.
 */
#include <gtest/gtest.h>

#include "scan/contract/search_settings.h"

using namespace brv;

TEST(SearchSettings, DefaultsAndTypeLookup)
{
    SearchSettings fresh;
    EXPECT_TRUE(fresh.useFoundBootSectors && fresh.checkEntryDates && fresh.checkEntryTimes);
    EXPECT_TRUE(fresh.useFirstFAT && fresh.useSecondFAT && fresh.useBitmapSize && fresh.groupRecordsByMft);
    EXPECT_FALSE(fresh.onlyRecordsInMft);
    EXPECT_TRUE(fresh.rawEnabled);
    EXPECT_FALSE(fresh.rawOnly);
    EXPECT_EQ(fresh.maxRawFileSize, 50000000u);
    EXPECT_TRUE(fresh.enabledTypes.empty());

    SearchSettings s;
    s.enabledTypes = {5, 1};
    EXPECT_TRUE(s.IsTypeEnabled(1));
    EXPECT_FALSE(s.IsTypeEnabled(2));
    // Cleared, enabledTypes enables no type, so an empty list is not read as all types.
    s.enabledTypes.clear();
    EXPECT_FALSE(s.IsTypeEnabled(5));
}
