// Paths of the engine: a wide text with '/' separators and no trailing separator, compared
// without regard to case.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>

namespace kalder {

// Three-way comparison of two texts (-1, 0, 1). A length of -1 means "up to the zero".
// Without case sensitivity both characters are folded to upper case first. The order is
// that of the texts' UTF-16 code units.
int comparePathText(const wchar_t* a, ptrdiff_t lenA, const wchar_t* b, ptrdiff_t lenB,
                    bool caseSensitive);

// The one case-folding function of path comparison (simple upper-case mapping).
wchar_t foldPathChar(wchar_t c);

// The text every file call receives (no prefix is needed on this system).
std::wstring toLongPath(const wchar_t* text);
// The long form of a path (no short names exist here: the text unchanged).
std::wstring expandLongName(const wchar_t* text);

// An immutable wide text shared by all its copies: a copy costs a reference count, never the
// text. Paths and digests are copied into every record that names a file (listings, the
// baseline and its working copies, differences, patches), so each distinct text is held once.
// An empty text holds nothing.
class SharedText {
public:
    SharedText() = default;
    explicit SharedText(const std::wstring& text) : rep_(text.empty() ? nullptr : new Rep(text)) {}
    explicit SharedText(std::wstring&& text)
        : rep_(text.empty() ? nullptr : new Rep(std::move(text))) {}
    SharedText(const SharedText& other) noexcept : rep_(other.rep_) {
        if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    SharedText(SharedText&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
    SharedText& operator=(const SharedText& other) noexcept {
        SharedText(other).swap(*this);
        return *this;
    }
    SharedText& operator=(SharedText&& other) noexcept {
        SharedText(std::move(other)).swap(*this);
        return *this;
    }
    ~SharedText() {
        if (rep_) release(rep_);
    }
    void swap(SharedText& other) noexcept { std::swap(rep_, other.rep_); }

    const std::wstring& str() const { return rep_ ? rep_->text : emptyText(); }
    operator const std::wstring&() const { return str(); }
    const wchar_t* c_str() const { return str().c_str(); }
    bool empty() const { return rep_ == nullptr; }
    size_t size() const { return rep_ ? rep_->text.size() : 0; }
    // True when both hold the very same text (or both are empty).
    bool sharesWith(const SharedText& other) const { return rep_ == other.rep_; }

    friend bool operator==(const SharedText& a, const SharedText& b) {
        return a.rep_ == b.rep_ || a.str() == b.str();
    }
    friend bool operator!=(const SharedText& a, const SharedText& b) { return !(a == b); }
    friend bool operator==(const SharedText& a, const std::wstring& b) { return a.str() == b; }
    friend bool operator==(const std::wstring& a, const SharedText& b) { return a == b.str(); }
    friend bool operator!=(const SharedText& a, const std::wstring& b) { return a.str() != b; }
    friend bool operator!=(const std::wstring& a, const SharedText& b) { return a != b.str(); }

private:
    struct Rep {
        explicit Rep(const std::wstring& t) : text(t) {}
        explicit Rep(std::wstring&& t) : text(std::move(t)) {}
        std::atomic<uint32_t> refs{1};
        const std::wstring text;
    };
    static const std::wstring& emptyText();
    static void release(Rep* rep);  // drops one reference; the last frees the text
    Rep* rep_ = nullptr;
};

class FilePath {
public:
    static const FilePath UNKNOWN;  // "???"
    static const wchar_t kSeparator = L'/';

    FilePath() = default;
    FilePath(const std::wstring& text) : text_(text) {}
    FilePath(std::wstring&& text) : text_(std::move(text)) {}
    FilePath(const wchar_t* text)
        : text_(text && *text ? SharedText(std::wstring(text)) : SharedText()) {}
    explicit FilePath(const SharedText& text) : text_(text) {}

    const std::wstring& wstring() const { return text_.str(); }
    const wchar_t* c_str() const { return text_.c_str(); }
    bool empty() const { return text_.empty(); }
    size_t length() const { return text_.size(); }
    // The text itself, shared with this path.
    const SharedText& text() const { return text_; }
    // The narrow (UTF-8) text, as the system calls take it.
    std::string native() const;
    std::string toUtf8() const { return native(); }

    int compare(const FilePath& other) const;
    int compare(const wchar_t* other) const;
    bool operator==(const FilePath& o) const { return compare(o) == 0; }
    bool operator!=(const FilePath& o) const { return compare(o) != 0; }
    bool operator<(const FilePath& o) const { return compare(o) < 0; }
    bool operator>(const FilePath& o) const { return compare(o) > 0; }
    bool operator<=(const FilePath& o) const { return compare(o) <= 0; }
    bool operator>=(const FilePath& o) const { return compare(o) >= 0; }

    // Join: an empty right side gives the left; a right side that starts with '/' is appended
    // as it is; otherwise one '/' goes between them unless the left is empty or ends in '/'.
    friend FilePath operator/(const FilePath& left, const FilePath& right);
    FilePath& operator/=(const FilePath& right) { return *this = *this / right; }

    // True when this path is `parent` or lies below it (case-insensitive); an empty parent
    // contains everything.
    bool isChildOf(const FilePath& parent) const;
    // This path relative to `root`: empty for the root itself, this path for an empty root,
    // UNKNOWN (with a warning logged) for a path outside the root.
    FilePath relativeTo(const FilePath& root) const;
    static FilePath relative(const FilePath& path, const FilePath& root) {
        return path.relativeTo(root);
    }
    // Both non-empty and with equal first components.
    bool isSameRoot(const FilePath& other) const;

    // Last component ("" for an empty path, "/" for the root).
    FilePath fileName() const;
    // The path without its last component; "/" for "/a"; "" for a single component.
    FilePath parentString() const;
    // Extension of the last component including its dot; empty when there is none.
    std::wstring extension() const;

    // Components in order: "/" first for an absolute path, then every name.
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::wstring;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::wstring*;
        using reference = const std::wstring&;

        iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        iterator& operator++();
        iterator operator++(int) {
            iterator t = *this;
            ++*this;
            return t;
        }
        bool operator==(const iterator& o) const { return path_ == o.path_ && pos_ == o.pos_; }
        bool operator!=(const iterator& o) const { return !(*this == o); }

    private:
        friend class FilePath;
        iterator(const std::wstring* path, size_t pos);
        size_t elementEnd() const;
        const std::wstring* path_ = nullptr;
        size_t pos_ = 0;
        mutable std::wstring element_;
        mutable bool stale_ = true;
    };
    iterator begin() const { return iterator(&text_.str(), 0); }
    iterator end() const { return iterator(&text_.str(), text_.size()); }

private:
    SharedText text_;
};

std::wostream& operator<<(std::wostream& out, const FilePath& path);

// Case-insensitive ordering for ordered containers of paths.
struct FilePathLess {
    bool operator()(const FilePath& a, const FilePath& b) const { return a.compare(b) < 0; }
};

}  // namespace kalder
