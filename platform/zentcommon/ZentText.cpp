// Text sets by package and the $NAME$ template formatter.
#include "platform/zentcommon/ZentText.h"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "common/DiskLog.h"
#include "platform/win/codepage.h"

// The built-in table (texts/platform.txt), embedded when the library is configured.
extern const char* const kZentBuiltinPlatformTexts;

namespace {

// A table file larger than this is not a text table.
const size_t kMaxTableBytes = 4u << 20;

// The lock guards the other members. packages maps a package name to its table of keys and texts;
// reportedMissing holds the "package/key" pairs already logged.
struct TextSets {
  std::mutex lock;
  std::map<std::wstring, std::map<std::wstring, std::wstring>> packages;
  std::set<std::wstring> reportedMissing;
  bool builtinLoaded = false;
};

// Allocated once and not deleted, so lookups made while static objects are being destroyed still
// find it; the language makes the initialisation on the first call thread-safe.
TextSets& Sets() {
  static TextSets* sets = new TextSets;
  return *sets;
}

// Works in one pass from left to right, so an escaped backslash cannot start another escape: the
// characters \\n give a backslash and the letter n. An unknown escape such as \q and a lone
// backslash at the end stay as written.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    switch (next) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += next;
        break;
    }
  }
  return out;
}

std::string TrimAscii(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

int ParseInto(const std::string& text, std::map<std::wstring, std::wstring>* table) {
  std::istringstream in(text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // The text after "=" is not trimmed, so the "\r" of a CRLF line must go here or it would end
    // up in the stored text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    std::string trimmed = TrimAscii(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Splits the untrimmed line at the first "=": "A = b=c" gives the key "A" and the text " b=c",
    // with its leading space kept.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = TrimAscii(line.substr(0, eq));
    if (key.empty()) continue;
    (*table)[winplat::Utf8ToWide(key)] = winplat::Utf8ToWide(Unescape(line.substr(eq + 1)));
    ++count;
  }
  return count;
}

// Callers hold the lock.
void EnsureBuiltin(TextSets& sets) {
  if (sets.builtinLoaded) return;
  sets.builtinLoaded = true;
  ParseInto(kZentBuiltinPlatformTexts, &sets.packages[L"platform"]);
}

}  // namespace

namespace ZentText {

bool HasText(const std::wstring& key, const std::wstring& package) {
  TextSets& sets = Sets();
  std::lock_guard<std::mutex> guard(sets.lock);
  EnsureBuiltin(sets);
  auto p = sets.packages.find(package);
  return p != sets.packages.end() && p->second.count(key) != 0;
}

int LoadTableText(const std::string& text, const std::wstring& package) {
  TextSets& sets = Sets();
  std::lock_guard<std::mutex> guard(sets.lock);
  // The built-in table goes in first; loaded later, it would overwrite the texts parsed here.
  EnsureBuiltin(sets);
  return ParseInto(text, &sets.packages[package]);
}

bool LoadTable(const std::string& path, const std::wstring& package) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string text;
  char buffer[8192];
  // A short last block makes read() fail yet leaves gcount() above zero: 10000 bytes come as 8192,
  // then 1808, and the third pass ends the loop.
  while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(file.gcount()));
    // Returning before the parse leaves the package as it was.
    if (text.size() > kMaxTableBytes) return false;
  }
  LoadTableText(text, package);
  return true;
}

CZentStringW MissingText(const std::wstring& key) {
  return CZentStringW(L"[missing text: " + key + L"]");
}

}  // namespace ZentText

CZentStringW ZentLoadString(const wchar_t* key, const wchar_t* package) {
  std::wstring k = key ? key : L"";
  std::wstring p = package ? package : L"platform";
  TextSets& sets = Sets();
  bool firstReport = false;
  {
    std::lock_guard<std::mutex> guard(sets.lock);
    EnsureBuiltin(sets);
    auto found = sets.packages.find(p);
    if (found != sets.packages.end()) {
      auto text = found->second.find(k);
      if (text != found->second.end()) return CZentStringW(text->second);
    }
    // insert().second is true just for the first miss of this pair, which limits the log to one
    // entry.
    firstReport = sets.reportedMissing.insert(p + L"/" + k).second;
  }
  // Logged after the guard's block ends: std::mutex is not recursive, so a text lookup from within
  // the logging would otherwise deadlock.
  if (firstReport) {
    VurUrar::CDiskLog::LogThreadSafe(L"ZentText.cpp", __LINE__, L"ZentLoadString", 1, L"ZentText",
                                     L"no text for key %ls in package %ls", k.c_str(), p.c_str());
  }
  return ZentText::MissingText(k);
}

CZentStringW ZentLoadString(const char* key, const char* package) {
  return ZentLoadString(winplat::Utf8ToWide(key ? key : "").c_str(),
                        winplat::Utf8ToWide(package ? package : "platform").c_str());
}

namespace {

// One unsigned conversion, "%[flags][width][.precision][h|l|ll]{u,d,i,x,X,o}", nothing else but
// literal text around it; the length modifier found goes to *length ("", "h", "l", "ll").
bool IsNumberFormat(const std::wstring& format, std::wstring* length) {
  int conversions = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != L'%') continue;
    if (i + 1 < format.size() && format[i + 1] == L'%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::wstring(L"-+ #0").find(format[j]) != std::wstring::npos) ++j;
    while (j < format.size() && iswdigit(format[j])) ++j;
    if (j < format.size() && format[j] == L'.') {
      ++j;
      while (j < format.size() && iswdigit(format[j])) ++j;
    }
    size_t lengthStart = j;
    while (j < format.size() && (format[j] == L'l' || format[j] == L'h')) ++j;
    *length = format.substr(lengthStart, j - lengthStart);
    // Rejects mixes such as "hh" or "lll", for which PropertyDWord has no matching argument type.
    if (*length != L"" && *length != L"l" && *length != L"ll" && *length != L"h") return false;
    // A "*" width also ends here, as it would take an argument that PropertyDWord does not pass.
    if (j >= format.size() || std::wstring(L"udixXo").find(format[j]) == std::wstring::npos)
      return false;
    ++conversions;
    i = j;
  }
  return conversions == 1;
}

}  // namespace

void CFmtString::PropertyStr(const wchar_t* name, const wchar_t* value) {
  if (!name) return;
  // A null value is stored as empty text, so its placeholder disappears; a name that was not set
  // leaves the placeholder in place.
  m_properties[name] = value ? value : L"";
}

void CFmtString::PropertyDWord(const wchar_t* name, unsigned long long value,
                               const wchar_t* format) {
  if (!name) return;
  std::wstring length;
  std::wstring fmt = format ? format : L"";
  CZentStringW text;
  // A variadic call cannot convert its argument to what the format expects, so the length modifier
  // picks the type passed. With "%u" a value of 4294967297 is cut to 32 bits and gives "1".
  if (!IsNumberFormat(fmt, &length)) {
    text.Format(L"%llu", value);
  } else if (length == L"ll") {
    text.Format(fmt.c_str(), value);
  } else if (length == L"l") {
    text.Format(fmt.c_str(), static_cast<unsigned long>(value));
  } else {
    text.Format(fmt.c_str(), static_cast<unsigned int>(value));  // a DWORD, as the name says
  }
  m_properties[name] = text.Std();
}

void CFmtString::RemoveProperty(const wchar_t* name) {
  if (name) m_properties.erase(name);
}

bool CFmtString::HasProperty(const wchar_t* name) const {
  return name && m_properties.count(name) != 0;
}

// With A set to "1", "$A$B$" gives "1B$": the second "$" closes A and is consumed, so the last one
// has no partner and is copied.
CZentStringW CFmtString::DoFormat(const wchar_t* templ) const {
  std::wstring in = templ ? templ : L"";
  std::wstring out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != L'$') {
      out += in[i++];
      continue;
    }
    size_t close = in.find(L'$', i + 1);
    if (close == std::wstring::npos) {
      out.append(in, i, std::wstring::npos);
      break;
    }
    auto property = m_properties.find(in.substr(i + 1, close - i - 1));
    if (property == m_properties.end()) {
      // Not a placeholder of ours: keep the "$" and look for one from the next "$" on, so that
      // "5$ off $NAME$" still fills NAME.
      out += in[i++];
      continue;
    }
    out += property->second;
    i = close + 1;
  }
  return CZentStringW(std::move(out));
}
