// The `tree` and `recover` commands end to end on images made by mkfs.fat and mtools.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "support/cli_run.h"
#include "support/fat_images.h"

using namespace brv::test;

namespace {

using brv::test::CliRun;
using brv::test::cli;

// A FAT16 card with a folder, a kept photo, a deleted photo and a deleted note.
class CliCard : public ::testing::Test {
protected:
    // Builds a fresh image for every test. After the two deletions only DCIM and keep.jpg remain
    // live, while the 123457-byte photo and the 900-byte note are deleted.
    void SetUp() override
    {
        kept = patternBytes(70000, 1);
        lost = patternBytes(123457, 2);
        note = patternBytes(900, 3);
        ASSERT_TRUE(img.Mkfs("-F 16 -n CLICARD", 16384));
        ASSERT_TRUE(img.Mmd("DCIM"));
        ASSERT_TRUE(img.Put("DCIM/keep.jpg", kept));
        ASSERT_TRUE(img.Put("DCIM/Ferienfoto Strand.jpg", lost));
        ASSERT_TRUE(img.Put("note.txt", note));
        ASSERT_TRUE(img.Del("DCIM/Ferienfoto Strand.jpg"));
        ASSERT_TRUE(img.Del("note.txt"));
    }
    FatImageMaker img;
    TempDir out;
    // The written contents, kept so the tests can compare recovered bytes with them; each uses its
    // own seed so no two files share content.
    std::vector<uint8_t> kept, lost, note;
};

} // namespace

TEST_F(CliCard, TreeListsLiveAndDeletedEntriesAsTextAndJson)
{
    // Text rows are path, tab, size, tab and a state mark, "-" for a live file and "D" for a
    // deleted one, as the expected strings show.
    const CliRun text = cli("tree " + shellQuote(img.Path()));
    ASSERT_EQ(text.code, 0) << text.out;
    EXPECT_NE(text.out.find("DCIM/keep.jpg\t70000\t-"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("DCIM/Ferienfoto Strand.jpg\t123457\tD"), std::string::npos) << text.out;

    const std::string json = out.file("tree.json");
    // The shell redirect sends the JSON into tree.json for the Python check below.
    const CliRun j = cli("tree --json " + shellQuote(img.Path()) + " > " + shellQuote(json));
    ASSERT_EQ(j.code, 0) << j.out;
    // Valid JSON with the fields a script relies on.
    std::string check;
    // Walks from the root to DCIM to the deleted photo and checks its deleted flag, its size and
    // non-empty runs, plus the volume label given to mkfs.fat. A failed assert makes Python exit
    // non-zero.
    ASSERT_EQ(runShell("python3 -c " +
                           shellQuote("import json,sys; d=json.load(open(sys.argv[1])); "
                                      "f=[c for c in d['children'] if c['name']=='DCIM'][0]['children']; "
                                      "x=[c for c in f if c['name']=='Ferienfoto Strand.jpg'][0]; "
                                      "assert x['deleted'] and x['size']==123457 and x['runs'] and d['label']=='CLICARD'; "
                                      "print('ok')") +
                           " " + shellQuote(json),
                       &check),
              0)
        << check;
}

TEST_F(CliCard, RecoverDeletedOnlyWritesExactBytes)
{
    // --deleted-only restricts recovery to the two deleted files, so the summary must read "files:
    // 2 of 2" and exactly two regular files may appear under the output folder.
    const CliRun r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(out.path()) + " --deleted-only");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("files: 2 of 2"), std::string::npos) << r.out;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path()))
        if (e.is_regular_file())
            files.push_back(e.path().string());
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) {
        // The note is matched by its last characters in either case, so the test passes whatever
        // its recovered name starts with; any other file fails.
        if (f.ends_with("/DCIM/Ferienfoto Strand.jpg"))
            EXPECT_EQ(readWholeFile(f), lost);
        else if (f.ends_with("OTE.TXT") || f.ends_with("ote.txt"))
            EXPECT_EQ(readWholeFile(f), note);
        else
            ADD_FAILURE() << "unexpected file " << f;
    }
}

TEST_F(CliCard, RecoverIncludeGlobSelectsByName)
{
    // The pattern is upper case, yet both .jpg files (keep.jpg and the deleted photo) must be
    // chosen for "files: 2 of 2", so name matching here ignores case.
    const CliRun r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(out.path()) + " --include '*.JPG'");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("files: 2 of 2"), std::string::npos) << r.out;
}

// Exit status 2 marks a usage error and 1 a failure on valid arguments; each case also needs its
// message in the output.
TEST(CliErrors, ExitCodesAndMessages)
{
    TempDir dir;
    const std::string blank = dir.file("blank.img");
    // 64 zero sectors, 32768 bytes, that hold no volume. With --offset 64 the start lands exactly
    // at the image's end (64 × 512 = 32768), which the tool reports as past the end.
    ASSERT_TRUE(writeWholeFile(blank, std::vector<uint8_t>(512 * 64, 0)));
    struct Case {
        std::string args;
        int code;
        std::string message;
    } cases[] = {
        {"tree", 2, "usage"},
        {"tree " + shellQuote(blank) + " --fs zfs", 2, "--fs"},
        {"tree " + shellQuote(blank) + " --offset x", 2, "--offset"},
        {"tree " + shellQuote(dir.file("missing.img")), 1, "cannot open"},
        {"tree " + shellQuote(blank), 1, "no volume found"},
        {"tree " + shellQuote(blank) + " --offset 64", 1, "past the end"},
        {"recover " + shellQuote(blank) + " --out " + shellQuote(blank), 1, "cannot use"},
        {"recover " + shellQuote(blank), 2, "usage"},
    };
    for (const auto& c : cases) {
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    }
}

TEST(CliPartitions, TreePicksTheOnlyPartitionAndAsksWhenThereAreSeveral)
{
    TempDir dir;
    const std::string disk = dir.file("disk.img");
    const std::string payload = dir.file("p.bin");
    const auto bytes = patternBytes(5000, 9);
    ASSERT_TRUE(writeWholeFile(payload, bytes));
    // Two FAT16 partitions at 2048 and 34816 (16 MiB each), each with its own file.
    ASSERT_EQ(runShell("truncate -s 40M " + shellQuote(disk)), 0);
    // Two type-6 partitions of 32768 sectors (16 MiB) each. The first spans 2048 to 34815 and the
    // second starts right after, at 34816, inside the 40 MiB (81920-sector) file.
    ASSERT_EQ(runShell("printf 'start=2048, size=32768, type=6\\nstart=34816, size=32768, type=6\\n' | sfdisk -q " +
                       shellQuote(disk)),
              0);
    for (const auto& [start, label, name] :
         {std::tuple{2048, "ONE", "first.bin"}, std::tuple{34816, "TWO", "second.bin"}}) {
        // mkfs.fat takes --offset in sectors and the size in 1 KiB blocks, so 16384 fills each 16
        // MiB partition.
        ASSERT_EQ(runShell("mkfs.fat -F 16 -n " + std::string(label) + " --offset=" + std::to_string(start) + " " +
                           shellQuote(disk) + " 16384"),
                  0);
        // The @@ suffix gives mtools a byte offset: 34816 × 512 = 17825792 for the second
        // partition.
        ASSERT_EQ(runShell("mcopy -i " + shellQuote(disk + "@@" + std::to_string(start * 512ULL)) + " " +
                           shellQuote(payload) + " ::/" + name),
                  0);
    }

    const CliRun ask = cli("tree " + shellQuote(disk));
    // Two volumes and no choice give a usage error whose message points at --partition.
    EXPECT_EQ(ask.code, 2) << ask.out;
    EXPECT_NE(ask.out.find("--partition"), std::string::npos) << ask.out;

    // Partitions are numbered from 1 in table order, so 2 is the one at sector 34816 holding
    // second.bin.
    const CliRun second = cli("tree --partition 2 " + shellQuote(disk));
    ASSERT_EQ(second.code, 0) << second.out;
    EXPECT_NE(second.out.find("second.bin\t5000"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("first.bin"), std::string::npos) << second.out;

    // --offset is in sectors: 2048 reaches the first partition directly.
    const CliRun byOffset = cli("tree --offset 2048 " + shellQuote(disk));
    ASSERT_EQ(byOffset.code, 0) << byOffset.out;
    EXPECT_NE(byOffset.out.find("first.bin\t5000"), std::string::npos) << byOffset.out;

    EXPECT_EQ(cli("tree --partition 3 " + shellQuote(disk)).code, 2); // no such volume: a usage error
    // --partition and --offset together are a usage error.
    EXPECT_EQ(cli("tree --partition 1 --offset 2048 " + shellQuote(disk)).code, 2);

    TempDir out;
    const CliRun rec = cli("recover --partition 1 " + shellQuote(disk) + " --out " + shellQuote(out.path()));
    ASSERT_EQ(rec.code, 0) << rec.out;
    // Saved files go under a folder named by number and file system, here "1 FAT16".
    EXPECT_EQ(readWholeFile(out.path() + "/1 FAT16/first.bin"), bytes);
}

TEST(CliPartitions, GptDiskWithNtfsAndExfatGivesBackDeletedFiles)
{
    TempDir dir;
    const std::string disk = dir.file("gpt.img");
    const std::string ntfsOrig = dir.file("gone.orig");
    const std::string exfatOrig = dir.file("ex.orig");
    ASSERT_TRUE(writeWholeFile(ntfsOrig, patternBytes(70000, 21)));
    ASSERT_TRUE(writeWholeFile(exfatOrig, patternBytes(90000, 22)));
    // Partitions are formatted as separate images, filled through their FUSE drivers with
    // a file that is then deleted, and copied into place.
    const std::string script = R"(set -e
cd "$1"
truncate -s 200M gpt.img
printf 'label: gpt\nstart=2048, size=100000, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\nstart=104448, size=150000, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n' | sfdisk -q gpt.img
truncate -s $((100000*512)) p1.img; mkntfs -q -F -f -L NTVOL p1.img
truncate -s $((150000*512)) p2.img; mkfs.exfat -L EXVOL p2.img
mkdir mnt
ntfs-3g p1.img mnt; cp gone.orig mnt/gone.bin; echo keep > mnt/keep.txt; rm mnt/gone.bin; umount mnt
loop=$(losetup -f --show p2.img)
mount.exfat-fuse "$loop" mnt; cp ex.orig mnt/ex.bin; rm mnt/ex.bin; umount mnt; losetup -d "$loop"
dd if=p1.img of=gpt.img bs=512 seek=2048 conv=notrunc status=none
dd if=p2.img of=gpt.img bs=512 seek=104448 conv=notrunc status=none
)";
    std::string log;
    // bash -c gets "_" as $0 and the case folder as $1, so the script's cd "$1" lands where
    // gone.orig and ex.orig were written.
    ASSERT_EQ(runShell("bash -c " + shellQuote(script) + " _ " + shellQuote(dir.path()), &log), 0) << log;

    const CliRun parts = cli("partitions " + shellQuote(disk));
    ASSERT_EQ(parts.code, 0) << parts.out;
    EXPECT_NE(parts.out.find("NTFS   NTVOL"), std::string::npos) << parts.out;
    EXPECT_NE(parts.out.find("exFAT  EXVOL"), std::string::npos) << parts.out;

    const CliRun ntfsTree = cli("tree --partition 1 " + shellQuote(disk));
    ASSERT_EQ(ntfsTree.code, 0) << ntfsTree.out;
    EXPECT_NE(ntfsTree.out.find("gone.bin\t70000\tD"), std::string::npos) << ntfsTree.out;
    // keep.txt holds the five bytes that echo writes, "keep" and a newline, while gone.bin keeps
    // its 70000 bytes though deleted.
    EXPECT_NE(ntfsTree.out.find("keep.txt\t5\t-"), std::string::npos) << ntfsTree.out;

    TempDir out;
    // Both runs write to the same folder. The expected paths show each single-volume run naming
    // its folder "1 …" whatever --partition was, so the NTFS and exFAT results sit side by side.
    ASSERT_EQ(cli("recover --partition 1 --deleted-only " + shellQuote(disk) + " --out " + shellQuote(out.path())).code, 0);
    ASSERT_EQ(cli("recover --partition 2 " + shellQuote(disk) + " --out " + shellQuote(out.path())).code, 0);
    EXPECT_EQ(readWholeFile(out.path() + "/1 NTFS/gone.bin"), readWholeFile(ntfsOrig));
    EXPECT_EQ(readWholeFile(out.path() + "/1 exFAT/ex.bin"), readWholeFile(exfatOrig));
}
