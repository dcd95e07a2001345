// Disks partitioned with sfdisk, each partition formatted as its own image with
// mkfs.fat / mkntfs / mkfs.exfat and copied into place; checked against mmls and
// through the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "storage/disk_dev.h"
#include "fs/volume_opener.h"
#include "support/disk_tools.h"

using namespace brv;
using namespace brv::test::disk;

namespace {

struct PlannedPartition {
    uint64_t start;
    uint64_t tableSectors; // as the table says
    std::string tableType; // sfdisk type
    std::string format;    // "fat16", "fat32", "ntfs", "exfat", "" for none
    std::string label;
    uint64_t fsSectors;    // the file system's own size when smaller than the partition
    uint32_t expectedType; // FileSystemType the probe must find
    bool listed;           // false for entries the analysis must ignore
};

// Formats the partition's image. FAT volumes get their own size when the test wants
// one smaller than the partition; NTFS and exFAT fill the image.
void formatImage(const std::string& path, const PlannedPartition& p)
{
    const uint64_t sectors = p.tableSectors;
    const std::string q = quote(path);
    if (p.format == "fat16" || p.format == "fat32") {
        mustRun("mkfs.fat -F " + p.format.substr(3) + " -s 1 -n " + quote(p.label) + " -C " + q + " " +
                std::to_string((p.fsSectors ? p.fsSectors : sectors) / 2));
    } else if (p.format == "ntfs") {
        mustRun("truncate -s " + std::to_string(sectors * 512) + " " + q);
        mustRun("mkntfs -F -Q -q -s 512 -p " + std::to_string(p.start) + " -H 255 -S 63 -L " +
                quote(p.label) + " " + q);
    } else if (p.format == "exfat") {
        mustRun("truncate -s " + std::to_string(sectors * 512) + " " + q);
        mustRun("mkfs.exfat -L " + quote(p.label) + " " + q);
    }
}

// Builds the disk: the table through sfdisk, then each formatted partition copied in.
void makeDisk(const TempDir& tmp, const std::string& disk, uint64_t diskSectors,
              const std::string& tableHeader, const std::vector<PlannedPartition>& parts,
              const std::string& extraScript = "")
{
    mustRun("truncate -s " + std::to_string(diskSectors * 512) + " " + quote(disk));
    std::string script = tableHeader + "\n";
    for (const PlannedPartition& p : parts) {
        if (!p.tableType.empty())
            script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.tableSectors) +
                      ", type=" + p.tableType + "\n";
    }
    script += extraScript;
    const std::string scriptPath = tmp / "table.sfdisk";
    ASSERT_TRUE(writeFile(scriptPath, std::vector<uint8_t>(script.begin(), script.end())));
    mustRun("sfdisk -q " + quote(disk) + " < " + quote(scriptPath));
    int n = 0;
    for (const PlannedPartition& p : parts) {
        if (p.format.empty())
            continue;
        const std::string img = tmp / ("part" + std::to_string(n++) + ".img");
        formatImage(img, p);
        mustRun("dd if=" + quote(img) + " of=" + quote(disk) + " bs=512 seek=" + std::to_string(p.start) +
                " conv=notrunc status=none");
    }
}

struct MmlsRow {
    uint64_t start;
    uint64_t length;
};

std::vector<MmlsRow> mmls(const std::string& disk)
{
    std::vector<MmlsRow> rows;
    std::istringstream lines(mustRun("mmls " + quote(disk)));
    const std::regex row(R"(^\d+:\s+\d+(:\d+)?\s+(\d+)\s+(\d+)\s+(\d+))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row))
            rows.push_back({std::stoull(m[2]), std::stoull(m[4])});
    }
    return rows;
}

void expectRecords(const std::string& disk, const std::vector<PlannedPartition>& parts)
{
    CDiskDev dev(disk);
    ASSERT_TRUE(dev.IsOpen());
    const uint64_t diskSectors = dev.GetSectorCount();
    PartitionList records;
    AnalyzePartitionTable(&dev, records);
    std::vector<const PlannedPartition*> listed;
    for (const PlannedPartition& p : parts)
        if (p.listed)
            listed.push_back(&p);
    ASSERT_EQ(records.size(), listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        const PlannedPartition& p = *listed[i];
        const PartitionRecord& r = *records[i];
        SCOPED_TRACE(p.label);
        EXPECT_EQ(r.startSector, p.start);
        const uint64_t expectedCount = p.fsSectors && p.start + p.fsSectors < diskSectors
                                           ? p.fsSectors
                                           : std::min(p.tableSectors, diskSectors - p.start);
        EXPECT_EQ(r.sectorCount, expectedCount);
        EXPECT_EQ(r.fileSystemType, p.expectedType);
        EXPECT_EQ(toUtf8(r.volumeLabel), p.label);
        // The window reads the partition's first sector.
        std::vector<uint8_t> a(512), b(512);
        ASSERT_TRUE(r.device->ReadSectors(a.data(), 0, 1));
        ASSERT_TRUE(dev.ReadSectors(b.data(), p.start, 1));
        EXPECT_EQ(a, b);
    }
}

} // namespace

TEST(PartitionImages, MbrWithLogicalPartitionsMatchesMmls)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string disk = tmp / "mbr.img";
    // Order of the table: primary 1, extended 2 (two logicals), primary 3. FAT sizes are
    // multiples of 32 sectors, which mkfs.fat keeps as they are.
    const std::vector<PlannedPartition> parts = {
        {2048, 40960, "6", "fat16", "P1FAT16", 0, FsFat16, true},
        {43008, 45056, "5", "", "", 0, 0, false}, // the extended container
        {45056, 10240, "", "ntfs", "P5NTFS", 10239, FsNtfs, true},
        {57344, 14336, "", "exfat", "P6EXFAT", 0, FsExfat, true},
        {90112, 71680, "c", "fat32", "P3FAT32", 69984, FsFat32, true},
    };
    // Logical partitions go after the primaries in sfdisk's script.
    std::vector<PlannedPartition> table = {parts[0], parts[1], parts[4]};
    makeDisk(tmp, disk, 200000, "label: dos", table,
             "start=45056, size=10240, type=7\nstart=57344, size=14336, type=7\n");
    for (const PlannedPartition& p : {parts[2], parts[3]}) {
        const std::string img = tmp / "logical.img";
        formatImage(img, p);
        mustRun("dd if=" + quote(img) + " of=" + quote(disk) + " bs=512 seek=" + std::to_string(p.start) +
                " conv=notrunc status=none");
    }
    const std::vector<PlannedPartition> expected = {parts[0], parts[2], parts[3], parts[4]};
    expectRecords(disk, expected);

    // mmls sees the same partitions at the same places, with the table's lengths.
    const auto rows = mmls(disk);
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].start, expected[i].start);
        EXPECT_EQ(rows[i].length, expected[i].tableSectors);
    }
}

TEST(PartitionImages, GptSkipsUnknownTypesAndMatchesMmls)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string disk = tmp / "gpt.img";
    const std::string basic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
    const std::vector<PlannedPartition> parts = {
        {2048, 71680, basic, "fat32", "G1FAT32", 69984, FsFat32, true},
        {73728, 10240, basic, "ntfs", "G2NTFS", 10239, FsNtfs, true},
        {83968, 14336, "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "exfat", "G3LINUX", 0, FsExfat, false},
        {98304, 16384, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "exfat", "G4EXFAT", 0, FsExfat, true},
        {114688, 8192, basic, "", "", 0, FsNone, true}, // never formatted
    };
    makeDisk(tmp, disk, 131072, "label: gpt", parts);
    expectRecords(disk, parts);

    const auto rows = mmls(disk);
    ASSERT_EQ(rows.size(), parts.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].start, parts[i].start);
        EXPECT_EQ(rows[i].length, parts[i].tableSectors);
    }
}

TEST(PartitionImages, CardsWithoutATable)
{
    struct Case {
        std::string format;
        uint64_t fsSectors;
        uint32_t type;
    };
    const Case cases[] = {
        {"fat32", 80000, FsFat32},
        {"exfat", 30000, FsExfat},
        {"ntfs", 20000, FsNtfs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        TempDir tmp;
        ASSERT_TRUE(tmp.ok());
        const std::string disk = tmp / "card.img";
        PlannedPartition p{0, c.fsSectors, "", c.format, "CARD", 0, c.type, true};
        formatImage(disk, p);
        // The card is larger than its file system.
        mustRun("truncate -s " + std::to_string((c.fsSectors + 4096) * 512) + " " + quote(disk));
        CDiskDev dev(disk);
        ASSERT_TRUE(dev.IsOpen());
        dev.GetSectorCount();
        PartitionList records;
        ASSERT_EQ(AnalyzePartitionTable(&dev, records), 1u);
        EXPECT_EQ(records[0]->startSector, 0u);
        // NTFS counts its sectors without the backup boot sector.
        EXPECT_EQ(records[0]->sectorCount, c.format == "ntfs" ? c.fsSectors - 1 : c.fsSectors);
        EXPECT_EQ(records[0]->fileSystemType, c.type);
        EXPECT_EQ(toUtf8(records[0]->volumeLabel), "CARD");
    }
}

TEST(PartitionImages, CommandLineListsTheRecords)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string disk = tmp / "cli.img";
    const std::vector<PlannedPartition> parts = {
        {2048, 40960, "6", "fat16", "ONE", 0, FsFat16, true},
        {43008, 14336, "7", "exfat", "Two \"q\"", 0, FsExfat, true},
    };
    makeDisk(tmp, disk, 65536, "label: dos", parts);
    const std::string cli = BREVINDEL_CLI_PATH;
    const std::string json = mustRun(quote(cli) + " partitions " + quote(disk) + " --json");
    EXPECT_NE(
        json.find("{\"index\": 1, \"start\": 2048, \"sectors\": 40960, \"bytes\": 20971520, \"fileSystem\": "
                  "\"FAT16\", \"fileSystemType\": 1, \"label\": \"ONE\"}"),
        std::string::npos)
        << json;
    EXPECT_NE(
        json.find("{\"index\": 2, \"start\": 43008, \"sectors\": 14336, \"bytes\": 7340032, \"fileSystem\": "
                  "\"exFAT\", \"fileSystemType\": 8, \"label\": \"Two \\\"q\\\"\"}"),
        std::string::npos)
        << json;
    const std::string text = mustRun(quote(cli) + " partitions " + quote(disk));
    EXPECT_NE(text.find("2048"), std::string::npos);
    EXPECT_NE(text.find("FAT16"), std::string::npos);
    EXPECT_NE(text.find("exFAT"), std::string::npos);

    EXPECT_EQ(run(quote(cli) + " partitions").status, 2);
    EXPECT_EQ(run(quote(cli) + " partitions " + quote(tmp / "missing.img")).status, 1);
}

// The smallest volumes mkfs.fat (FAT32, with its size in the 16-bit field) and mkntfs make:
// what `partitions` lists, `tree` opens, empty as made and with a file put in.
TEST(PartitionImages, SmallestVolumesTheToolsMakeOpenInTree)
{
    struct Case {
        const char* what;
        std::string make; // {} stands for the image
        std::string put;  // puts {}.txt: {} for the image, then the host file
        const char* fs;
    };
    const Case cases[] = {
        // mtools takes a FAT32 of 62 clusters for FAT12; fusefat writes it as FAT32.
        {"FAT32 of 49 KiB", "mkfs.fat -F 32 -C {} 49",
         "fusefat -o rw+ {} {m} && cp {f} {m}/NOTE.TXT && umount {m}", "FAT32"},
        {"NTFS of 1028 KiB", "truncate -s 1028K {} && mkntfs -F -Q -q {}", "ntfscp {} {f} NOTE.TXT", "NTFS"},
    };
    // {} the image, {f} the file to put, {m} a folder to mount on.
    auto fill = [](std::string text, const std::string& image, const std::string& file,
                   const std::string& mnt) {
        const std::pair<const char*, std::string> values[] = {{"{}", image}, {"{f}", file}, {"{m}", mnt}};
        for (const auto& [key, value] : values)
            for (size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, std::string(key).size(), quote(value));
        return text;
    };
    const std::string cli = quote(BREVINDEL_CLI_PATH);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        ASSERT_TRUE(tmp.ok());
        const std::string image = tmp / "small.img", note = tmp / "note.txt", mnt = tmp / "mnt";
        std::filesystem::create_directory(mnt);
        mustRun(fill(c.make, image, note, mnt));
        const std::string listed = mustRun(cli + " partitions " + quote(image));
        EXPECT_NE(listed.find(c.fs), std::string::npos) << listed;

        CommandResult tree = run(cli + " tree " + quote(image));
        EXPECT_EQ(tree.status, 0) << tree.output;
        EXPECT_EQ(tree.output.find("no volume found"), std::string::npos) << tree.output;

        ASSERT_TRUE(writeFile(note, std::vector<uint8_t>{'h', 'i', '\n'}));
        mustRun(fill(c.put, image, note, mnt));
        tree = run(cli + " tree " + quote(image));
        EXPECT_EQ(tree.status, 0) << tree.output;
        EXPECT_NE(tree.output.find("NOTE.TXT\t3\t"), std::string::npos) << tree.output;
    }
}
