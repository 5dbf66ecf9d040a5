#include "kalderCore/public/common/CopyName.h"

#include <cstdint>
#include <cwchar>

#include "kalderCore/public/common/Error.h"

namespace kalder {

namespace {

size_t utf8Bytes(wchar_t c) {
    const uint32_t u = static_cast<uint32_t>(c);
    return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
}

size_t utf8Bytes(const std::wstring& text) {
    size_t n = 0;
    for (wchar_t c : text) n += utf8Bytes(c);
    return n;
}

// The longest start of `text` with at most `bytes` bytes of UTF-8.
std::wstring cutToBytes(const std::wstring& text, size_t bytes) {
    size_t used = 0, keep = 0;
    while (keep < text.size() && used + utf8Bytes(text[keep]) <= bytes)
        used += utf8Bytes(text[keep++]);
    return text.substr(0, keep);
}

}  // namespace

FilePath conflictCopyName(const FilePath& name, const std::wstring& displayName,
                          const std::tm& t) {
    // A bare name: stem and extension come from the last component, never from a folder's dots.
    const std::wstring text = name.fileName().wstring();
    std::wstring stem = text, extension;
    if (text != L"." && text != L"..") {
        const size_t dot = text.rfind(L'.');
        if (dot != std::wstring::npos) {
            stem = text.substr(0, dot);
            extension = text.substr(dot);
        }
    }
    std::wstring from = displayName;
    for (wchar_t& c : from)
        if (c == L'/' || c == L'\\' || c == L'\0') c = L'_';
    wchar_t stamp[64];
    std::swprintf(stamp, sizeof(stamp) / sizeof(stamp[0]), L"%d-%02d-%02d_%02d.%02d.%02d",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    const std::wstring open = builtinString(kTextFromOpen);
    const std::wstring middle = builtinString(kTextConflictCopyOf) + stamp;
    const std::wstring close = builtinString(kTextFromClose);
    // Room is left for a character of the stem (up to four bytes) in every case: an extension
    // that leaves none is cut as part of the stem, then the display name gives way, then the
    // stem takes what is left.
    const size_t fixed = utf8Bytes(open) + utf8Bytes(middle) + utf8Bytes(close);
    if (fixed + utf8Bytes(extension) + 4 > kLongestCopyName) {
        stem += extension;
        extension.clear();
    }
    const size_t extensionBytes = utf8Bytes(extension);
    if (fixed + utf8Bytes(from) + extensionBytes + 4 > kLongestCopyName)
        from = cutToBytes(from, kLongestCopyName - fixed - extensionBytes - 4);
    stem = cutToBytes(stem, kLongestCopyName - fixed - utf8Bytes(from) - extensionBytes);
    return FilePath(stem + open + from + middle + close + extension);
}

FilePath numberedCopyName(const FilePath& copy, int number) {
    const std::wstring text = copy.fileName().wstring();
    const std::wstring tag = builtinString(kTextConflictCopyOf);
    const std::wstring close = builtinString(kTextFromClose);
    // Where the number goes: before the ")" that closes the copy's part, else before the
    // extension (a leading dot starts none), else at the end.
    size_t at = std::wstring::npos, head = std::wstring::npos;
    const size_t tagAt = text.rfind(tag);
    if (tagAt != std::wstring::npos) {
        at = text.find(close, tagAt + tag.size());
        const size_t open = text.rfind(builtinString(kTextFromOpen), tagAt);
        if (at != std::wstring::npos) head = open == std::wstring::npos ? tagAt : open;
    }
    if (at == std::wstring::npos) {
        const size_t dot = text.rfind(L'.');
        at = dot == std::wstring::npos || dot == 0 || text == L".." ? text.size() : dot;
        // An extension too long to keep with a number goes with the stem.
        if (utf8Bytes(text.substr(at)) + 8 > kLongestCopyName) at = text.size();
        head = at;
    }
    const std::wstring suffix = L" " + std::to_wstring(number);
    const std::wstring after = text.substr(at);
    std::wstring part = text.substr(head, at - head);
    const size_t rest = utf8Bytes(part) + utf8Bytes(suffix) + utf8Bytes(after);
    const std::wstring kept =
        cutToBytes(text.substr(0, head), rest < kLongestCopyName ? kLongestCopyName - rest : 0);
    // A copy's part that leaves no room even so gives way at its end.
    const size_t fixed = utf8Bytes(kept) + utf8Bytes(suffix) + utf8Bytes(after);
    part = cutToBytes(part, fixed < kLongestCopyName ? kLongestCopyName - fixed : 0);
    return FilePath(kept + part + suffix + after);
}

bool isNameTaken(const Error& error) {
    if (error.code() == kErrorFileSystemBase + kWinAlreadyExists) return true;
    const std::wstring& taken = builtinString(kTextAlreadyExists);
    return error.code() != 0 && error.message().compare(0, taken.size(), taken) == 0;
}

}  // namespace kalder
