/*
 * Picks a format checker by file extension and runs it over a file's bytes, which come either from
 * a local file or from a storage device by way of the file's data runs. findChecker maps a
 * lowercased extension to an entry of kCheckers, and each public entry point looks a checker up
 * first, giving a NotChecked result when none matches. CheckFile gathers the runs into one buffer,
 * putting zeros where runs are sparse or cannot be mapped, then runs the checker. If any sector
 * was unreadable or missing, it turns the verdict into Damaged, with the read trouble named first.
 */
#include "check/file_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "catalogue/data_run_list.h"
#include "catalogue/file_properties.h"
#include "check/check_formats.h"
#include "storage/careful_read.h"

namespace brv {

namespace {

using Checker = CheckResult (*)(ByteSpan);

// Extensions are stored lowercase and without the dot; findChecker lowercases its input so that
// matching ignores case.
struct CheckerEntry {
    std::string_view extension;
    Checker checker;
};

// Office Open XML and OpenDocument files are ZIP archives; camera RAW files are TIFF (but
// Fujifilm's) or ISO media (Canon CR3); Word, Excel and the rest of their age are OLE files.
constexpr CheckerEntry kCheckers[] = {
    {"jpg", check::checkJpeg},     {"jpeg", check::checkJpeg},    {"jpe", check::checkJpeg},
    {"png", check::checkPng},      {"gz", check::checkGzip},      {"tgz", check::checkGzip},
    {"zip", check::checkZip},      {"docx", check::checkZip},     {"xlsx", check::checkZip},
    {"pptx", check::checkZip},     {"odt", check::checkZip},      {"ods", check::checkZip},
    {"odp", check::checkZip},      {"jar", check::checkZip},      {"apk", check::checkZip},
    {"epub", check::checkZip},     {"odg", check::checkZip},      {"gif", check::checkGif},
    {"tif", check::checkTiff},     {"tiff", check::checkTiff},    {"cr2", check::checkTiff},
    {"nef", check::checkTiff},     {"nrw", check::checkTiff},     {"arw", check::checkTiff},
    {"sr2", check::checkTiff},     {"dng", check::checkTiff},     {"orf", check::checkTiff},
    {"rw2", check::checkTiff},     {"pef", check::checkTiff},     {"srw", check::checkTiff},
    {"raf", check::checkRaf},      {"pdf", check::checkPdf},      {"ai", check::checkPdf},
    {"mp3", check::checkMp3},      {"mp4", check::checkIsoMedia}, {"m4v", check::checkIsoMedia},
    {"m4a", check::checkIsoMedia}, {"mov", check::checkIsoMedia}, {"3gp", check::checkIsoMedia},
    {"3g2", check::checkIsoMedia}, {"cr3", check::checkIsoMedia}, {"heic", check::checkIsoMedia},
    {"avif", check::checkIsoMedia}, {"wav", check::checkRiff},    {"avi", check::checkRiff},
    {"webp", check::checkRiff},    {"ani", check::checkRiff},     {"doc", check::checkOle},
    {"xls", check::checkOle},      {"ppt", check::checkOle},      {"msg", check::checkOle},
    {"msi", check::checkOle},      {"mpp", check::checkOle},      {"pub", check::checkOle},
    {"vsd", check::checkOle},      {"max", check::checkOle},      {"adp", check::checkOle},
};

// A linear scan where the first match wins. For example, "JPG" becomes "jpg" and yields checkJpeg.
// An empty extension matches no entry and gives nullptr.
Checker findChecker(std::string_view extension)
{
    std::string lower(extension);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const CheckerEntry& e : kCheckers)
        if (e.extension == lower)
            return e.checker;
    return nullptr;
}

// A refusal that carries no decoded share.
CheckResult notChecked(std::string reason)
{
    return {CheckVerdict::NotChecked, std::move(reason), std::nullopt};
}

// Takes the text after the last dot, so "photo.JPG" gives "JPG" and a name without a dot gives "".
// Each UTF-16 unit of 0x80 or above becomes '?', and since no table entry contains '?', such
// extensions find no checker.
std::string extensionOf(std::u16string_view name)
{
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos)
        return {};
    std::string ext;
    for (char16_t c : name.substr(dot + 1))
        ext += c < 0x80 ? static_cast<char>(c) : '?';
    return ext;
}

// The number of sectors asked of the device per read; it also sets how often CheckFile polls for
// cancellation.
constexpr uint64_t kChunkSectors = 2048;

} // namespace

// NotChecked, and any value outside the enum, fall through to "not checked".
const char* CheckVerdictName(CheckVerdict verdict)
{
    switch (verdict) {
    case CheckVerdict::Intact:
        return "intact";
    case CheckVerdict::Damaged:
        return "damaged";
    case CheckVerdict::NotChecked:
        break;
    }
    return "not checked";
}

bool IsCheckable(std::string_view extension)
{
    return findChecker(extension) != nullptr;
}

CheckResult CheckBytes(std::string_view extension, ByteSpan data)
{
    const Checker checker = findChecker(extension);
    if (!checker)
        return notChecked("no check for this type");
    return checker(data);
}

// The extension counts only when the last dot comes after the last '/', so "dir.v2/file" gives "".
// The file is opened at its end so that tellg yields its size, and the size limit is checked
// before anything is allocated.
CheckResult CheckLocalFile(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const std::string extension =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : path.substr(dot + 1);
    if (!findChecker(extension))
        return notChecked("no check for this type");
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return notChecked("the saved file cannot be read");
    const auto size = static_cast<uint64_t>(in.tellg());
    if (size > kMaxCheckedBytes)
        return notChecked("too large to check");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return notChecked("the saved file cannot be read");
    return findChecker(extension)(ByteSpan(bytes));
}

// The share is floored, so 0.999 shows as 99% and only a full share shows 100%. The "; " separator
// appears only when there is a reason before it.
std::string CheckDetail(const CheckResult& result)
{
    std::string text = result.reason;
    if (result.decodedShare) {
        const int percent = static_cast<int>(std::floor(*result.decodedShare * 100.0));
        text += (text.empty() ? "" : "; ") + std::to_string(percent) + "% of the picture decodes";
    }
    return text;
}

// Refuses, in order: non-files, unknown types, compressed or encrypted data, oversize files,
// resident data and unknown locations. Only after all of these does it allocate the buffer and
// read.
CheckResult CheckFile(const CFileNode* node, IStorageDev* device, const CancelToken* cancel)
{
    const IFileProperties* props = node ? node->GetProperties() : nullptr;
    if (!props || props->IsFolder() || !device)
        return notChecked("not a file");
    const std::string extension = extensionOf(props->NameView());
    if (!findChecker(extension))
        return notChecked("no check for this type");
    if ((props->GetAttributes() & (AttrCompressed | AttrEncrypted)) != 0)
        return notChecked("compressed or encrypted data is not checked");
    const uint64_t size = props->GetSize();
    if (size > kMaxCheckedBytes)
        return notChecked("too large to check");
    IDataRunList* runs = props->GetDataRunList();
    if (!runs || runs->IsResident())
        return notChecked("data kept in the file record is not checked");
    uint64_t firstSector = 0;
    uint32_t sectorsPerCluster = 0;
    if (!node->GetSourceContext(firstSector, sectorsPerCluster))
        return notChecked("the file's location is unknown");

    // The file's bytes through its runs, as the writer reads them: holes are zeros, sectors
    // the device will not give are zeros and damage.
    // Not zeroed first: every byte is read, or zeroed below where it cannot be.
    const size_t capacity = static_cast<size_t>((size + kSectorSize - 1) / kSectorSize * kSectorSize);
    // The capacity is rounded up to whole sectors so the final partial sector has room. For
    // example, a size of 1000 with 512-byte sectors gives 1024.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
    uint64_t filled = 0;
    uint64_t unreadable = 0;
    bool lost = false;
    const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * kSectorSize;
    const uint64_t runCount = runs->GetRunCount();
    for (uint64_t i = 0; i < runCount && filled < size; ++i) {
        const DataRun run = runs->GetRun(static_cast<size_t>(i));
        // The run's cluster count is capped at what the remaining bytes need plus one, which keeps
        // the product bounded for very long runs. For example, with 10000 bytes left and 4096-byte
        // clusters, this gives 3 clusters, 12288 bytes, and the hole below takes 10000 of them. A
        // zero cluster size gives 0, so such a run adds nothing.
        const uint64_t runBytes =
            clusterBytes == 0 ? 0 : std::min(run.length, (size - filled) / clusterBytes + 1) * clusterBytes;
        SectorRange range;
        if (isSparse(run) || !RunToSectors(run, firstSector, sectorsPerCluster, range)) {
            // Sparse runs are genuine zeros; only runs that cannot be mapped to sectors count as
            // lost.
            lost = lost || !isSparse(run);
            const uint64_t hole = std::min(runBytes, size - filled);
            std::memset(bytes.get() + filled, 0, static_cast<size_t>(hole));
            filled += hole;
            continue;
        }
        for (uint64_t off = 0; off < range.count && filled < size; off += kChunkSectors) {
            if (cancel && cancel->IsCancelled())
                return notChecked("cancelled");
            // This is the number of sectors still needed, rounded up. For example, 1000 bytes left
            // with 512-byte sectors gives 2.
            const uint64_t due = (size - filled + kSectorSize - 1) / kSectorSize;
            const uint64_t count = std::min({kChunkSectors, range.count - off, due});
            const CarefulRead read =
                ReadSectorsCarefully(*device, bytes.get() + filled, range.first + off, count);
            unreadable += read.unreadableSectors;
            lost = lost || read.pastEnd;
            // The fill position advances by the whole request even when some sectors failed, so
            // later bytes keep their offsets. It stops at size on the last chunk.
            filled += std::min(count * kSectorSize, size - filled);
        }
    }
    // When the runs end before the file's size, the tail is zeroed and marked lost.
    if (filled < size) {
        lost = true;
        std::memset(bytes.get() + filled, 0, static_cast<size_t>(size - filled));
    }
    CheckResult result = findChecker(extension)(ByteSpan(bytes.get(), static_cast<size_t>(size)));
    // An unreadable count takes precedence over "lost" as the reason. The checker's own reason is
    // appended only when it also found damage, and an Intact verdict is overridden to Damaged.
    if (unreadable > 0 || lost) {
        // The decoder's finding says where; the missing sectors say why.
        std::string why = unreadable > 0 ? std::to_string(unreadable) + " sector(s) could not be read"
                                         : "some of its data is not on the device";
        if (result.verdict == CheckVerdict::Damaged)
            why += "; " + result.reason;
        result.verdict = CheckVerdict::Damaged;
        result.reason = why;
    }
    return result;
}

} // namespace brv
