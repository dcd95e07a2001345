#pragma once
// Checks a found file by decoding it: a picture to its last line, an archive to the CRC of
// every member. A file can look right by its size and header and still hold another file's
// bytes in the middle; only decoding tells.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/file_node.h"
#include "common/bytes.h"
#include "common/progress.h"
#include "storage/storage_dev.h"

namespace brv {

enum class CheckVerdict { NotChecked, Intact, Damaged };

struct CheckResult {
    CheckVerdict verdict = CheckVerdict::NotChecked;
    std::string reason;                 // why damaged, or why not checked
    std::optional<double> decodedShare; // pictures: the part (0..1) that decodes before the damage
};

// "intact", "damaged", "not checked".
const char* CheckVerdictName(CheckVerdict verdict);

// Checks the bytes of a file whose name ends in extension (without the dot, any case).
// Extensions no checker knows give NotChecked.
CheckResult CheckBytes(std::string_view extension, ByteSpan data);

// True when a checker knows files of that extension.
bool IsCheckable(std::string_view extension);

// Files larger than this are not read into memory to be checked.
constexpr uint64_t kMaxCheckedBytes = 512ull << 20;

// Reads the file's data through its runs from device and checks it. Sectors the device will
// not give, or runs that lead nowhere, make it damaged. NTFS-compressed, encrypted and
// resident data is not checked. A cancelled token gives NotChecked.
CheckResult CheckFile(const CFileNode* node, IStorageDev* device, const CancelToken* cancel = nullptr);

// Checks a copy already saved on a local file system, by its name's extension: a save report
// grades the bytes that were written.
CheckResult CheckLocalFile(const std::string& path);

// The reason with the share that decodes, for a listing: "JPEG: ...; 62% of the picture decodes".
std::string CheckDetail(const CheckResult& result);

} // namespace brv
