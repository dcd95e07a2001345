// NTFS full-disk search on hand-made evidence: candidate arithmetic, the boot-sector,
// $MFT-sequence, restart-page and index-block hypotheses, joins across block ends,
// file matches against the RAW results, scoring and pruning.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "fs/ntfs/ntfs_search.h"
#include "ntfs_fixture.h"
#include "raw/raw_file_set.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"

using namespace brv;
using namespace ntfs_fixture;

namespace {

// A large device that holds only the sectors a test places; everything else reads as zeros.
class SparseDevice : public IStorageDev {
  public:
    explicit SparseDevice(uint64_t sectors) : m_sectors(sectors) {}
    void place(uint64_t sector, const std::vector<uint8_t>& bytes)
    {
        for (size_t off = 0; off < bytes.size(); off += 512) {
            auto& s = m_data[sector + off / 512];
            s.fill(0);
            std::memcpy(s.data(), bytes.data() + off, std::min<size_t>(512, bytes.size() - off));
        }
    }
    bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
    {
        if (first >= m_sectors || count > m_sectors - first)
            return false;
        auto* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, count * 512);
        for (auto it = m_data.lower_bound(first); it != m_data.end() && it->first < first + count; ++it)
            std::memcpy(out + (it->first - first) * 512, it->second.data(), 512);
        return true;
    }
    uint64_t GetSectorCount() override { return m_sectors; }
    int GetDeviceType() override { return DevDisk; }
    // The 1000-sector blocks that hold placed sectors, and the blocks right after them.
    std::set<uint64_t> usedBlocks(uint64_t block) const
    {
        std::set<uint64_t> b;
        for (const auto& [s, bytes] : m_data) {
            b.insert(s / block);
            if ((s / block + 1) * block < m_sectors)
                b.insert(s / block + 1);
        }
        return b;
    }

  private:
    uint64_t m_sectors;
    std::map<uint64_t, std::array<uint8_t, 512>> m_data;
};

// Scans only the blocks that hold evidence (in ascending order, as the combined scan does).
CandidateList scanSparse(CNTFSSearchController& c, SparseDevice& dev, RawFileSet* raw = nullptr,
                         uint64_t block = 1000)
{
    c.SetDevice(&dev);
    c.SetBlockSize(uint32_t(block));
    c.SetRawFileSet(raw);
    c.BeginSearch();
    ScanStatistics stats;
    for (uint64_t b : dev.usedBlocks(block))
        c.SearchBlock(b * block, std::min(block, dev.GetSectorCount() - b * block), &stats);
    c.EndSearch();
    CandidateList out;
    c.CollectCandidates(out);
    return out;
}

CSearchedNTFSPartitionInfo* find(const CandidateList& list, uint64_t first, uint32_t spc)
{
    for (const auto& c : list)
        if (c->firstSector == first && c->sectorsPerCluster == spc)
            return dynamic_cast<CSearchedNTFSPartitionInfo*>(c.get());
    return nullptr;
}

// One run {length, lcn} with four-byte fields.
std::vector<uint8_t> run(uint32_t length, uint32_t lcn)
{
    std::vector<uint8_t> r{0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        r[1 + i] = uint8_t(length >> (8 * i));
        r[5 + i] = uint8_t(lcn >> (8 * i));
    }
    r.push_back(0);
    return r;
}

// A metafile record: hidden and system, named `name` in the root, unnamed $DATA of
// `clusters` clusters of 4 KiB at `lcn`.
std::vector<uint8_t> metafile(const std::u16string& name, uint32_t lcn, uint32_t clusters)
{
    RecordBuilder b;
    b.add(standardInfo(0, 0, 0, 0x06));
    b.add(fileName(5, name));
    b.add(nonResident(0x80, run(clusters, lcn), 0, clusters - 1, uint64_t(clusters) * 4096));
    return b.finish();
}

std::vector<uint8_t> bootSector(uint64_t totalSectors, uint8_t spc, uint64_t mftLcn, uint64_t serial)
{
    std::vector<uint8_t> s(512, 0);
    std::memcpy(s.data() + 3, "NTFS    ", 8);
    put16(s, 0x0B, 512);
    s[0x0D] = spc;
    s[0x15] = 0xF8;
    put64(s, 0x28, totalSectors);
    put64(s, 0x30, mftLcn);
    put64(s, 0x38, 2);
    s[0x40] = 0xF6;
    put64(s, 0x48, serial);
    s[0x1FE] = 0x55;
    s[0x1FF] = 0xAA;
    return s;
}

std::vector<uint8_t> restartPage()
{
    std::vector<uint8_t> p(4096, 0);
    std::memcpy(p.data(), "RSTR", 4);
    put16(p, 4, 30);
    put16(p, 6, 9);
    put16(p, 30, 0x0002);
    const char16_t* ntfs = u"NTFS";
    for (int i = 0; i < 4; ++i)
        put16(p, 144 + 2 * i, ntfs[i]);
    for (size_t i = 0; i < 8; ++i)
        put16(p, i * 512 + 510, 0x0002);
    return p;
}

std::vector<uint8_t> logRecordPage()
{
    std::vector<uint8_t> p(4096, 0x11);
    std::memcpy(p.data(), "RCRD", 4);
    put16(p, 4, 40);
    put16(p, 6, 9);
    put16(p, 40, 0x0007);
    for (size_t i = 0; i < 8; ++i)
        put16(p, i * 512 + 510, 0x0007);
    return p;
}

// $FILE_NAME key of an index entry naming a child of `parentRef`.
std::vector<uint8_t> indexEntry(uint64_t child, uint64_t parentRef, const std::u16string& name,
                                uint16_t flags = 0)
{
    std::vector<uint8_t> key(0x42 + name.size() * 2, 0);
    put64(key, 0x00, parentRef);
    put64(key, 0x28, 4096);
    put64(key, 0x30, 100);
    key[0x40] = uint8_t(name.size());
    key[0x41] = 1;
    for (size_t i = 0; i < name.size(); ++i)
        put16(key, 0x42 + 2 * i, name[i]);
    const size_t len = (0x10 + key.size() + 7) & ~size_t(7);
    std::vector<uint8_t> e(len, 0);
    put64(e, 0, child);
    put16(e, 8, uint16_t(len));
    put16(e, 10, uint16_t(key.size()));
    put32(e, 12, flags);
    std::memcpy(e.data() + 0x10, key.data(), key.size());
    return e;
}

std::vector<uint8_t> lastEntry()
{
    std::vector<uint8_t> e(0x10, 0);
    put16(e, 8, 0x10);
    put32(e, 12, 0x02);
    return e;
}

// A directory index block at VCN `vcn` whose entries all name children of `parentRef`.
std::vector<uint8_t> indexBlock(uint64_t vcn, uint64_t parentRef)
{
    std::vector<uint8_t> b(4096, 0);
    std::memcpy(b.data(), "INDX", 4);
    put16(b, 4, 0x28);
    put16(b, 6, 9);
    put64(b, 0x08, 77);
    put64(b, 0x10, vcn);
    std::vector<uint8_t> entries;
    for (const auto& e :
         {indexEntry(100, parentRef, u"a.txt"), indexEntry(101, parentRef, u"b.txt"), lastEntry()})
        entries.insert(entries.end(), e.begin(), e.end());
    put32(b, 0x18, 0x28);
    put32(b, 0x1C, uint32_t(0x28 + entries.size()));
    put32(b, 0x20, 4096 - 0x18);
    std::memcpy(b.data() + 0x18 + 0x28, entries.data(), entries.size());
    put16(b, 0x28, 0x0003);
    for (size_t i = 0; i < 8; ++i) {
        b[0x2A + 2 * i] = b[i * 512 + 510];
        b[0x2B + 2 * i] = b[i * 512 + 511];
        put16(b, i * 512 + 510, 0x0003);
    }
    return b;
}

// A folder record whose index allocation is one 4 KiB cluster at `lcn`; its number is
// found from the first entry of its $INDEX_ROOT.
std::vector<uint8_t> folderRecord(uint64_t number, uint32_t lcn)
{
    std::vector<uint8_t> root(0x20, 0);
    put32(root, 0x00, 0x30);
    put32(root, 0x04, 1);
    put32(root, 0x08, 4096);
    root[0x0C] = 1;
    std::vector<uint8_t> entries;
    for (const auto& e : {indexEntry(100, number | (uint64_t(3) << 48), u"a.txt", 1), lastEntry()})
        entries.insert(entries.end(), e.begin(), e.end());
    put32(root, 0x10, 0x10);
    put32(root, 0x14, uint32_t(0x10 + entries.size()));
    put32(root, 0x18, uint32_t(0x10 + entries.size()));
    root.insert(root.end(), entries.begin(), entries.end());
    RecordBuilder b(0x03);
    b.add(standardInfo(0, 0, 0, 0));
    b.add(fileName(5, u"folder", 1, true));
    b.add(resident(0x90, root, u"$I30"));
    b.add(nonResident(0xA0, run(1, lcn), 0, 0, 4096, 0, u"$I30"));
    return b.finish();
}

std::vector<uint8_t> fileRecord(const std::u16string& name, uint32_t lcn, uint32_t clusters)
{
    RecordBuilder b;
    b.add(standardInfo(0, 0, 0, 0));
    b.add(fileName(5, name));
    b.add(nonResident(0x80, run(clusters, lcn), 0, clusters - 1, uint64_t(clusters) * 4096));
    return b.finish();
}

} // namespace

TEST(NtfsSearchCandidates, MakeCandidateKeepsStructuresAwayFromTheStart)
{
    SparseDevice dev(10000);
    CNTFSSearchController c;
    c.SetDevice(&dev);
    struct Case {
        uint64_t sector, lcn;
        uint32_t spc;
        bool made;
        uint64_t first;
    };
    const Case cases[] = {
        {100, 10, 8, true, 20},                      // ordinary
        {100, 12, 8, true, 4},                       // far enough after its start
        {100, 13, 8, false, 0},                      // would begin before sector 0
        {20, 1, 8, false, 0},                        // the structure 8 sectors after the start
        {100, 8, 1, false, 0},                       // 8 sectors in: still too close
        {100, 9, 1, true, 91},                       // 9 sectors in
        {100, 1, 16, true, 84}, {5, 0, 1, false, 0}, // within the first sectors of the device
        {100, 1, 0, false, 0},                       // no cluster size
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sector * 1000 + k.lcn);
        auto p = c.MakeNtfsCandidate(k.sector, k.lcn, k.spc, EvidenceMft);
        ASSERT_EQ(p != nullptr, k.made);
        if (!p)
            continue;
        EXPECT_EQ(p->firstSector, k.first);
        EXPECT_EQ(p->clusterCount, (10000 - k.first) / k.spc);
        EXPECT_EQ(p->sectorCount, p->clusterCount * k.spc);
        EXPECT_EQ(p->evidenceFlags, uint32_t(EvidenceMft));
        EXPECT_EQ(p->GetCandidateKind(), 0);
        EXPECT_EQ(p->fileSystemType, 3u);
    }
}

TEST(NtfsSearchCandidates, MergeClearsEmptiedCandidatesAndIndexEvidenceConfirms)
{
    SparseDevice dev(10000);
    CNTFSSearchController c;
    c.SetDevice(&dev);
    c.BeginSearch();
    c.InsertCandidate(c.MakeNtfsCandidate(100, 10, 8, EvidenceRestartPage));
    c.InsertCandidate(c.MakeNtfsCandidate(100, 10, 8, EvidenceRestartPage | EvidenceMft));
    auto key = c.MakeNtfsCandidate(100, 10, 8, 0);
    EXPECT_TRUE(c.MergeCandidateFlags(*key, 0, EvidenceRestartPage));
    EXPECT_EQ(c.CandidateCount(), 1u); // the one left without flags is gone
    auto other = c.MakeNtfsCandidate(200, 10, 8, 0);
    EXPECT_FALSE(c.MergeCandidateFlags(*other, EvidenceMft, 0));
    EXPECT_EQ(c.CandidateCount(), 1u);

    c.AddOrConfirmIndexCandidate(c.MakeNtfsCandidate(100, 10, 8, EvidenceIndexBlock));
    c.AddOrConfirmIndexCandidate(c.MakeNtfsCandidate(100, 10, 8, EvidenceIndexBlock));
    c.AddOrConfirmIndexCandidate(c.MakeNtfsCandidate(300, 10, 8, EvidenceIndexBlock));
    EXPECT_EQ(c.CandidateCount(), 2u);
    c.EndSearch();
    CandidateList list;
    c.CollectCandidates(list);
    ASSERT_EQ(list.size(), 2u);
    auto* a = find(list, 20, 8);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->evidenceFlags, uint32_t(EvidenceMft | EvidenceIndexBlock));
    EXPECT_EQ(a->foldersMatched, 2u);
    auto* b = find(list, 220, 8);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->foldersMatched, 0u);
    // Collected in key order.
    EXPECT_EQ(list[0]->firstSector, 20u);
}

TEST(NtfsSearchEvidence, BootSectorAloneGivesPrimaryAndBackupHypotheses)
{
    SparseDevice dev(20000);
    dev.place(5000, bootSector(4000, 8, 4, 0xABCD));
    CNTFSSearchController c;
    CandidateList list = scanSparse(c, dev);
    ASSERT_EQ(list.size(), 2u);
    auto* primary = find(list, 5000, 8);
    auto* backup = find(list, 1000, 8);
    ASSERT_TRUE(primary && backup);
    EXPECT_EQ(primary->evidenceFlags, uint32_t(EvidenceBootSector));
    EXPECT_EQ(backup->evidenceFlags, uint32_t(EvidenceBackupBoot));
    EXPECT_EQ(primary->sectorCount, 4000u);
    EXPECT_EQ(primary->volumeSerial, 0xABCDu);
    EXPECT_EQ(primary->score, 10u);

    // With the backup copy at start + total sectors: one candidate, the stray withdrawn.
    dev.place(9000, bootSector(4000, 8, 4, 0xABCD));
    CNTFSSearchController d;
    list = scanSparse(d, dev);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(find(list, 5000, 8));
    EXPECT_EQ(list[0]->score, 20u);
    EXPECT_EQ(dynamic_cast<CSearchedNTFSPartitionInfo*>(list[0].get())->evidenceFlags,
              uint32_t(EvidenceBootSector | EvidenceBackupBoot));

    // Found boot sectors are ignored when the controller's settings say so.
    SearchSettings noBoot;
    noBoot.useFoundBootSectors = false;
    CNTFSSearchController e;
    e.SetSettings(noBoot);
    list = scanSparse(e, dev);
    EXPECT_TRUE(list.empty());
}

TEST(NtfsSearchEvidence, MftSequenceLocatesTheVolumeAndMatchesRawFiles)
{
    // $MFT at LCN 786176 of a volume at sector 2048 with 4 KiB clusters: record 0 at 6291456.
    const uint64_t start = 2048, mftSector = 6291456;
    for (bool withBoot : {false, true}) {
        SCOPED_TRACE(withBoot);
        SparseDevice dev(7000000);
        if (withBoot)
            dev.place(start, bootSector(6900000, 8, 786176, 1));
        // Records 0 to 6 of the $MFT; $Bitmap of 25 clusters sizes the volume at 819200 clusters.
        const std::u16string names[] = {u"$MFT",     u"$MFTMirr", u"$LogFile", u"$Volume",
                                        u"$AttrDef", u".",        u"$Bitmap"};
        const uint32_t lcns[] = {786176, 2, 3000, 3100, 3200, 3300, 5};
        const uint32_t sizes[] = {64, 1, 512, 1, 1, 1, 25};
        for (size_t i = 0; i < 7; ++i)
            dev.place(mftSector + 2 * i, metafile(names[i], lcns[i], sizes[i]));
        // Two ordinary files whose first clusters the RAW scan saw as JPEG and PNG.
        dev.place(mftSector + 200, fileRecord(u"photo.jpg", 1000, 3));
        dev.place(mftSector + 202, fileRecord(u"other.jpg", 2000, 3));
        RawFileSet raw;
        auto jpg = std::make_unique<RawFileRecord>();
        jpg->startSector = start + 1000 * 8;
        jpg->fileType = RawJPG;
        raw.Insert(std::move(jpg));
        auto png = std::make_unique<RawFileRecord>();
        png->startSector = start + 2000 * 8;
        png->fileType = RawPNG;
        raw.Insert(std::move(png));

        CNTFSSearchController c;
        CandidateList list = scanSparse(c, dev, &raw);
        auto* n = find(list, start, 8);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->evidenceFlags,
                  withBoot ? uint32_t(EvidenceBootSector | EvidenceMft) : uint32_t(EvidenceMft));
        EXPECT_EQ(n->mftRecordSector, mftSector);
        EXPECT_EQ(n->filesMatched, 1u); // the PNG at other.jpg's cluster does not count
        // $Bitmap sizes a volume without boot sector; a boot sector's size wins.
        EXPECT_EQ(n->clusterCount, withBoot ? 6900000u / 8 : 819200u);
        EXPECT_EQ(list.size(), 1u);
    }
}

TEST(NtfsSearchEvidence, MirrorCopyTurnsTheMftHypothesisIntoBoth)
{
    // $MFT at LCN 100 and $MFTMirr at LCN 300 of a volume at sector 800.
    const uint64_t start = 800;
    SparseDevice dev(20000);
    for (uint64_t at : {start + 100 * 8, start + 300 * 8}) {
        dev.place(at, metafile(u"$MFT", 100, 16));
        dev.place(at + 2, metafile(u"$MFTMirr", 300, 1));
    }
    CNTFSSearchController c;
    CandidateList list = scanSparse(c, dev);
    auto* n = find(list, start, 8);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->evidenceFlags, uint32_t(EvidenceMftAndMirror));
    EXPECT_EQ(n->score, 30u);
    EXPECT_EQ(n->mftRecordSector, start + 800);
}

TEST(NtfsSearchEvidence, RestartPagesPairWithTheLogFileRecordInEitherOrder)
{
    // $LogFile data at LCN 100 (4 KiB clusters); the log's pages at p, p + 8, and a log
    // record page at p + 16 that crosses the end of a 1000-sector block.
    const uint64_t p = 980, start = p - 800;
    for (bool recordFirst : {true, false}) {
        SCOPED_TRACE(recordFirst);
        SparseDevice dev(20000);
        const uint64_t recordAt = recordFirst ? 300 : 3000; // inside the volume either way
        dev.place(recordAt, metafile(u"$LogFile", 100, 512));
        dev.place(p, restartPage());
        dev.place(p + 8, restartPage());
        dev.place(p + 16, logRecordPage());
        CNTFSSearchController c;
        CandidateList list = scanSparse(c, dev);
        auto* n = find(list, start, 8);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->evidenceFlags & 0xC0u, uint32_t(EvidenceRestartPage | EvidenceRestartPage2));
        EXPECT_EQ(n->logFileRecordSector, recordAt);
        EXPECT_EQ(n->logPagesFound, 8u);
        EXPECT_EQ(n->score, 20u);
    }
}

TEST(NtfsSearchEvidence, IndexBlocksPlaceTheirFolderUnlessOwnedByTheRoot)
{
    // Folder 64's index allocation is one cluster at LCN 50; its block lies at sector 996,
    // across the end of the first 1000-sector block; the volume starts at 596.
    for (bool blockFirst : {false, true}) {
        SCOPED_TRACE(blockFirst);
        SparseDevice dev(20000);
        const uint64_t folderAt = blockFirst ? 5000 : 100;
        dev.place(folderAt, folderRecord(64, 50));
        dev.place(996, indexBlock(0, 64 | (uint64_t(3) << 48)));
        dev.place(2000, indexBlock(0, 5 | (uint64_t(5) << 48))); // the root's: no evidence
        dev.place(4000, folderRecord(5, 50));
        CNTFSSearchController c;
        CandidateList list = scanSparse(c, dev);
        ASSERT_EQ(list.size(), 1u);
        auto* n = find(list, 596, 8);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->evidenceFlags, uint32_t(EvidenceIndexBlock));
    }

    // A block that fails its checks (an entry of another parent) gives nothing.
    SparseDevice dev(20000);
    dev.place(100, folderRecord(64, 50));
    std::vector<uint8_t> bad = indexBlock(0, 64);
    bad[0x18 + 0x28 + 0x60 + 0x10] ^= 1; // second entry's parent reference
    dev.place(496, bad);
    CNTFSSearchController c;
    EXPECT_TRUE(scanSparse(c, dev).empty());
}

TEST(NtfsSearchEvidence, RecordAcrossABlockEndIsExaminedOnce)
{
    SparseDevice dev(20000);
    dev.place(999, fileRecord(u"split.jpg", 10, 1));
    dev.place(1500, fileRecord(u"whole.jpg", 11, 1));
    CNTFSSearchController c;
    ScanStatistics stats;
    c.SetDevice(&dev);
    c.SetBlockSize(1000);
    c.BeginSearch();
    for (uint64_t b = 0; b < 2; ++b)
        c.SearchBlock(b * 1000, 1000, &stats);
    c.EndSearch();
    EXPECT_EQ(stats[ScanStatistics::NtfsFileRecords], 2u);
    ASSERT_EQ(c.FileRecordRuns().size(), 2u);
    EXPECT_EQ(c.FileRecordRuns()[0].first, 999u);
    EXPECT_EQ(c.FileRecordRuns()[1].first, 1500u);
}

TEST(NtfsSearchScoring, CandidatesPastTheFirstThousandNeedMoreThanTenPoints)
{
    SparseDevice dev(100000);
    CNTFSSearchController c;
    c.SetDevice(&dev);
    c.BeginSearch();
    // 1200 candidates worth 10 points each, and among the last 200 ten worth 20.
    for (uint64_t i = 0; i < 1200; ++i) {
        const bool strong = i >= 1000 && i % 20 == 0;
        c.InsertCandidate(
            c.MakeNtfsCandidate(100 + i, 10, 1, strong ? EvidenceMft | EvidenceMftMirr : EvidenceMft));
    }
    c.EndSearch();
    CandidateList list;
    c.CollectCandidates(list);
    ASSERT_EQ(list.size(), 1010u);
    for (size_t i = 1000; i < list.size(); ++i)
        EXPECT_EQ(list[i]->score, 20u);
    EXPECT_EQ(list[999]->score, 10u);
}

TEST(NtfsSearchScoring, BareIndexCandidatesArePrunedOnlyWhenMany)
{
    for (uint64_t count : {48u, 60u}) {
        SCOPED_TRACE(count);
        SparseDevice dev(100000);
        CNTFSSearchController c;
        c.SetDevice(&dev);
        c.BeginSearch();
        for (uint64_t i = 0; i < count; ++i)
            c.InsertCandidate(c.MakeNtfsCandidate(100 + i, 10, 1, EvidenceIndexBlock));
        // Confirmed once by a second block: folders matched 1, kept.
        c.AddOrConfirmIndexCandidate(c.MakeNtfsCandidate(100, 10, 1, EvidenceIndexBlock));
        c.InsertCandidate(c.MakeNtfsCandidate(5000, 10, 1, EvidenceIndexBlock | EvidenceRestartPage));
        c.EndSearch();
        CandidateList list;
        c.CollectCandidates(list);
        if (count == 48) {
            EXPECT_EQ(list.size(), 49u);
        } else {
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list[0]->firstSector, 90u);
            EXPECT_EQ(list[0]->foldersMatched, 1u);
            EXPECT_EQ(list[1]->firstSector, 4990u);
        }
    }
}

namespace {

// Fails every read that starts at one sector.
class FailingDevice : public SparseDevice {
  public:
    FailingDevice(uint64_t sectors, uint64_t failAt) : SparseDevice(sectors), m_failAt(failAt) {}
    bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
    {
        return first == m_failAt ? false : SparseDevice::ReadSectors(buffer, first, count);
    }

  private:
    uint64_t m_failAt;
};

} // namespace

TEST(NtfsSearchEvidence, UnreadableBlockDoesNotRepeatThePreviousOne)
{
    FailingDevice dev(5000, 1000);
    dev.place(500, bootSector(4000, 8, 4, 7));
    CNTFSSearchController c;
    c.SetDevice(&dev);
    c.SetBlockSize(1000);
    c.BeginSearch();
    ScanStatistics stats;
    for (uint64_t b = 0; b < 5; ++b)
        c.SearchBlock(b * 1000, 1000, &stats);
    c.EndSearch();
    CandidateList list;
    c.CollectCandidates(list);
    EXPECT_EQ(stats[ScanStatistics::NtfsBootRecords], 1u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->firstSector, 500u);
}

TEST(NtfsSearchEvidence, FolderWithoutAKnownNumberIsStillReadForTheTree)
{
    // A Windows 2000 header (update sequence array at 0x2A: no record number) and an
    // $INDEX_ROOT holding only its end entry: the folder gives no evidence, but it is
    // one of the records the tree is rebuilt from.
    std::vector<uint8_t> root(0x30, 0);
    put32(root, 0x00, 0x30);
    put32(root, 0x08, 4096);
    put32(root, 0x10, 0x10);
    put32(root, 0x14, 0x20);
    put32(root, 0x18, 0x20);
    put16(root, 0x20 + 8, 0x10);
    put32(root, 0x20 + 12, 0x03);
    RecordBuilder b(0x03);
    b.add(standardInfo(0, 0, 0, 0));
    b.add(fileName(5, u"folder", 1, true));
    b.add(resident(0x90, root, u"$I30"));
    b.add(nonResident(0xA0, run(1, 50), 0, 0, 4096, 0, u"$I30"));
    std::vector<uint8_t> rec = b.finish();
    std::memmove(rec.data() + 0x2A, rec.data() + 0x30, 6);
    put16(rec, 0x04, 0x2A);
    SparseDevice dev(5000);
    dev.place(100, rec);
    dev.place(496, indexBlock(0, 64));
    CNTFSSearchController c;
    EXPECT_TRUE(scanSparse(c, dev).empty());
    ASSERT_EQ(c.FileRecordRuns().size(), 1u);
    EXPECT_EQ(c.FileRecordRuns()[0].first, 100u);
}
