/*
 * Converts between UTF-8 and wide strings that hold one code point per wchar_t, which therefore
 * needs 32 bits. Malformed input becomes U+FFFD instead of an error, and both directions stop at
 * the first zero.
 */
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

namespace {
const wchar_t kReplacement = 0xFFFD;
}

std::wstring multiByteToWide(const std::string& text, bool /*utf8*/) {
    std::wstring out;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        if (c == 0) break;  // an embedded zero ends the text
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        // The lead byte gives the number of continuation bytes and the smallest value that needs
        // this length. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
        int extra;
        unsigned cp;
        unsigned min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= n || (s[j] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
        }
        // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(kReplacement);
            // A complete but invalid sequence is skipped whole. A broken one is skipped up to the
            // byte that broke it, which is read again: E2 82 41 gives U+FFFD, then "A".
            i = ok ? j : (j > i + 1 ? j : i + 1);
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i = j;
    }
    return out;
}

std::string wideToMultiByte(const std::wstring& text, bool /*utf8*/) {
    std::string out;
    out.reserve(text.size());
    appendUtf8(out, text);
    return out;
}

// Appends without clearing, so a caller reusing a buffer empties it first.
void appendUtf8(std::string& out, const std::wstring& text) {
    for (wchar_t wc : text) {
        unsigned cp = static_cast<unsigned>(wc);
        if (cp == 0) break;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            // U+1F600 becomes F0 9F 98 80.
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
}

// Code points from 0x10000 up take a surrogate pair: "a" plus U+1F600 counts 3. Zeros are counted
// too, unlike in the conversions.
size_t utf16Length(const std::wstring& text) {
    size_t n = 0;
    for (wchar_t c : text) n += static_cast<unsigned>(c) >= 0x10000 ? 2 : 1;
    return n;
}

}  // namespace kalder
