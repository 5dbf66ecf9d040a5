// A file's content digest as every file info and baseline entry keeps it: a SHA-1 written as
// 40 hexadecimal digits is held as its 20 bytes (and whether its letters were upper case), any
// other text (empty, another algorithm's digits, a text from elsewhere) as that text. Reading it
// back always gives the very text it was made from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace kalder {

class DigestValue {
public:
    DigestValue() noexcept { std::memset(sha_, 0, sizeof sha_); }
    DigestValue(const std::wstring& text) { assign(text.data(), text.size()); }
    DigestValue(const wchar_t* text) { assign(text, text ? std::wcslen(text) : 0); }
    DigestValue(const DigestValue& other) noexcept : kind_(other.kind_) {
        std::memcpy(sha_, other.sha_, sizeof sha_);
        if (kind_ == kText) text()->refs.fetch_add(1, std::memory_order_relaxed);
    }
    DigestValue(DigestValue&& other) noexcept : kind_(other.kind_) {
        std::memcpy(sha_, other.sha_, sizeof sha_);
        other.kind_ = kEmpty;
    }
    DigestValue& operator=(const DigestValue& other) noexcept {
        DigestValue(other).swap(*this);
        return *this;
    }
    DigestValue& operator=(DigestValue&& other) noexcept {
        DigestValue(std::move(other)).swap(*this);
        return *this;
    }
    ~DigestValue() {
        if (kind_ == kText) release(text());
    }
    void swap(DigestValue& other) noexcept;

    // The text it was made from.
    std::wstring str() const;
    // The text with its ASCII letters in lower case (how the digest library names a content).
    std::wstring lowerStr() const;
    operator std::wstring() const { return str(); }
    // The text as UTF-8 (a SHA-1 without going through a wide text).
    std::string utf8() const;
    bool empty() const { return kind_ == kEmpty; }
    size_t size() const;
    // True for a SHA-1 held as its bytes; `sha1()` is then its 20 bytes.
    bool isSha1() const { return kind_ == kLower || kind_ == kUpper; }
    const uint8_t* sha1() const { return sha_; }

    // Same text, letter for letter.
    friend bool operator==(const DigestValue& a, const DigestValue& b);
    friend bool operator!=(const DigestValue& a, const DigestValue& b) { return !(a == b); }
    friend bool operator==(const DigestValue& a, const std::wstring& b) {
        return a.equalsText(b.data(), b.size());
    }
    friend bool operator==(const std::wstring& a, const DigestValue& b) { return b == a; }
    friend bool operator!=(const DigestValue& a, const std::wstring& b) { return !(a == b); }
    friend bool operator!=(const std::wstring& a, const DigestValue& b) { return !(b == a); }
    friend bool operator==(const DigestValue& a, const wchar_t* b) {
        return a.equalsText(b, b ? std::wcslen(b) : 0);
    }
    friend bool operator==(const wchar_t* a, const DigestValue& b) { return b == a; }
    friend bool operator!=(const DigestValue& a, const wchar_t* b) { return !(a == b); }
    friend bool operator!=(const wchar_t* a, const DigestValue& b) { return !(b == a); }
    // The order of the texts.
    int compare(const DigestValue& other) const;
    friend bool operator<(const DigestValue& a, const DigestValue& b) { return a.compare(b) < 0; }
    // Same text when ASCII letters are taken without their case (how two sides' digests of one
    // content are compared).
    bool sameIgnoringCase(const DigestValue& other) const;

    // Appends the text to `out`.
    void appendTo(std::wstring& out) const;
    friend std::wstring operator+(std::wstring&& a, const DigestValue& b) {
        b.appendTo(a);
        return std::move(a);
    }
    friend std::wstring operator+(const std::wstring& a, const DigestValue& b) {
        return std::wstring(a) + b;
    }
    friend std::wstring operator+(const wchar_t* a, const DigestValue& b) {
        return std::wstring(a) + b;
    }
    friend std::wstring operator+(const DigestValue& a, const std::wstring& b) { return a.str() + b; }
    friend std::wstring operator+(const DigestValue& a, const wchar_t* b) { return a.str() + b; }

private:
    enum Kind : uint8_t { kEmpty, kLower, kUpper, kText };
    struct Text {
        explicit Text(std::wstring t) : text(std::move(t)) {}
        std::atomic<uint32_t> refs{1};
        const std::wstring text;
    };
    void assign(const wchar_t* text, size_t length);
    // Whether it reads back as exactly this text, without making a value of the text.
    bool equalsText(const wchar_t* chars, size_t length) const;
    Text* text() const {
        Text* t;
        std::memcpy(&t, sha_, sizeof t);
        return t;
    }
    static void release(Text* text);

    // The 20 bytes of a SHA-1, or (kText) the address of its shared text.
    uint8_t sha_[20];
    Kind kind_ = kEmpty;
};
static_assert(sizeof(DigestValue) <= 24, "a digest stays within three words");

// Lower-cases ASCII letters only.
std::wstring lowerAsciiDigest(const std::wstring& digest);

std::wostream& operator<<(std::wostream& out, const DigestValue& digest);
std::ostream& operator<<(std::ostream& out, const DigestValue& digest);

}  // namespace kalder
