// Header lines of a response: storing, lookup and the size they announce.
#include "TavlenFetch/HeaderStore.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Http {
namespace Base {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of line when its header name, trimmed, is name (without regard to case): the text
// after the colon with leading whitespace skipped.  Null when the line has another name or no
// colon.  Leading whitespace of the line itself counts as trimming too, so a folded line is
// found under the name it spells.
const char* ValueUnderName(const std::string& line, const char* name) {
  const size_t n = strlen(name);
  const char* p = line.c_str();
  while (IsSpace(*p)) ++p;
  if (strncasecmp(p, name, n) != 0) return nullptr;
  p += n;
  while (IsSpace(*p)) ++p;
  if (*p != ':') return nullptr;
  ++p;
  while (IsSpace(*p)) ++p;
  return p;
}

// True when text begins with prefix (without regard to case) and has more after it.
bool StartsWithMore(const std::string& text, const char* prefix) {
  size_t n = strlen(prefix);
  return text.size() > n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Parses a whole decimal number, surrounding whitespace allowed.
bool ParseInteger(const char* text, int64_t* value) {
  if (!text) return false;
  while (IsSpace(*text)) ++text;
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0) return false;
  while (IsSpace(*end)) ++end;
  if (*end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace

void HeaderStore::Add(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) AddLine(text.substr(pos, end - pos));
    pos = text.find_first_not_of("\r\n", end);
    if (pos == std::string::npos) break;
  }
}

void HeaderStore::AddLine(const std::string& line) {
  // Dropped by the name the lookup would find it under, whatever the spacing or folding.
  if (ValueUnderName(line, "Set-Cookie")) return;
  if (StartsWithMore(line, "HTTP/")) m_lines.clear();
  m_lines.push_back(line);
}

const char* HeaderStore::Find(const char* name) const {
  if (!name) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (const std::string& line : m_lines) {
    const char* p = ValueUnderName(line, name);
    // A line whose colon ends it is passed over.
    if (!p || (p[-1] == ':' && *p == '\0')) continue;
    // The first line with the name decides, also when its value is only whitespace.
    return *p ? p : nullptr;
  }
  return nullptr;
}

bool HeaderStore::FindInteger(const char* name, int64_t* value) const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return ParseInteger(Find(name), value);
}

size_t HeaderStore::LineCount() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_lines.size();
}

bool ExpectedTotal(const HeaderStore& headers, int32_t status, int64_t resumeOffset,
                   int64_t* total) {
  int64_t length = 0;
  bool haveLength = headers.FindInteger("content-length", &length);
  if (haveLength || status == 206) {
    const char* range = headers.Find("content-range");
    const char* slash = range ? strchr(range, '/') : nullptr;
    int64_t whole = 0;
    if (slash && ParseInteger(slash + 1, &whole)) {
      *total = whole;
      return true;
    }
    if (status == 206 && haveLength) {
      // A length and an offset whose sum does not fit announce nothing.
      if (resumeOffset < 0 || length > INT64_MAX - resumeOffset) {
        *total = 0;
        return false;
      }
      *total = length + resumeOffset;
      return true;
    }
  }
  *total = haveLength ? length : 0;
  return haveLength;
}

}  // namespace Base
}  // namespace Http
