#pragma once
// The header lines of a response.  Only the headers of the last response are kept (a status
// line starts a new set, so redirects and interim responses leave nothing behind) and
// "Set-Cookie" lines (by the trimmed name, as a lookup reads it) are never stored.  Lookups
// return pointers into the stored lines, which stay valid until the next status line is added.
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace Http {
namespace Base {

class HeaderStore {
 public:
  // Splits raw header text at runs of CR and LF and stores its lines.
  void Add(const std::string& text);
  // The value of the first line "name : value" (name without regard to case), or null.
  const char* Find(const char* name) const;
  // The value as a whole decimal integer.
  bool FindInteger(const char* name, int64_t* value) const;
  size_t LineCount() const;

 private:
  void AddLine(const std::string& line);

  mutable std::recursive_mutex m_lock;
  std::list<std::string> m_lines;
};

// The total size of a download as its headers tell it: "content-length", replaced by the number
// after "/" of "content-range" when the length is an integer or the status is 206, or the length
// plus the resume offset for a 206 without a range.  False when nothing gives a total.
bool ExpectedTotal(const HeaderStore& headers, int32_t status, int64_t resumeOffset,
                   int64_t* total);

}  // namespace Base
}  // namespace Http
