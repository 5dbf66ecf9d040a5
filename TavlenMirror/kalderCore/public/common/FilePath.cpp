/*
 * Compares path texts without regard to case, and joins, splits and walks them by component.
 * Equality, order, isChildOf and isSameRoot all rest on comparePathText, which folds differing
 * characters through foldPathChar, so they agree on which paths are the same. Everything works on
 * the text alone: the file system is not asked, and "." and ".." are not resolved. The folding
 * locale and the empty text are made once, on first use.
 */
#include "kalderCore/public/common/FilePath.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

const FilePath FilePath::UNKNOWN(L"???");

namespace {

// Separate from the process's own locale, so setlocale does not change how paths compare. When
// neither locale exists the result is null and foldPathChar leaves characters outside ASCII as
// they are.
locale_t foldLocale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

// Position of a character in UTF-16 code-unit order: characters above U+FFFF are written as
// surrogates (D800-DFFF) in UTF-16 and so sort before U+E000..U+FFFF.
inline uint32_t unitOrder(wchar_t c) {
    uint32_t u = static_cast<uint32_t>(c);
    // U+FFFD becomes 0x10FFFD and so sorts after U+1F600, which keeps its value.
    if (u >= 0xE000 && u <= 0xFFFF) return u + 0x100000;
    return u;
}

}  // namespace

// Maps one character to exactly one, so folding never changes a text's length; isChildOf relies on
// that when it compares a prefix by count.
wchar_t foldPathChar(wchar_t c) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
    locale_t l = foldLocale();
    return l ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), l)) : c;
}

int comparePathText(const wchar_t* a, ptrdiff_t lenA, const wchar_t* b, ptrdiff_t lenB,
                    bool caseSensitive) {
    if (lenA < 0) lenA = static_cast<ptrdiff_t>(std::wcslen(a));
    if (lenB < 0) lenB = static_cast<ptrdiff_t>(std::wcslen(b));
    const ptrdiff_t n = lenA < lenB ? lenA : lenB;
    ptrdiff_t i = 0;
    for (;;) {
        // Equal characters fold alike: skip the run of them, two at a time where possible.
        static_assert(sizeof(wchar_t) * 2 == sizeof(uint64_t), "two characters per word");
        // The words are tested only for equality, so byte order does not matter, and memcpy allows
        // positions not aligned to eight bytes. The single-character loop then finds the exact
        // place of the difference.
        for (; i + 2 <= n; i += 2) {
            uint64_t x, y;
            std::memcpy(&x, a + i, sizeof x);
            std::memcpy(&y, b + i, sizeof y);
            if (x != y) break;
        }
        while (i < n && a[i] == b[i]) ++i;
        if (i >= n) break;
        wchar_t x = a[i], y = b[i];
        // Folding to upper case also fixes the order: '_' (0x5F) sorts after 'B' (0x42), so "a_"
        // follows "ab". Lower case would reverse that, as 'b' is 0x62.
        if (!caseSensitive) {
            x = foldPathChar(x);
            y = foldPathChar(y);
        }
        if (x != y) return unitOrder(x) < unitOrder(y) ? -1 : 1;
        ++i;
    }
    if (lenA == lenB) return 0;
    return lenA < lenB ? -1 : 1;
}

std::wstring toLongPath(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }
std::wstring expandLongName(const wchar_t* text) { return toLongPath(text); }

// Never destroyed, so empty texts in static objects stay readable while the process exits.
const std::wstring& SharedText::emptyText() {
    static const std::wstring* empty = new std::wstring();
    return *empty;
}

void SharedText::release(Rep* rep) {
    // fetch_sub gives the count before the drop, so 1 means the last holder.
    if (rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep;
}

std::string FilePath::native() const { return kalder::toUtf8(wstring()); }

int FilePath::compare(const FilePath& other) const {
    if (text_.sharesWith(other.text_)) return 0;
    const std::wstring& a = wstring();
    const std::wstring& b = other.wstring();
    return comparePathText(a.data(), static_cast<ptrdiff_t>(a.size()), b.data(),
                           static_cast<ptrdiff_t>(b.size()), false);
}

int FilePath::compare(const wchar_t* other) const {
    const std::wstring& a = wstring();
    // A null text compares as empty.
    return comparePathText(a.data(), static_cast<ptrdiff_t>(a.size()), other ? other : L"", -1,
                           false);
}

FilePath operator/(const FilePath& left, const FilePath& right) {
    const std::wstring& l = left.wstring();
    const std::wstring& r = right.wstring();
    if (r.empty()) return left;
    if (l.empty() && r[0] != FilePath::kSeparator) return right;
    // An empty left gets here only when the right starts with '/', so back() is never asked of an
    // empty text.
    if (r[0] == FilePath::kSeparator || l.back() == FilePath::kSeparator) return FilePath(l + r);
    std::wstring s;
    s.reserve(l.size() + 1 + r.size());
    s += l;
    s += FilePath::kSeparator;
    s += r;
    return FilePath(std::move(s));
}

bool FilePath::isChildOf(const FilePath& parent) const {
    const std::wstring& s = wstring();
    const std::wstring& p = parent.wstring();
    if (p.empty()) return true;
    // This test comes first so that s[p.size()] below stays in range. The separator test keeps
    // "/a/bc" out of "/a/b": its character at index 4 is 'c', not '/'.
    if (s.size() < p.size()) return false;
    // A parent that ends in the separator (the root "/") already holds it.
    if (s.size() != p.size() && p.back() != kSeparator && s[p.size()] != kSeparator) return false;
    return comparePathText(s.data(), static_cast<ptrdiff_t>(p.size()), p.data(),
                           static_cast<ptrdiff_t>(p.size()), false) == 0;
}

FilePath FilePath::relativeTo(const FilePath& root) const {
    const std::wstring& s = wstring();
    const std::wstring& r = root.wstring();
    if (r.empty()) return *this;
    if (isChildOf(root)) {
        if (s.size() == r.size()) return FilePath();
        // Root "/a" skips 3 characters of "/a/b" and leaves "b"; root "/" already holds its
        // separator and skips 1.
        size_t skip = r.back() == kSeparator ? r.size() : r.size() + 1;
        return FilePath(s.substr(skip));
    }
    log(LogLevel::E, L"kd.warn", L"Bad relative path [root]" + r + L", [path] " + s);
    return UNKNOWN;
}

bool FilePath::isSameRoot(const FilePath& other) const {
    if (empty() || other.empty()) return false;
    // A copy is needed: the component lives inside the temporary iterator, which is gone after
    // this statement.
    const std::wstring a = *begin();
    const std::wstring b = *other.begin();
    return comparePathText(a.data(), static_cast<ptrdiff_t>(a.size()), b.data(),
                           static_cast<ptrdiff_t>(b.size()), false) == 0;
}

FilePath FilePath::fileName() const {
    const std::wstring& s = wstring();
    if (s.empty()) return FilePath();
    size_t end = s.size();
    size_t pos = s.find_last_of(kSeparator, end - 1);
    if (pos == std::wstring::npos) return *this;
    if (pos == end - 1) {
        // Only separators at the end: the root itself.
        return s.find_first_not_of(kSeparator) == std::wstring::npos ? FilePath(L"/")
                                                                     : FilePath(L".");
    }
    return FilePath(s.substr(pos + 1));
}

FilePath FilePath::parentString() const {
    const std::wstring& s = wstring();
    if (s.empty()) return FilePath();
    size_t pos = s.find_last_of(kSeparator);
    if (pos == std::wstring::npos) return FilePath();
    if (s.find_first_not_of(kSeparator) == std::wstring::npos) return FilePath();  // "/"
    // Drop the separators between the parent and the last component.
    size_t end = pos;
    while (end > 0 && s[end - 1] == kSeparator) --end;
    // For "a//b" the loop moves end from 2 to 1, giving "a"; end reaches 0 only when the parent is
    // the root.
    if (end == 0) return FilePath(L"/");
    return FilePath(s.substr(0, end));
}

std::wstring FilePath::extension() const {
    std::wstring name = fileName().wstring();
    if (name == L"." || name == L"..") return std::wstring();
    // The last dot counts even at the start: ".profile" is all extension.
    size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos) return std::wstring();
    return name.substr(dot);
}

// Keeps a pointer to the path's text, which must outlive the iterator.
FilePath::iterator::iterator(const std::wstring* path, size_t pos) : path_(path), pos_(pos) {
    // Skip separators that do not start the path.
    if (pos_ > 0)
        while (pos_ < path_->size() && (*path_)[pos_] == kSeparator) ++pos_;
}

size_t FilePath::iterator::elementEnd() const {
    const std::wstring& p = *path_;
    if (pos_ == 0 && !p.empty() && p[0] == kSeparator) return 1;  // the root "/"
    size_t e = p.find(kSeparator, pos_);
    return e == std::wstring::npos ? p.size() : e;
}

FilePath::iterator::reference FilePath::iterator::operator*() const {
    if (stale_) {
        element_ = path_->substr(pos_, elementEnd() - pos_);
        stale_ = false;
    }
    return element_;
}

FilePath::iterator& FilePath::iterator::operator++() {
    size_t e = elementEnd();
    while (e < path_->size() && (*path_)[e] == kSeparator) ++e;
    // For "/a/b" the positions run 0, 1, 3, 4, and 4 equals end(). Skipping separators here lets
    // "a/" finish at end() without an empty component.
    pos_ = e;
    stale_ = true;
    return *this;
}

std::wostream& operator<<(std::wostream& out, const FilePath& path) {
    return out << path.wstring();
}

}  // namespace kalder
