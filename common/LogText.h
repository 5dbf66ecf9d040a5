#pragma once
// Small text helpers of the log: UTF-8 and wide conversions, wide printf formatting and the
// per-user folders.  Internal to the common services library.
#include <cstdarg>
#include <cstddef>
#include <string>

namespace VurUrar {
namespace logtext {

std::string ToUtf8(const std::wstring& text);
std::string ToUtf8(const wchar_t* text, size_t len);
void AppendUtf8(std::string& out, const wchar_t* text, size_t len);
std::wstring FromUtf8(const char* text, size_t len);
// The longest message a log entry keeps: what a longer one formats to is cut there and ends
// with " [...]" (a request from outside may carry a text of megabytes that the log shows).
constexpr size_t kMaxLogChars = 64 * 1024;
// Formats a wide printf-style text, cut at kMaxLogChars; empty on a formatting failure.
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
