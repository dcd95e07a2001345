// Scan throughput (RAW only, and the full combined scan) over a page-cached image of at
// least 1 GiB, against a plain sequential pread loop over the same file in the same run.
//
// usage: scan_throughput [IMAGE]   (default /tmp/brevindel-bench.img, made on first use:
//        random data with real pictures made by ImageMagick every ~700 KiB)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "raw/raw_file_set.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "scan/scan_session.h"
#include "storage/disk_dev.h"

using namespace brv;

namespace {

// The image is made again whenever the file at the path is smaller than this: 1 GiB, written below
// as 1024 chunks of 1 MiB.
constexpr uint64_t kImageBytes = 1ULL << 30;

// Returns the encoded bytes of one 320×240 source picture converted to each listed format, read
// back from the files written in dir. If any convert call fails it returns an empty vector, which
// the caller takes as ImageMagick being absent.
std::vector<std::vector<uint8_t>> makePictures(const std::string& dir)
{
    const char* const kOutputs[] = {"p.jpg", "p.png", "p.gif", "BMP3:p.bmp", "p.tif", "p.psd", "q.jpg"};
    std::vector<std::vector<uint8_t>> out;
    const std::string src = dir + "/src.png";
    if (std::system(("convert -seed 3 -size 320x240 plasma:fractal '" + src + "'").c_str()) != 0)
        return out;
    for (const char* o : kOutputs) {
        std::string entry = o;
        std::string prefix;
        // An entry such as "BMP3:p.bmp" is split into the format prefix "BMP3:", placed before the
        // quoted output path, and the file name "p.bmp".
        if (auto c = entry.find(':'); c != std::string::npos) {
            prefix = entry.substr(0, c + 1);
            entry = entry.substr(c + 1);
        }
        const std::string path = dir + "/" + entry;
        if (std::system(("convert '" + src + "' " + prefix + "'" + path + "'").c_str()) != 0)
            return {};
        std::ifstream in(path, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Writes to path.part and renames it to path only after every chunk is written and the file
// closed, so a failed write never leaves a short file under the name main checks.
bool makeImage(const std::string& path)
{
    char dirTemplate[] = "/tmp/brv-bench-XXXXXX";
    if (!mkdtemp(dirTemplate))
        return false;
    const auto pictures = makePictures(dirTemplate);
    // The pictures are held in memory from here on, so the temporary folder and its files can be
    // removed before the image is written.
    std::filesystem::remove_all(dirTemplate);
    if (pictures.empty()) {
        std::fprintf(stderr, "scan_throughput: ImageMagick 'convert' is needed to make the image\n");
        return false;
    }
    const std::string tmp = path + ".part";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    // A fixed seed makes the random filler, and where each picture lands, the same every time the
    // image is made.
    std::mt19937_64 rng(42);
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t written = 0;
    size_t next = 0;
    while (written < kImageBytes) {
        for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(chunk.data() + i, &v, 8);
        }
        // A picture at a sector boundary in every chunk.
        const auto& pic = pictures[next++ % pictures.size()];
        // A random offset in the first half of the chunk, rounded down to a multiple of 512: 1000
        // becomes 512. Since at is below 512 KiB, a picture of up to 512 KiB always fits whole; a
        // longer one is cut at the chunk's end.
        const size_t at = (rng() % (chunk.size() / 2)) / 512 * 512;
        std::memcpy(chunk.data() + at, pic.data(), std::min(pic.size(), chunk.size() - at));
        if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) {
            std::fclose(f);
            return false;
        }
        written += chunk.size();
    }
    if (std::fclose(f) != 0)
        return false;
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Sequential reads of one scan block each, as the scan does.
double plainRead(const std::string& path, uint64_t& bytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::vector<uint8_t> buf(1000 * 512);
    bytes = 0;
    uint64_t sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        // Each read starts where the previous one ended. A return of 0 at the end of the file, or
        // -1 on error, ends the loop, and bytes then holds the total read.
        const ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(bytes));
        if (n <= 0)
            break;
        // Adding one byte of each block to sum, and printing on one value of it, gives the loop a
        // result that depends on the data read.
        sum += buf[static_cast<size_t>(n) - 1];
        bytes += static_cast<uint64_t>(n);
    }
    const auto t1 = std::chrono::steady_clock::now();
    close(fd);
    if (sum == 1)
        std::fprintf(stderr, " ");
    return seconds(t0, t1);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : "/tmp/brevindel-bench.img";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < kImageBytes) {
        std::fprintf(stderr, "making %s (1 GiB)...\n", path.c_str());
        if (!makeImage(path)) {
            std::fprintf(stderr, "scan_throughput: cannot make %s\n", path.c_str());
            return 1;
        }
    }
    uint64_t bytes = 0;
    // The first pass only warms the page cache. The second, timed pass overwrites bytes, so the
    // plain rate and the scans all read from memory.
    plainRead(path, bytes); // bring the file into the page cache
    const double plain = plainRead(path, bytes);

    CDiskDev disk(path);
    if (!disk.IsOpen() || disk.GetSectorCount() == 0) {
        std::fprintf(stderr, "scan_throughput: cannot open %s\n", path.c_str());
        return 1;
    }
    // The scan rates use the device's sector count times 512, while the plain rate uses the bytes
    // pread actually returned.
    const double scanBytes = static_cast<double>(disk.GetSectorCount()) * 512;
    const double plainRate = static_cast<double>(bytes) / plain;
    std::printf("image:          %s (%.0f MiB)\n", path.c_str(), scanBytes / (1 << 20));
    std::printf("plain pread:    %.0f MB/s\n", plainRate / 1e6);

    // RAW only, then the full combined scan (FAT + NTFS + exFAT + RAW), each with all types
    // enabled, on one thread and on one per core.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Four runs in all: RAW only on one thread and on cores threads, then the full scan the same
    // two ways. Each run builds a fresh session over the same opened disk.
    for (const bool rawOnly : {true, false}) {
        for (const unsigned threads : {1u, cores}) {
            SearchSettings settings;
            EnableAllRawTypes(settings);
            settings.rawOnly = rawOnly;
            settings.scanThreads = threads;
            ScanSession session(disk, std::move(settings));
            Progress progress;
            const auto t0 = std::chrono::steady_clock::now();
            const Status status = session.Run(progress);
            const auto t1 = std::chrono::steady_clock::now();
            if (!status.ok()) {
                std::fprintf(stderr, "scan_throughput: scan %s\n", ToString(status).c_str());
                return 1;
            }
            const RawFileSet& files = session.RawFiles();
            const double scan = seconds(t0, t1);
            uint64_t measured = 0;
            // Counts the found files whose length is non-zero; this is the figure printed as the
            // ones "with a length".
            for (const auto& [sector, r] : files)
                measured += r->length ? 1 : 0;
            std::printf("%-9s %u thr  %.0f MB/s (%.3f s, %zu controllers), %zu files found, %" PRIu64
                        " with a length, %zu candidates\n",
                        rawOnly ? "RAW scan:" : "full:", threads, scanBytes / scan / 1e6, scan,
                        session.Controllers().size(), files.Size(), measured, session.Candidates().size());
            // Scan rate over plain rate as a percentage: 1000 MB/s against 4000 MB/s prints 25.0
            // %.
            std::printf("ratio:          %.1f %% of plain read speed\n", 100.0 * (scanBytes / scan) / plainRate);
        }
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB.
    std::printf("peak RSS:       %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    return 0;
}
