// Text conversions between the engine's wide strings and narrow (UTF-8) strings.
// The system "ANSI code page" is UTF-8 here, so both flags convert from and to UTF-8.
#pragma once

#include <string>

namespace kalder {

// Converts up to the first zero byte; invalid sequences become U+FFFD; empty on empty input.
std::wstring multiByteToWide(const std::string& text, bool utf8);
std::string wideToMultiByte(const std::wstring& text, bool utf8);
// Appends the UTF-8 form of `text` to `out` (as wideToMultiByte converts it).
void appendUtf8(std::string& out, const std::wstring& text);

inline std::wstring fromAnsi(const std::string& text) { return multiByteToWide(text, false); }
inline std::wstring fromUtf8(const std::string& text) { return multiByteToWide(text, true); }
inline std::string toUtf8(const std::wstring& text) { return wideToMultiByte(text, true); }

// Number of UTF-16 code units the text takes.
size_t utf16Length(const std::wstring& text);

}  // namespace kalder
