// Tree-build time of a FAT32 image with 50000 files and an NTFS image with 100000 files,
// against The Sleuth Kit's `fls -r` on the same images, measured in the same run.
// Prints the best of several runs of each and the ratio (ours / fls; <= 1.0 is the goal).
//   tree_build [IMAGE_DIR]   (default /tmp/brevindel-tree-bench; images made on first use)
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "catalogue/file_node.h"
#include "fs/fat/fat_tree.h"
#include "fs/ntfs/ntfs_tree.h"
#include "storage/disk_dev.h"

using namespace brv;

namespace {

double bestOf(int runs, const std::function<bool()>& fn)
{
    double best = 1e99;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!fn())
            return -1;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = s < best ? s : best;
    }
    return best;
}

size_t countNodes(CFileNode* root)
{
    size_t n = 0;
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
        CFileNode* x = stack.back();
        stack.pop_back();
        ++n;
        for (CFileNode* c = x->GetFirstChild(); c; c = c->GetNextSibling())
            stack.push_back(c);
    }
    return n;
}

void compare(const char* label, const std::string& image, const std::function<TreePtr(IStorageDev*)>& build)
{
    size_t nodes = 0;
    const double ours = bestOf(3, [&] {
        CDiskDev disk(image);
        if (!disk.IsOpen() || disk.GetSectorCount() == 0)
            return false;
        TreePtr root = build(&disk);
        if (!root)
            return false;
        nodes = countNodes(root.get());
        root.reset(); // freeing the tree is part of the measured work
        return true;
    });
    const std::string fls = "fls -r '" + image + "' > /dev/null";
    const double theirs = bestOf(3, [&] { return std::system(fls.c_str()) == 0; });
    if (ours < 0 || theirs < 0) {
        std::printf("%s: failed (ours %s, fls %s)\n", label, ours < 0 ? "failed" : "ok", theirs < 0 ? "failed" : "ok");
        return;
    }
    std::printf("%-8s nodes %8zu  brevindel %7.3f s  fls -r %7.3f s  ratio %.2f\n", label, nodes, ours, theirs,
                ours / theirs);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : "/tmp/brevindel-tree-bench";
    const std::string make = "bash '" BREVINDEL_BENCH_DIR "/make-tree-images.sh' '" + dir + "' > /dev/null";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the benchmark images\n");
        return 1;
    }
    // Warm the page cache so both sides read from memory.
    std::system(("cat '" + dir + "'/*.img > /dev/null").c_str());
    compare("FAT32", dir + "/fat32-50k.img", [](IStorageDev* d) {
        FatBuildRequest req;
        req.options = IntactVolumeOptions(true);
        Progress progress;
        return BuildFatTree(req, d, true, progress).value;
    });
    compare("NTFS", dir + "/ntfs-100k.img", [](IStorageDev* d) {
        Progress progress;
        return BuildNtfsTree(d, 0, progress).value;
    });
    return 0;
}
