// Searching a catalogue tree of 2,000,000 nodes (2,000 folders of 999 files) with a name mask
// and a size range, as the search dialog and `tree --name ... --min-size ... --max-size ...` do.
// The target is under 1 s per search.
//   search_tree [--benchmark_...]
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench_file_props.h"
#include "catalogue/file_node.h"
#include "catalogue/search_criteria.h"
#include "common/text.h"

using namespace brv;

using brv::bench::FileProps;

namespace {

constexpr uint32_t kFolders = 2000;
constexpr uint32_t kFilesPerFolder = 999; // with the folders and the root: 2,000,001 nodes

CFileSystemNode* bigTree()
{
    static CFileSystemNode* root = [] {
        auto* r = new CFileSystemNode;
        r->SetProperties(new CMyFileProperties(u"Root"));
        std::mt19937 random(7);
        static const char* const kExt[] = {".JPG", ".jpg", ".CR2", ".MOV", ".docx", ".png", ".txt", ".mp3"};
        for (uint32_t f = 0; f < kFolders; ++f) {
            auto* folder = new CFileNode;
            folder->SetProperties(new FileProps(asciiToU16("DIR" + std::to_string(f)), 0, AttrFolder));
            r->PrependChild(folder);
            for (uint32_t i = 0; i < kFilesPerFolder; ++i) {
                const std::string name =
                    (random() % 2 ? "IMG_" : "DSC") + std::to_string(random() % 100000) + kExt[random() % 8];
                auto* n = new CFileNode;
                n->SetProperties(new FileProps(asciiToU16(name), random() % 20000000, AttrArchive));
                folder->PrependChild(n);
            }
        }
        return r; // lives until exit: freeing 2M nodes is not what is measured
    }();
    return root;
}

void search(benchmark::State& state, SearchCriteria& c)
{
    CFileSystemNode* root = bigTree();
    if (!c.Compile()) {
        state.SkipWithError("the expression did not compile");
        return;
    }
    std::vector<CFileNode*> found;
    for (auto _ : state) {
        found.clear();
        benchmark::DoNotOptimize(SearchTree(c, root, found));
    }
    state.counters["found"] = static_cast<double>(found.size());
    state.SetItemsProcessed(state.iterations() * (kFolders * (kFilesPerFolder + 1)));
}

// The search dialog: a name, the type page's mask and the size page's limit.
void BM_SearchNameTypeAndSize(benchmark::State& state)
{
    SearchCriteria c;
    c.name = u"img_1";
    c.switches = SearchByType | SearchBySize;
    c.typeMask = u".jpg;.jpeg;.png";
    c.size = {SizeBiggerThan, 1 << 20};
    search(state, c);
}

// A mask with wildcards matched against every name, no size test to cut it short.
void BM_SearchMaskOnly(benchmark::State& state)
{
    SearchCriteria c;
    c.name = u"IMG_*5?.JPG";
    search(state, c);
}

// The command line's size range: two criteria, both tested for every file.
void BM_SearchMaskAndSizeRange(benchmark::State& state)
{
    CFileSystemNode* root = bigTree();
    SearchCriteria low, high;
    low.name = u"*.jpg";
    low.switches = SearchBySize;
    low.size = {SizeBiggerThan, 1 << 20};
    high.switches = SearchBySize;
    high.size = {SizeSmallerThan, 5 << 20};
    if (!low.Compile() || !high.Compile()) {
        state.SkipWithError("the expression did not compile");
        return;
    }
    std::vector<CFileNode*> found;
    for (auto _ : state) {
        found.clear();
        SearchTree(low, root, found);
        std::erase_if(found, [&](CFileNode* n) { return !MatchesCriteria(high, *n); });
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["found"] = static_cast<double>(found.size());
    state.SetItemsProcessed(state.iterations() * (kFolders * (kFilesPerFolder + 1)));
}

// The walk alone, for reference: a size no file has refuses every one before any name test.
void BM_WalkOnly(benchmark::State& state)
{
    SearchCriteria c;
    c.switches = SearchBySize;
    c.size = {SizeBiggerThan, ~uint64_t{0}};
    search(state, c);
}

} // namespace

BENCHMARK(BM_WalkOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNameTypeAndSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchMaskOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchMaskAndSizeRange)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
