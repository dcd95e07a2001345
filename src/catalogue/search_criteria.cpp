#include "catalogue/search_criteria.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <locale>
#include <stdexcept>

namespace brv {

namespace {

// Any run of characters that may stand in a file name, and exactly one of them.
constexpr std::u16string_view kAnyRun = u"[^/\\x2A\\x3F:\"<>|]*";
constexpr std::u16string_view kAnyOne = u"[^/\\x2A\\x3F:\"<>|]{1}";

// Names are matched as UTF-32 (wchar_t here), so that a character outside the BMP is one
// character for '?' and for the classes, not a surrogate pair.
void toWide(std::u16string_view s, std::wstring& out)
{
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(static_cast<wchar_t>(c));
    }
}

// Letter case beyond ASCII needs a UTF-8 locale's case tables; the classic one only folds A-Z.
const std::locale& matchLocale()
{
    static const std::locale loc = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            try {
                return std::locale(name);
            } catch (const std::runtime_error&) {
            }
        }
        return std::locale::classic();
    }();
    return loc;
}

void replaceAll(std::u16string& s, char16_t what, std::u16string_view with)
{
    std::u16string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        if (c == what)
            out += with;
        else
            out += c;
    }
    s.swap(out);
}

} // namespace

struct NameExpression::Impl {
    boost::wregex regex;
    // The same expression over bytes, when it is ASCII: most names are, and the byte matcher
    // tests its classes against a table where the wide one searches the class for every
    // character (several times faster on a large tree). Letter case folds alike for ASCII.
    boost::regex ascii;
    bool hasAscii = false;
};

namespace {

// False when the name holds anything beyond ASCII.
bool toAscii(std::u16string_view s, std::string& out)
{
    out.resize(s.size());
    char16_t any = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        any |= s[i];
        out[i] = static_cast<char>(s[i]);
    }
    return any < 0x80;
}

} // namespace

NameExpression::NameExpression() = default;
NameExpression::~NameExpression() = default;
NameExpression::NameExpression(NameExpression&&) noexcept = default;
NameExpression& NameExpression::operator=(NameExpression&&) noexcept = default;

bool NameExpression::Valid() const
{
    return m_impl != nullptr;
}

bool NameExpression::Matches(std::u16string_view name) const
{
    if (!m_impl)
        return false;
    try {
        // Kept per thread: a match otherwise allocates its results for every name.
        thread_local std::string ascii;
        thread_local boost::smatch asciiResults;
        if (m_impl->hasAscii && toAscii(name, ascii))
            return boost::regex_match(ascii, asciiResults, m_impl->ascii);
        thread_local std::wstring wide;
        thread_local boost::wsmatch wideResults;
        toWide(name, wide);
        return boost::regex_match(wide, wideResults, m_impl->regex);
    } catch (const std::exception&) {
        // The matcher gives up on expressions too costly for a name (many stars): no match.
        return false;
    }
}

NameExpression CompileNameExpression(std::u16string pattern, bool caseSensitive)
{
    NameExpression e;
    std::wstring wide;
    toWide(pattern, wide);
    e.m_pattern = std::move(pattern);
    auto impl = std::make_unique<NameExpression::Impl>();
    try {
        impl->regex.imbue(matchLocale());
        // Only whether a name matches is asked, never what the groups caught.
        boost::regex_constants::syntax_option_type flags =
            boost::regex_constants::perl | boost::regex_constants::nosubs;
        if (!caseSensitive)
            flags |= boost::regex_constants::icase;
        impl->regex.assign(wide, flags);
    } catch (const std::exception&) {
        return e;
    }
    std::string ascii;
    if (toAscii(e.m_pattern, ascii)) {
        try {
            boost::regex_constants::syntax_option_type flags =
                boost::regex_constants::perl | boost::regex_constants::nosubs;
            if (!caseSensitive)
                flags |= boost::regex_constants::icase;
            impl->ascii.assign(ascii, flags);
            impl->hasAscii = true;
        } catch (const std::exception&) {
            // The wide expression serves every name.
        }
    }
    e.m_impl = std::move(impl);
    return e;
}

std::u16string NameExpressionText(std::u16string_view text, bool wholeWord, int mode)
{
    std::u16string s(text);
    if (!wholeWord && s.find(u'*') == std::u16string::npos) {
        if (s.empty() || s.front() != u'?')
            s.insert(s.begin(), u'*');
        s.push_back(u'*');
    }
    // A run of wildcards with a star in it is one star.
    std::u16string collapsed;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != u'*' && s[i] != u'?') {
            collapsed += s[i++];
            continue;
        }
        size_t end = i;
        bool star = false;
        while (end < s.size() && (s[end] == u'*' || s[end] == u'?'))
            star |= s[end++] == u'*';
        if (star)
            collapsed += u'*';
        else
            collapsed.append(s, i, end - i);
        i = end;
    }
    s.swap(collapsed);
    if (!s.empty() && s.back() == u'?' &&
        (mode == NameModeFind || (mode == NameModeSearch && s.find(u'.') == std::u16string::npos)))
        s.back() = u'*';

    // Characters the expression syntax would read as operators stand for themselves. Typed
    // names may not hold a backslash; one that comes through anyway stays a letter rather
    // than starting an escape.
    static constexpr std::u16string_view kEscaped = u"[]{}()+|^$-.\\";
    static constexpr std::u16string_view kEscapes[] = {u"\\x5B", u"\\x5D", u"\\x7B", u"\\x7D", u"\\x28",
                                                       u"\\x29", u"\\x2B", u"\\x7C", u"\\x5E", u"\\x24",
                                                       u"\\x2D", u"\\x2e", u"\\x5C"};
    std::u16string out;
    out.reserve(s.size() * 2);
    for (char16_t c : s) {
        if (c == u'*')
            out += kAnyRun;
        else if (c == u'?')
            out += kAnyOne;
        else if (const size_t i = kEscaped.find(c); i != std::u16string_view::npos)
            out += kEscapes[i];
        else
            out += c;
    }
    return out;
}

std::u16string MaskExpressionText(std::u16string_view mask)
{
    std::u16string text = mask.empty() ? std::u16string(u"*") : std::u16string(mask);
    replaceAll(text, u'.', u"\\x2e");
    std::u16string joined;
    size_t pos = 0;
    while (true) {
        const size_t semi = text.find(u';', pos);
        const size_t end = semi == std::u16string::npos ? text.size() : semi;
        if (!joined.empty())
            joined += u'|';
        joined += u"(*";
        joined.append(text, pos, end - pos);
        joined += u"$)";
        if (semi == std::u16string::npos)
            break;
        pos = semi + 1;
    }
    replaceAll(joined, u'*', kAnyRun);
    return joined;
}

NameExpression BuildNameExpression(std::u16string_view text, bool caseSensitive, bool wholeWord, int mode)
{
    return CompileNameExpression(NameExpressionText(text, wholeWord, mode), caseSensitive);
}

NameExpression BuildMaskExpression(std::u16string_view mask)
{
    return CompileNameExpression(MaskExpressionText(mask), false);
}

bool HasForbiddenNameCharacter(std::u16string_view text)
{
    return text.find_first_of(u"\\/:\"<>|") != std::u16string_view::npos;
}

bool SearchCriteria::Compile()
{
    nameExpression = BuildNameExpression(name, caseSensitive, false, NameModeSearch);
    typeExpression = BuildMaskExpression(typeMask);
    attributeFilter.SetMask(includeEncrypted ? -1 : AttrEncrypted);
    return nameExpression.Valid() && ((switches & SearchByType) == 0 || typeExpression.Valid());
}

bool MatchesFileInfo(const SearchCriteria& c, const std::optional<FileInfo>& info)
{
    // Recordings have a size too, but the criterion is about pictures (dropping thumbnails
    // and icons), not about small videos.
    if ((c.switches & SearchByPicture) && info && info->HasDimensions() && !info->durationSeconds) {
        const uint32_t w = *info->width, h = *info->height;
        const bool fits = (w >= c.picture.width && h >= c.picture.height) ||
                          (w >= c.picture.height && h >= c.picture.width);
        if (!fits)
            return false;
    }
    if (c.switches & SearchByTaken) {
        if (!info || !info->taken)
            return false;
        const FileTime t = info->taken->AsFileTime();
        if (t < c.taken.from || t > c.taken.to)
            return false;
    }
    return true;
}

bool MatchesCriteria(const SearchCriteria& c, const CFileNode& node)
{
    const IFileProperties* p = node.GetProperties();
    if (!p)
        return false;
    const uint32_t valid = p->GetValidFields();
    if ((c.switches & SearchByOther) && !c.includeEncrypted && CFileAttributeFilter(AttrEncrypted).Accept(*p))
        return false;
    if (!(valid & MaskName))
        return false;
    // Every test must pass, so the cheap ones go first: most files of a large tree fail on
    // size or time before a name is matched.
    if (c.switches & SearchBySize) {
        if (!(valid & MaskSize))
            return false;
        const uint64_t size = p->GetSize();
        if (c.size.operation == SizeSmallerThan ? size > c.size.bytes : size < c.size.bytes)
            return false;
    }
    if (c.switches & SearchByDate) {
        FileTime t = 0;
        switch (c.date.which) {
        case SearchTimeModified:
            if (!(valid & MaskModificationTime))
                return false;
            t = p->GetModificationTime();
            break;
        case SearchTimeCreated:
            if (!(valid & MaskCreationTime))
                return false;
            t = p->GetCreationTime();
            break;
        case SearchTimeAccessed:
            if (!(valid & MaskLastAccessTime))
                return false;
            t = p->GetLastAccessTime();
            break;
        default:
            return false;
        }
        if (t < c.date.from || t > c.date.to)
            return false;
    }
    const std::u16string_view name = p->NameView();
    if ((c.switches & SearchByType) && !c.typeExpression.Matches(name))
        return false;
    if (!c.nameExpression.Matches(name))
        return false;
    // Last: learning what a file holds reads the device.
    if (c.switches & (SearchByPicture | SearchByTaken)) {
        if (!c.info)
            return false;
        return MatchesFileInfo(c, c.info->InfoOf(node));
    }
    return true;
}

size_t SearchTree(const SearchCriteria& criteria, CFileNode* start, std::vector<CFileNode*>& results)
{
    if (!start)
        return 0;
    const size_t before = results.size();
    std::vector<CFileNode*> stack;
    auto pushChildren = [&stack](CFileNode* folder) {
        const size_t mark = stack.size();
        for (CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling())
            stack.push_back(c);
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    };
    pushChildren(start);
    while (!stack.empty()) {
        CFileNode* n = stack.back();
        stack.pop_back();
        if (n->GetFirstChild())
            pushChildren(n);
        const IFileProperties* p = n->GetProperties();
        if (!p || p->IsFolder())
            continue;
        if (MatchesCriteria(criteria, *n))
            results.push_back(n);
    }
    const size_t found = results.size() - before;
    if (criteria.autoSelect && found > 0) {
        // Each file is checked alone and the folders are settled once afterwards: propagating
        // per file would recount a large folder's children once for every file found in it.
        std::vector<CFileSystemNode*> roots;
        for (size_t i = before; i < results.size(); ++i) {
            IFileProperties* p = results[i]->GetProperties();
            if (p->GetCheckState() == CheckChecked)
                continue;
            p->SetCheckState(CheckChecked);
            if (CFileSystemNode* root = results[i]->FindFileSystemRoot())
                roots.push_back(root);
        }
        std::sort(roots.begin(), roots.end());
        roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
        for (CFileSystemNode* root : roots)
            RefreshCheckStates(root);
    }
    return found;
}

} // namespace brv
