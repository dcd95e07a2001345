// `carve`: finds files by their content on a device or image and lists or saves them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/file_node.h"
#include "cli/cli_util.h"
#include "cli/commands.h"
#include "common/text.h"
#include "raw/analyser_registry.h"
#include "raw/raw_file_set.h"
#include "raw/raw_tree_builder.h"
#include "raw/raw_type_table.h"
#include "scan/intelligent_search.h"
#include "scan/search_settings.h"
#include "storage/disk_dev.h"

namespace brv::cli {

namespace {

constexpr const char* kCarveUsage = "usage: brevindel-cli carve <device|image> [--types jpg,png,...|all] "
                                    "[--max-size BYTES] [--list] --out DIR\n";

std::atomic<bool> g_interrupted{false};

void onInterrupt(int)
{
    g_interrupted = true;
}

class ScanProgress : public IIntelligentSearchCallback {
  public:
    explicit ScanProgress(uint64_t sectors) : m_bar("carving", true), m_sectors(sectors) {}
    void SetProgressPosition(uint64_t block) override
    {
        const uint64_t done = std::min(m_sectors, (block + 1) * CIntelligentSearchController::kBlockSize);
        m_bar.update(done * kSectorSize, m_sectors * kSectorSize);
    }
    void SetProgressRange(uint64_t, uint64_t) override {}
    int IsCancelled() override { return g_interrupted ? 1 : 0; }
    void PumpMessages() override {}
    void GetStatistics(ScanStatistics& out) override { out = m_stats; }
    void SetStatistics(const ScanStatistics& in) override { m_stats = in; }
    void finish() { m_bar.finish(); }

  private:
    ProgressBar m_bar;
    uint64_t m_sectors;
    ScanStatistics m_stats;
};

// One path component from a catalogue name: no separators, no control characters, not
// "." or "..", never empty.
std::string safeComponent(const IFileProperties* p)
{
    std::string s = toUtf8(p->NameView());
    for (char& c : s)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    if (s.empty() || s == "." || s == "..")
        s = "_" + s;
    return s;
}

struct FoundFile {
    CFileNode* node;
    std::vector<std::string> dirs; // safe folder names below the root
    std::string name;
};

void collectFiles(CFileNode* folder, std::vector<std::string>& dirs, std::vector<FoundFile>& out)
{
    // Children are listed newest first; keep the order files were found in.
    std::vector<CFileNode*> kids;
    for (CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling())
        kids.push_back(c);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        const IFileProperties* p = (*it)->GetProperties();
        if (!p)
            continue;
        if (p->IsFolder()) {
            dirs.push_back(safeComponent(p));
            collectFiles(*it, dirs, out);
            dirs.pop_back();
        } else {
            out.push_back({*it, dirs, safeComponent(p)});
        }
    }
}

bool makeDirs(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

// Opens a new file; an existing name gets "_001", "_002", ... before its extension.
int createUnique(const std::string& dir, const std::string& name, std::string& chosen)
{
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (int n = 0; n < 1000; ++n) {
        char suffix[16] = "";
        if (n > 0)
            std::snprintf(suffix, sizeof suffix, "_%03d", n);
        chosen = dir + "/" + stem + suffix + ext;
        const int fd = open(chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool writeAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies a RAW file's single run, cut at its size. Unreadable stretches become zeros.
bool saveFile(IStorageDev& device, const IFileProperties* p, int fd)
{
    const IDataRunList* runs = p->GetDataRunList();
    if (!runs || runs->GetRunCount() != 1)
        return false;
    const DataRun run = runs->GetRun(0);
    uint64_t left = p->GetSize();
    constexpr uint64_t kChunkSectors = 2048;
    std::vector<uint8_t> buf(kChunkSectors * kSectorSize);
    for (uint64_t done = 0; left > 0 && done < run.length; done += kChunkSectors) {
        const uint64_t n = std::min(kChunkSectors, run.length - done);
        if (!device.ReadSectors(buf.data(), run.start + done, n)) {
            // Read sector by sector so that one bad sector costs only itself.
            for (uint64_t i = 0; i < n; ++i)
                if (!device.ReadSectors(buf.data() + i * kSectorSize, run.start + done + i, 1))
                    std::memset(buf.data() + i * kSectorSize, 0, kSectorSize);
        }
        const uint64_t bytes = std::min(left, n * kSectorSize);
        if (!writeAll(fd, buf.data(), static_cast<size_t>(bytes)))
            return false;
        left -= bytes;
    }
    return left == 0;
}

bool selectTypes(const std::string& spec, std::vector<int32_t>& codes, std::string& error)
{
    const auto& table = RawFileTypeTable::Get();
    if (spec == "all") {
        codes = table.AllCodes();
        return true;
    }
    codes.clear();
    size_t pos = 0;
    while (pos <= spec.size()) {
        const size_t comma = std::min(spec.find(',', pos), spec.size());
        const std::string name = spec.substr(pos, comma - pos);
        pos = comma + 1;
        if (name.empty())
            continue;
        const RawFileTypeInfo* row = table.FindByShortName(asciiToU16(name));
        if (!row) {
            error = "unknown file type '" + name + "'";
            return false;
        }
        if (std::find(codes.begin(), codes.end(), row->typeCode) == codes.end())
            codes.push_back(row->typeCode);
    }
    if (codes.empty()) {
        error = "no file types given";
        return false;
    }
    return true;
}

} // namespace

int cmdCarve(int argc, char** argv)
{
    Args args(argc, argv, {"types", "max-size", "out"}, {"list"});
    if (!args.ok() || args.positionals().size() != 1) {
        if (!args.ok())
            std::fprintf(stderr, "brevindel-cli: %s\n", args.error().c_str());
        std::fputs(kCarveUsage, stderr);
        return kExitUsage;
    }
    const bool list = args.flag("list");
    const auto out = args.value("out");
    if (!list && (!out || out->empty())) {
        std::fputs("brevindel-cli: --out DIR is needed unless --list is given\n", stderr);
        std::fputs(kCarveUsage, stderr);
        return kExitUsage;
    }
    SearchSettings& settings = GetSearchSettings();
    std::string error;
    if (!selectTypes(args.value("types").value_or("all"), settings.enabledTypes, error)) {
        std::fprintf(stderr, "brevindel-cli: %s\n", error.c_str());
        return kExitUsage;
    }
    if (auto m = args.value("max-size")) {
        auto v = parseU64(*m);
        if (!v) {
            std::fprintf(stderr, "brevindel-cli: --max-size wants a number of bytes\n");
            return kExitUsage;
        }
        settings.maxRawFileSize = *v;
    }
    settings.rawEnabled = true;
    settings.rawOnly = true;
    {
        // Types whose analysers are not part of this build find nothing: say so.
        RawAnalyserList probe;
        std::vector<std::string> missing;
        for (int32_t code : settings.enabledTypes)
            if (!CreateAnalyserForType(code, probe) && !IsTypeCovered(probe, code))
                missing.push_back(toUtf8(RawFileTypeTable::Get().GetShortName(code)));
        if (!missing.empty()) {
            std::string names;
            for (const auto& m : missing)
                names += (names.empty() ? "" : ",") + m;
            std::fprintf(stderr, "brevindel-cli: note: no analyser for %s in this build\n", names.c_str());
        }
    }

    const std::string path = args.positionals()[0];
    CDiskDev disk(path);
    if (!disk.IsOpen()) {
        std::fprintf(stderr, "brevindel-cli: cannot open '%s': %s\n", path.c_str(),
                     std::strerror(disk.GetOpenError() ? disk.GetOpenError() : EIO));
        return kExitFailure;
    }
    const uint64_t sectors = disk.GetSectorCount();

    OwnedControllerList controllers;
    CreateScanControllers(controllers);
    RawFileSet files;
    BroadcastRawFileSet(controllers, &files);
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    ScanProgress progress(sectors);
    CandidateList candidates;
    RunFullScan(controllers, &disk, candidates, &progress);
    progress.finish();
    if (g_interrupted)
        std::fprintf(stderr, "brevindel-cli: interrupted; listing what was found so far\n");

    CFileSystemNode* root = BuildRawTree(&files, nullptr, nullptr, false);
    controllers.clear();
    if (!root) {
        std::fprintf(stderr, "brevindel-cli: RAW recovery is switched off\n");
        return kExitFailure;
    }
    std::vector<FoundFile> found;
    std::vector<std::string> dirs;
    collectFiles(root, dirs, found);
    std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
        return a.node->GetProperties()->GetDataRunList()->GetRun(0).start <
               b.node->GetProperties()->GetDataRunList()->GetRun(0).start;
    });

    int rc = kExitOk;
    if (list) {
        std::printf("start_sector\tlength\ttype\tpath\n");
        for (const auto& f : found) {
            const IFileProperties* p = f.node->GetProperties();
            const std::string name = toUtf8(p->NameView());
            const size_t dot = name.rfind('.');
            std::string rel;
            for (const auto& d : f.dirs)
                rel += d + "/";
            std::printf("%" PRIu64 "\t%" PRIu64 "\t%s\t%s%s\n", p->GetDataRunList()->GetRun(0).start,
                        p->GetSize(), dot == std::string::npos ? "" : name.c_str() + dot + 1, rel.c_str(),
                        f.name.c_str());
        }
    } else {
        uint64_t saved = 0, failed = 0;
        ProgressBar bar("saving");
        if (!makeDirs(*out)) {
            std::fprintf(stderr, "brevindel-cli: cannot create '%s': %s\n", out->c_str(),
                         std::strerror(errno));
            DeleteTree(root);
            return kExitFailure;
        }
        for (const auto& f : found) {
            std::string dir = *out;
            bool ok = true;
            for (const auto& d : f.dirs) {
                dir += "/" + d;
                ok = ok && makeDirs(dir);
            }
            std::string chosen;
            const int fd = ok ? createUnique(dir, f.name, chosen) : -1;
            if (fd < 0) {
                std::fprintf(stderr, "brevindel-cli: cannot create '%s/%s': %s\n", dir.c_str(),
                             f.name.c_str(), std::strerror(errno));
                ++failed;
                continue;
            }
            const bool written = saveFile(disk, f.node->GetProperties(), fd);
            if (close(fd) != 0 || !written) {
                std::fprintf(stderr, "brevindel-cli: cannot write '%s'\n", chosen.c_str());
                ++failed;
            } else {
                ++saved;
            }
            bar.update(saved + failed, found.size());
        }
        bar.finish();
        std::fprintf(stderr, "saved %" PRIu64 " file(s) to %s", saved, out->c_str());
        if (failed)
            std::fprintf(stderr, ", %" PRIu64 " failed", failed);
        std::fputc('\n', stderr);
        if (failed)
            rc = kExitFailure;
    }
    std::fprintf(stderr, "found %zu file(s) in %" PRIu64 " sectors\n", found.size(), sectors);
    DeleteTree(root);
    return rc;
}

} // namespace brv::cli
