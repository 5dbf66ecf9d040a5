/*
 * Packs a text of 40 hexadecimal digits in one letter case into 20 bytes and a kind, and keeps
 * other non-empty text in a reference-counted block whose address sits in those same bytes. The
 * choice is made once, in assign, when a value is constructed from text; readers, comparisons and
 * writers then branch on kind_. Since a text that can be packed always is, values of different
 * kinds hold different texts, and equality relies on that.
 */
#include "kalderCore/public/common/DigestValue.h"

#include <cwchar>
#include <utility>

#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

namespace {

constexpr size_t kSha1Digits = 40;

int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

template <typename Char>
void writeHex(const uint8_t* bytes, bool upper, Char* out) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < kSha1Digits / 2; ++i) {
        out[2 * i] = static_cast<Char>(digits[bytes[i] >> 4]);
        out[2 * i + 1] = static_cast<Char>(digits[bytes[i] & 0xF]);
    }
}

}  // namespace

// Runs from constructors only: it overwrites sha_ and kind_ without releasing a text already held,
// so calling it on a live kText value would leak a reference.
void DigestValue::assign(const wchar_t* text, size_t length) {
    std::memset(sha_, 0, sizeof sha_);
    kind_ = kEmpty;
    if (length == 0) return;
    if (length == kSha1Digits) {
        // These record which letter cases occur. Digits alone set neither flag and end as kLower,
        // so one text has a single representation.
        bool lower = false, upper = false, hex = true;
        uint8_t bytes[kSha1Digits / 2];
        for (size_t i = 0; i < kSha1Digits && hex; ++i) {
            const wchar_t c = text[i];
            const int v = hexDigit(c);
            hex = v >= 0;
            if (!hex) break;
            lower = lower || (c >= L'a' && c <= L'f');
            upper = upper || (c >= L'A' && c <= L'F');
            // An even position fills the high half of a byte and the next one adds the low half:
            // "3F" gives 0x30, then 0x30 | 15 = 0x3F.
            if (i % 2 == 0)
                bytes[i / 2] = static_cast<uint8_t>(v << 4);
            else
                bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] | v);
        }
        // Letters of both cases would not read back as they came: such a text stays a text.
        if (hex && !(lower && upper)) {
            std::memcpy(sha_, bytes, sizeof sha_);
            kind_ = upper ? kUpper : kLower;
            return;
        }
    }
    // The count starts at 1 for this value. The address goes in by memcpy because sha_ is a byte
    // array with no pointer alignment.
    Text* t = new Text(std::wstring(text, length));
    std::memcpy(sha_, &t, sizeof t);
    kind_ = kText;
}

// Each kText copy owns one count, and whoever takes it from 1 to 0 deletes the block. The
// acquire-release order makes the other owners' use of the text finish before the delete.
void DigestValue::release(Text* text) {
    if (text->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete text;
}

// Exchanges the raw bytes, shared address included, so ownership changes sides and no count is
// touched. The assignment operators depend on this: the old value leaves with their temporary,
// whose destructor releases it.
void DigestValue::swap(DigestValue& other) noexcept {
    uint8_t sha[sizeof sha_];
    std::memcpy(sha, sha_, sizeof sha);
    std::memcpy(sha_, other.sha_, sizeof sha_);
    std::memcpy(other.sha_, sha, sizeof sha);
    std::swap(kind_, other.kind_);
}

// Hex digits are written straight into the grown tail, without a temporary string; an empty value
// leaves `out` as it was.
void DigestValue::appendTo(std::wstring& out) const {
    if (kind_ == kText) {
        out += text()->text;
    } else if (kind_ != kEmpty) {
        const size_t at = out.size();
        out.resize(at + kSha1Digits);
        writeHex(sha_, kind_ == kUpper, &out[at]);
    }
}

std::wstring DigestValue::str() const {
    if (kind_ == kText) return text()->text;
    std::wstring out;
    appendTo(out);
    return out;
}

std::wstring lowerAsciiDigest(const std::wstring& digest) {
    std::wstring out = digest;
    for (auto& c : out)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return out;
}

// Only kUpper digits and free text need work here; kLower and kEmpty already read back in lower
// case through str().
std::wstring DigestValue::lowerStr() const {
    if (kind_ == kText) return lowerAsciiDigest(text()->text);
    if (kind_ == kUpper) {
        std::wstring out(kSha1Digits, L'0');
        writeHex(sha_, false, &out[0]);
        return out;
    }
    return str();
}

// Hex digits are ASCII, one byte each in UTF-8, so they need no conversion.
std::string DigestValue::utf8() const {
    switch (kind_) {
        case kEmpty:
            return std::string();
        case kText:
            return toUtf8(text()->text);
        default: {
            std::string out(kSha1Digits, '0');
            writeHex(sha_, kind_ == kUpper, &out[0]);
            return out;
        }
    }
}

size_t DigestValue::size() const {
    switch (kind_) {
        case kEmpty:
            return 0;
        case kText:
            return text()->text.size();
        default:
            return kSha1Digits;
    }
}

// Letter case counts: the same 20 bytes as kUpper and as kLower are unequal here, while
// sameIgnoringCase takes them as equal.
bool operator==(const DigestValue& a, const DigestValue& b) {
    if (a.kind_ != b.kind_) return false;  // a text never reads as a SHA-1 would
    switch (a.kind_) {
        case DigestValue::kEmpty:
            return true;
        case DigestValue::kText:
            // Copies share one block, so the address test often settles it before the characters
            // are compared.
            return a.text() == b.text() || a.text()->text == b.text()->text;
        default:
            return std::memcmp(a.sha_, b.sha_, sizeof a.sha_) == 0;
    }
}

bool DigestValue::equalsText(const wchar_t* chars, size_t length) const {
    switch (kind_) {
        case kEmpty:
            return length == 0;
        case kText:
            return text()->text.compare(0, std::wstring::npos, chars, length) == 0;
        default: {
            // The length test must come first, since wmemcmp below reads 40 characters from
            // `chars`.
            if (length != kSha1Digits) return false;
            wchar_t digits[kSha1Digits];
            writeHex(sha_, kind_ == kUpper, digits);
            return std::wmemcmp(digits, chars, kSha1Digits) == 0;
        }
    }
}

// Byte order equals text order within one letter case, because '0'-'9' sort before the letters in
// ASCII. Mixed kinds go through their texts: a byte 0xAB reads "AB" or "ab", and 'A' sorts before
// 'a'.
int DigestValue::compare(const DigestValue& other) const {
    if (kind_ == other.kind_ && isSha1()) {
        const int c = std::memcmp(sha_, other.sha_, sizeof sha_);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    const int c = str().compare(other.str());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool DigestValue::sameIgnoringCase(const DigestValue& other) const {
    // The bytes carry no letter case, so kUpper and kLower compare directly. A 40-digit text with
    // mixed case is kText and takes the slower text comparison below.
    if (isSha1() && other.isSha1()) return std::memcmp(sha_, other.sha_, sizeof sha_) == 0;
    if (empty() || other.empty()) return empty() && other.empty();
    const std::wstring a = str();
    const std::wstring b = other.str();
    return comparePathText(a.data(), static_cast<ptrdiff_t>(a.size()), b.data(),
                           static_cast<ptrdiff_t>(b.size()), false) == 0;
}

std::wostream& operator<<(std::wostream& out, const DigestValue& digest) {
    return out << digest.str();
}

std::ostream& operator<<(std::ostream& out, const DigestValue& digest) {
    return out << digest.utf8();
}

}  // namespace kalder
