// Whole-device NTFS search over real volumes made by mkntfs and filled through ntfs-3g:
// volumes without boot sectors, at odd offsets inside random data, and the templates
// checked against what mkntfs writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/file_node.h"
#include "common/text.h"
#include "fs/ntfs/ntfs_properties.h"
#include "fs/ntfs/ntfs_search.h"
#include "raw/raw_file_set.h"
#include "scan/scan_session.h"
#include "storage/memory_device.h"
#include "support/ntfs_tree.h"
#include "support/raw_fixtures.h"
#include "support/read_node.h"

using namespace brv;
using brv::rawtest::readFile;
using brv::rawtest::runShell;
using brv::rawtest::shellQuote;
using brv::rawtest::TempDir;

namespace {

// Assumes the node has properties; childNamed checks for that before calling it.
std::string nameOf(const CFileNode* n)
{
    return toUtf8(n->GetProperties()->NameView());
}

// Returns the first child with that name, so with duplicate names only the first is reached.
// Children without properties are skipped, and nullptr means no match.
const CFileNode* childNamed(const CFileNode* parent, const std::string& name)
{
    for (const CFileNode* c = parent->GetFirstChild(); c; c = c->GetNextSibling())
        if (c->GetProperties() && nameOf(c) == name)
            return c;
    return nullptr;
}

// Splits rel on '/' and descends one name at a time. A missing component gives nullptr, and an
// empty rel gives root itself. A ':' stays inside its component, so "a.txt:big" is looked up as a
// child of the root.
const CFileNode* findPath(const CFileNode* root, const std::string& rel)
{
    const CFileNode* n = root;
    std::stringstream ss(rel);
    std::string part;
    while (n && std::getline(ss, part, '/'))
        n = childNamed(n, part);
    return n;
}

// Counts every descendant but not n itself, so a lone root gives 0.
size_t countNodes(const CFileNode* n)
{
    size_t total = 0;
    for (const CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling())
        total += 1 + countNodes(c);
    return total;
}

// Sorting makes the comparison independent of the order in which the two trees list their
// children.
std::vector<std::string> topNames(const CFileNode* root)
{
    std::vector<std::string> names;
    for (const CFileNode* c = root->GetFirstChild(); c; c = c->GetNextSibling())
        names.push_back(nameOf(c));
    std::sort(names.begin(), names.end());
    return names;
}

// Runs one controller over the device in blocks of 1000 sectors, as the combined scan does.
CandidateList scan(CNTFSSearchController& c, IStorageDev& dev, RawFileSet* raw = nullptr,
                   uint32_t block = 1000)
{
    c.SetDevice(&dev);
    c.SetBlockSize(block);
    c.SetRawFileSet(raw);
    c.BeginSearch();
    ScanStatistics stats;
    // The last block is shorter. For 131072 sectors and a block of 1000 it starts at 131000 and
    // holds 72 sectors; with 999 it starts at 130869 and holds 203.
    for (uint64_t s = 0; s < dev.GetSectorCount(); s += block)
        c.SearchBlock(s, std::min<uint64_t>(block, dev.GetSectorCount() - s), &stats);
    c.EndSearch();
    CandidateList out;
    c.CollectCandidates(out);
    return out;
}

// Returns nullptr both when no candidate has that start and cluster size and when the match is not
// an NTFS candidate.
[[maybe_unused]] CSearchedNTFSPartitionInfo* candidateAt(const CandidateList& list, uint64_t first,
                                                         uint32_t spc)
{
    for (const auto& c : list)
        if (c->firstSector == first && c->sectorsPerCluster == spc)
            return dynamic_cast<CSearchedNTFSPartitionInfo*>(c.get());
    return nullptr;
}

class NtfsSearchImage : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir();
        const std::string script = std::string(BREVINDEL_SOURCE_DIR) + "/tests/fixtures/make-ntfs-image.sh";
        // The script's output goes to make.log, which is printed only when the script exits
        // non-zero.
        ASSERT_EQ(runShell("bash " + shellQuote(script) + " " + shellQuote(s_dir->path().string()) + " >" +
                           shellQuote(s_dir->file("make.log")) + " 2>&1"),
                  0)
            << readFile(s_dir->file("make.log")).data();
        s_image = readFile(s_dir->file("ntfs.img"));
        // 64 MiB is 67108864 bytes, or 131072 sectors of 512.
        ASSERT_EQ(s_image.size(), 64u << 20);
        std::ifstream m(s_dir->file("manifest.tsv"));
        std::string line;
        // Each manifest line is "kind<TAB>relative path". Lines without a tab are dropped, and
        // only kind "live" is checked later.
        while (std::getline(m, line)) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos)
                s_manifest.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
        s_image.clear();
        s_manifest.clear();
    }

    static std::vector<uint8_t> original(const std::string& rel)
    {
        return readFile(s_dir->file("orig/" + rel));
    }

    // The image with both boot sectors zeroed.
    static std::vector<uint8_t> withoutBootSectors()
    {
        std::vector<uint8_t> img = s_image;
        // Zeroes sector 0 and the image's last sector, 131071, where the backup boot sector lies.
        std::fill(img.begin(), img.begin() + 512, 0);
        std::fill(img.end() - 512, img.end(), 0);
        return img;
    }

    // Every live file of the manifest is in the tree at its path with its bytes.
    static void expectLiveFiles(IStorageDev& dev, const CFileNode* root)
    {
        size_t checked = 0;
        for (const auto& [kind, rel] : s_manifest) {
            if (kind != "live")
                continue;
            SCOPED_TRACE(rel);
            const CFileNode* n = findPath(root, rel);
            ASSERT_TRUE(n);
            const std::vector<uint8_t> want = original(rel);
            std::vector<uint8_t> got;
            auto* props = dynamic_cast<CNTFSFileProperties*>(n->GetProperties());
            ASSERT_TRUE(props);
            // Resident data is read from the record through ReadResidentData; non-resident data is
            // read through the node's runs.
            if (props->GetDataRunList() && props->GetDataRunList()->IsResident()) {
                // The buffer is 16 bytes longer than the original. After resizing got to len as
                // left by the call, data longer than expected shows up as a mismatch instead of
                // being cut.
                uint32_t len = uint32_t(want.size()) + 16;
                got.resize(len);
                ASSERT_TRUE(ReadResidentData(n, &dev, len, got.data(), len));
                got.resize(len);
            } else {
                ASSERT_TRUE(test::readNodeBytes(dev, *n, got));
            }
            EXPECT_EQ(got, want);
            ++checked;
        }
        // The "many" folder alone holds 3000 files, so fewer checks means the manifest was not
        // read in full.
        EXPECT_GE(checked, 3000u);
    }

    static TempDir* s_dir;
    static std::vector<uint8_t> s_image;
    static std::vector<std::pair<std::string, std::string>> s_manifest;
};

TempDir* NtfsSearchImage::s_dir = nullptr;
std::vector<uint8_t> NtfsSearchImage::s_image;
std::vector<std::pair<std::string, std::string>> NtfsSearchImage::s_manifest;

} // namespace

// Releases ownership of the built tree to the caller, who must free it with DeleteTree. index is
// the candidate's position, which the root's name is built from.
CFileSystemNode* buildTree(IFileSystemSearchController& c, CSearchedPartitionInfo* candidate, IStorageDev& dev,
                           int index)
{
    Progress progress;
    return c.BuildDirectoryTree(*candidate, dev, index, {}, progress).value.release();
}

TEST_F(NtfsSearchImage, TemplatesEqualWhatMkntfsWrites)
{
    // The Sleuth Kit reads the two metafiles of the fixture volume: inode 4 $AttrDef, 10 $UpCase.
    const std::string img = s_dir->file("ntfs.img");
    ASSERT_EQ(runShell("icat " + shellQuote(img) + " 4 >" + shellQuote(s_dir->file("attrdef.bin"))), 0);
    ASSERT_EQ(runShell("icat " + shellQuote(img) + " 10 >" + shellQuote(s_dir->file("upcase.bin"))), 0);
    const std::vector<uint8_t> attrDef = readFile(s_dir->file("attrdef.bin"));
    const std::vector<uint8_t> upCase = readFile(s_dir->file("upcase.bin"));
    // 2560 bytes is 5 sectors and 131072 is 256 sectors of 512, which are the ranges the loops
    // below walk.
    ASSERT_EQ(attrDef.size(), 2560u);
    ASSERT_EQ(upCase.size(), 131072u);
    EXPECT_TRUE(std::equal(attrDef.begin(), attrDef.end(), NtfsAttrDefTemplate().begin(),
                           NtfsAttrDefTemplate().end()));
    EXPECT_TRUE(
        std::equal(upCase.begin(), upCase.end(), NtfsUpCaseTemplate().begin(), NtfsUpCaseTemplate().end()));
    // Every sector of the table is recognised, also those whose second byte is not their index.
    for (size_t k = 0; k < 256; ++k)
        EXPECT_TRUE(IsUpCaseTemplateSector(ByteSpan(upCase).subspan(k * 512, 512))) << k;
    // One bit of byte 200 in sector 45 is flipped, which must be enough to reject the whole
    // sector.
    std::vector<uint8_t> changed(upCase.begin() + 45 * 512, upCase.begin() + 46 * 512);
    changed[200] ^= 1;
    EXPECT_FALSE(IsUpCaseTemplateSector(changed));
    // The same for $AttrDef, and sectors that start like a table's sector but differ later
    // (or at their second byte) are not taken for it.
    for (size_t k = 0; k < 5; ++k) {
        std::vector<uint8_t> sector(attrDef.begin() + k * 512, attrDef.begin() + (k + 1) * 512);
        EXPECT_TRUE(IsAttrDefTemplateSector(sector)) << k;
        EXPECT_FALSE(IsUpCaseTemplateSector(sector)) << k;
        // Flipping the top bit of the last byte checks that the whole 512 bytes are compared, not
        // just a prefix.
        sector[511] ^= 0x80;
        EXPECT_FALSE(IsAttrDefTemplateSector(sector)) << k;
    }
    std::vector<uint8_t> shifted(upCase.begin() + 7 * 512, upCase.begin() + 8 * 512);
    shifted[1] ^= 0x40;
    EXPECT_FALSE(IsUpCaseTemplateSector(shifted));
}

TEST_F(NtfsSearchImage, IntactVolumeGivesOneCandidateWithBothBootSectors)
{
    CMemoryDevice dev(s_image);
    CNTFSSearchController c;
    CandidateList list = scan(c, dev);
    ASSERT_EQ(list.size(), 1u);
    auto* n = candidateAt(list, 0, 8);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->evidenceFlags,
              uint32_t(EvidenceBootSector | EvidenceBackupBoot | EvidenceMftAndMirror | EvidenceIndexBlock));
    // 131071 / 8 * 8 is 131064: whole clusters of 8 sectors, one sector short of the image.
    EXPECT_EQ(n->sectorCount, 131071u / 8 * 8); // from the boot sector, not cut by $Bitmap
    EXPECT_EQ(n->partitionStart, 0u);
    EXPECT_EQ(n->fileSystemType, 3u);
}

TEST_F(NtfsSearchImage, VolumeWithoutBootSectorsIsFoundAndRebuilt)
{
    CMemoryDevice dev(withoutBootSectors());
    CNTFSSearchController c;
    CandidateList list = scan(c, dev);
    ASSERT_EQ(list.size(), 1u);
    auto* n = candidateAt(list, 0, 8);
    ASSERT_TRUE(n);
    // Found from its $MFT and the copy in $MFTMirr, its folders' index blocks, and the
    // $AttrDef and $UpCase contents inside their records' data.
    EXPECT_EQ(n->evidenceFlags, uint32_t(EvidenceMftAndMirror | EvidenceIndexBlock));
    EXPECT_GT(n->foldersMatched, 10u);
    EXPECT_EQ(n->attrDefSectorsFound, 5u);
    EXPECT_EQ(n->upCaseSectorsFound, 256u);
    EXPECT_EQ(n->score, 30u + 10u + 10u);
    EXPECT_EQ(n->mftRecordSector, 32u);
    EXPECT_EQ(n->attrDefRecordSector, 40u);
    EXPECT_EQ(n->upCaseRecordSector, 52u);
    EXPECT_EQ(n->groupRecordsByMft, 1u);
    // Without a boot sector the size comes from $Bitmap.
    EXPECT_EQ(n->clusterCount, 16384u);
    EXPECT_EQ(n->bitmapSize, 16384u * 8);

    CFileSystemNode* root = buildTree(c, n, dev, 0);
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->GetLabel());
    EXPECT_EQ(*root->GetLabel(), u"RECOVERY");
    expectLiveFiles(dev, root);
    // The same tree as the intact volume's, deleted and lost files included.
    CMemoryDevice intact(s_image);
    // The reference tree is read from the intact image through the boot sector, independently of
    // the search.
    CFileSystemNode* reference = test::ntfsTree(&intact);
    ASSERT_TRUE(reference);
    EXPECT_EQ(countNodes(root), countNodes(reference));
    EXPECT_EQ(topNames(root), topNames(reference));
    DeleteTree(reference);
    DeleteTree(root);
}

TEST_F(NtfsSearchImage, RecordsAndIndexBlocksAcrossBlockEndsAreJoined)
{
    // With an odd block size, half the records and many index blocks cross a block end.
    CMemoryDevice dev(withoutBootSectors());
    // Both controllers scan the same device, so any difference comes only from the block size.
    CNTFSSearchController even;
    CandidateList a = scan(even, dev, nullptr, 1000);
    CNTFSSearchController odd;
    CandidateList b = scan(odd, dev, nullptr, 999);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    auto* x = candidateAt(a, 0, 8);
    auto* y = candidateAt(b, 0, 8);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->evidenceFlags, y->evidenceFlags);
    EXPECT_EQ(x->foldersMatched, y->foldersMatched);
    // Run starts and lengths must match one for one, so a record split by a block end is neither
    // lost nor counted twice.
    const auto& ra = even.FileRecordRuns();
    const auto& rb = odd.FileRecordRuns();
    ASSERT_EQ(ra.size(), rb.size());
    for (size_t i = 0; i < ra.size(); ++i) {
        EXPECT_EQ(ra[i].first, rb[i].first) << i;
        EXPECT_EQ(ra[i].count, rb[i].count) << i;
    }
    CFileSystemNode* root = buildTree(odd, y, dev, 0);
    ASSERT_TRUE(root);
    expectLiveFiles(dev, root);
    DeleteTree(root);
}

// The volume at an odd sector inside random data, with and without its boot sectors.
TEST_F(NtfsSearchImage, VolumeAtAnOffsetInsideRandomData)
{
    // at - total is 150001 - 131071 = 18930. That is where a volume would start if the primary
    // boot sector were taken for a backup, and it still lies inside the device.
    const uint64_t at = 150001; // more than the volume's size: room for a stray backup hypothesis
    const uint64_t total = 131071;
    // The buffer is the random lead-in, the full 131072-sector image and 3000 random sectors after
    // it.
    std::vector<uint8_t> img = brv::rawtest::randomBytes((at + 131072 + 3000) * 512, 99);
    std::copy(s_image.begin(), s_image.end(), img.begin() + std::ptrdiff_t(at * 512));
    {
        CMemoryDevice dev(img);
        CNTFSSearchController c;
        CandidateList list = scan(c, dev);
        auto* n = candidateAt(list, at, 8);
        ASSERT_TRUE(n);
        // Only the bits in 0x07 are compared, so other evidence bits are not checked while the
        // boot sectors are present.
        EXPECT_EQ(n->evidenceFlags & 0x07u,
                  uint32_t(EvidenceBootSector | EvidenceBackupBoot | EvidenceMftAndMirror));
        // The backup hypothesis that the primary boot sector made was withdrawn.
        EXPECT_EQ(candidateAt(list, at - total, 8), nullptr);
        // Any candidate starting elsewhere in the random data fails here.
        for (const auto& p : list)
            EXPECT_EQ(p->firstSector, at) << p->firstSector;
    }
    // Zeroes the primary boot sector at at and the backup at at + 131071, the volume's last
    // sector.
    std::fill(img.begin() + std::ptrdiff_t(at * 512), img.begin() + std::ptrdiff_t(at * 512 + 512), 0);
    std::fill(img.begin() + std::ptrdiff_t((at + total) * 512),
              img.begin() + std::ptrdiff_t((at + total + 1) * 512), 0);
    CMemoryDevice dev(img);
    CNTFSSearchController c;
    CandidateList list = scan(c, dev);
    auto* n = candidateAt(list, at, 8);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->evidenceFlags, uint32_t(EvidenceMftAndMirror | EvidenceIndexBlock));
    EXPECT_EQ(n->mftRecordSector, at + 32);
    // Index 2 is expected to yield the root name "3 NTFS" checked below.
    CFileSystemNode* root = buildTree(c, n, dev, 2);
    ASSERT_TRUE(root);
    EXPECT_EQ(nameOf(root), "3 NTFS");
    uint64_t first = 0;
    uint32_t spc = 0;
    // The root reports where its volume starts and its cluster size, which must be the
    // candidate's.
    ASSERT_TRUE(root->GetSourceContext(first, spc));
    EXPECT_EQ(first, at);
    EXPECT_EQ(spc, 8u);
    expectLiveFiles(dev, root);
    DeleteTree(root);
}

TEST_F(NtfsSearchImage, ScanSessionBuildsTheTreeOfItsNtfsCandidate)
{
    CMemoryDevice dev(withoutBootSectors());
    ScanSession session(dev, SearchSettings{});
    Progress progress;
    ASSERT_TRUE(session.Run(progress).ok());
    const CandidateList& candidates = session.Candidates();
    // ntfs starts at size() to mean "not found". The loop keeps the last candidate of kind 0, and
    // the ASSERT_LT fails if there is none.
    size_t ntfs = candidates.size();
    for (size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i]->GetCandidateKind() == 0)
            ntfs = i;
    ASSERT_LT(ntfs, candidates.size());
    EXPECT_EQ(candidates[ntfs]->firstSector, 0u);
    EXPECT_TRUE(candidates[ntfs]->suggested);
    CFileSystemNode* root = session.BuildTree(ntfs, {}, progress).value.release();
    ASSERT_TRUE(root);
    EXPECT_TRUE(findPath(root, "docs/report.txt"));
    ASSERT_TRUE(childNamed(root, "many"));
    // The "many" folder's 3000 descendants must all be rebuilt, not only the top level.
    EXPECT_EQ(countNodes(childNamed(root, "many")), 3000u);
    DeleteTree(root);
}

TEST_F(NtfsSearchImage, CancelledTreeBuildReturnsNothing)
{
    CMemoryDevice dev(withoutBootSectors());
    CNTFSSearchController c;
    CandidateList list = scan(c, dev);
    ASSERT_EQ(list.size(), 1u);
    CancelToken cancel;
    // Cancelling before the build starts must make it stop at once.
    cancel.Cancel();
    Progress progress(nullptr, &cancel);
    const auto cancelled = c.BuildDirectoryTree(*list[0], dev, 0, {}, progress);
    EXPECT_EQ(cancelled.value, nullptr);
    EXPECT_TRUE(cancelled.status.cancelled());
    // The candidate and the evidence stay usable.
    CFileSystemNode* root = buildTree(c, list[0].get(), dev, 0);
    ASSERT_TRUE(root);
    DeleteTree(root);
}
