// How long a folder of camera photos takes to fill the thumbnail grid: 500 JPEGs of 3–6 MB
// carved from an image file, the first screenful requested the way the grid asks (the item
// on top last, so it is made first), timed until every one of them has its picture.
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "catalogue/file_node.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "scan/scan_session.h"
#include "storage/disk_dev.h"
#include "thumbnail_cache.h"

using namespace brv;
using namespace brv::gui;

namespace {

constexpr int kPhotos = 500;
// Photo i repeats variant i % 6, so the 500 photos come in just six sizes.
constexpr int kVariants = 6; // encoding a 12-megapixel picture is slow; photos repeat these
// The grid of a 1000 × 700 window shows five rows of five.
constexpr int kScreenful = 25;

// A 4000 × 3000 picture with enough detail to compress like a photo (3–6 MB at quality 90).
QByteArray cameraJpeg(int seed)
{
    QImage image(4000, 3000, QImage::Format_RGB32);
    QRandomGenerator random(static_cast<quint32>(seed + 1));
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int noise = static_cast<int>(random.bounded(28));
            // Each channel is a gradient in x, y or x+y with a shared noise of 0 to 27 added and
            // wrapped to 0–255. The seed shifts the red channel by 40 per variant, so the variants
            // differ.
            line[x] = qRgb((x / 16 + noise + seed * 40) & 255, (y / 12 + noise) & 255, ((x + y) / 24 + noise) & 255);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return bytes;
}

// Members are destroyed in reverse order, so the tree and then the disk are gone before dir
// removes the image file. The pointers in photos point into the tree owned by root.
struct PhotoCard {
    QTemporaryDir dir;
    std::unique_ptr<CDiskDev> disk;
    TreePtr root;
    std::vector<CFileNode*> photos;
    uint64_t bytes = 0;
};

// Depth-first walk in child-list order. Folders are descended into, every other node with
// properties is appended, and nodes without properties are skipped.
void collect(CFileNode* folder, std::vector<CFileNode*>& out)
{
    for (CFileNode* child = folder->GetFirstChild(); child; child = child->GetNextSibling()) {
        const IFileProperties* p = child->GetProperties();
        if (p && p->IsFolder())
            collect(child, out);
        else if (p)
            out.push_back(child);
    }
}

PhotoCard& card()
{
    // Built once, on the first call. If the scan fails, the card comes back with no photos, which
    // BM_FirstScreenful reports as a skip.
    static PhotoCard made = [] {
        PhotoCard c;
        std::vector<QByteArray> variants;
        for (int i = 0; i < kVariants; ++i)
            variants.push_back(cameraJpeg(i));
        const std::string path = c.dir.filePath(QStringLiteral("photos.img")).toStdString();
        {
            std::ofstream out(path, std::ios::binary);
            const std::string padding(512, '\0');
            for (int i = 0; i < kPhotos; ++i) {
                const QByteArray& jpeg = variants[static_cast<size_t>(i % kVariants)];
                out.write(jpeg.constData(), jpeg.size());
                // Pads each JPEG to the next multiple of 512 so the next one starts on a sector
                // boundary. A 3,000,100-byte JPEG leaves 292 bytes over and gets 220 bytes of
                // padding; an exact multiple gets none. The bytes count covers only the JPEG data.
                out.write(padding.data(), static_cast<std::streamsize>((512 - jpeg.size() % 512) % 512));
                c.bytes += static_cast<uint64_t>(jpeg.size());
            }
        }
        c.disk = std::make_unique<CDiskDev>(path);
        SearchSettings settings;
        settings.rawOnly = true;
        // The scan is RAW only with just the JPG type enabled, so it looks for nothing but the
        // JPEGs written above.
        settings.enabledTypes = {RawFileTypeTable::Get().FindByShortName(u"JPG")->typeCode};
        ScanSession session(*c.disk, std::move(settings));
        Progress progress;
        if (session.Run(progress).failed())
            return c;
        c.root = session.BuildRawFilesTree(progress).value;
        if (c.root)
            collect(c.root.get(), c.photos);
        return c;
    }();
    return made;
}

void BM_FirstScreenful(benchmark::State& state)
{
    PhotoCard& c = card();
    if (c.photos.size() < static_cast<size_t>(kPhotos)) {
        state.SkipWithError("the photos were not carved");
        return;
    }
    for (auto _ : state) {
        // A new cache each iteration, so no thumbnail is left over from an earlier one.
        ThumbnailCache cache(c.disk.get());
        int ready = 0;
        // Nothing runs an event loop while the loop below polls, so a direct connection is what
        // lets the counter be incremented in the emitting thread.
        QObject::connect(&cache, &ThumbnailCache::thumbnailReady, &cache, [&ready] { ++ready; },
                         Qt::DirectConnection);
        const auto start = std::chrono::steady_clock::now();
        for (int i = kScreenful - 1; i >= 0; --i)
            cache.request(c.photos[static_cast<size_t>(i)]);
        for (;;) {
            bool done = true;
            for (int i = 0; i < kScreenful && done; ++i)
                done = cache.lookup(c.photos[static_cast<size_t>(i)]) != ThumbnailCache::Entry::None;
            if (done)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // With UseManualTime, this wall time from the first request to the last entry is what the
        // benchmark reports.
        state.SetIterationTime(seconds);
        state.counters["pictures"] = ready;
    }
    state.counters["photo_MB"] = static_cast<double>(c.bytes) / kPhotos / 1e6;
}

} // namespace

BENCHMARK(BM_FirstScreenful)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    // The offscreen platform lets the QApplication start without a display, unless the environment
    // already names a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    card(); // made once, before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
