// The sync history document, its records and the grouped rows of the history list.
#include "TavlenFrontend/decide/SyncHistory.h"

#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "TavlenFrontend/helpers/TkData.h"
#include "base/DiskUtilPath.h"
#include "platform/zentcommon/ZentString.h"

using Util::Convert::Utf8FromWS;
using Util::Convert::Utf8ToWS;

namespace HistoryPatch {

namespace {

std::string Narrow(const std::wstring& text) { return Utf8FromWS(text).Std(); }
std::wstring Wide(const std::string& text) { return Utf8ToWS(text).Std(); }

// An integer of [low, high] from a JSON number or a string that is wholly one.
bool ReadInteger(const Json::Value& value, int64_t low, int64_t high, int64_t* out) {
  if (value.isInt64() || value.isUInt64()) {
    // A value above the int64_t maximum answers only to isUInt64, so it is refused here before
    // asInt64 could be asked for a number it cannot hold.
    if (value.isUInt64() && !value.isInt64()) return false;
    const int64_t v = value.asInt64();
    if (v < low || v > high) return false;
    *out = v;
    return true;
  }
  if (!value.isString()) return false;
  const std::string text = value.asString();
  if (text.empty()) return false;
  // strtoll reports overflow only through errno and never resets it, so a stale value from an
  // earlier call must be cleared first.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // On overflow strtoll returns the clamped limit, which could still lie within the range, so
  // errno is checked as well. Comparing end with the full size turns down "12a" and also text with
  // a NUL inside.
  if (errno != 0 || end != text.c_str() + text.size() || v < low || v > high) return false;
  *out = v;
  return true;
}

template <class T>
void Number(const Json::Value& object, const char* key, T* field) {
  if (!object.isMember(key)) return;
  int64_t v = 0;
  if (ReadInteger(object[key], std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &v))
    *field = static_cast<T>(v);
}

void Text(const Json::Value& object, const char* key, std::wstring* field) {
  if (object.isMember(key) && object[key].isString()) *field = Wide(object[key].asString());
}

bool ParseSyncHistoryRecord(const Json::Value& object, SyncHistoryRecord& record) {
  // An element that is not an object leaves the record at its defaults.
  if (!object.isObject()) return true;
  Number(object, "sync_id", &record.syncId);
  Number(object, "sync_time", &record.syncTime);
  Number(object, "from", &record.from);
  Number(object, "op", &record.op);
  Text(object, "path", &record.path);
  Text(object, "path_2nd", &record.path2nd);
  Number(object, "type", &record.type);
  Number(object, "size", &record.size);
  Number(object, "patched_time", &record.patchedTime);
  Number(object, "err_code", &record.errCode);
  Text(object, "err_msg", &record.errMsg);
  return true;
}

// The length of the document's text that holds its first maxCount top-level array elements;
// *closeArray is set when the rest is left out and the array must be closed by the reader.  A
// large document is thus parsed only as far as it is read.
size_t PrefixOfElements(const std::string& text, size_t maxCount, bool* closeArray) {
  *closeArray = false;
  size_t i = text.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  // Only a top-level array can be cut. For other roots the whole length is returned and the loop
  // in LoadSyncHistoryFile applies the limit instead.
  if (i == std::string::npos || text[i] != '[') return text.size();
  int depth = 0;
  size_t elements = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets or commas within it stay uncounted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // The outer array closed before the limit was reached, so nothing is cut and whatever
      // follows is left to the parser.
      if (--depth <= 0) return text.size();
    } else if (c == ',' && depth == 1 && ++elements == maxCount) {
      *closeArray = true;
      return i;
    }
  }
  return text.size();
}

// The document's text with every byte of 0x80..0xFF, which the engine writes for the character
// of that value, made the UTF-8 of that character; the JSON reader then sees well-formed UTF-8.
std::string Latin1BytesToUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Two bytes are enough for values up to 0xFF. For 0xE9 the lead is 0xC0 | 3 = 0xC3 and the
      // trail is 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

}  // namespace

// Records equal in run, patched time and path count as duplicates, and the set keeps the one
// inserted first. The path is compared case-sensitively.
bool SyncHistoryRecordLess::operator()(const SyncHistoryRecord& a,
                                       const SyncHistoryRecord& b) const {
  if (a.syncId != b.syncId) return a.syncId < b.syncId;
  if (a.patchedTime != b.patchedTime) return a.patchedTime < b.patchedTime;
  return a.path < b.path;
}

const wchar_t* ActionWord(HistoryActionKind action) {
  switch (action) {
    case ActionUpload: return L"上传";
    case ActionDownload: return L"下载";
    case ActionMove: return L"移动";
    case ActionDelete: return L"删除";
    case ActionRename: return L"重命名";
    default: return L"同步";
  }
}

// Both separators are accepted. A path without one is returned whole, and a path that ends in one
// gives an empty name.
std::wstring GetPathFileName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The separator is left out of the result, so "docs/a.txt" gives "docs". A bare name and "/a.txt"
// both give an empty parent.
std::wstring GetPathParent(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring GetListIconPath(const std::wstring& name, bool isFolder) {
  CZentStringW icon;
  Tavkit::GetFileIconName(CZentStringW(name), icon, isFolder ? TRUE : FALSE);
  return L"platformtheme:main\\ListControl\\thumb_40\\" + icon.Std();
}

uint64_t PathKeyOf(const std::wstring& path) {
  uint32_t hash = 0;
  for (char c : Narrow(path)) {
    // The byte is sign-extended explicitly, so the key does not depend on whether char is signed
    // on the platform: 0xE9 adds 0xFFFFFFE9, not 0xE9.
    hash += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    hash += hash << 10;
    hash ^= hash >> 6;
  }
  hash += hash << 3;
  hash ^= hash >> 11;
  hash += hash << 15;
  // Both halves hold the same 32 bits, so the key tells paths apart no better than a 32-bit hash
  // does. An empty path gives 0.
  return (static_cast<uint64_t>(hash) << 32) | hash;
}

SyncHistoryRow SyncHistoryRow::FromRecord(const SyncHistoryRecord& record) {
  SyncHistoryRow row;
  row.pathKey = PathKeyOf(record.path);
  row.isFileRow = 1;
  row.path = record.path;
  row.path2nd = record.path2nd;
  row.name = GetPathFileName(record.path);
  switch (record.op) {
    case '+':
      row.action = record.from == 'L' ? ActionUpload : record.from == 'R' ? ActionDownload
                                                                          : ActionSync;
      break;
    case '-':
    case '=': row.action = ActionDelete; break;
    case '~':
      // A '~' record is a rename when both paths share a parent, and otherwise a move: docs/a.txt
      // to docs/b.txt is a rename, docs/a.txt to old/a.txt a move. Parents are folded first, so a
      // difference in case alone does not make it a move.
      row.action = VurUrar::DiskUtil::FoldCase(GetPathParent(record.path)) ==
                           VurUrar::DiskUtil::FoldCase(GetPathParent(record.path2nd))
                       ? ActionRename
                       : ActionMove;
      break;
    default: row.action = ActionSync; break;
  }
  row.type = record.type;
  row.errCode = record.errCode;
  row.errMsg = record.errMsg;
  row.icon = GetListIconPath(row.name, record.type == 'D');
  row.syncTime = record.syncTime;
  row.patchedTime = record.patchedTime;
  row.size = record.size;
  row.syncId = record.syncId;
  return row;
}

// isFileRow stays 0, and that is how the list tells a header from a file row. The time goes into
// syncTime, the field the header text is drawn from.
SyncHistoryRow SyncHistoryRow::MakeHeader(int64_t time) {
  SyncHistoryRow row;
  row.syncTime = time;
  return row;
}

// Times are compared as unsigned, so a negative one ranks as the latest. On equal times the row
// already held stays. Rows added for a run are shown only if AddRunId was also called for it.
void CSyncHistoryModel::AddRow(int64_t syncId, const SyncHistoryRow& row) {
  auto& rows = m_runRows[syncId];
  auto it = rows.find(row.pathKey);
  if (it == rows.end())
    rows.emplace(row.pathKey, row);
  else if (static_cast<uint64_t>(it->second.patchedTime) < static_cast<uint64_t>(row.patchedTime))
    it->second = row;
}

void CSyncHistoryModel::Clear() {
  m_runIds.clear();
  m_runRows.clear();
  m_counters.clear();
  m_rows.clear();
  m_highlight = 0;
}

// Rebuilds m_rows in place from the stored runs, so it can be called again after a filter change
// without reading the file. The returned reference, and pointers taken from Rows(), see the new
// contents, but iterators and row references from before are invalid.
const std::vector<SyncHistoryRow>& CSyncHistoryModel::BuildRows() {
  m_counters.clear();
  m_rows.clear();
  std::map<int64_t, std::vector<SyncHistoryRow>> sorted;
  for (int64_t id : m_runIds) {
    std::vector<SyncHistoryRow>& rows = sorted[id];
    for (const auto& entry : m_runRows[id]) rows.push_back(entry.second);
    Counters& c = m_counters[id];
    for (const SyncHistoryRow& r : rows)
      if (r.errCode != 0) ++c.errors;
    c.total = static_cast<uint32_t>(rows.size());
    std::sort(rows.begin(), rows.end(), [](const SyncHistoryRow& a, const SyncHistoryRow& b) {
      // Failed rows come first, then the newest. The errors-only cut further down relies on this
      // order.
      if ((a.errCode != 0) != (b.errCode != 0)) return a.errCode != 0;
      return static_cast<uint64_t>(a.patchedTime) > static_cast<uint64_t>(b.patchedTime);
    });
  }
  std::vector<int64_t> order(m_runIds.begin(), m_runIds.end());
  std::sort(order.begin(), order.end(), [](int64_t a, int64_t b) {
    return static_cast<uint64_t>(a) > static_cast<uint64_t>(b);
  });
  if (!order.empty()) {
    const Counters& first = m_counters[order.front()];
    // The extra 1 is the run's header row. A newest run of 5 rows with 2 errors gives 6 when
    // everything is shown and 3 in errors-only mode.
    m_highlight = m_filter == FilterErrorsOnly ? static_cast<uint32_t>(first.errors) + 1
                                               : first.total + 1;
  }
  for (int64_t id : order) {
    const std::vector<SyncHistoryRow>& rows = sorted[id];
    const Counters& c = m_counters[id];
    if (m_filter == FilterErrorsOnly && c.errors == 0) continue;
    // The header takes the patched time of the run's first sorted row, which is the newest failure
    // if the run has one. A run without rows gets 0.
    m_rows.push_back(SyncHistoryRow::MakeHeader(rows.empty() ? 0 : rows.front().patchedTime));
    // Since failures are sorted to the front, the first c.errors rows are exactly the failed ones.
    const size_t n = m_filter == FilterErrorsOnly ? static_cast<size_t>(c.errors) : rows.size();
    m_rows.insert(m_rows.end(), rows.begin(), rows.begin() + static_cast<ptrdiff_t>(n));
  }
  return m_rows;
}

// Trailing slashes are dropped, but a lone "/" is kept. "/home/x/" with uin 42 gives
// "/home/x/.kalder/42", to which ReadSyncHistory adds its own "/.kalder/synchist.db".
std::wstring HistoryFolderOf(const std::wstring& syncFolder, uint64_t uin) {
  std::wstring folder = syncFolder;
  while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
  return folder + L"/.kalder/" + std::to_wstring(uin);
}

bool ReadSyncHistory(const std::wstring& folder, SyncHistoryRecordSet& records,
                     size_t maxCount) {
  return LoadSyncHistoryFile(folder + L"/.kalder/synchist.db", records, maxCount);
}

// Records are added to the set without clearing it first. A false result means the file was
// missing, not regular, too large, unreadable or not valid JSON, and the set is then unchanged.
bool LoadSyncHistoryFile(const std::wstring& file, SyncHistoryRecordSet& records,
                         size_t maxCount) {
  const std::string path = Narrow(file);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxHistoryFileBytes) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  // The size came from stat earlier, so if the file has shrunk since then the text is cut to the
  // bytes really read. Bytes appended in the meantime are not read.
  text.resize(static_cast<size_t>(in.gcount()));
  // This must run before PrefixOfElements, because the conversion lengthens the text and the
  // returned length is used to cut that same string.
  text = Latin1BytesToUtf8(text);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool closeArray = false;
  const size_t length = PrefixOfElements(text, maxCount, &closeArray);
  if (closeArray) {
    text.resize(length);
    text += "]";
  }
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
  // A scalar root is a valid document without records. For an object root the loop below takes the
  // member values as records.
  if (!root.isArray() && !root.isObject()) return true;
  size_t taken = 0;
  for (const Json::Value& child : root) {
    if (taken++ >= maxCount) break;
    SyncHistoryRecord record;
    ParseSyncHistoryRecord(child, record);
    records.insert(record);
  }
  return true;
}

}  // namespace HistoryPatch
