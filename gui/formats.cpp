/*
 * Turns byte counts, stored file times and seconds into the display strings the pages share.
 */
#include "formats.h"

#include "common/text.h"

namespace brv::gui {

QString formatSize(uint64_t bytes)
{
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double x = static_cast<double>(bytes);
    size_t unit = 0;
    // The loop stops at TB: 2^50 bytes stays "1024 TB" instead of going on to a larger unit.
    while (x >= 1024 && unit + 1 < std::size(units)) {
        x /= 1024;
        ++unit;
    }
    // 1536 bytes is 1.5 KB, which is below 10, so three decimals give "1.500 KB". 1023 stays in B
    // and is at least 1000, so it gets no decimals.
    int decimals = x < 10 ? 3 : x < 100 ? 2 : x < 1000 ? 1 : 0;
    return QStringLiteral("%1 %2").arg(x, 0, 'f', decimals).arg(QLatin1String(units[unit]));
}

QString formatSaveSize(uint64_t bytes)
{
    constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
    const double x = static_cast<double>(bytes);
    if (bytes >= GiB)
        return QStringLiteral("%1 GB").arg(x / GiB, 0, 'f', 2);
    if (bytes >= MiB)
        return QStringLiteral("%1 MB").arg(x / MiB, 0, 'f', 2);
    if (bytes >= KiB)
        return QStringLiteral("%1 KB").arg(x / KiB, 0, 'f', 2);
    // Below 1024 the count is an integer, and the unit is always "Byte", even for several.
    return QStringLiteral("%1 Byte").arg(bytes);
}

QString formatFileTime(FileTime time)
{
    return QString::fromStdString(fileTimeToDisplay(time));
}

QString formatDuration(uint64_t seconds)
{
    // Hours do not wrap into days: 90000 seconds gives "25:00:00".
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace brv::gui
