#pragma once
// Small text helpers of the log: UTF-8 and wide conversions, wide printf formatting and the
// per-user folders.  Internal to the common services library.
#include <cstdarg>
#include <string>

namespace VurUrar {
namespace logtext {

std::string ToUtf8(const std::wstring& text);
std::string ToUtf8(const wchar_t* text, size_t len);
void AppendUtf8(std::string& out, const wchar_t* text, size_t len);
std::wstring FromUtf8(const char* text, size_t len);
// Formats a wide printf-style text without a length limit; empty on a formatting failure.
std::wstring FormatV(const wchar_t* format, va_list ap);
// The same into `out`, reusing its storage (the log formats every entry this way).
void FormatInto(std::wstring& out, const wchar_t* format, va_list ap);
// The application-data folder ($XDG_DATA_HOME, else ~/.local/share), created when absent;
// empty when it cannot be found.
std::string AppDataFolder();
// Integer value of a key of an INI file (the profile-string reader): the default when the
// file, section or key is missing; section and key names ignore case.
long IniInt(const std::string& path, const char* section, const char* key, long def);

}  // namespace logtext
}  // namespace VurUrar
