// The save report (--report FILE.json) end to end: every file a save met, its status, the
// bytes left on the destination and their SHA-256, and the device sectors its data came from,
// checked against sha256sum of the saved files, the original content and the image itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_run.h"
#include "support/fat_images.h"
#include "support/fault_fs.h"
#include "support/raw_fixtures.h"

using namespace brv::test;

namespace {

struct SectorRun {
    uint64_t first = 0, sectors = 0;
};

struct Record {
    std::string path, status, reason, sha256;
    uint64_t size = 0, written = 0, unreadable = 0;
    std::vector<SectorRun> runs;
    std::string missing = {}; // the [start, end) byte ranges as "start:end,start:end"
};

struct Report {
    bool valid = false;
    std::string error; // why it could not be read
    std::string result, reason, output, started, ended;
    uint64_t sourceBytes = 0, selected = 0, ok = 0, partial = 0, failed = 0, notTried = 0, bytes = 0;
    std::vector<Record> files;
};

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    if (!s.empty() && s.back() == sep)
        parts.emplace_back();
    return parts;
}

// Reads the report with Python's strict JSON parser, flattened into tab-separated lines.
Report readReport(const std::string& path)
{
    static const char* const kFlatten = R"PY(
import json, sys
d = json.load(open(sys.argv[1]))
t = d['totals']
assert d['report'] == 'brevindel save report' and d['source']['sectorSize'] == 512
print('\t'.join(map(str, [d['result'], d['reason'] or '', d['output'], d['started'], d['ended'],
                          d['source']['bytes'], t['selected'], t['ok'], t['partial'], t['failed'],
                          t['notTried'], t['bytesWritten']])))
for f in d['files']:
    runs = ','.join('%d:%d' % (r['firstSector'], r['sectors']) for r in f['runs'] if not r.get('sparse'))
    missing = ','.join('%d:%d' % (a, b) for a, b in f['missing'])
    print('\t'.join(map(str, [f['path'], f['status'], f['reason'] or '', f['sha256'] or '', f['size'],
                              f['written'], f['unreadableSectors'], runs, missing])))
)PY";
    Report r;
    std::string text;
    if (runShell("python3 -c " + shellQuote(kFlatten) + " " + shellQuote(path), &text) != 0) {
        r.error = text;
        return r;
    }
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    auto head = split(line, '\t');
    if (head.size() != 12) {
        r.error = text;
        return r;
    }
    r.result = head[0];
    r.reason = head[1];
    r.output = head[2];
    r.started = head[3];
    r.ended = head[4];
    r.sourceBytes = std::stoull(head[5]);
    r.selected = std::stoull(head[6]);
    r.ok = std::stoull(head[7]);
    r.partial = std::stoull(head[8]);
    r.failed = std::stoull(head[9]);
    r.notTried = std::stoull(head[10]);
    r.bytes = std::stoull(head[11]);
    while (std::getline(in, line)) {
        auto f = split(line, '\t');
        if (f.size() != 9) {
            r.error = text;
            return r;
        }
        Record rec{f[0], f[1], f[2], f[3], std::stoull(f[4]), std::stoull(f[5]), std::stoull(f[6]), {}};
        for (const auto& run : split(f[7], ',')) {
            const auto colon = run.find(':');
            if (colon != std::string::npos)
                rec.runs.push_back({std::stoull(run.substr(0, colon)), std::stoull(run.substr(colon + 1))});
        }
        rec.missing = f[8];
        r.files.push_back(std::move(rec));
    }
    r.valid = true;
    return r;
}

// sha256sum's digest of a file, or "" when it cannot be read.
std::string sha256sum(const std::string& path)
{
    std::string out;
    if (runShell("sha256sum " + shellQuote(path), &out) != 0 || out.size() < 64)
        return "";
    return out.substr(0, 64);
}

std::string sha256sumOf(const std::vector<uint8_t>& bytes)
{
    TempDir dir;
    writeWholeFile(dir.file("bytes"), bytes);
    return sha256sum(dir.file("bytes"));
}

// The bytes the runs name in image, cut at size: what the file is on the device.
std::vector<uint8_t> bytesOfRuns(const std::vector<uint8_t>& image, const std::vector<SectorRun>& runs, uint64_t size)
{
    std::vector<uint8_t> out;
    for (const SectorRun& r : runs)
        for (uint64_t s = r.first; s < r.first + r.sectors && out.size() < size; ++s)
            for (uint64_t b = s * 512; b < (s + 1) * 512 && out.size() < size; ++b)
                out.push_back(b < image.size() ? image[b] : 0);
    return out;
}

std::map<std::string, const Record*> byName(const Report& report)
{
    std::map<std::string, const Record*> m;
    for (const Record& r : report.files)
        m[std::filesystem::path(r.path).filename().string()] = &r;
    return m;
}

// What every record must hold whatever the command: a path inside the output folder, a file
// there exactly when something of it was kept, with that file's digest and size.
void checkRecordsAgainstDisk(const Report& report, const std::string& outDir)
{
    for (const Record& f : report.files) {
        SCOPED_TRACE(f.path);
        ASSERT_FALSE(f.path.empty());
        EXPECT_NE(f.path[0], '/') << "relative to the output folder";
        const std::string saved = outDir + "/" + f.path;
        if (f.status == "failed") {
            EXPECT_FALSE(std::filesystem::exists(saved));
            EXPECT_EQ(f.sha256, "");
            EXPECT_EQ(f.written, 0u);
            EXPECT_NE(f.reason, "");
            continue;
        }
        ASSERT_TRUE(std::filesystem::is_regular_file(saved));
        EXPECT_EQ(f.sha256, sha256sum(saved));
        EXPECT_EQ(f.written, std::filesystem::file_size(saved));
        if (f.status == "ok") {
            EXPECT_EQ(f.reason, "");
            EXPECT_EQ(f.written, f.size);
        } else {
            EXPECT_EQ(f.status, "partial");
            EXPECT_NE(f.reason, "");
        }
    }
}

} // namespace

// An image cut short in the middle of one file: the report lists the whole files as ok, the
// cut one as partial and the one wholly past the end as failed, with digests that sha256sum
// agrees with and runs that name the file's bytes in the image.
TEST(CliReport, RecoverRecordsEveryFileWithStatusDigestAndRuns)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n REPORT", 16384));
    std::map<std::string, std::vector<uint8_t>> originals = {
        {"EARLY.BIN", patternBytes(20000, 1)},  {"EMPTY.TXT", {}},
        {"MIDDLE.BIN", patternBytes(400000, 2)}, {"LATE.BIN", patternBytes(50000, 3)}};
    ASSERT_TRUE(img.Put("EARLY.BIN", originals["EARLY.BIN"]));
    ASSERT_TRUE(img.Mmd("DOCS"));
    ASSERT_TRUE(img.Put("DOCS/EMPTY.TXT", originals["EMPTY.TXT"]));
    ASSERT_TRUE(img.Put("MIDDLE.BIN", originals["MIDDLE.BIN"]));
    ASSERT_TRUE(img.Put("LATE.BIN", originals["LATE.BIN"]));
    const auto whole = img.Bytes();
    const uint64_t cut = startSector(whole, originals["MIDDLE.BIN"]) + 100;
    ASSERT_GT(startSector(whole, originals["LATE.BIN"]), cut);
    ASSERT_EQ(::truncate(img.Path().c_str(), off_t(cut * 512)), 0);
    const auto image = img.Bytes();

    TempDir dir;
    const std::string out = dir.file("saved");
    // The report's folder does not exist yet: it is made as an output folder would be.
    const std::string report = dir.file("records/card.json");
    const CliRun r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(out) + " --report " +
                         shellQuote(report));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("report: " + report + "\n"), std::string::npos) << r.out;
    const Report rep = readReport(report);
    ASSERT_TRUE(rep.valid) << rep.error;
    checkRecordsAgainstDisk(rep, out);
    // The summary counts the bytes left on disk: not those of the file removed for want of data.
    EXPECT_EQ(rep.bytes, 20000u + 400000u);
    EXPECT_NE(r.out.find("bytes: " + std::to_string(rep.bytes) + " "), std::string::npos) << r.out;

    EXPECT_EQ(rep.result, "done");
    EXPECT_EQ(rep.sourceBytes, cut * 512);
    EXPECT_EQ(rep.output, std::filesystem::path(out).lexically_normal().string() + "/");
    EXPECT_FALSE(rep.started.empty());
    EXPECT_LE(rep.started, rep.ended);
    EXPECT_EQ(rep.selected, 4u);
    EXPECT_EQ(rep.ok, 2u);
    EXPECT_EQ(rep.partial, 1u);
    EXPECT_EQ(rep.failed, 1u);
    EXPECT_EQ(rep.notTried, 0u);

    const auto files = byName(rep);
    ASSERT_EQ(files.size(), 4u) << r.out;
    for (const char* name : {"EARLY.BIN", "EMPTY.TXT"}) {
        SCOPED_TRACE(name);
        const Record& f = *files.at(name);
        EXPECT_EQ(f.status, "ok");
        EXPECT_EQ(f.size, originals[name].size());
        EXPECT_EQ(f.sha256, sha256sumOf(originals[name]));
        EXPECT_EQ(bytesOfRuns(image, f.runs, f.size), originals[name]);
    }
    EXPECT_EQ(files.at("EMPTY.TXT")->path, "1 FAT16/DOCS/EMPTY.TXT");
    EXPECT_TRUE(files.at("EMPTY.TXT")->runs.empty());

    const Record& middle = *files.at("MIDDLE.BIN");
    EXPECT_EQ(middle.status, "partial");
    EXPECT_EQ(middle.reason, "some of its data is not on the device");
    EXPECT_EQ(middle.size, 400000u);
    // What the device gave, and zeros where the image ends.
    auto expected = originals["MIDDLE.BIN"];
    std::fill(expected.begin() + 100 * 512, expected.end(), uint8_t{0});
    EXPECT_EQ(middle.sha256, sha256sumOf(expected));
    // The runs still say where the whole file lay, past the cut too.
    ASSERT_FALSE(middle.runs.empty());
    EXPECT_EQ(middle.runs[0].first, cut - 100);
    uint64_t sectors = 0;
    for (const SectorRun& run : middle.runs)
        sectors += run.sectors;
    EXPECT_EQ(sectors, (400000u + 511) / 512);

    const Record& late = *files.at("LATE.BIN");
    EXPECT_EQ(late.status, "failed");
    EXPECT_EQ(late.reason, "none of its data is on the device");
    EXPECT_EQ(late.size, 50000u);
}

// Unreadable sectors (served by the FUSE fault server) inside one file: that file is partial,
// its record counts them, and its digest is that of the original with zeros in their place.
TEST(CliReport, UnreadableSectorsMakeAPartialRecord)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n BADSECT", 16384));
    const auto good = patternBytes(30000, 7);
    const auto hurt = patternBytes(60000, 8);
    ASSERT_TRUE(img.Put("GOOD.BIN", good));
    ASSERT_TRUE(img.Put("HURT.BIN", hurt));
    const auto image = img.Bytes();
    const uint64_t hurtStart = startSector(image, hurt);
    ASSERT_GT(hurtStart, 0u);
    FaultyImageMount faulty(img.Path(), {{{hurtStart + 10, hurtStart + 17}}, 0, 0});
    if (!faulty.mounted())
        GTEST_SKIP() << faulty.skipReason();

    TempDir dir;
    const std::string report = dir.file("r.json");
    const CliRun r = cli("recover " + shellQuote(faulty.path()) + " --out " + shellQuote(dir.file("out")) +
                         " --report " + shellQuote(report));
    const Report rep = readReport(report);
    ASSERT_TRUE(rep.valid) << rep.error << r.out;
    checkRecordsAgainstDisk(rep, dir.file("out"));
    const auto files = byName(rep);
    ASSERT_TRUE(files.count("GOOD.BIN") && files.count("HURT.BIN")) << r.out;
    EXPECT_EQ(files.at("GOOD.BIN")->status, "ok");
    EXPECT_EQ(files.at("GOOD.BIN")->sha256, sha256sumOf(good));
    const Record& f = *files.at("HURT.BIN");
    EXPECT_EQ(f.status, "partial");
    EXPECT_EQ(f.unreadable, 8u);
    EXPECT_EQ(f.reason, "8 unreadable sectors, written as zeros");
    EXPECT_EQ(f.missing, "5120:9216");
    EXPECT_EQ(files.at("GOOD.BIN")->missing, "");
    auto expected = hurt;
    std::fill(expected.begin() + 10 * 512, expected.begin() + 18 * 512, uint8_t{0});
    EXPECT_EQ(f.sha256, sha256sumOf(expected));
    EXPECT_EQ(f.written, hurt.size());
    EXPECT_EQ(rep.ok, 1u);
    EXPECT_EQ(rep.partial, 1u);
}

// Every saving command writes the same record: found files by content (carve), a rebuilt tree
// (search --build) and the wizard's run (scan). Each ok record's runs name exactly the bytes saved.
TEST(CliReport, EverySavingCommandWritesIt)
{
    brv::rawtest::TempDir raw;
    const auto photo = brv::rawtest::makeImage(raw, "p.jpg", "-quality 80", "200x150");
    ASSERT_FALSE(photo.empty());
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n ALLCMDS", 16384));
    ASSERT_TRUE(img.Put("PHOTO.JPG", photo));
    ASSERT_TRUE(img.Put("DATA.BIN", patternBytes(9000, 3)));
    const auto image = img.Bytes();

    for (const std::string command : {"carve", "search --build 1", "scan", "recover"}) {
        SCOPED_TRACE(command);
        TempDir dir;
        const std::string out = dir.file("out");
        const std::string report = dir.file("r.json");
        const CliRun r = cli(command + " " + shellQuote(img.Path()) + " --out " + shellQuote(out) + " --report " +
                             shellQuote(report));
        EXPECT_EQ(r.code, 0) << r.out;
        const Report rep = readReport(report);
        ASSERT_TRUE(rep.valid) << rep.error << r.out;
        checkRecordsAgainstDisk(rep, out);
        EXPECT_EQ(rep.result, "done");
        EXPECT_EQ(rep.sourceBytes, image.size());
        ASSERT_FALSE(rep.files.empty());
        EXPECT_EQ(rep.ok, rep.files.size());
        EXPECT_EQ(rep.selected, rep.files.size());
        bool photoSeen = false;
        for (const Record& f : rep.files) {
            SCOPED_TRACE(f.path);
            const auto saved = readWholeFile(out + "/" + f.path);
            EXPECT_EQ(bytesOfRuns(image, f.runs, f.size), saved);
            photoSeen = photoSeen || saved == photo;
        }
        EXPECT_TRUE(photoSeen) << r.out;
    }
}

// Where a report may not go: over an existing file (a saved one, or anything else), or where
// no file can be. Nothing is scanned or saved then.
TEST(CliReport, RefusesToReplaceAFile)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 12 -n REFUSE", 1024));
    ASSERT_TRUE(img.Put("A.TXT", patternBytes(100, 1)));
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("kept.json"), {'k', 'e', 'e', 'p'}));
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("folder")));
    ASSERT_TRUE(writeWholeFile(dir.file("plain"), {'x'}));
    const struct {
        std::string report;
        std::string message;
    } cases[] = {
        {dir.file("kept.json"), "exists; a report never replaces a file"},
        {dir.file("folder"), "exists; a report never replaces a file"},
        {dir.file("folder/"), "the report needs a file name"},
        {dir.file("plain/r.json"), "as output folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const std::string out = dir.file("out");
        const CliRun r =
            cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(out) + " --report " + shellQuote(c.report));
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(r.out.rfind("brevindel-cli: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_TRUE(std::filesystem::is_empty(out)) << "nothing saved";
    }
    EXPECT_EQ(readWholeFile(dir.file("kept.json")), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

// A destination that fills up: the save stops at once and the report, kept elsewhere, says so
// and lists the files done so far and the one that met the full disk.
TEST(CliReport, FullDestinationStillWritesTheReport)
{
    TempDir dest;
    if (::mount("tmpfs", dest.path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n FULL", 16384));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(img.Put("PART" + std::to_string(i) + ".BIN", patternBytes(300000, uint32_t(i + 1))));
    TempDir dir;
    const std::string report = dir.file("r.json");
    const CliRun r =
        cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(dest.path()) + " --report " + shellQuote(report));
    const Report rep = readReport(report);
    if (rep.valid)
        checkRecordsAgainstDisk(rep, dest.path());
    ::umount(dest.path().c_str());
    EXPECT_EQ(r.code, 1) << r.out;
    ASSERT_TRUE(rep.valid) << rep.error << r.out;
    EXPECT_EQ(rep.result, "stopped");
    EXPECT_NE(rep.reason.find("No space left on device"), std::string::npos) << rep.reason;
    EXPECT_EQ(rep.partial + rep.failed, 1u);
    EXPECT_GT(rep.ok, 0u);
    EXPECT_EQ(rep.selected, 6u);
    EXPECT_EQ(rep.notTried, 6u - rep.files.size());
    EXPECT_GT(rep.notTried, 0u);
    EXPECT_NE(rep.files.back().reason.find("No space left on device"), std::string::npos);
}

// A destination that starts failing (a stick pulled out mid-save: every write fails with EIO):
// the save stops at the first error with the system's reason, the report says so and lists
// the file it met whole with its folders, and that file is removed, or, when the dying
// device will not even remove it, listed as left with what it holds.
TEST(CliReport, FailingDestinationStopsAtTheFirstError)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n FAILING", 16384));
    ASSERT_TRUE(img.Mmd("DCIM"));
    ASSERT_TRUE(img.Mmd("DCIM/100CANON"));
    constexpr int kFiles = 8;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(
            img.Put("DCIM/100CANON/IMG" + std::to_string(i) + ".JPG", patternBytes(300000, uint32_t(i + 1))));
    for (const bool unlinkFails : {false, true}) {
        SCOPED_TRACE(unlinkFails ? "the removal fails too" : "the removal works");
        FailingDestinationMount dest({700000, EIO, unlinkFails});
        if (!dest.mounted())
            GTEST_SKIP() << dest.skipReason();
        TempDir dir;
        const std::string report = dir.file("r.json");
        const CliRun r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(dest.path()) +
                             " --report " + shellQuote(report) + " --allow-source");
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("saving stopped: cannot write "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
        const Report rep = readReport(report);
        ASSERT_TRUE(rep.valid) << rep.error << r.out;
        // What the report says is what reached the device behind the mount.
        checkRecordsAgainstDisk(rep, dest.backing());
        EXPECT_EQ(rep.result, "stopped");
        EXPECT_NE(rep.reason.find("Input/output error"), std::string::npos) << rep.reason;
        EXPECT_EQ(rep.ok, 2u) << r.out;
        EXPECT_EQ(rep.partial + rep.failed, 1u) << r.out;
        EXPECT_EQ(rep.notTried, kFiles - 3u);
        const Record& met = rep.files.back();
        EXPECT_EQ(met.path.rfind("1 FAT16/DCIM/100CANON/IMG", 0), 0u)
            << "the path keeps its folders: " << met.path;
        if (unlinkFails) {
            EXPECT_EQ(met.status, "partial");
            EXPECT_NE(met.reason.find("could not be removed"), std::string::npos) << met.reason;
        } else {
            EXPECT_EQ(met.status, "failed");
        }
        // One line for the file met, not one per file left.
        size_t problems = 0;
        for (const std::string& line : lines(r.out))
            problems += line.rfind("failed: ", 0) == 0 || line.rfind("partial: ", 0) == 0;
        EXPECT_EQ(problems, 1u) << r.out;
    }
}

// Run through sudo, what is saved belongs to the user who ran sudo: the output folders made,
// the top folder, its folders and files, and the report with the folder made for it.
TEST(CliReport, UnderSudoSavedFilesBelongToTheUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, as under sudo";
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n SUDO", 16384));
    ASSERT_TRUE(img.Mmd("DOCS"));
    ASSERT_TRUE(img.Put("DOCS/A.TXT", patternBytes(3000, 1)));
    ASSERT_TRUE(img.Put("B.BIN", patternBytes(70000, 2)));
    TempDir dir;
    const std::string out = dir.file("made/for/saving");
    const std::string report = dir.file("reports/r.json");
    std::string output;
    const int code =
        runShell("SUDO_UID=65534 SUDO_GID=65533 " + shellQuote(BREVINDEL_CLI_PATH) + " recover " +
                     shellQuote(img.Path()) + " --out " + shellQuote(out) + " --report " + shellQuote(report),
                 &output);
    ASSERT_EQ(code, 0) << output;
    std::vector<std::string> made = {dir.file("made"), dir.file("made/for"), out, dir.file("reports"),
                                     report};
    for (const auto& e : std::filesystem::recursive_directory_iterator(out))
        made.push_back(e.path().string());
    ASSERT_EQ(made.size(), 5u + 4u) << "top folder, DOCS, A.TXT, B.BIN";
    for (const std::string& path : made) {
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65533u);
    }
}

// Ctrl-C, SIGTERM (a shutdown) or SIGHUP (a closed terminal) during a save from a slow card:
// the command exits 128 plus the signal, no file is left cut under its real name, and the
// report holds the files saved up to then, each whole.
TEST(CliReport, InterruptedSaveStillWritesTheReport)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n SLOW", 16384));
    constexpr int kFiles = 30;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(img.Put("F" + std::to_string(i) + ".BIN", patternBytes(40000, uint32_t(i + 1))));
    FaultyImageMount slow(img.Path(), {{}, 30, 0});
    if (!slow.mounted())
        GTEST_SKIP() << slow.skipReason();
    const struct {
        int signal;
        int code;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        TempDir dir;
        const std::string saveDir = dir.file("saved");
        const std::string report = dir.file("r.json");
        CliProcess run("recover " + shellQuote(slow.path()) + " --out " + shellQuote(saveDir) + " --report " +
                           shellQuote(report),
                       dir.file("log"));
        ASSERT_TRUE(run.started());
        // Signal once the first file is whole on disk: that one, at least, is done.
        const bool started = waitForFileBelow(saveDir, [](const std::filesystem::directory_entry& e) {
            std::error_code ec;
            return e.file_size(ec) == 40000;
        });
        ASSERT_TRUE(run.signalAndWait(c.signal));
        const int status = run.status();
        const std::string text = run.log();
        ASSERT_TRUE(started) << text;
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), c.code) << text;
        EXPECT_NE(text.find("files: "), std::string::npos) << "the summary is printed\n" << text;

        const Report rep = readReport(report);
        ASSERT_TRUE(rep.valid) << rep.error << text;
        checkRecordsAgainstDisk(rep, saveDir);
        EXPECT_EQ(rep.result, "interrupted");
        EXPECT_FALSE(rep.files.empty());
        EXPECT_LT(rep.files.size(), size_t(kFiles));
        EXPECT_EQ(rep.ok, rep.files.size());
        EXPECT_EQ(rep.notTried, kFiles - rep.files.size());
        // Every file on disk is whole.
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(saveDir, ec))
            if (e.is_regular_file()) {
                EXPECT_EQ(e.file_size(), 40000u) << e.path();
            }
        // No temporary file is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3)
            << "saved, log, r.json";
    }
}
