// The result page's file list on a folder of 1,000,000 files: opening it (model over the
// catalogue, cold row index) and sorting it by name and by size, the model alone and with a
// view laid out. The target for opening plus one sort is under 2 s.
//   result_list [--benchmark_...]   (runs without a display: offscreen platform)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHeaderView>
#include <QTreeView>
#include <random>
#include <string>

#include "bench_file_props.h"
#include "catalogue/file_node.h"
#include "file_list_model.h"

using namespace brv;
using brv::gui::FileListModel;

using brv::bench::FileProps;

namespace {

constexpr uint32_t kFiles = 1000000;

struct BigFolder {
    TreePtr root{new CFileSystemNode};
    CFileNode* folder = new CFileNode;

    BigFolder()
    {
        root->SetProperties(new CMyFileProperties(u"Root"));
        folder->SetProperties(new CMyFileProperties(u"DCIM"));
        root->AppendChild(folder);
        // Names and sizes in no order, as a scan of a full card leaves them.
        std::mt19937 random(42);
        for (uint32_t i = 0; i < kFiles; ++i) {
            const std::string name = "IMG_" + std::to_string(random() % 10000000) + (i % 3 ? ".JPG" : ".jpg");
            auto* node = new CFileNode;
            node->SetProperties(
                new FileProps(std::u16string(name.begin(), name.end()), random() % 20000000, AttrArchive));
            folder->PrependChild(node);
        }
        root->Recount();
    }

    // Drops the folder's row index, so that every run opens it as the page does the first time.
    void makeCold()
    {
        auto* probe = new CFileNode;
        probe->SetProperties(new CMyFileProperties(u"probe"));
        folder->AppendChild(probe);
        folder->RemoveChild(probe);
        DeleteTree(probe);
    }
};

BigFolder& bigFolder()
{
    static BigFolder* big = new BigFolder; // lives until exit; DeleteTree of 1M nodes is not measured
    return *big;
}

void BM_OpenFolder(benchmark::State& state)
{
    BigFolder& big = bigFolder();
    for (auto _ : state) {
        state.PauseTiming();
        big.makeCold();
        state.ResumeTiming();
        FileListModel model(big.root.get());
        model.setFolder(big.folder);
        benchmark::DoNotOptimize(model.index(kFiles - 1, 0).data());
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void sortBy(benchmark::State& state, int column)
{
    BigFolder& big = bigFolder();
    FileListModel model(big.root.get());
    model.setFolder(big.folder);
    bool ascending = true;
    for (auto _ : state) {
        model.sort(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
        ascending = !ascending;
        benchmark::DoNotOptimize(model.nodeAt(0));
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_SortByName(benchmark::State& state)
{
    sortBy(state, FileListModel::ColName);
}

void BM_SortBySize(benchmark::State& state)
{
    sortBy(state, FileListModel::ColSize);
}

// What the person waits for: a cold folder opened in a laid-out view, then sorted by name.
void BM_OpenAndSortInView(benchmark::State& state)
{
    BigFolder& big = bigFolder();
    for (auto _ : state) {
        state.PauseTiming();
        big.makeCold();
        QTreeView view;
        view.setUniformRowHeights(true);
        view.setRootIsDecorated(false);
        view.resize(800, 600);
        view.show();
        QApplication::processEvents();
        state.ResumeTiming();
        FileListModel model(big.root.get());
        view.setModel(&model);
        // As the page sets it up: the folder's own order until a header is clicked.
        view.header()->setSortIndicator(-1, Qt::AscendingOrder);
        view.setSortingEnabled(true);
        model.setFolder(big.folder);
        view.sortByColumn(FileListModel::ColName, Qt::AscendingOrder);
        QApplication::processEvents();
        view.viewport()->repaint();
        state.PauseTiming();
        view.setModel(nullptr);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

} // namespace

BENCHMARK(BM_OpenFolder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SortByName)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SortBySize)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenAndSortInView)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    bigFolder(); // built once, before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
