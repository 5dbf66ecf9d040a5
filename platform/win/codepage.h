#pragma once
// Code-page conversion.  The "ANSI" and OEM code pages are UTF-8; UTF-8 is converted directly, any
// other named code page (936, 20936, 10002, 1252, ...) goes through iconv.  Wide text is wchar_t
// (UTF-32 here); where a length or byte form is defined over UTF-16, use the UTF-16 helpers.
//
// Invalid input becomes U+FFFD (to wide) or the default character '?' (to a code page other than
// UTF-8), unless MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS asks for failure
// (ERROR_NO_UNICODE_TRANSLATION).  A source length of -1 converts up to and including the NUL.
// A destination size of 0 asks for the size needed; a smaller buffer fails with
// ERROR_INSUFFICIENT_BUFFER.
#include <string>

#include "platform/win/win_types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF7 = 65000;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

UINT GetACP();
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLength, wchar_t* dst,
                        int dstLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* src, int srcLength, char* dst,
                        int dstLength, const char* defaultChar, BOOL* usedDefaultChar);

namespace winplat {

// The iconv name of a code page ("UTF-8", "GBK", "GB2312", "BIG5", ...); empty when unknown.
std::string CodePageName(UINT codePage);

// Whole-string conversions (invalid input replaced as above; an unknown code page gives "").
std::wstring ToWide(const std::string& text, UINT codePage = CP_UTF8);
std::string FromWide(const std::wstring& text, UINT codePage = CP_UTF8);
inline std::wstring Utf8ToWide(const std::string& s) { return ToWide(s, CP_UTF8); }
inline std::string WideToUtf8(const std::wstring& s) { return FromWide(s, CP_UTF8); }

// UTF-16 forms of wide text: code units, the count of code units, and little-endian bytes.  A
// UTF-16 pair stored as two wchar_t stays a pair; a lone surrogate becomes U+FFFD.
std::u16string ToUtf16(const std::wstring& text);
std::wstring FromUtf16(const std::u16string& text);
size_t Utf16Length(const std::wstring& text);
std::string ToUtf16LEBytes(const std::wstring& text);
std::wstring FromUtf16LEBytes(const std::string& bytes);

// The one case folding for names that compare without regard to case (paths, registry names):
// upper case by the Unicode tables (C.UTF-8), independent of the process locale.
std::wstring FoldCase(const std::wstring& text);

}  // namespace winplat
