#pragma once
// The library's file-system calls, in one place: the partial files of downloads, the files that
// form parts stream, and the text conversions of wide paths.  Paths are local Linux paths given
// as wide text; they are used as given (there is no long-path prefix here).
#include <cstdint>
#include <cstdio>
#include <string>

namespace Http {
namespace Fs {

// UTF-8 of a wide text, and back; invalid code points become U+FFFD.
std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

// The suffix of a download's partial file.
extern const wchar_t kPartialSuffix[];
std::wstring PartialPath(const std::wstring& target);

enum class Kind { kMissing, kFile, kOther, kNoAccess };
// What is at a path; *size is the file's size for kFile, else 0.
Kind Stat(const std::wstring& path, int64_t* size);

// fopen with the errno of a failure in *error (0 on success).
FILE* Open(const std::wstring& path, const char* mode, int* error);
// Size of an open file by seeking to its end; -1 on failure.
int64_t SizeOfOpen(FILE* file);
// Deletes a file; errno of a failure, else 0.
int Remove(const std::wstring& path);
// Moves a file over another one, replacing it; errno of a failure, else 0.
int Replace(const std::wstring& from, const std::wstring& to);

// The text after the last separator ('/', and also '\' when backslash is true); the whole text
// when it has none.
std::wstring LastComponent(const std::wstring& path, bool backslash);

}  // namespace Fs
}  // namespace Http
