/*
 * Opens EWF, VHD/VHDX, VMDK and qcow disk images through their libraries and wraps each open
 * handle in a device that reads guest bytes at an offset. In a build without a library, its opener
 * only fills the error. Each opener initialises and opens a handle and queries the media size and,
 * where it can, the sector size and format. It refuses images that depend on a parent or backing
 * file, and encrypted qcow images, then fills a ContainerInfo. The VMDK and qcow openers also
 * parse the file's own tables to list guest ranges that point past the file's end, and the device
 * fails any read that touches one. Reads on one device are serialised by a mutex.
 */
#include "storage/containers/library_containers.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/bytes.h"
#include "storage/containers/native_containers.h"

#if BREVINDEL_HAVE_LIBEWF
#include <libewf.h>
#endif
#if BREVINDEL_HAVE_LIBVHDI
#include <libvhdi.h>
#endif
#if BREVINDEL_HAVE_LIBVMDK
#include <libvmdk.h>
#endif
#if BREVINDEL_HAVE_LIBQCOW
#include <libqcow.h>
#endif

namespace brv {

namespace {

// Shared by each disabled opener: it names the absent library in the error and returns no device.
// It is maybe_unused because a build with every library has no caller.
[[maybe_unused]] std::unique_ptr<IContainerDevice> notBuilt(const char* library, std::string& error)
{
    error = std::string("this build cannot read it (built without ") + library + ")";
    return nullptr;
}

// The library's message for a failed call, freed at once; its last line is the most specific.
template <class Error, class Sprint, class Free>
std::string takeMessage(Error*& error, Sprint sprint, Free release)
{
    // A call that failed without filling an error object still yields some text.
    if (!error)
        return "unknown error";
    // Zeroed so the text stays terminated if sprint writes nothing; sprint is given the buffer
    // size, so at most 1023 characters are kept.
    char text[1024] = {};
    sprint(error, text, sizeof text);
    // Freed here, and the pointer reset, so the caller's error variable can be handed to the next
    // library call.
    release(&error);
    error = nullptr;
    std::string message(text);
    // Trailing newlines and spaces go first so rfind finds the break before the last real line,
    // not a final empty one. E.g. "open failed\nno such file\n" becomes "open failed\nno such
    // file" and yields "no such file".
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    const size_t cut = message.rfind('\n');
    return cut == std::string::npos ? message : message.substr(cut + 1);
}

// Guest byte ranges [first, end) whose clusters the file cannot hold, ascending and merged.
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Grows the last range instead of appending when that range ends exactly at first. The list stays
// sorted and merged only because callers add ranges in ascending guest order. E.g. adding [0,64K)
// then [64K,128K) leaves one range [0,128K).
[[maybe_unused]] void addRange(Ranges& ranges, uint64_t first, uint64_t end)
{
    if (!ranges.empty() && ranges.back().second == first)
        ranges.back().second = end;
    else
        ranges.emplace_back(first, end);
}

// The libraries keep one read position per handle: one reader at a time.
class CLibraryDevice : public CByteContainerDevice {
  protected:
    // True when [offset, offset + length) touches a range the file cannot hold.
    bool touchesMissing(uint64_t offset, size_t length) const
    {
        // The first range that ends after offset decides.
        auto it = std::upper_bound(m_missing.begin(), m_missing.end(), offset,
                                   [](uint64_t value, const auto& range) { return value < range.second; });
        // Earlier ranges end at or before offset, so only this one can overlap, and it does when
        // it starts before the request ends. E.g. ranges {[0,4096),[8192,12288)}, offset 4096,
        // length 4096: [8192,12288) is found, and 8192 < 8192 is false, so the read goes ahead.
        return it != m_missing.end() && it->first < offset + length;
    }
    // Taken around each library call in the subclasses, since every caller of the device shares
    // the one handle.
    std::mutex m_lock;
    // Set once in the constructor and only read afterwards, which is why touchesMissing runs
    // before the lock is taken.
    Ranges m_missing;
};

// A library handle read at byte offsets, one read at a time; a range the file cannot hold fails
// without asking the library, and the library's own error is freed.
template <class Handle, class Error, auto Read, auto FreeError>
class CLibraryReadDevice : public CLibraryDevice {
  public:
    // Takes ownership of the handle. missing defaults to empty for formats whose tables are not
    // scanned, as for VHD.
    CLibraryReadDevice(Handle handle, ContainerInfo info, Ranges missing = {}) : m_handle(std::move(handle))
    {
        m_info = std::move(info);
        m_missing = std::move(missing);
    }

  protected:
    bool ReadBytes(uint8_t* out, uint64_t offset, size_t length) override
    {
        if (touchesMissing(offset, length))
            return false;
        std::lock_guard guard(m_lock);
        Error* error = nullptr;
        // Read is the library's read-at-offset function, supplied as a template argument.
        const ssize_t got = Read(m_handle.get(), out, length, static_cast<off64_t>(offset), &error);
        // The error object is freed and its text dropped; only the byte count decides the result.
        if (error)
            FreeError(&error);
        // A negative or short count fails the whole read, so a partly filled buffer is never
        // reported as success.
        return got >= 0 && static_cast<size_t>(got) == length;
    }

  private:
    Handle m_handle;
};

} // namespace

// ---- E01 / Ex01

#if BREVINDEL_HAVE_LIBEWF
namespace {

// Deleter for EwfHandle: closes, then frees, and ignores errors from both calls.
struct EwfHandleFree {
    void operator()(libewf_handle_t* h) const
    {
        libewf_handle_close(h, nullptr);
        libewf_handle_free(&h, nullptr);
    }
};
using EwfHandle = std::unique_ptr<libewf_handle_t, EwfHandleFree>;

std::string ewfMessage(libewf_error_t*& error)
{
    return takeMessage(error, libewf_error_sprint, libewf_error_free);
}

// Lower-case hex, two characters per byte: {0xab, 0x01} gives "ab01". The three-byte buffer holds
// both digits plus snprintf's terminator.
std::string hex(const uint8_t* bytes, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Unlike CLibraryReadDevice it keeps no missing ranges. Instead, after each read it checks the
// checksum errors the library has noted.
class CEwfDevice : public CLibraryDevice {
  public:
    CEwfDevice(EwfHandle handle, ContainerInfo info) : m_handle(std::move(handle))
    {
        m_info = std::move(info);
    }

  protected:
    bool ReadBytes(uint8_t* out, uint64_t offset, size_t length) override
    {
        std::lock_guard guard(m_lock);
        libewf_error_t* error = nullptr;
        const ssize_t got =
            libewf_handle_read_random(m_handle.get(), out, length, static_cast<off64_t>(offset), &error);
        if (error)
            libewf_error_free(&error);
        // Negative or short counts fail before any checksum check.
        if (got < 0 || static_cast<size_t>(got) != length)
            return false;
        // A chunk whose checksum fails is handed over all the same and only noted: those bytes
        // are not the disk's, so the read fails where it overlaps one.
        uint32_t errors = 0;
        // If the count cannot be had, the read stands as it was returned.
        if (libewf_handle_get_number_of_checksum_errors(m_handle.get(), &errors, nullptr) != 1)
            return true;
        // Checksum errors come as sector runs and are turned into bytes with the image's sector
        // size, which is 512 when the image reported 0. E.g. first 10 and count 2 at 512 bytes
        // cover [5120,6144); a read of [6000,7000) overlaps that run and fails.
        const uint64_t sector = m_info.bytesPerSector;
        for (uint32_t i = 0; i < errors; ++i) {
            uint64_t first = 0, count = 0;
            // An entry that cannot be fetched is skipped rather than failing the read.
            if (libewf_handle_get_checksum_error(m_handle.get(), i, &first, &count, nullptr) != 1)
                continue;
            const uint64_t begin = first * sector;
            const uint64_t end = (first + count) * sector;
            if (begin < offset + length && offset < end)
                return false;
        }
        return true;
    }

  private:
    EwfHandle m_handle;
};

// Display name for the library's format code; an unknown code gives an empty name.
std::string ewfFormatName(uint8_t format)
{
    switch (format) {
    case LIBEWF_FORMAT_ENCASE1:
        return "EnCase 1";
    case LIBEWF_FORMAT_ENCASE2:
        return "EnCase 2";
    case LIBEWF_FORMAT_ENCASE3:
        return "EnCase 3";
    case LIBEWF_FORMAT_ENCASE4:
        return "EnCase 4";
    case LIBEWF_FORMAT_ENCASE5:
        return "EnCase 5";
    case LIBEWF_FORMAT_ENCASE6:
        return "EnCase 6";
    case LIBEWF_FORMAT_ENCASE7:
        return "EnCase 7";
    case LIBEWF_FORMAT_SMART:
        return "SMART";
    case LIBEWF_FORMAT_FTK_IMAGER:
        return "FTK Imager";
    case LIBEWF_FORMAT_LINEN5:
        return "linen 5";
    case LIBEWF_FORMAT_LINEN6:
        return "linen 6";
    case LIBEWF_FORMAT_LINEN7:
        return "linen 7";
    case LIBEWF_FORMAT_EWF:
        return "EWF";
    case LIBEWF_FORMAT_EWFX:
        return "EWFX";
    default:
        return "";
    }
}

} // namespace

// Opens every segment of an EWF image read-only. It gathers the media size, sector size, format,
// acquisition header values and stored hashes into the device's info.
std::unique_ptr<IContainerDevice> OpenEwf(const std::string& path, std::string& error)
{
    libewf_error_t* e = nullptr;
    char** names = nullptr;
    int nameCount = 0;
    // The segment files (.E01, .E02, ...) are found beside the first by the library's own rules;
    // a file whose name does not follow them (it was recognised by content) is read alone.
    std::vector<char*> alone{const_cast<char*>(path.c_str())};
    const bool globbed =
        libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &nameCount, &e) == 1;
    // On a failed glob the error is freed and names points into the one-element vector, which
    // stays alive until after the open call. releaseNames frees only what libewf_glob allocated.
    if (!globbed) {
        libewf_error_free(&e);
        names = alone.data();
        nameCount = 1;
    }
    auto releaseNames = [&]() {
        if (globbed)
            libewf_glob_free(names, nameCount, nullptr);
    };
    ContainerInfo info;
    info.kind = ContainerKind::Ewf;
    // The segment names are copied into info.files before they are released.
    for (int i = 0; i < nameCount; ++i)
        info.files.emplace_back(names[i]);

    libewf_handle_t* raw = nullptr;
    // Names are released on this early return too, since nothing else will free them.
    if (libewf_handle_initialize(&raw, &e) != 1) {
        releaseNames();
        error = ewfMessage(e);
        return nullptr;
    }
    // From here on, the unique_ptr closes and frees the handle on every return path.
    EwfHandle handle(raw);
    const int opened = libewf_handle_open(handle.get(), names, nameCount, LIBEWF_OPEN_READ, &e);
    // Released straight after open, their last use, whether or not the open succeeded.
    releaseNames();
    if (opened != 1) {
        error = ewfMessage(e);
        return nullptr;
    }
    size64_t media = 0;
    uint32_t bytesPerSector = 0;
    // Either failure leaves its message in e. Short-circuit evaluation asks for the sector size
    // only once the media size was read.
    if (libewf_handle_get_media_size(handle.get(), &media, &e) != 1 ||
        libewf_handle_get_bytes_per_sector(handle.get(), &bytesPerSector, &e) != 1) {
        error = ewfMessage(e);
        return nullptr;
    }
    info.mediaSize = media;
    // A reported sector size of 0 becomes 512, which CEwfDevice then uses to turn checksum-error
    // sectors into bytes.
    info.bytesPerSector = bytesPerSector ? bytesPerSector : 512;
    uint8_t format = 0;
    // The format is optional: a failed query leaves info.format untouched and does not fail the
    // open.
    if (libewf_handle_get_format(handle.get(), &format, nullptr) == 1)
        info.format = ewfFormatName(format);

    // The acquisition notes, as an examiner wrote them, in a fixed order.
    static const char* const kHeaderValues[][2] = {
        {"case_number", "case number"},
        {"evidence_number", "evidence number"},
        {"examiner_name", "examiner"},
        {"description", "description"},
        {"notes", "notes"},
        {"acquiry_date", "acquired"},
        {"acquiry_software_version", "acquired with"},
        {"model", "model"},
        {"serial_number", "serial number"},
    };
    // Each value is asked for by its identifier and stored under its display label. Absent or
    // empty values are skipped, so metadata keeps the table's order, minus the gaps.
    for (const auto& [id, label] : kHeaderValues) {
        // Zeroed so value[0] reads as empty when the library writes nothing.
        uint8_t value[1024] = {};
        const int found = libewf_handle_get_utf8_header_value(
            handle.get(), reinterpret_cast<const uint8_t*>(id), std::char_traits<char>::length(id), value,
            sizeof value, nullptr);
        if (found == 1 && value[0])
            info.metadata.emplace_back(label, reinterpret_cast<const char*>(value));
    }
    uint8_t md5[16] = {};
    // Stored hashes are kept only when present: 32 hex characters for MD5 and 40 for SHA1.
    if (libewf_handle_get_md5_hash(handle.get(), md5, sizeof md5, nullptr) == 1)
        info.storedMd5 = hex(md5, sizeof md5);
    uint8_t sha1[20] = {};
    if (libewf_handle_get_sha1_hash(handle.get(), sha1, sizeof sha1, nullptr) == 1)
        info.storedSha1 = hex(sha1, sizeof sha1);
    return std::make_unique<CEwfDevice>(std::move(handle), std::move(info));
}
#else
std::unique_ptr<IContainerDevice> OpenEwf(const std::string&, std::string& error)
{
    return notBuilt("libewf", error);
}
#endif

// ---- VHD / VHDX

#if BREVINDEL_HAVE_LIBVHDI
namespace {

// Deleter for VhdiFile: closes, then frees, ignoring errors.
struct VhdiFileFree {
    void operator()(libvhdi_file_t* f) const
    {
        libvhdi_file_close(f, nullptr);
        libvhdi_file_free(&f, nullptr);
    }
};
using VhdiFile = std::unique_ptr<libvhdi_file_t, VhdiFileFree>;

} // namespace

// Opens a VHD or VHDX file read-only and reads its type, media size and sector size. A
// differencing image is refused because its unchanged sectors live only in the parent.
std::unique_ptr<IContainerDevice> OpenVhdi(const std::string& path, std::string& error)
{
    libvhdi_error_t* e = nullptr;
    libvhdi_file_t* raw = nullptr;
    if (libvhdi_file_initialize(&raw, &e) != 1) {
        error = takeMessage(e, libvhdi_error_sprint, libvhdi_error_free);
        return nullptr;
    }
    // Until the unique_ptr owns it, a failed open must free the raw file by hand; it is freed
    // without the close that the deleter would also do.
    if (libvhdi_file_open(raw, path.c_str(), LIBVHDI_OPEN_READ, &e) != 1) {
        error = takeMessage(e, libvhdi_error_sprint, libvhdi_error_free);
        libvhdi_file_free(&raw, nullptr);
        return nullptr;
    }
    VhdiFile file(raw);
    int fileType = 0;
    uint32_t diskType = 0;
    size64_t media = 0;
    uint32_t bytesPerSector = 0;
    // All four queries must succeed. The first to fail leaves its message in e, and the rest are
    // skipped.
    if (libvhdi_file_get_file_type(file.get(), &fileType, &e) != 1 ||
        libvhdi_file_get_disk_type(file.get(), &diskType, &e) != 1 ||
        libvhdi_file_get_media_size(file.get(), &media, &e) != 1 ||
        libvhdi_file_get_bytes_per_sector(file.get(), &bytesPerSector, &e) != 1) {
        error = takeMessage(e, libvhdi_error_sprint, libvhdi_error_free);
        return nullptr;
    }
    if (diskType == LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
        error = "a differencing image holds only changes to its parent";
        return nullptr;
    }
    ContainerInfo info;
    // Any file type other than VHDX is taken as VHD.
    info.kind = fileType == LIBVHDI_FILE_TYPE_VHDX ? ContainerKind::Vhdx : ContainerKind::Vhd;
    // Any disk type other than fixed is labelled dynamic, since differencing images were already
    // refused.
    info.format = diskType == LIBVHDI_DISK_TYPE_FIXED ? "fixed" : "dynamic";
    info.mediaSize = media;
    info.bytesPerSector = bytesPerSector ? bytesPerSector : 512;
    info.files = {path};
    // No missing ranges are computed for these files, so every read goes to the library.
    return std::make_unique<CLibraryReadDevice<VhdiFile, libvhdi_error_t, libvhdi_file_read_buffer_at_offset,
                                               libvhdi_error_free>>(std::move(file), std::move(info));
}
#else
std::unique_ptr<IContainerDevice> OpenVhdi(const std::string&, std::string& error)
{
    return notBuilt("libvhdi", error);
}
#endif

// ---- VMDK

#if BREVINDEL_HAVE_LIBVMDK
namespace {

// Deleter for VmdkHandle: closes, then frees, ignoring errors.
struct VmdkHandleFree {
    void operator()(libvmdk_handle_t* h) const
    {
        libvmdk_handle_close(h, nullptr);
        libvmdk_handle_free(&h, nullptr);
    }
};
using VmdkHandle = std::unique_ptr<libvmdk_handle_t, VmdkHandleFree>;

// libvmdk reads a grain that lies past the end of a cut-short sparse file as zeros. For a
// monolithic sparse file (one KDMV extent) the grain tables are read here to find the guest
// ranges whose grains (or whole grain tables) the file no longer holds.
Ranges vmdkMissingGrains(const std::string& path)
{
    // A file that cannot be read or lacks the KDMV magic yields no ranges, which leaves every read
    // to the library.
    Ranges missing;
    CFileByteSource file(path);
    uint8_t header[64] = {};
    if (!file.IsOpen() || !file.ReadAt(header, sizeof header, 0) || std::memcmp(header, "KDMV", 4) != 0)
        return missing;
    const ByteSpan h(header);
    // Capacity, grain size and directory are counted in 512-byte sectors. tableEntries is the
    // number of grains one grain table maps.
    const uint64_t capacity = readLEOr<uint64_t>(h, 12);  // sectors
    const uint64_t grainSize = readLEOr<uint64_t>(h, 20); // sectors
    const uint32_t tableEntries = readLEOr<uint32_t>(h, 44);
    const uint64_t directory = readLEOr<uint64_t>(h, 56); // sector
    const uint64_t fileSize = file.Size();
    // Stream-optimised files keep their directory at the end (GD_AT_END): left to the library.
    if (grainSize == 0 || grainSize > 2048 || tableEntries == 0 || tableEntries > 4096 ||
        directory == UINT64_MAX || capacity > (UINT64_MAX >> 10))
        return missing;
    // The capacity bound checked above keeps this below 2^63: at most 2^54 sectors times 512.
    const uint64_t size = capacity * 512;
    const uint64_t grainBytes = grainSize * 512;
    // tableSpan is the guest bytes one grain table maps. E.g. 128-sector grains and 512 entries
    // give 64 KiB × 512 = 32 MiB.
    const uint64_t tableSpan = grainBytes * tableEntries;
    // Rounded up: a 100 MiB disk with 32 MiB per table needs 4 directory entries.
    const uint64_t tables = size / tableSpan + (size % tableSpan ? 1 : 0);
    // If the directory starts past the end or is cut short, no grain can be located, so the whole
    // disk is reported missing.
    if (directory > fileSize / 512 || tables * 4 > fileSize - directory * 512)
        return {{0, size}};
    // The check above limits tables × 4 to the file's size, so this buffer is never larger than
    // the file.
    std::vector<uint8_t> gd(static_cast<size_t>(tables * 4));
    std::vector<uint8_t> gt(size_t{tableEntries} * 4);
    if (!file.ReadAt(gd.data(), gd.size(), directory * 512))
        return {{0, size}};
    for (uint64_t i = 0; i < tables; ++i) {
        const uint64_t base = i * tableSpan;
        // Each 4-byte little-endian entry is the sector of a grain table.
        const uint64_t at = readLEOr<uint32_t>(ByteSpan(gd), static_cast<size_t>(i * 4));
        if (at == 0)
            continue; // no grains written there: zeros
        // A grain table that starts past the end, runs past it or cannot be read loses every grain
        // it maps. Its whole span, clipped to the disk size, is missing.
        if (at > fileSize / 512 || gt.size() > fileSize - at * 512 ||
            !file.ReadAt(gt.data(), gt.size(), at * 512)) {
            addRange(missing, base, std::min(size, base + tableSpan));
            continue;
        }
        // The last table may map beyond the disk, so the loop stops at the first grain that starts
        // at or past size.
        for (uint64_t j = 0; j < tableEntries && base + j * grainBytes < size; ++j) {
            const uint64_t grain = readLEOr<uint32_t>(ByteSpan(gt), static_cast<size_t>(j * 4));
            // 0 is a grain never written, 1 a grain written as zeros.
            if (grain > 1 && (grain > fileSize / 512 || grainBytes > fileSize - grain * 512)) {
                // A grain that starts past the end, or whose full length does not fit before it,
                // is missing. Because j ascends within ascending i, addRange merges neighbouring
                // grains.
                const uint64_t guest = base + j * grainBytes;
                addRange(missing, guest, std::min(size, guest + grainBytes));
            }
        }
    }
    return missing;
}

// Display name for the library's disk type; an unknown type gives an empty name.
const char* vmdkTypeName(int type)
{
    switch (type) {
    case LIBVMDK_DISK_TYPE_MONOLITHIC_SPARSE:
        return "monolithic sparse";
    case LIBVMDK_DISK_TYPE_MONOLITHIC_FLAT:
        return "monolithic flat";
    case LIBVMDK_DISK_TYPE_2GB_EXTENT_SPARSE:
        return "2 GB extents, sparse";
    case LIBVMDK_DISK_TYPE_2GB_EXTENT_FLAT:
        return "2 GB extents, flat";
    case LIBVMDK_DISK_TYPE_STREAM_OPTIMIZED:
        return "stream optimized";
    case LIBVMDK_DISK_TYPE_VMFS_FLAT:
        return "VMFS flat";
    case LIBVMDK_DISK_TYPE_VMFS_SPARSE:
        return "VMFS sparse";
    default:
        return "";
    }
}

} // namespace

// Opens a VMDK descriptor or sparse file read-only along with its extent files. It refuses an
// image that names a parent and scans monolithic sparse files for grains past the end.
std::unique_ptr<IContainerDevice> OpenVmdk(const std::string& path, std::string& error)
{
    libvmdk_error_t* e = nullptr;
    libvmdk_handle_t* raw = nullptr;
    if (libvmdk_handle_initialize(&raw, &e) != 1) {
        error = takeMessage(e, libvmdk_error_sprint, libvmdk_error_free);
        return nullptr;
    }
    // A failed open frees the raw handle directly, since the unique_ptr does not own it yet.
    if (libvmdk_handle_open(raw, path.c_str(), LIBVMDK_OPEN_READ, &e) != 1) {
        error = takeMessage(e, libvmdk_error_sprint, libvmdk_error_free);
        libvmdk_handle_free(&raw, nullptr);
        return nullptr;
    }
    VmdkHandle handle(raw);
    // The data lives in extent files that the descriptor names (for a monolithic sparse file,
    // the file itself), beside the descriptor whatever the current folder is.
    const size_t slash = path.rfind('/');
    // Directory of the descriptor: "disk.vmdk" gives ".", "/disk.vmdk" gives "/", and
    // "/a/b/disk.vmdk" gives "/a/b".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // The data path is set first so that the extent files are looked up in the descriptor's
    // folder.
    if (libvmdk_handle_set_extent_data_files_path(handle.get(), folder.c_str(), folder.size(), &e) != 1 ||
        libvmdk_handle_open_extent_data_files(handle.get(), &e) != 1) {
        error = takeMessage(e, libvmdk_error_sprint, libvmdk_error_free);
        return nullptr;
    }
    size64_t media = 0;
    if (libvmdk_handle_get_media_size(handle.get(), &media, &e) != 1) {
        error = takeMessage(e, libvmdk_error_sprint, libvmdk_error_free);
        return nullptr;
    }
    uint32_t parent = 0;
    // Any parent content identifier other than 0xFFFFFFFF is taken as a link to a parent. When the
    // query itself fails, the image is accepted.
    if (libvmdk_handle_get_parent_content_identifier(handle.get(), &parent, nullptr) == 1 &&
        parent != 0xFFFFFFFFu) {
        error = "a differencing image holds only changes to its parent";
        return nullptr;
    }
    ContainerInfo info;
    info.kind = ContainerKind::Vmdk;
    int type = 0;
    // The disk type is optional: a failed query leaves info.format untouched.
    if (libvmdk_handle_get_disk_type(handle.get(), &type, nullptr) == 1)
        info.format = vmdkTypeName(type);
    info.mediaSize = media;
    info.files = {path};
    // The grain scan reads the path again on its own. For a text descriptor, or any file without
    // the KDMV magic, it finds no ranges.
    return std::make_unique<CLibraryReadDevice<VmdkHandle, libvmdk_error_t,
                                               libvmdk_handle_read_buffer_at_offset, libvmdk_error_free>>(
        std::move(handle), std::move(info), vmdkMissingGrains(path));
}
#else
std::unique_ptr<IContainerDevice> OpenVmdk(const std::string&, std::string& error)
{
    return notBuilt("libvmdk", error);
}
#endif

// ---- qcow / qcow2

#if BREVINDEL_HAVE_LIBQCOW
namespace {

// Deleter for QcowFile: closes, then frees, ignoring errors.
struct QcowFileFree {
    void operator()(libqcow_file_t* f) const
    {
        libqcow_file_close(f, nullptr);
        libqcow_file_free(&f, nullptr);
    }
};
using QcowFile = std::unique_ptr<libqcow_file_t, QcowFileFree>;

// libqcow hands back a cluster that lies past the end of a cut-short file as if it were there.
// The cluster tables of qcow2 (version 2 and 3) are read here to find the guest ranges whose
// data (or whose whole second-level table) points past the file's end, so reads of them fail.
Ranges qcow2MissingClusters(const std::string& path)
{
    Ranges missing;
    CFileByteSource file(path);
    uint8_t header[48] = {};
    // A file whose header cannot be read yields no ranges, leaving every read to the library.
    if (!file.IsOpen() || !file.ReadAt(header, sizeof header, 0))
        return missing;
    const ByteSpan h(header);
    // Header fields are read big-endian at fixed offsets.
    const uint32_t version = readBEOr<uint32_t>(h, 4);
    const uint32_t clusterBits = readBEOr<uint32_t>(h, 20);
    const uint64_t size = readBEOr<uint64_t>(h, 24);
    const uint32_t l1Size = readBEOr<uint32_t>(h, 36);
    const uint64_t l1Offset = readBEOr<uint64_t>(h, 40);
    // Only version 2 and 3 are scanned, with cluster sizes from 512 bytes (2^9) to 2 MiB (2^21);
    // anything else is left to the library.
    if ((version != 2 && version != 3) || clusterBits < 9 || clusterBits > 21)
        return missing;
    const uint64_t fileSize = file.Size();
    const uint64_t clusterSize = uint64_t{1} << clusterBits;
    // Each L2 entry is 8 bytes. A 64 KiB cluster (clusterBits 16) therefore holds 8192 entries,
    // and one L2 table maps 8192 × 64 KiB = 512 MiB.
    const uint64_t l2Entries = clusterSize / 8;
    const uint64_t l1Span = clusterSize * l2Entries; // guest bytes one L2 table maps
    // Rounded up: a 1 GiB disk at 512 MiB per table needs 2 L1 entries.
    const uint64_t needed = size / l1Span + (size % l1Span ? 1 : 0);
    // If the L1 table has fewer entries than the disk needs, or does not lie wholly inside the
    // file, nothing can be located, so the whole disk is missing.
    if (l1Size < needed || l1Offset > fileSize || uint64_t{l1Size} * 8 > fileSize - l1Offset)
        return {{0, size}}; // the table that maps everything is not all there
    // Only the needed entries are read; any further L1 entries would map past the disk's end.
    std::vector<uint8_t> l1(static_cast<size_t>(needed * 8));
    std::vector<uint8_t> l2(static_cast<size_t>(clusterSize));
    if (!file.ReadAt(l1.data(), l1.size(), l1Offset))
        return {{0, size}};
    // The mask keeps bits 9 to 55 of an entry, so the offset is a multiple of 512 and the flag
    // bits above are dropped.
    constexpr uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00ull;
    // Bit 62 marks a compressed cluster, whose entry holds its host offset in a different field.
    constexpr uint64_t kCompressed = uint64_t{1} << 62;
    // A compressed entry keeps its host offset in the low 62 - (clusterBits - 8) bits: with 64 KiB
    // clusters, the low 54 bits.
    const unsigned compressedBits = 62 - (clusterBits - 8);
    for (uint64_t i = 0; i < needed; ++i) {
        const uint64_t base = i * l1Span;
        // L1 entries use the same mask to give the file offset of their L2 table.
        const uint64_t l2Offset = readBEOr<uint64_t>(ByteSpan(l1), static_cast<size_t>(i * 8)) & kOffsetMask;
        if (l2Offset == 0)
            continue; // nothing written there: zeros
        // An L2 table that starts past the end, runs past it or cannot be read loses its whole
        // span.
        if (l2Offset > fileSize || clusterSize > fileSize - l2Offset ||
            !file.ReadAt(l2.data(), l2.size(), l2Offset)) {
            addRange(missing, base, std::min(size, base + l1Span));
            continue;
        }
        for (uint64_t j = 0; j < l2Entries && base + j * clusterSize < size; ++j) {
            const uint64_t entry = readBEOr<uint64_t>(ByteSpan(l2), static_cast<size_t>(j * 8));
            const uint64_t guest = base + j * clusterSize;
            bool gone = false;
            // Only a compressed cluster whose start is at or past the end is counted missing,
            // since its length is not known here.
            if (entry & kCompressed) {
                // A compressed cluster starts at any byte; where it ends is only an estimate.
                gone = (entry & ((uint64_t{1} << compressedBits) - 1)) >= fileSize;
            } else {
                const uint64_t host = entry & kOffsetMask;
                // A host offset of 0 is unallocated and reads as zeros. Otherwise the whole
                // cluster must fit before the end of the file.
                gone = host != 0 && (host > fileSize || clusterSize > fileSize - host);
            }
            if (gone)
                addRange(missing, guest, std::min(size, guest + clusterSize));
        }
    }
    return missing;
}

} // namespace

// Opens a qcow file read-only. It refuses overlays and encrypted images and scans qcow2 cluster
// tables for clusters past the end.
std::unique_ptr<IContainerDevice> OpenQcow(const std::string& path, std::string& error)
{
    libqcow_error_t* e = nullptr;
    libqcow_file_t* raw = nullptr;
    if (libqcow_file_initialize(&raw, &e) != 1) {
        error = takeMessage(e, libqcow_error_sprint, libqcow_error_free);
        return nullptr;
    }
    // A failed open frees the raw file directly, since the unique_ptr does not own it yet.
    if (libqcow_file_open(raw, path.c_str(), LIBQCOW_OPEN_READ, &e) != 1) {
        error = takeMessage(e, libqcow_error_sprint, libqcow_error_free);
        libqcow_file_free(&raw, nullptr);
        return nullptr;
    }
    QcowFile file(raw);
    size_t backing = 0;
    // A backing-name size of 0 or 1 is accepted as no backing file; anything larger is refused. A
    // failed query is accepted too.
    if (libqcow_file_get_utf8_backing_filename_size(file.get(), &backing, nullptr) == 1 && backing > 1) {
        error = "an overlay image holds only changes to its backing file";
        return nullptr;
    }
    uint32_t encryption = 0;
    // A failed encryption query does not refuse the image; only a reported method other than none
    // does.
    if (libqcow_file_get_encryption_method(file.get(), &encryption, nullptr) == 1 &&
        encryption != LIBQCOW_ENCRYPTION_METHOD_NONE) {
        error = "encrypted qcow images are not supported";
        return nullptr;
    }
    size64_t media = 0;
    uint32_t version = 0;
    if (libqcow_file_get_media_size(file.get(), &media, &e) != 1) {
        error = takeMessage(e, libqcow_error_sprint, libqcow_error_free);
        return nullptr;
    }
    ContainerInfo info;
    info.kind = ContainerKind::Qcow;
    // The version is optional and, when read, labels the format, e.g. "version 3".
    if (libqcow_file_get_format_version(file.get(), &version, nullptr) == 1)
        info.format = "version " + std::to_string(version);
    info.mediaSize = media;
    info.files = {path};
    // The cluster scan reads the file again independently, after the library has accepted it.
    return std::make_unique<CLibraryReadDevice<QcowFile, libqcow_error_t, libqcow_file_read_buffer_at_offset,
                                               libqcow_error_free>>(std::move(file), std::move(info),
                                                                    qcow2MissingClusters(path));
}
#else
std::unique_ptr<IContainerDevice> OpenQcow(const std::string&, std::string& error)
{
    return notBuilt("libqcow", error);
}
#endif

} // namespace brv
