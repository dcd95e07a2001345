// Sizes, times and durations as every page writes them.
#include <QtTest>

#include "formats.h"

using namespace brv::gui;

class TestFormats : public QObject {
    Q_OBJECT
  private slots:
    // In the expected texts, sizes below a KB keep four significant figures: 0 gives 0.000 B, 100
    // gives 100.0 B and 1023 gives 1023 B. From 1024 bytes the unit steps up by 1024.
    void sizes_data()
    {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << quint64(0) << "0.000 B";
        QTest::newRow("hundred bytes") << quint64(100) << "100.0 B";
        QTest::newRow("just below a KB") << quint64(1023) << "1023 B";
        QTest::newRow("one KB") << quint64(1024) << "1.000 KB";
        QTest::newRow("KB and a half") << quint64(1536) << "1.500 KB";
        // 3000 / 1024 = 2.9296875, which rounds to 2.930 at three decimals.
        QTest::newRow("three small files") << quint64(3000) << "2.930 KB";
        QTest::newRow("ten GB") << quint64(10) * (1ULL << 30) << "10.00 GB";
        // 2048 × 2^40 bytes: there is no unit past TB, so the number grows instead.
        QTest::newRow("beyond TB stays TB") << quint64(2048) * (1ULL << 40) << "2048 TB";
    }
    void sizes()
    {
        QFETCH(quint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatSize(bytes), text);
    }

    void saveSizes_data()
    {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("bytes") << quint64(1023) << "1023 Byte";
        QTest::newRow("KB") << quint64(1536) << "1.50 KB";
        QTest::newRow("MB") << quint64(5) * (1ULL << 20) << "5.00 MB";
        // 3 × 2^29 = 1.5 × 2^30, so this is 1.50 GB; the save texts keep two decimals, and bytes
        // read "Byte".
        QTest::newRow("GB") << quint64(3) * (1ULL << 29) << "1.50 GB";
    }
    void saveSizes()
    {
        QFETCH(quint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatSaveSize(bytes), text);
    }

    void durationsAndTimes()
    {
        QCOMPARE(formatDuration(0), QStringLiteral("00:00:00"));
        // 3600 × 25 + 61 = 90061 seconds: hours do not wrap at 24, so this gives 25:01:01.
        QCOMPARE(formatDuration(3600 * 25 + 61), QStringLiteral("25:01:01"));
        // A file time of zero gives an empty string rather than a date.
        QCOMPARE(formatFileTime(0), QString());
        // 2001-09-09 01:46:40 UTC is 1e9 seconds after 1970.
        const brv::FileTime t = (1000000000ULL + brv::kFileTimeUnixEpochSeconds) * 10000000ULL;
        // t counts 10,000,000 ticks per second from the file-time epoch, so the Unix offset
        // kFileTimeUnixEpochSeconds is added before scaling.
        QCOMPARE(formatFileTime(t), QStringLiteral("2001-09-09 01:46:40"));
    }
};

// QTEST_APPLESS_MAIN runs the slots without creating a QApplication.
QTEST_APPLESS_MAIN(TestFormats)
#include "test_gui_formats.moc"
