// The result page with a 2 TiB disk's worth of files: 500,000 files in one volume, one folder
// of them (DCIM) holding 50,000, the rest in 450 folders of 1,000. What a person waits for,
// each with a target under 1 s: opening the page, opening DCIM, sorting it, checking it (in
// the folder tree and in the list), showing it as thumbnails, a search over the volume,
// "Select All" over a search's 50,000 results, and the start of the save (from the checks to
// the first file on the destination). The page's memory per file is printed beside the tree's.
//   result_page_scale [--benchmark_...]   (runs without a display: offscreen platform)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QTemporaryDir>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "catalogue/arena.h"
#include "bench_file_props.h"
#include "catalogue/file_node.h"
#include "catalogue/search_criteria.h"
#include "common/text.h"
#include "file_check_cache.h"
#include "file_list_model.h"
#include "file_tree_model.h"
#include "result_page.h"
#include "save_dialogs.h"
#include "save_flow.h"

using namespace brv;
using namespace brv::gui;

using brv::bench::FileProps;

namespace {

constexpr uint32_t kBigFolderFiles = 50000;
constexpr uint32_t kFolders = 450;
constexpr uint32_t kFilesPerFolder = 1000; // 50,000 + 450 × 1,000 = 500,000 files

// Reads zeros: the save's files have no runs, so nothing is read; the page needs a device.
class ZeroDevice : public IStorageDev {
  public:
    bool ReadSectors(void* buffer, uint64_t, uint64_t count) override
    {
        std::memset(buffer, 0, count * 512);
        return true;
    }
    uint64_t GetSectorCount() override { return uint64_t(4) << 31; }
    int GetDeviceType() override { return 1; }
};

struct Card {
    TreePtr root{new CFileSystemNode};
    CFileNode* volume = nullptr;
    CFileNode* dcim = nullptr;
};

Card makeCard()
{
    Card card;
    card.root->SetProperties(new CMyFileProperties(u"Root"));
    auto* volume = new CFileSystemNode;
    volume->SetProperties(new CMyFileProperties(u"NO NAME"));
    volume->SetFileSystemType(FsFat32);
    card.root->AppendChild(volume);
    card.volume = volume;
    std::mt19937 random(42);
    auto addFiles = [&](CFileNode* folder, uint32_t count, const char* prefix) {
        static const char* const kExt[] = {".JPG", ".jpg", ".CR2", ".MOV", ".docx", ".png", ".txt", ".mp3"};
        for (uint32_t i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(random() % 10000000) + kExt[random() % 8];
            auto* n = new CFileNode;
            // About 4 MB a file: 500,000 of them fill 2 TiB.
            n->SetProperties(new FileProps(asciiToU16(name), random() % 8800000, AttrArchive,
                                           130000000000000000ULL + random() % 1000000000000ULL));
            folder->PrependChild(n);
        }
    };
    for (uint32_t f = 0; f < kFolders; ++f) {
        auto* folder = new CFileNode;
        folder->SetProperties(new FileProps(asciiToU16("Folder_" + std::to_string(f)), 0, AttrFolder));
        volume->PrependChild(folder);
        addFiles(folder, kFilesPerFolder, "DOC_");
    }
    card.dcim = new CFileNode;
    card.dcim->SetProperties(new FileProps(u"DCIM", 0, AttrFolder));
    volume->PrependChild(card.dcim);
    addFiles(card.dcim, kBigFolderFiles, "IMG_");
    card.root->Recount();
    return card;
}

// The resident set with the heap's free memory handed back first, so that memory freed
// after a sort or a search does not count as kept.
long residentKiB()
{
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

void settle()
{
    QApplication::processEvents();
    QApplication::processEvents();
}

ZeroDevice& zeroDevice()
{
    static ZeroDevice device;
    return device;
}

ScanSource scanSource()
{
    ScanSource source;
    source.device = &zeroDevice();
    source.displayName = QStringLiteral("card.img");
    return source;
}

// One page over one card for every benchmark but the opening; made before any timing.
struct Shared {
    CFileSystemNode* root = nullptr;
    CFileNode* volume = nullptr;
    CFileNode* dcim = nullptr;
    CResultPage* page = nullptr;
    QTreeView* tree = nullptr;
    QTreeView* list = nullptr;
    long treeKiB = 0; // resident growth of building the tree, before any page
};

Shared& shared()
{
    static Shared* s = [] {
        auto* out = new Shared;
        const long empty = residentKiB();
        Card card = makeCard();
        out->treeKiB = residentKiB() - empty;
        out->root = card.root.get();
        out->volume = card.volume;
        out->dcim = card.dcim;
        out->page = new CResultPage(std::move(card.root), scanSource()); // lives until exit
        out->page->resize(1000, 700);
        out->page->show();
        settle();
        out->tree = out->page->findChild<QTreeView*>(QStringLiteral("resultTree"));
        out->list = out->page->findChild<QTreeView*>(QStringLiteral("resultList"));
        return out;
    }();
    return *s;
}

FileListModel* listModel()
{
    return static_cast<FileListModel*>(shared().list->model());
}

FileTreeModel* treeModel()
{
    return static_cast<FileTreeModel*>(shared().tree->model());
}

// Resident set when the page opening starts: every benchmark on the shared page has run.
long g_afterSharedKiB = 0;

// Registered last: the trees it builds and frees would blur the resident set measured above.
void BM_OpenPage(benchmark::State& state)
{
    if (!g_afterSharedKiB)
        g_afterSharedKiB = residentKiB();
    for (auto _ : state) {
        state.PauseTiming();
        Card card = makeCard();
        const long before = residentKiB();
        state.ResumeTiming();
        auto* page = new CResultPage(std::move(card.root), scanSource());
        page->resize(1000, 700);
        page->show();
        settle();
        state.PauseTiming();
        state.counters["page_KiB"] = static_cast<double>(residentKiB() - before);
        delete page;
        state.ResumeTiming();
    }
}

// DCIM as the page opens it the first time: its row index is dropped before every run.
void BM_OpenBigFolder(benchmark::State& state)
{
    Shared& s = shared();
    for (auto _ : state) {
        state.PauseTiming();
        s.page->openFolder(s.volume);
        settle();
        auto* probe = new CFileNode;
        probe->SetProperties(new CMyFileProperties(u"probe"));
        s.dcim->AppendChild(probe);
        s.dcim->RemoveChild(probe);
        DeleteTree(probe);
        state.ResumeTiming();
        s.page->openFolder(s.dcim);
        settle();
    }
}

void sortBigFolder(benchmark::State& state, int column)
{
    Shared& s = shared();
    s.page->openFolder(s.dcim);
    settle();
    bool ascending = true;
    for (auto _ : state) {
        s.list->sortByColumn(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
        settle();
        ascending = !ascending;
    }
}

void BM_SortBigFolderByName(benchmark::State& state)
{
    sortBigFolder(state, FileListModel::ColName);
}

void BM_SortBigFolderByTime(benchmark::State& state)
{
    sortBigFolder(state, FileListModel::ColModified);
}

// DCIM (50,000 files) shown as thumbnails, from the list, and back.
void BM_ThumbnailModeBigFolder(benchmark::State& state)
{
    Shared& s = shared();
    s.page->openFolder(s.dcim);
    settle();
    for (auto _ : state) {
        s.page->setThumbnailMode(true);
        settle();
        s.page->setThumbnailMode(false);
        settle();
    }
}

// A click on DCIM's check box in the folder tree, then the repaint and the status line.
void BM_CheckBigFolderInTree(benchmark::State& state)
{
    Shared& s = shared();
    s.page->openFolder(s.dcim);
    settle();
    const QModelIndex index = treeModel()->indexOf(s.dcim);
    bool check = true;
    for (auto _ : state) {
        treeModel()->setData(index, check ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
        settle();
        check = !check;
    }
}

// The same from the volume's file list, where DCIM is one row.
void BM_CheckBigFolderInList(benchmark::State& state)
{
    Shared& s = shared();
    s.page->openFolder(s.volume);
    settle();
    const int row = listModel()->rowOfNode(s.dcim);
    bool check = true;
    for (auto _ : state) {
        listModel()->setData(listModel()->index(row, 0), check ? Qt::Checked : Qt::Unchecked,
                             Qt::CheckStateRole);
        settle();
        check = !check;
    }
}

// "Hide Damaged Files" on DCIM: every one of its 50,000 files through the check worker (these
// have no data, so each check is a look at the file alone: what is timed is the page's side,
// the queued verdicts, the repaints and the filter), to the last verdict. The longest single
// pass of the event loop meanwhile is how long the window could not answer.
void BM_HideDamagedPassBigFolder(benchmark::State& state)
{
    Shared& s = shared();
    s.page->openFolder(s.dcim);
    settle();
    double longestMs = 0;
    for (auto _ : state) {
        s.page->setHideDamaged(true);
        while (s.page->checkCache()->pendingInPass() > 0 || !s.page->checkStatusLabel()->text().isEmpty()) {
            const auto start = std::chrono::steady_clock::now();
            QApplication::processEvents();
            longestMs = std::max(
                longestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        settle();
        s.page->setHideDamaged(false);
        settle();
    }
    state.counters["longest_event_loop_ms"] = longestMs;
}

std::vector<CFileNode*> searchFor(const char16_t* mask)
{
    SearchCriteria c;
    c.name = mask;
    c.Compile();
    std::vector<CFileNode*> results;
    SearchTree(c, shared().volume, results);
    return results;
}

// A search by name over the whole volume (all 500,000 files match), shown in the list.
void BM_SearchAndShow(benchmark::State& state)
{
    Shared& s = shared();
    size_t found = 0;
    for (auto _ : state) {
        std::vector<CFileNode*> results = searchFor(u"*");
        found = results.size();
        s.page->showSearchResults(std::move(results), QStringLiteral("Search Files (*)"));
        settle();
    }
    state.counters["found"] = static_cast<double>(found);
}

// "Select All" over the 50,000 results of a search for DCIM's pictures.
void BM_SelectAllSearchResults(benchmark::State& state)
{
    Shared& s = shared();
    std::vector<CFileNode*> results = searchFor(u"IMG_*");
    const size_t found = results.size();
    s.page->showSearchResults(std::move(results), QStringLiteral("Search Files (IMG_*)"));
    settle();
    QAction* selectAll = s.page->findChild<QAction*>(QStringLiteral("resultSelectAll"));
    QAction* deselectAll = s.page->findChild<QAction*>(QStringLiteral("resultDeselectAll"));
    bool check = true;
    for (auto _ : state) {
        (check ? selectAll : deselectAll)->trigger();
        settle();
        check = !check;
    }
    state.counters["found"] = static_cast<double>(found);
}

// Everything checked; from the save checks to the first file on the destination.
void BM_StartSave(benchmark::State& state)
{
    Shared& s = shared();
    s.root->SetCheckState(s.root, false, CheckChecked);
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir destination;
        const std::filesystem::path top(destination.path().toStdString());
        state.ResumeTiming();
        benchmark::DoNotOptimize(HasCheckedFileOf4GiB(s.root));
        auto* dialog = new CRecoveringDlg(s.page, s.root, &zeroDevice(), destination.path());
        dialog->show();
        bool started = false;
        for (int spins = 0; !started && spins < 100000; ++spins) {
            QApplication::processEvents();
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file()) {
                    started = true;
                    break;
                }
            if (!started)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.PauseTiming();
        if (!started)
            state.SkipWithError("the save wrote no file");
        delete dialog; // cancels the run and waits for it
        state.ResumeTiming();
    }
    s.root->SetCheckState(s.root, false, CheckUnchecked);
}

} // namespace

BENCHMARK(BM_OpenBigFolder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SortBigFolderByName)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_SortBigFolderByTime)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_ThumbnailModeBigFolder)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CheckBigFolderInTree)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_CheckBigFolderInList)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_HideDamagedPassBigFolder)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SearchAndShow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SelectAllSearchResults)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StartSave)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenPage)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    // The tree's own cost per file, and what the page adds to it once every benchmark on the
    // page has run (its folder lists, sort orders, a search's 500,000 results, thumbnails).
    // The first page also loads Qt's styles, fonts and MIME data: that is printed apart.
    constexpr double kFiles = kBigFolderFiles + kFolders * kFilesPerFolder;
    const long before = residentKiB();
    const Shared& s = shared(); // built once, before any timing
    const long opened = residentKiB();
    std::printf("card: %.0f files, tree %.0f bytes per file; the first page opened: %.1f MiB more\n", kFiles,
                1024.0 * static_cast<double>(s.treeKiB) / kFiles,
                static_cast<double>(opened - before - s.treeKiB) / 1024.0);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_afterSharedKiB)
        std::printf("the page after the benchmarks: %.1f bytes per file more than when it opened\n",
                    1024.0 * static_cast<double>(g_afterSharedKiB - opened) / kFiles);
    return 0;
}
