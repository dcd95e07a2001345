/*
 * Unit tests for the NTFS code: boot-sector and file-record checks, update-sequence fixups,
 * attribute walks, run-list decoding and VCN-to-sector mapping, system-file recognition, building
 * file properties from records (extension records included), assembling scanned entries into a
 * tree with a LostFiles branch, reading resident data and the $EFS stream, and building whole
 * trees from hand-made images. Records come from the fixture's RecordBuilder and are placed at
 * known sectors of a CMemoryDevice, so every expected sector below can be worked out by hand. The
 * assembly tests build into a stack CFileNode and detach and delete its children at the end with
 * freeChildren, while trees returned whole are released with DeleteTree.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "catalogue/file_node.h"
#include "common/text.h"
#include "fs/ntfs/ntfs_properties.h"
#include "fs/ntfs/ntfs_record.h"
#include "fs/ntfs/ntfs_tree.h"
#include "ntfs_fixture.h"
#include "storage/memory_device.h"
#include "support/ntfs_tree.h"

using namespace brv;
using namespace ntfs_fixture;

namespace {

// Builds a boot sector that IsNtfsBootSector accepts. The fields are the OEM id "NTFS    " at 3,
// bytes per sector at 0x0B..0x0C in little-endian (0x0200 = 512), 8 sectors per cluster at 0x0D,
// media byte 0xF8 at 0x15, clusters-per-record byte 0xF6 at 0x40 (-10, so 2^10 = 1024-byte
// records) and the 55 AA end marker.
std::array<uint8_t, 512> goodBoot()
{
    // Zero-filled on purpose: the cases below show that a non-zero byte at 0x10, 0x14 or 0x22
    // makes the sector fail.
    std::array<uint8_t, 512> b{};
    std::memcpy(b.data() + 3, "NTFS    ", 8);
    b[0x0B] = 0x00;
    b[0x0C] = 0x02;
    b[0x0D] = 8;
    b[0x15] = 0xF8;
    b[0x40] = 0xF6;
    b[0x1FE] = 0x55;
    b[0x1FF] = 0xAA;
    return b;
}

} // namespace

TEST(NtfsBoot, BootSectorRules)
{
    // Each case changes one byte of goodBoot and gives the verdict expected with that change.
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        bool expected;
    };
    // Setting the jump byte at 0 keeps the sector valid, and a lower-case OEM id is accepted. Byte
    // 0x0C is the high byte of bytes per sector: 4 gives 1024 and 16 gives 4096, which pass, while
    // 3 gives 768 and 32 gives 8192, which fail. Sectors per cluster of 3 or 0 fail, and 128
    // passes.
    const Case cases[] = {
        {"intact", 0, 0xEB, true},
        {"lower-case OEM id", 3, 'n', true},
        {"sectors per cluster 128", 0x0D, 128, true},
        {"sectors per cluster 3", 0x0D, 3, false},
        {"sectors per cluster 0", 0x0D, 0, false},
        {"byte 0x10 set", 0x10, 1, false},
        {"16-bit total sectors set", 0x14, 1, false},
        {"32-bit total sectors set", 0x22, 1, false},
        {"no end marker", 0x1FF, 0, false},
        {"bytes per sector 1024", 0x0C, 4, true},
        {"bytes per sector 4096", 0x0C, 16, true},
        {"bytes per sector 768", 0x0C, 3, false},
        {"bytes per sector 8192", 0x0C, 32, false},
        {"OEM id FAT", 3, 'F', false},
    };
    for (const Case& c : cases) {
        auto b = goodBoot();
        b[c.offset] = c.value;
        EXPECT_EQ(IsNtfsBootSector(b), c.expected) << c.what;
    }
    auto b = goodBoot();
    // A sector one byte short fails, and so does an empty span.
    EXPECT_FALSE(IsNtfsBootSector(ByteSpan(b).first(511)));
    EXPECT_FALSE(IsNtfsBootSector(ByteSpan()));
    b[0x0D] = 3;
    // HasNtfsOemId looks at the OEM id alone, so the 3 sectors per cluster that fails the full
    // check does not matter to it.
    EXPECT_TRUE(HasNtfsOemId(b));
}

TEST(NtfsBoot, FileRecordSize)
{
    struct Case {
        uint8_t c;
        uint8_t spc;
        uint32_t expected;
    };
    // Byte 0x40 below 0x80 counts clusters, so 0x02 with 8 sectors of 512 bytes gives 8192, and
    // 0x00 falls back to 1024. A negative byte means 2^-n bytes whatever the cluster size: 0xF4 is
    // -12, which gives 4096. Both 0x80 (-128) and 0xE0 (-32, so 2^32, too big for uint32) give 0.
    const Case cases[] = {{0xF6, 8, 1024}, {0x00, 8, 1024}, {0x02, 8, 8192},
                          {0xF4, 1, 4096}, {0x80, 8, 0},    {0xE0, 8, 0}};
    for (const Case& c : cases) {
        auto b = goodBoot();
        b[0x40] = c.c;
        b[0x0D] = c.spc;
        EXPECT_EQ(GetFileRecordSize(b), c.expected) << int(c.c);
    }
}

TEST(NtfsRecord, HeaderChecks)
{
    struct Case {
        const char* what;
        uint16_t usaOffset;
        uint16_t usaCount;
        size_t size;
        bool expected;
    };
    // The update sequence array offset is the field at 4 and its count is the field at 6. The
    // usual 1024-byte record has the check value plus one entry per 512-byte sector, so a count of
    // 3. A count of 3 in a 512-byte record asks for two sectors that the record does not hold.
    const Case cases[] = {
        {"usual", 0x30, 3, 1024, true},          {"offset 40", 40, 3, 1024, false},
        {"offset 258", 258, 3, 1024, false},     {"count 17", 0x30, 17, 8192, false},
        {"count 3 in 512", 0x30, 3, 512, false}, {"offset 256 count 16", 256, 16, 8192, true},
    };
    for (const Case& c : cases) {
        // The first RecordBuilder argument is the record header flags (1 is in use), the second is
        // the base reference and the third is the record size. The header fields are overwritten
        // after finish so that only they differ between cases.
        std::vector<uint8_t> r = RecordBuilder(1, 0, c.size).finish();
        put16(r, 4, c.usaOffset);
        put16(r, 6, c.usaCount);
        EXPECT_EQ(CheckFileRecordHeader(r), c.expected) << c.what;
    }
    std::vector<uint8_t> r = RecordBuilder().finish();
    // Changing the "FILE" magic makes the record fail, and so do the first 40 bytes alone.
    r[0] = 'B';
    EXPECT_FALSE(CheckFileRecordHeader(r));
    EXPECT_FALSE(CheckFileRecordHeader(ByteSpan(r).first(40)));
}

TEST(NtfsRecord, FixupsRoundTripAndMismatch)
{
    RecordBuilder rb;
    rb.add(fileName(5, u"a.txt"));
    // 0x0707 is the update sequence number that finish writes into the last two bytes of each
    // sector. The true tails are kept in the array at 0x30: 0x30..0x31 holds the number,
    // 0x32..0x33 the tail of sector 0 and 0x34..0x35 the tail of sector 1.
    std::vector<uint8_t> rec = rb.finish(0x0707);
    // The true tail of sector 0 is 0; put something there to see it restored.
    rec[0x32] = 0xAB;
    rec[0x33] = 0xCD;
    const std::vector<uint8_t> onDisk = rec;

    // ValidateFileRecord checks a copy with the fixups applied but leaves the caller's buffer as
    // it was read.
    EXPECT_TRUE(ValidateFileRecord(rec));
    EXPECT_EQ(rec, onDisk) << "validation hands the buffer back as it came";
    // ApplyFixups copies the saved entry at 0x32..0x33 over bytes 510..511, and RemoveFixups
    // writes the sequence number back, which restores the on-disk image exactly.
    ASSERT_TRUE(ApplyFixups(rec));
    EXPECT_EQ(rec[510], 0xAB);
    EXPECT_EQ(rec[511], 0xCD);
    RemoveFixups(rec);
    EXPECT_EQ(rec, onDisk);

    // A second-sector tail that differs: still valid, read without fixups.
    rec[1022] = 0x99;
    const std::vector<uint8_t> damaged = rec;
    // Once sector 1 no longer ends in the sequence number, FixupsMatch fails. ApplyFixups then
    // refuses and leaves the bytes alone, while validation and NtfsRecordView still accept the
    // record as it stands.
    EXPECT_FALSE(FixupsMatch(rec));
    EXPECT_TRUE(ValidateFileRecord(rec));
    EXPECT_FALSE(ApplyFixups(rec));
    EXPECT_EQ(rec, damaged);
    NtfsRecordView view(rec, 0, nullptr, nullptr);
    EXPECT_TRUE(view.IsValid());
    EXPECT_EQ(rec, damaged);
}

TEST(NtfsRecord, AttributeValidation)
{
    // Names ntfs-3g writes in the POSIX namespace keep their record; only '/' rejects it.
    for (const auto& [name, valid] : {std::pair{std::u16string(u"what?.txt"), true},
                                      {u"d:1", true},
                                      {u"a<b>c|d\"e*f\\g", true},
                                      {u"a/b", false}}) {
        // The second fileName argument is the name and the first is the parent record number. Only
        // '/' makes the name illegal; ':', '?', '*', '<', '>', '|', '"' and '\' all pass.
        RecordBuilder rb;
        rb.add(fileName(5, name));
        std::vector<uint8_t> rec = rb.finish();
        EXPECT_EQ(ValidateFileRecord(rec), valid) << toUtf8(name);
    }
    // Resident value running past its attribute.
    {
        RecordBuilder rb;
        const size_t at = rb.add(resident(0x80, {1, 2, 3, 4}));
        std::vector<uint8_t> rec = rb.finish();
        // Offset 0x10 of a resident attribute header holds the value length. 0x400 bytes cannot
        // fit in an attribute holding four.
        put32(rec, at + 0x10, 0x400);
        EXPECT_FALSE(ValidateFileRecord(rec));
    }
    // Attribute length beyond the record.
    {
        RecordBuilder rb;
        const size_t at = rb.add(resident(0x80, {1}));
        std::vector<uint8_t> rec = rb.finish();
        // Offset 4 of an attribute header holds its total length. 0x10000 runs past the 1024-byte
        // record.
        put32(rec, at + 4, 0x10000);
        EXPECT_FALSE(ValidateFileRecord(rec));
    }
    // A $DATA run list with a 5-byte length field.
    {
        RecordBuilder rb;
        // The run header 0x05 asks for a 5-byte length field, which ValidateRunList rejects, so
        // the whole record fails.
        rb.add(nonResident(0x80, {0x05, 1, 2, 3, 4, 5, 0}, 0, 0, 10));
        std::vector<uint8_t> rec = rb.finish();
        EXPECT_FALSE(ValidateFileRecord(rec));
    }
    EXPECT_FALSE(IsLegalNtfsName(u"a/b", 3));
    // The length passed is 3, but the check stops at the NUL, so the '/' after it is never seen.
    EXPECT_TRUE(IsLegalNtfsName(u"a\0/", 3)) << "characters after a NUL are not looked at";
}

TEST(NtfsRecord, AttributeWalkIsBounded)
{
    RecordBuilder rb;
    rb.add(fileName(5, u"one"));
    rb.add(fileName(5, u"two"));
    std::vector<uint8_t> rec = rb.finish();
    // FindAttributeOffset counts its index from 0: index 1 is the second $FILE_NAME, and index 2
    // is past the two that exist.
    EXPECT_EQ(CountAttributes(rec, 0x30), 2u);
    EXPECT_NE(FindAttributeOffset(rec, 0x30, 1), kNoAttribute);
    EXPECT_EQ(FindAttributeOffset(rec, 0x30, 2), kNoAttribute);

    // A chain of tiny attributes that would run to the end of an 8 KiB buffer stops at 1016.
    std::vector<uint8_t> big(8192, 0);
    // Offset 0x14 of the header holds the first attribute offset. Every 16-byte step after it then
    // starts an attribute of type 0x80 with length 16.
    put16(big, 0x14, 0x38);
    for (size_t off = 0x38; off + 8 <= big.size(); off += 16) {
        put32(big, off, 0x80);
        put32(big, off + 4, 16);
    }
    // Only attributes that start below 1016 are counted. Those start at 56, 72, ..., 1000, which
    // gives (1016 - 56 + 15) / 16 = 60 of them.
    EXPECT_EQ(CountAttributes(big, 0x80), (1016 - 0x38 + 15) / 16);
    // A zero-length attribute ends the walk after it.
    put32(big, 0x38 + 4, 0);
    // The zero-length first attribute is counted and ends the walk, so the walk cannot loop on it.
    EXPECT_EQ(CountAttributes(big, 0x80), 1u);
    // A buffer shorter than one attribute header is never read past.
    EXPECT_EQ(CountAttributes(ByteSpan(big).first(0x3A), 0x80), 0u);
}

TEST(NtfsRunList, DecodeAndValidate)
{
    // Header 0x21 holds a 1-byte length (low nibble) and a 2-byte LCN delta (high nibble), both
    // little-endian. That gives length 0x18 at LCN 0x5634, and the 0x00 ends the list.
    const std::vector<uint8_t> one{0x21, 0x18, 0x34, 0x56, 0x00};
    NtfsRunList runs;
    DecodeRunList(one, 0, runs);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].lcn, 0x5634u);
    EXPECT_EQ(runs[0].length, 0x18u);
    EXPECT_TRUE(ValidateRunList(one));

    // The second run's delta 0xFE is signed (-2), so its LCN is 0x5634 - 2 = 0x5632. Its VCN
    // follows the first run's 0x18 clusters, and the two runs hold 0x18 + 5 = 0x1D clusters.
    const std::vector<uint8_t> two{0x21, 0x18, 0x34, 0x56, 0x11, 0x05, 0xFE, 0x00};
    runs.clear();
    DecodeRunList(two, 0, runs);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].lcn, 0x5632u);
    EXPECT_EQ(runs[1].vcn, 0x18u);
    EXPECT_EQ(runs[1].length, 5u);
    EXPECT_EQ(CountRunClusters(two), 0x1Du);

    // 3-byte negative delta, sparse run, VCN base.
    const std::vector<uint8_t> neg{0x41, 0x01, 0x00, 0x00, 0x90, 0x00, 0x01,
                                   0x02, 0x31, 0x01, 0x00, 0x00, 0x80, 0x00};
    runs.clear();
    DecodeRunList(neg, 100, runs);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].lcn, 0x900000u);
    EXPECT_EQ(runs[0].vcn, 100u);
    EXPECT_EQ(runs[1].lcn, kNtfsNone);
    EXPECT_EQ(runs[2].lcn, 0x900000u - 8388608u);
    EXPECT_EQ(runs[2].vcn, 103u);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool valid;
    };
    // A list is only valid if a 0x00 header falls inside the bytes given. A lone 0x00 is a valid
    // empty list, and no bytes at all is invalid. Header 0x80 has no length bytes and is rejected.
    const std::vector<Case> cases = {
        {"5-byte length", {0x05, 1, 2, 3, 4, 5, 0}, false},
        {"terminator missing", {0x11, 0x01, 0x02}, false},
        {"terminator just past the end", {0x11, 0x01, 0x02, 0x11, 0x01, 0x02}, false},
        {"header 0x80", {0x80, 0x00}, false},
        {"empty list", {0x00}, true},
        {"no bytes", {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValidateRunList(c.bytes), c.valid) << c.what;

    // Decoding a list cut in the middle of a field stops inside the bytes it was given.
    runs.clear();
    // The first run decodes. The second header 0x48 needs 8 + 4 field bytes, but only 2 remain, so
    // decoding stops after one run.
    const std::vector<uint8_t> cut{0x11, 0x04, 0x10, 0x48, 0x01, 0x02};
    DecodeRunList(cut, 0, runs);
    EXPECT_EQ(runs.size(), 1u);
    // 8-byte fields decode; wider ones stop the decoder.
    runs.clear();
    // Header 0x81 has an 8-byte delta of all 0xFF, which is -1 from LCN 0 and wraps to kNtfsNone.
    // The next header 0x09 asks for a 9-byte length, so the decoder stops there.
    DecodeRunList(std::vector<uint8_t>{0x81, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0}, 0,
                  runs);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].lcn, kNtfsNone) << "delta -1 from 0";
}

TEST(NtfsRunList, MappingAndSectors)
{
    // Each run is {lcn, vcn, length}. VCNs 16..19 are sparse and VCN 28 is past the last run, so
    // both map to kNtfsNone.
    const NtfsRunList mft{{100, 0, 16}, {kNtfsNone, 16, 4}, {500, 20, 8}};
    EXPECT_EQ(MapVcnToLcn(mft, 0), 100u);
    EXPECT_EQ(MapVcnToLcn(mft, 15), 115u);
    EXPECT_EQ(MapVcnToLcn(mft, 17), kNtfsNone);
    EXPECT_EQ(MapVcnToLcn(mft, 21), 501u);
    EXPECT_EQ(MapVcnToLcn(mft, 28), kNtfsNone);
    // 8 sectors per cluster, 2 per record: record 33 is sector 66 = cluster 8 + 2.
    EXPECT_EQ(RecordSectorOf(33, mft, 8, 2048, 2), 2048 + 108 * 8 + 2u);
    // The arguments are the record number, runs, sectors per cluster, partition start and sectors
    // per record. Record 80 is $MFT sector 160 = VCN 20 = LCN 500, so sector 4000. Record 70 is
    // sector 140 = VCN 17, which is sparse. Zero sectors per cluster gives no sector.
    EXPECT_EQ(RecordSectorOf(80, mft, 8, 0, 2), 500u * 8);
    EXPECT_EQ(RecordSectorOf(70, mft, 8, 0, 2), kNtfsNone);
    EXPECT_EQ(RecordSectorOf(1, mft, 0, 0, 2), kNtfsNone);
    const NtfsRunList huge{{~0ULL / 4, 0, 1}};
    EXPECT_EQ(RecordSectorOf(0, huge, 8, 0, 2), kNtfsNone) << "a sector number that wraps is no sector";

    struct Case {
        uint64_t bytes, clusters;
        uint32_t expected;
    };
    // 262144 bytes over 64 clusters is 4096 bytes a cluster, so 8 sectors. Over 256 clusters it is
    // 1024 bytes, so 2. Over 200 clusters the result is 4, because 2 sectors would hold only 2 *
    // 512 * 200 = 204800 bytes. Zero clusters, or one cluster of 1 GiB, give 0.
    const Case cases[] = {{262144, 64, 8}, {262144, 256, 2}, {262144, 200, 4}, {1, 0, 0}, {1 << 30, 1, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(EstimateSectorsPerCluster(c.bytes, c.clusters), c.expected) << c.bytes << "/" << c.clusters;
}

TEST(NtfsRecord, SystemFiles)
{
    struct Case {
        std::u16string name;
        uint32_t bits;
        uint64_t baseRef;
        int64_t number;
        bool metafile;
    };
    // bits 0x06 is hidden plus system. The name must match with its case and the record must be a
    // base record (baseRef 0). $UsnJrnl is a metafile without a fixed number, so it gets -2, "."
    // gives 5, and any non-system record gives -1.
    const Case cases[] = {
        {u"$UsnJrnl", 0x06, 0, -2, true},   {u".", 0x06, 0, 5, true},      {u"$MFT", 0x06, 0, 0, true},
        {u"$MFT", 0x02, 0, 0, false},       {u"$mft", 0x06, 0, -1, false}, {u"$MFT", 0x06, 7, -1, false},
        {u"photo.jpg", 0x06, 0, -1, false},
    };
    for (const Case& c : cases) {
        RecordBuilder rb(1, c.baseRef);
        rb.add(standardInfo(0, 0, 0, c.bits));
        rb.add(fileName(5, c.name));
        std::vector<uint8_t> rec = rb.finish();
        const std::vector<uint8_t> before = rec;
        EXPECT_EQ(GetSystemFileNumber(rec), c.number) << toUtf8(c.name);
        EXPECT_EQ(IsNtfsMetafile(rec), c.metafile) << toUtf8(c.name);
        EXPECT_EQ(IsNamedSystemFile(rec, u"$MFT"), c.name == u"$MFT" && c.bits == 0x06) << toUtf8(c.name);
        // None of the three checks change the record.
        EXPECT_EQ(rec, before);
    }
}

TEST(NtfsProperties, NamesTimesFlagsAndData)
{
    // DOS name first, Win32 second: the Win32 name wins; parent from the second.
    {
        RecordBuilder rb;
        rb.add(standardInfo(111, 222, 333, 0x21));
        // Namespace 2 is DOS and 1 is Win32. The fourth argument is the folder flag and the last
        // is the $FILE_NAME time.
        rb.add(fileName(40, u"LONGNA~1.TXT", 2));
        rb.add(fileName(41, u"Long name.txt", 1, false, 77, 999));
        rb.add(resident(0x80, {'a', 'b', 'c'}));
        std::vector<uint8_t> rec = rb.finish();
        NtfsRecordView view(rec, 4242, nullptr, nullptr);
        uint64_t parent = 0;
        std::unique_ptr<CNTFSFileProperties> p(BuildNtfsFileProperties(4242, view, parent));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->NameView(), u"Long name.txt");
        // In both this block and the next, the parent comes from the later $FILE_NAME, whichever
        // name is kept.
        EXPECT_EQ(parent, 41u);
        EXPECT_EQ(p->GetCreationTime(), 111u);
        EXPECT_EQ(p->GetModificationTime(), 222u);
        EXPECT_EQ(p->GetLastAccessTime(), 333u);
        EXPECT_EQ(p->GetAttributes(), 0x21);
        EXPECT_EQ(p->GetSize(), 3u);
        EXPECT_EQ(p->GetStateFlags(), 0);
        EXPECT_EQ(p->GetRecordSector(), 4242u);
        EXPECT_EQ(p->GetValidFields(), 0xFFu);
        IDataRunList* l = p->GetDataRunList();
        ASSERT_TRUE(l && l->IsResident());
        uint32_t valueOffset = 0;
        // For resident data, GetResidentData gives the offset of the value inside the record, and
        // run 0 starts at the record's sector.
        ASSERT_TRUE(l->GetResidentData(valueOffset));
        EXPECT_EQ(rec[valueOffset], 'a');
        EXPECT_EQ(l->GetRun(0).start, 4242u);
    }
    // Win32 first, DOS second: the first; a deleted record; a folder; no SI keeps FN time.
    {
        // Flags 0x0002 mark a folder record without the in-use bit, which is read as deleted.
        RecordBuilder rb(0x0002);
        rb.add(fileName(60, u"Folder", 1, true, 0, 555));
        rb.add(fileName(61, u"FOLDER", 2, true));
        std::vector<uint8_t> rec = rb.finish();
        NtfsRecordView view(rec, 1, nullptr, nullptr);
        uint64_t parent = 0;
        std::unique_ptr<CNTFSFileProperties> p(BuildNtfsFileProperties(1, view, parent));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->NameView(), u"Folder");
        EXPECT_EQ(parent, 61u);
        EXPECT_TRUE(p->IsFolder());
        EXPECT_EQ(p->GetStateFlags(), StateDeleted);
        // With no $STANDARD_INFORMATION, the modification time comes from the $FILE_NAME time 555.
        EXPECT_EQ(p->GetModificationTime(), 555u);
        EXPECT_EQ(p->GetDataRunList(), nullptr);
    }
    // Compressed and encrypted non-resident data: encryption wins; runs in VCN order
    // across two extents; a named stream is ignored.
    {
        RecordBuilder rb;
        rb.add(fileName(5, u"secret.bin"));
        // The nonResident arguments here are runs, first VCN, last VCN, size, flags and an
        // optional stream name. This extent covers VCN 4..7 with flags 0x4001, and the next one
        // covers VCN 0..3 and carries the real size of 30000.
        rb.add(nonResident(0x80, {0x11, 0x04, 0x40, 0x00}, 4, 7, 0, 0x4001));
        rb.add(nonResident(0x80, {0x11, 0x04, 0x20, 0x00}, 0, 3, 30000, 0x0001));
        rb.add(nonResident(0x80, {0x11, 0x01, 0x70, 0x00}, 0, 0, 5, 0, u"ads"));
        std::vector<uint8_t> rec = rb.finish();
        NtfsRecordView view(rec, 1, nullptr, nullptr);
        uint64_t parent = 0;
        std::unique_ptr<CNTFSFileProperties> p(BuildNtfsFileProperties(1, view, parent));
        ASSERT_TRUE(p);
        // Of attribute bits 0x800 and 0x40, only 0x40 is set.
        EXPECT_EQ(p->GetAttributes() & 0x840, 0x40);
        EXPECT_EQ(p->GetSize(), 30000u);
        IDataRunList* l = p->GetDataRunList();
        ASSERT_TRUE(l && !l->IsResident());
        ASSERT_EQ(l->GetRunCount(), 2u);
        // The extent for VCN 0 comes first although its attribute follows the other one, and the
        // "ads" stream adds no run.
        EXPECT_EQ(l->GetRun(0).start, 0x20u);
        EXPECT_EQ(l->GetRun(1).start, 0x40u);
    }
    // No $FILE_NAME, or an empty name: no properties.
    {
        RecordBuilder rb;
        rb.add(standardInfo(1, 2, 3, 0));
        std::vector<uint8_t> rec = rb.finish();
        NtfsRecordView view(rec, 1, nullptr, nullptr);
        uint64_t parent = 0;
        EXPECT_EQ(BuildNtfsFileProperties(1, view, parent), nullptr);
    }
    {
        RecordBuilder rb;
        rb.add(fileName(5, u""));
        std::vector<uint8_t> rec = rb.finish();
        NtfsRecordView view(rec, 1, nullptr, nullptr);
        uint64_t parent = 0;
        EXPECT_EQ(BuildNtfsFileProperties(1, view, parent), nullptr);
    }
}

TEST(NtfsProperties, CompleteSizeFromRuns)
{
    // Builds properties with a given size and either a resident list or three clusters plus two
    // sparse ones, then lets CompleteSizeFromRuns fill in the size with 8 sectors per cluster.
    auto make = [](uint64_t size, bool resident) {
        NtfsFileInfo info;
        info.name = u"f";
        info.size = size;
        if (resident) {
            info.runList = std::make_unique<CResidentNTFSDataRunList>(9, 100);
        } else {
            auto l = std::make_unique<CNoneResidentNTFSDataRunList>();
            l->AppendRun({10, 3});
            l->AppendRun({kSparseRunStart, 2});
            info.runList = std::move(l);
        }
        CNTFSFileProperties p;
        p.Init(std::move(info));
        CompleteSizeFromRuns(p, 8);
        return p.GetSize();
    };
    // An unknown size (all ones) becomes (3 + 2) clusters * 8 * 512 = 20480, with sparse clusters
    // counted. A known size is kept, and a resident list leaves the size untouched.
    EXPECT_EQ(make(~0ULL, false), 5u * 8 * 512);
    EXPECT_EQ(make(1234, false), 1234u);
    EXPECT_EQ(make(~0ULL, true), ~0ULL);
}

TEST(NtfsRecordView, ExtensionRecordsAndAttributeList)
{
    // Device: record 0 at sector 0 (base), record 1 at sector 2 (extension with $DATA).
    RecordBuilder base;
    base.add(standardInfo(1, 2, 3, 0));
    // Each attribute list entry is {type, record number}. The two $DATA entries both name record
    // 1.
    base.add(attributeList({{0x10, 0}, {0x30, 0}, {0x80, 1}, {0x80, 1}}));
    base.add(fileName(5, u"big.dat"));
    std::vector<uint8_t> baseRec = base.finish();

    // A base reference with sequence 1 in the top 16 bits and record 0 below marks this record as
    // an extension of record 0.
    RecordBuilder ext(1, 0x0001000000000000ULL); // extension of record 0 (sequence 1)
    ext.add(nonResident(0x80, {0x11, 0x02, 0x30, 0x00}, 0, 1, 8000));
    std::vector<uint8_t> extRec = ext.finish();

    std::vector<uint8_t> image(8 * 512, 0);
    // Records of 1024 bytes go at sectors 0 and 2 of an 8-sector device.
    std::memcpy(image.data(), baseRec.data(), 1024);
    std::memcpy(image.data() + 1024, extRec.data(), 1024);
    CMemoryDevice dev(image);

    std::unique_ptr<ExtensionRecordList> list = CollectExtensionRecords(baseRec, 0, 1, &dev);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u) << "record numbers are listed once each";
    EXPECT_EQ(list->front().recordNumber, 0u);
    EXPECT_EQ(list->back().recordNumber, 1u);

    const NtfsRunList mftRuns{{0, 0, 4}};
    // With one sector per cluster and two sectors per record, record 0 maps to sector 0 and record
    // 1 to sector 2. The entry at sector 0 is the base record itself, so it is dropped. Erase
    // returns the next iterator, which keeps the loop valid.
    for (auto it = list->begin(); it != list->end();) {
        it->sector = RecordSectorOf(it->recordNumber, mftRuns, 1, 0, 2);
        it = it->sector == 0 ? list->erase(it) : std::next(it);
    }
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().sector, 2u);

    NtfsRecordView view(baseRec, 0, &dev, list.get());
    NtfsAttrLocation d = view.FindAttribute(0x80, 0);
    ASSERT_TRUE(d);
    // The $DATA attribute is found in the extension at sector 2, and the size and runs come from
    // there.
    EXPECT_EQ(d.recordSector, 2u);
    uint64_t parent = 0;
    std::unique_ptr<CNTFSFileProperties> p(BuildNtfsFileProperties(0, view, parent));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetSize(), 8000u);
    ASSERT_TRUE(p->GetDataRunList());
    EXPECT_EQ(p->GetDataRunList()->GetRun(0).start, 0x30u);

    // An extension that cannot be read is skipped, not trusted.
    ExtensionRecordList bad{{6000, 1}};
    NtfsRecordView view2(baseRec, 0, &dev, &bad);
    EXPECT_FALSE(view2.FindAttribute(0x80, 0));
}

TEST(NtfsVolumeLabel, ExtractsLabelFromVolumeRecord)
{
    // Builds a $Volume record whose 0x60 attribute holds the label as UTF-16LE bytes.
    auto volumeRecord = [](uint32_t bits, const std::u16string& label) {
        RecordBuilder rb;
        rb.add(standardInfo(0, 0, 0, bits));
        rb.add(fileName(5, u"$Volume"));
        std::vector<uint8_t> v;
        for (char16_t c : label) {
            v.push_back(uint8_t(c));
            v.push_back(uint8_t(c >> 8));
        }
        rb.add(resident(0x60, v));
        return rb.finish();
    };
    std::u16string label;
    std::vector<uint8_t> rec = volumeRecord(0x06, u"CARD 01");
    EXPECT_TRUE(ExtractNtfsVolumeLabel(rec, label));
    EXPECT_EQ(label, u"CARD 01");
    rec = volumeRecord(0x02, u"CARD 01");
    EXPECT_FALSE(ExtractNtfsVolumeLabel(rec, label)) << "not hidden+system: not $Volume";
    // A failed extraction leaves the label empty.
    EXPECT_TRUE(label.empty());
}

namespace {

// Entries for assembly tests: record number, parent, name, folder?
struct E {
    uint64_t number;
    uint64_t parent;
    std::u16string name;
    bool folder;
};

// Gives each entry sector number * 2 and properties holding only a name and, for folders,
// AttrFolder.
NtfsRecordEntryList makeEntries(const std::vector<E>& es)
{
    NtfsRecordEntryList list;
    for (const E& e : es) {
        NtfsRecordEntry entry;
        entry.isDirectory = e.folder;
        entry.recordNumber = e.number;
        entry.parent = e.parent;
        entry.sector = e.number * 2;
        NtfsFileInfo info;
        info.name = e.name;
        info.attributes = e.folder ? AttrFolder : 0;
        entry.properties = std::make_unique<CNTFSFileProperties>();
        entry.properties->Init(std::move(info));
        list.push_back(std::move(entry));
    }
    return list;
}

// Children in list order, joined with commas.
std::u16string names(const CFileNode* folder)
{
    std::u16string out;
    for (const CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling()) {
        if (!out.empty())
            out += u",";
        out += c->GetProperties()->NameView();
    }
    return out;
}

const CFileNode* child(const CFileNode* folder, std::u16string_view name)
{
    for (const CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling())
        if (c->GetProperties()->NameView() == name)
            return c;
    return nullptr;
}

// Detaches each child before deleting it, so the stack node is left without dangling links.
void freeChildren(CFileNode& n)
{
    while (CFileNode* c = n.GetFirstChild()) {
        n.RemoveChild(c);
        DeleteTree(c);
    }
}

} // namespace

TEST(NtfsAssemble, PathsLostFilesAndGroups)
{
    // Parent 5 is the root. Parents 700, 750, 800 and 900 have no entry, so those entries are
    // lost.
    NtfsRecordEntryList entries = makeEntries({
        {30, 5, u"docs", true},
        {31, 30, u"a.txt", false},
        {32, 30, u"b.txt", false},
        {33, 5, u"top.txt", false},
        {40, 900, u"orphan1", false},
        {41, 900, u"orphan2", false},
        {42, 800, u"orphan3", false},
        {43, 750, u"lostdir2", true},
        {44, 750, u"orphan4", false},
        {50, 700, u"lostdir", true},
        {51, 50, u"inlost.txt", false},
        {52, 700, u"same-parent-as-lostdir.txt", false},
    });
    MftLocation mft;
    CFileNode temp;
    Progress plain;
    // The middle argument is {partition start, sectors per cluster, sectors per record}.
    ASSERT_TRUE(AssembleNtfsTree(entries, mft, {0, 8, 2}, plain, temp).ok());

    // Children below the root level are newest first.
    EXPECT_EQ(names(&temp), u"LostFiles,top.txt,docs");
    EXPECT_EQ(names(child(&temp, u"docs")), u"b.txt,a.txt");

    const CFileNode* lost = child(&temp, u"LostFiles");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->GetProperties()->GetStateFlags(), StateLost);
    // Groups in parent order: 700 (the file beside lostdir), 750, 800, 900. A lost folder
    // between two parents' files does not pull the next file into the wrong group.
    EXPECT_EQ(names(lost), u"#Dir4,#Dir3,#Dir2,#Dir1,lostdir2,lostdir");
    // #Dir1 is the group for the lowest missing parent, 700. Later groups are added in front of
    // it, which is why they are listed #Dir4 first.
    EXPECT_EQ(names(child(lost, u"#Dir1")), u"same-parent-as-lostdir.txt");
    EXPECT_EQ(names(child(lost, u"#Dir2")), u"orphan4");
    EXPECT_EQ(names(child(lost, u"#Dir3")), u"orphan3");
    EXPECT_EQ(names(child(lost, u"#Dir4")), u"orphan2,orphan1");
    // The group folders are marked StateSynthetic. Lost folders sit directly in LostFiles and keep
    // their own children.
    EXPECT_EQ(child(lost, u"#Dir1")->GetProperties()->GetStateFlags(), StateSynthetic);
    EXPECT_EQ(names(child(lost, u"lostdir")), u"inlost.txt");
    freeChildren(temp);
}

TEST(NtfsAssemble, ParentCyclesNeverHang)
{
    // Two lost folders naming each other as parent, and a folder naming itself.
    NtfsRecordEntryList entries = makeEntries({
        {60, 61, u"ping", true},
        {61, 60, u"pong", true},
        {62, 62, u"self", true},
        {63, 62, u"inside-self.txt", false},
    });
    MftLocation mft;
    CFileNode temp;
    Progress plain;
    ASSERT_TRUE(AssembleNtfsTree(entries, mft, {0, 8, 2}, plain, temp).ok());
    const CFileNode* lost = child(&temp, u"LostFiles");
    ASSERT_TRUE(lost);
    // Every node appears exactly once, and walking up from any node reaches the top.
    size_t count = 0;
    // A depth-first walk. The bounds of 100 nodes and depth 10 turn a cycle into a failed
    // assertion instead of a hang.
    std::vector<const CFileNode*> work{&temp};
    while (!work.empty()) {
        const CFileNode* n = work.back();
        work.pop_back();
        for (const CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) {
            ++count;
            ASSERT_LT(count, 100u);
            work.push_back(c);
            size_t depth = 0;
            for (const CFileNode* p = c; p; p = p->GetParent())
                ASSERT_LT(++depth, 10u);
        }
    }
    // ping, pong and self all end up somewhere, and inside-self.txt stays under self.
    EXPECT_EQ(count, 1u + 4u); // LostFiles + the four entries
    const CFileNode* self = child(lost, u"self");
    ASSERT_TRUE(self);
    EXPECT_EQ(names(self), u"inside-self.txt");
    freeChildren(temp);
}

TEST(NtfsAssemble, CancelStopsTheBuild)
{
    NtfsRecordEntryList entries = makeEntries({{30, 5, u"a", false}});
    CancelToken token;
    token.Cancel();
    Progress cancelled(nullptr, &token);
    CFileNode temp;
    // The token is cancelled before the build starts, so the result reports cancelled. Anything
    // already built below temp is still freed.
    EXPECT_TRUE(AssembleNtfsTree(entries, MftLocation{}, {0, 8, 2}, cancelled, temp).cancelled());
    freeChildren(temp);
}

TEST(NtfsRoot, NameLabelAndContext)
{
    // The arguments are first sector, sectors per cluster, volume index and label. Index 0 gives
    // the name "1 NTFS".
    std::unique_ptr<CFileSystemNode> root(MakeNtfsRootNode(2048, 8, 0, u"USB STICK"));
    ASSERT_TRUE(root->GetProperties());
    EXPECT_EQ(root->GetProperties()->NameView(), u"1 NTFS");
    EXPECT_TRUE(root->IsFolder());
    EXPECT_EQ(root->GetFileSystemType(), uint32_t(FsNtfs));
    uint64_t first = 0;
    uint32_t spc = 0;
    EXPECT_TRUE(root->GetSourceContext(first, spc));
    EXPECT_EQ(first, 2048u);
    EXPECT_EQ(spc, 8u);
    ASSERT_TRUE(root->GetLabel());
    EXPECT_EQ(*root->GetLabel(), u"USB STICK");
    // The test deletes the properties itself before the unique_ptr deletes the node.
    delete root->GetProperties();

    // Index 1 gives "2 NTFS", and a 65-character label is not kept.
    std::unique_ptr<CFileSystemNode> noLabel(MakeNtfsRootNode(0, 8, 1, std::u16string(65, u'x')));
    EXPECT_EQ(noLabel->GetProperties()->NameView(), u"2 NTFS");
    EXPECT_EQ(noLabel->GetLabel(), nullptr);
    delete noLabel->GetProperties();
}

TEST(NtfsTree, GarbageDevicesGiveNull)
{
    CMemoryDevice empty;
    EXPECT_EQ(test::ntfsTree(&empty), nullptr);
    EXPECT_EQ(test::ntfsTree(nullptr), nullptr);
    // A boot sector whose $MFT points nowhere readable.
    std::vector<uint8_t> img(64 * 512, 0);
    auto b = goodBoot();
    std::memcpy(img.data(), b.data(), 512);
    // Bytes 0x30 and 0x38 are the $MFT and $MFTMirr cluster numbers. Clusters 255 and 254 at 8
    // sectors each lie far past the 64-sector image.
    img[0x30] = 0xFF;
    img[0x38] = 0xFE;
    CMemoryDevice dev(img);
    EXPECT_EQ(test::ntfsTree(&dev), nullptr);
}

namespace {

// A one-file catalogue over a device that holds the file's record at sector 8
// (clusters of one sector, partition at 0).
struct WriterFixture {
    CMemoryDevice dev;
    CFileSystemNode root;
    CFileNode* file = nullptr;

    // Copies the record to sector 8 and gives the file recordSector 8. The root's context (0, 1)
    // places the partition at 0 with one-sector clusters, so cluster n is sector n.
    WriterFixture(const std::vector<uint8_t>& record, uint16_t attributes = 0)
        : dev(std::vector<uint8_t>(64 * 512, 0))
    {
        std::memcpy(dev.Data().data() + 8 * 512, record.data(), record.size());
        root.SetSourceContext(0, 1);
        root.SetFileSystemType(FsNtfs);
        file = new CFileNode();
        NtfsFileInfo info;
        info.name = u"f";
        info.attributes = attributes;
        info.recordSector = 8;
        auto* p = new CNTFSFileProperties();
        p->Init(std::move(info));
        file->SetProperties(p);
        root.PrependChild(file);
    }
    // The root is a member and the file is heap-allocated, so the file is detached and deleted
    // here.
    ~WriterFixture()
    {
        root.RemoveChild(file);
        DeleteTree(file);
    }
};

// Writes v in little-endian into the first 8 bytes and fills the rest with 0xEE, so copied padding
// is easy to spot.
std::vector<uint8_t> le64Bytes(uint64_t v, size_t total)
{
    std::vector<uint8_t> b(total, 0xEE);
    for (int i = 0; i < 8; ++i)
        b[i] = uint8_t(v >> (8 * i));
    return b;
}

} // namespace

TEST(NtfsWriterReaders, ResidentData)
{
    RecordBuilder rb;
    rb.add(fileName(5, u"f"));
    rb.add(resident(0x80, {1, 2, 3}, u"ads"));
    // The unnamed $DATA is read, and the "ads" stream is passed over.
    rb.add(resident(0x80, {'h', 'e', 'l', 'l', 'o'}));
    WriterFixture fx(rb.finish());
    std::array<uint8_t, 16> buf{};
    uint32_t len = 99;
    ASSERT_TRUE(ReadResidentData(fx.file, &fx.dev, len, buf.data(), buf.size()));
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "hello");
    EXPECT_FALSE(ReadResidentData(fx.file, &fx.dev, len, buf.data(), 4)) << "value longer than the buffer";
    EXPECT_FALSE(ReadResidentData(&fx.root, &fx.dev, len, buf.data(), buf.size())) << "a root";

    // The record is read again from the device, so breaking its magic makes the read fail.
    fx.dev.Data()[8 * 512] = 'X';
    EXPECT_FALSE(ReadResidentData(fx.file, &fx.dev, len, buf.data(), buf.size())) << "record no longer valid";

    WriterFixture folder(rb.finish(), AttrFolder);
    EXPECT_FALSE(ReadResidentData(folder.file, &folder.dev, len, buf.data(), buf.size()));

    // Properties of another file system are not re-opened as NTFS records.
    CFileNode other;
    CMyFileProperties mine(u"x");
    other.SetProperties(&mine);
    EXPECT_FALSE(ReadResidentData(&other, &fx.dev, len, buf.data(), buf.size()));
    // Detached before mine goes out of scope.
    other.SetProperties(nullptr);

    // Non-resident data is not resident data.
    RecordBuilder nr;
    nr.add(fileName(5, u"f"));
    nr.add(nonResident(0x80, {0x11, 0x01, 0x20, 0x00}, 0, 0, 100));
    WriterFixture nonRes(nr.finish());
    EXPECT_FALSE(ReadResidentData(nonRes.file, &nonRes.dev, len, buf.data(), buf.size()));
}

TEST(NtfsWriterReaders, LoggedUtilityStream)
{
    std::array<uint8_t, 4096> buf{};
    uint32_t len = 0;
    // Resident: the leading u64 must equal the value length.
    {
        RecordBuilder rb;
        rb.add(fileName(5, u"f"));
        // Type 0x100 with the name $EFS. The leading u64 of 24 matches the 24-byte value, and 23
        // in the next block does not.
        rb.add(resident(0x100, le64Bytes(24, 24), u"$EFS"));
        WriterFixture fx(rb.finish());
        ASSERT_TRUE(ReadLoggedUtilityStream(fx.file, &fx.dev, len, buf.data(), buf.size()));
        EXPECT_EQ(len, 24u);
        EXPECT_FALSE(ReadLoggedUtilityStream(fx.file, &fx.dev, len, buf.data(), 16)) << "does not fit";
    }
    {
        RecordBuilder rb;
        rb.add(fileName(5, u"f"));
        rb.add(resident(0x100, le64Bytes(23, 24), u"$EFS"));
        WriterFixture fx(rb.finish());
        EXPECT_FALSE(ReadLoggedUtilityStream(fx.file, &fx.dev, len, buf.data(), buf.size()));
    }
    // Non-resident: two clusters at cluster 40 and a hole; whole runs only.
    {
        RecordBuilder rb;
        rb.add(fileName(5, u"f"));
        // Runs: 2 clusters at LCN 0x28 = 40, then header 0x01 for a 1-cluster hole. The size is
        // 1000.
        rb.add(nonResident(0x100, {0x11, 0x02, 0x28, 0x01, 0x01, 0x00}, 0, 2, 1000, 0, u"$EFS"));
        WriterFixture fx(rb.finish());
        const std::vector<uint8_t> stream = le64Bytes(1000, 1024);
        std::memcpy(fx.dev.Data().data() + 40 * 512, stream.data(), stream.size());
        buf.fill(0x55);
        ASSERT_TRUE(ReadLoggedUtilityStream(fx.file, &fx.dev, len, buf.data(), buf.size()));
        EXPECT_EQ(len, 1000u);
        // Whole runs are copied: the two clusters make 1024 bytes, so the 0xEE padding past 1000
        // is copied too, and the hole fills bytes 1024..1535 with zeros.
        EXPECT_EQ(buf[1000], 0xEE);
        EXPECT_EQ(buf[1024], 0x00) << "the hole reads as zeros";
        // A buffer too small for the first whole run reads nothing and says so.
        EXPECT_FALSE(ReadLoggedUtilityStream(fx.file, &fx.dev, len, buf.data(), 1000));
        EXPECT_EQ(len, 0u);
    }
    // A stream longer than the buffer: only bytes that were read are handed out.
    {
        RecordBuilder rb;
        rb.add(fileName(5, u"f"));
        // The second run is 4 clusters at 40 + 0x0A = 50. After the first 1024 bytes it would add
        // 2048, for 3072 in all, past the 2000-byte buffer, so reading stops with len 1024 and
        // still succeeds.
        rb.add(nonResident(0x100, {0x11, 0x02, 0x28, 0x11, 0x04, 0x0A, 0x00}, 0, 5, 3000, 0, u"$EFS"));
        WriterFixture fx(rb.finish());
        const std::vector<uint8_t> stream = le64Bytes(3000, 1024);
        std::memcpy(fx.dev.Data().data() + 40 * 512, stream.data(), stream.size());
        buf.fill(0x55);
        ASSERT_TRUE(ReadLoggedUtilityStream(fx.file, &fx.dev, len, buf.data(), 2000));
        EXPECT_EQ(len, 1024u);
    }
    // No stream at all.
    {
        RecordBuilder rb;
        rb.add(fileName(5, u"f"));
        WriterFixture fx(rb.finish());
        EXPECT_FALSE(ReadLoggedUtilityStream(fx.file, &fx.dev, len, buf.data(), buf.size()));
    }
}

TEST(NtfsTree, HandMadeVolumeWithExtensionRecords)
{
    for (bool mftList : {false, true}) {
        SCOPED_TRACE(mftList ? "$MFT with attribute list" : "$MFT in one record");
        TinyVolume vol = makeTinyVolume(mftList);
        CMemoryDevice dev(vol.image);

        MftLocation mft;
        // LocateMft is given only the first 512 bytes, which are the boot sector.
        ASSERT_TRUE(LocateMft(ByteSpan(vol.image).first(512), 0, &dev, mft));
        ASSERT_EQ(mft.runs.size(), 2u);
        EXPECT_EQ(mft.runs[1].lcn, 60u);
        EXPECT_EQ(mft.runs[1].vcn, 16u);
        EXPECT_EQ(mft.recordSector != kNtfsNone, !mftList) << "record sector only without a list";

        CFileSystemNode* root = test::ntfsTree(&dev);
        ASSERT_TRUE(root);
        if (mftList)
            EXPECT_EQ(root->GetLabel(), nullptr);
        else
            EXPECT_EQ(root->GetLabel() ? *root->GetLabel() : u"", u"TINY");
        EXPECT_EQ(names(root), u"dir,split.bin,LostFiles");
        const CFileNode* dir = child(root, u"dir");
        ASSERT_TRUE(dir);
        EXPECT_EQ(names(dir), u"old.txt,r.txt,a.txt");
        EXPECT_EQ(child(dir, u"old.txt")->GetProperties()->GetStateFlags(), StateDeleted);
        const CFileNode* lost = child(root, u"LostFiles");
        ASSERT_TRUE(lost);
        EXPECT_EQ(names(lost), u"#Dir1");
        EXPECT_EQ(names(child(lost, u"#Dir1")), u"orphan.txt");

        // split.bin's data comes from its extension record; the extension list is kept
        // so the record can be re-opened later.
        const CFileNode* split = child(root, u"split.bin");
        ASSERT_TRUE(split);
        auto* sp = dynamic_cast<CNTFSFileProperties*>(split->GetProperties());
        ASSERT_TRUE(sp);
        EXPECT_EQ(sp->GetSize(), 1024u);
        EXPECT_EQ(sp->GetRecordSector(), tinyRecordSector(13));
        ASSERT_TRUE(sp->GetExtensionList());
        ASSERT_EQ(sp->GetExtensionList()->size(), 1u);
        EXPECT_EQ(sp->GetExtensionList()->front().sector, tinyRecordSector(14));
        ASSERT_TRUE(sp->GetDataRunList());
        EXPECT_EQ(sp->GetDataRunList()->GetRun(0).start, 44u);

        const CFileNode* a = child(dir, u"a.txt");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->GetProperties()->GetSize(), 2000u);
        EXPECT_EQ(a->GetProperties()->GetModificationTime(), 20u);
        uint8_t buf[64];
        uint32_t len = 0;
        ASSERT_TRUE(ReadResidentData(child(dir, u"r.txt"), &dev, len, buf, sizeof buf));
        EXPECT_EQ(std::string(buf, buf + len), "resident!");
        // After the build, no node keeps user data.
        EXPECT_EQ(root->GetUserData(), nullptr);
        EXPECT_EQ(a->GetUserData(), nullptr) << "no pointer into the freed build state";
        DeleteTree(root);
    }
}

TEST(NtfsTree, HandMadeVolumeFallsBackToTheMirror)
{
    TinyVolume vol = makeTinyVolume(false);
    // $MFT record 0 sits at sector 2. Zeroing it leaves the copy at sector 48, from which the same
    // tree is built.
    std::fill_n(vol.image.begin() + 2 * 512, 1024, 0); // $MFT record 0 gone
    CMemoryDevice dev(vol.image);
    CFileSystemNode* root = test::ntfsTree(&dev);
    ASSERT_TRUE(root);
    EXPECT_EQ(names(root), u"dir,split.bin,LostFiles");
    DeleteTree(root);
    // Both copies gone: no tree.
    std::fill_n(vol.image.begin() + 48 * 512, 1024, 0);
    CMemoryDevice none(vol.image);
    EXPECT_EQ(test::ntfsTree(&none), nullptr);
}

TEST(NtfsTree, OnlyMetafilesGiveNull)
{
    TinyVolume vol = makeTinyVolume(false);
    // Zeroing records 8 to 14 leaves nothing from which a tree is built.
    for (uint64_t n = 8; n < 15; ++n)
        std::fill_n(vol.image.begin() + long(tinyRecordSector(n) * 512), 1024, 0);
    CMemoryDevice dev(vol.image);
    EXPECT_EQ(test::ntfsTree(&dev), nullptr);
}

TEST(NtfsAssemble, FolderWithoutRecordNumberAdoptsNothing)
{
    // A folder whose record number cannot be worked out (no $MFT runs to map its sector)
    // must not collect the entries that have no parent at all.
    NtfsRecordEntryList entries = makeEntries({
        {30, 5, u"unknown", true},
        {31, kNtfsNone, u"parentless.txt", false},
    });
    // Both the folder's record number and the file's parent are kNtfsNone. They must not be
    // matched to each other, so the file goes to #Dir1.
    entries.front().recordNumber = kNtfsNone;
    CFileNode temp;
    Progress plain;
    ASSERT_TRUE(AssembleNtfsTree(entries, MftLocation{}, {0, 8, 2}, plain, temp).ok());
    const CFileNode* folder = child(&temp, u"unknown");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->GetFirstChild(), nullptr);
    const CFileNode* lost = child(&temp, u"LostFiles");
    ASSERT_TRUE(lost);
    EXPECT_EQ(names(child(lost, u"#Dir1")), u"parentless.txt");
    freeChildren(temp);
}

TEST(NtfsAssemble, RecordNumberFromSectorThroughMftRuns)
{
    // Scanned entries carry only their sector: 8 sectors per cluster, partition at 1000,
    // $MFT extent VCN 0..9 at LCN 50, VCN 10..19 at LCN 300. Record 43 = VCN 10, sector 2
    // of the cluster (43 * 2 = 86 = 10 * 8 + 6) -> LCN 300, sector 1000 + 2400 + 6.
    NtfsRecordEntryList entries = makeEntries({
        {43, 5, u"folder", true},
        {50, 43, u"child.txt", false},
    });
    entries.front().recordNumber = kNtfsNone;
    // Sector 3406 minus the partition start of 1000 gives 2406 = cluster 300 * 8 + 6. LCN 300 is
    // VCN 10, so this is $MFT sector 86, and at 2 sectors per record that is record 43.
    entries.front().sector = 1000 + 300 * 8 + 6;
    MftLocation mft;
    mft.runs = {{50, 0, 10}, {300, 10, 10}};
    CFileNode temp;
    Progress plain;
    ASSERT_TRUE(AssembleNtfsTree(entries, mft, {1000, 8, 2}, plain, temp).ok());
    const CFileNode* folder = child(&temp, u"folder");
    ASSERT_TRUE(folder);
    EXPECT_EQ(names(folder), u"child.txt");
    freeChildren(temp);
}

TEST(NtfsAssemble, ParentReusedForAFileSendsChildToLostFiles)
{
    // Record 70 was a folder once; now it is a file, so the deleted entry that still
    // names it as parent cannot go below it.
    NtfsRecordEntryList entries = makeEntries({
        {70, 5, u"now-a-file.txt", false},
        {80, 70, u"deleted-child.txt", false},
    });
    CFileNode temp;
    Progress plain;
    ASSERT_TRUE(AssembleNtfsTree(entries, MftLocation{}, {0, 8, 2}, plain, temp).ok());
    // Record 70 is a file, so it cannot be a parent, and its former child goes to LostFiles.
    EXPECT_EQ(names(&temp), u"LostFiles,now-a-file.txt");
    EXPECT_EQ(child(&temp, u"now-a-file.txt")->GetFirstChild(), nullptr);
    const CFileNode* lost = child(&temp, u"LostFiles");
    ASSERT_TRUE(lost);
    EXPECT_EQ(names(child(lost, u"#Dir1")), u"deleted-child.txt");
    freeChildren(temp);
}
