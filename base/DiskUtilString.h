#pragma once
// VurUrar::DiskUtil: text conversions (UTF-8, the ANSI code page, UTF-16 units), hexadecimal
// text, numbers, times, printf-style formatting and splitting.  Stateless, callable from any
// thread; no member throws on ordinary input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base_export.h"
#include "platform/win/win_types.h"

namespace VurUrar {
namespace DiskUtil {

// --- code pages (input taken up to its first NUL; ill-formed input becomes U+FFFD) ---
TAVLEN_BASE_EXPORT std::string Utf8FromWS(const std::wstring& wide);
TAVLEN_BASE_EXPORT std::wstring Utf8ToWS(const std::string& narrow);
TAVLEN_BASE_EXPORT void WCharToMByte(const std::wstring& wide, std::string& narrow);
TAVLEN_BASE_EXPORT void MByteToWChar(const std::string& narrow, std::wstring& wide);
// The system's ANSI code page is UTF-8 here.
TAVLEN_BASE_EXPORT std::string AnsiFromUnicode(const std::wstring& wide);
TAVLEN_BASE_EXPORT std::wstring AnsiToUnicode(const std::string& narrow);

// UTF-16 code units of a wide text (whole text, NULs kept), and back.  Characters that are
// not valid code points (and unpaired surrogates) become U+FFFD.
TAVLEN_BASE_EXPORT std::u16string Utf16FromWS(const std::wstring& wide);
TAVLEN_BASE_EXPORT std::wstring Utf16ToWS(const std::u16string& units);
// Length of the text in UTF-16 code units (what a limit "in wide characters" counts).
TAVLEN_BASE_EXPORT size_t Utf16Length(const std::wstring& wide);

// --- hexadecimal text ---
TAVLEN_BASE_EXPORT std::wstring ByteToString(const unsigned char* data, int len);
TAVLEN_BASE_EXPORT int ByteToString(const unsigned char* data, int len, std::wstring& out);
TAVLEN_BASE_EXPORT int StringToByte(const std::wstring& text, unsigned char* buf, int len);
TAVLEN_BASE_EXPORT std::wstring Encode16(const void* data, size_t len);
TAVLEN_BASE_EXPORT void Encode16(std::string& s);
TAVLEN_BASE_EXPORT std::string bin2hex(const std::string& s);
TAVLEN_BASE_EXPORT std::string bin2hex(const char* data, unsigned len);
TAVLEN_BASE_EXPORT std::string hex2bin(const char* text);

// --- numbers ---
TAVLEN_BASE_EXPORT std::wstring DWordToStringW(uint32_t v);
TAVLEN_BASE_EXPORT std::wstring Int64ToStringW(int64_t v);
TAVLEN_BASE_EXPORT std::string IntToStringA(int v);
TAVLEN_BASE_EXPORT int StringToDWordW(const std::wstring& text, uint32_t& out);
TAVLEN_BASE_EXPORT int StringToIntW(const std::wstring& text);
TAVLEN_BASE_EXPORT int StringToInt(const std::wstring& text);
TAVLEN_BASE_EXPORT int StringToIntA(const std::string& text);
TAVLEN_BASE_EXPORT int StringToInt64W(const std::wstring& text, int64_t& out);
TAVLEN_BASE_EXPORT int StringToInt64A(const std::string& text, int64_t& out);
TAVLEN_BASE_EXPORT std::wstring IPToString(uint32_t ip);

// --- times: milliseconds since 1970-01-01 UTC <-> FILETIME (100 ns since 1601) ---
TAVLEN_BASE_EXPORT int64_t FileTimeToUtc(const FILETIME& ft);
// 0 when the system time is not a valid date.
TAVLEN_BASE_EXPORT int64_t SystemTimeToUtc(const SYSTEMTIME& st);
TAVLEN_BASE_EXPORT FILETIME FileTimeToMilliseconds(const FILETIME& ft);
// Times before 1970 give 1970-01-01 00:00:00; after 3000-12-31 23:59:59 that second.
TAVLEN_BASE_EXPORT FILETIME UtcToFileTime(const int64_t& ms);

// --- formatting and splitting ---
TAVLEN_BASE_EXPORT std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
TAVLEN_BASE_EXPORT int Split(std::string text, std::string delim, std::vector<std::string>& out);
TAVLEN_BASE_EXPORT int Split(std::string text, std::string delim, std::vector<int>& out);
TAVLEN_BASE_EXPORT int Split(std::string text, std::string delim, std::vector<unsigned int>& out);
TAVLEN_BASE_EXPORT int Split(const std::wstring& text, const std::wstring& delim,
                             std::vector<std::wstring>& out);
TAVLEN_BASE_EXPORT void SplitString(const std::wstring& text, const std::wstring& sep,
                                    std::vector<std::wstring>& out);

}  // namespace DiskUtil
}  // namespace VurUrar
