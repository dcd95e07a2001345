#pragma once
// Finding files in a catalogue tree: name expressions made from what the user typed, the
// criteria of a search (name, type mask, one of the three times, size, encryption) and the
// walk that collects the files passing them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/file_filter.h"
#include "catalogue/file_info.h"
#include "catalogue/file_node.h"

namespace brv {

// A compiled expression, matched against whole names. Default-constructed, or when the
// expression did not compile, it matches nothing.
class NameExpression {
  public:
    NameExpression();
    ~NameExpression();
    NameExpression(NameExpression&&) noexcept;
    NameExpression& operator=(NameExpression&&) noexcept;

    bool Valid() const;
    bool Matches(std::u16string_view name) const;
    // The expression as compiled (or as it failed to compile), for logs and error messages.
    const std::u16string& Pattern() const { return m_pattern; }

  private:
    friend NameExpression CompileNameExpression(std::u16string pattern, bool caseSensitive);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::u16string m_pattern;
};

// How a typed name is widened: 1 for "Find file by name", 2 for the search dialog.
enum NameMode : int {
    NameModeFind = 1,
    NameModeSearch = 2,
};

// The expression texts, before compilation.
std::u16string NameExpressionText(std::u16string_view text, bool wholeWord, int mode);
std::u16string MaskExpressionText(std::u16string_view mask);

// A name typed by the user: '*' any run of characters, '?' exactly one; unless wholeWord is
// set or the text has a '*' of its own, it may stand anywhere in the name.
NameExpression BuildNameExpression(std::u16string_view text, bool caseSensitive, bool wholeWord, int mode);
// A list of masks separated by ';' ("*.jpg;.png"); a name passes when it ends with one of them,
// in any letter case. An empty text takes every name.
NameExpression BuildMaskExpression(std::u16string_view mask);

// Characters a typed name or mask may not hold: \ / : " < > |
bool HasForbiddenNameCharacter(std::u16string_view text);

enum SearchSwitch : uint32_t {
    SearchByType = 0x01,
    SearchByDate = 0x02,
    SearchBySize = 0x04,
    SearchByOther = 0x08, // case and encryption
    // What the file holds, as info (below) tells: pictures at least a size, a date taken.
    SearchByPicture = 0x10,
    SearchByTaken = 0x20,
};

enum SearchTimeKind : uint32_t {
    SearchTimeModified = 1,
    SearchTimeCreated = 2,
    SearchTimeAccessed = 4,
};

enum SearchSizeOperation : uint32_t {
    SizeSmallerThan = 1, // size <= limit
    SizeBiggerThan = 2,  // size >= limit
};

struct SearchCriteria {
    static constexpr size_t kMaxName = 520;
    static constexpr size_t kMaxTypeMask = 1024;

    std::u16string name;     // as typed; empty takes every name
    std::u16string typeMask; // used with SearchByType
    uint32_t switches = 0;   // SearchSwitch bits
    struct {
        uint32_t which = SearchTimeModified;
        FileTime from = 0;
        FileTime to = 0;
    } date;
    struct {
        uint32_t operation = SizeSmallerThan;
        uint64_t bytes = 0;
    } size;
    // SearchByPicture: a picture whose size is known must be at least this, either way round
    // (a portrait photo of 600x800 passes "800x600"); files without a size, and recordings,
    // pass.
    struct {
        uint32_t width = 0;
        uint32_t height = 0;
    } picture;
    // SearchByTaken: the date taken, both ends included, the camera's wall-clock time read
    // as UTC (CalendarTime::AsFileTime); files without one fail.
    struct {
        FileTime from = 0;
        FileTime to = ~FileTime{0};
    } taken;
    // Where SearchByPicture and SearchByTaken learn what a file holds; without one they fail
    // every file.
    const IFileInfoSource* info = nullptr;
    bool caseSensitive = false;
    bool includeEncrypted = true;
    bool autoSelect = false;

    NameExpression nameExpression;
    NameExpression typeExpression;
    CFileAttributeFilter attributeFilter{-1};

    // Compiles both expressions from the texts and sets the attribute filter from the
    // encryption choice; false (nothing will match) when an expression does not compile.
    bool Compile();
};

// Whether what a file holds passes the SearchByPicture and SearchByTaken criteria switched on.
bool MatchesFileInfo(const SearchCriteria& criteria, const std::optional<FileInfo>& info);

// Whether the node's file passes every criterion switched on. Folders are not refused here:
// SearchTree never offers them.
bool MatchesCriteria(const SearchCriteria& criteria, const CFileNode& node);

// Walks the tree below `start` depth first, each folder's children in list order, and appends
// every file (never a folder) that passes to `results`; returns how many were added. With
// autoSelect, the files found are checked, and the check states and counters of the roots
// they lie under are brought up to date.
size_t SearchTree(const SearchCriteria& criteria, CFileNode* start, std::vector<CFileNode*>& results);

} // namespace brv
