#include "common/SyncFolderList.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/filesystem.hpp>

#include "base/DiskUtilFile.h"
#include "base/DiskUtilPath.h"
#include "base/DiskUtilString.h"
#include "platform/win/file_api.h"
#include "platform/win/special_folders.h"

namespace VurUrar {

namespace {

const char kHeader[] = "tavlen sync folders 1";
const char kListName[] = "/list";
const char kLockName[] = "/lock";
const char kHex[] = "0123456789ABCDEF";

// A path in a line: the bytes that would end or split the line, and '%' itself, as %XX.
std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '%' || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// False on a malformed escape or anything that is not an absolute path.
bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return !out->empty() && (*out)[0] == '/' && out->find('\0') == std::string::npos;
}

std::wstring Folded(const std::string& path) {
  return DiskUtil::FoldCase(DiskUtil::Utf8ToWS(path));
}

// The folder physically there now: its links resolved; empty when it is gone or no folder.
std::string FolderNow(const std::string& path) {
  if (!DiskUtil::IsDirectoryPath(path)) return std::string();
  boost::system::error_code ec;
  const boost::filesystem::path now = boost::filesystem::canonical(path, ec);
  return ec ? std::string() : now.string();
}

std::string Refusal(const std::string& folder, FolderPlace place,
                    const CSyncFolderList::Record& r) {
  std::string line = "cannot sync " + folder + ": ";
  switch (place) {
    case FolderPlace::kInside:
      line += "it lies inside " + r.folder + ", which another sync of this user keeps";
      break;
    case FolderPlace::kHolds:
      line += "it holds " + r.folder + ", which another sync of this user keeps";
      break;
    default: line += "another sync of this user keeps it"; break;
  }
  return line + " (its data folder: " + r.instance + ")";
}

}  // namespace

FolderPlace PlaceOfFolder(const std::string& folder, const std::string& other) {
  // Compared without a trailing '/', so that the file system's root is the empty text and every
  // folder lies inside it.
  auto trimmed = [](std::wstring text) {
    while (!text.empty() && text.back() == L'/') text.pop_back();
    return text;
  };
  const std::wstring a = trimmed(Folded(folder)), b = trimmed(Folded(other));
  if (a == b) return FolderPlace::kSame;
  // Whole components only: "/a/bc" neither lies inside nor holds "/a/b".
  if (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == L'/')
    return FolderPlace::kInside;
  if (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == L'/')
    return FolderPlace::kHolds;
  return FolderPlace::kApart;
}

std::string PhysicalFolderPath(const std::string& folder) {
  if (folder.empty()) return folder;
  boost::system::error_code ec;
  const boost::filesystem::path here = boost::filesystem::current_path(ec);
  if (ec) return folder;
  const boost::filesystem::path absolute = boost::filesystem::absolute(folder, here);
  boost::filesystem::path physical = boost::filesystem::weakly_canonical(absolute, ec);
  if (ec) physical = absolute.lexically_normal();  // a folder on the way cannot be read
  std::string path = physical.string();
  // A missing folder named with a trailing '/' comes back as ".../name/.".
  while (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0)
    path.erase(path.size() - 2);
  return path;
}

CSyncFolderList::CSyncFolderList(std::string folder, int lockWaitMs)
    : folder_(std::move(folder)), lockWaitMs_(lockWaitMs) {}

std::string CSyncFolderList::DefaultFolder(std::string* error) {
  const char* state = getenv("XDG_STATE_HOME");
  std::string base;
  // A relative XDG_STATE_HOME is ignored, as the base directory rules say.
  if (state && state[0] == '/') {
    base = state;
  } else {
    const std::string home = winplat::HomeFolder(error);
    if (home.empty()) return std::string();
    base = home + "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Zenvoro/sync-folders";
}

std::string CSyncFolderList::ThisInstance() {
  const std::string data = winplat::SpecialFolder(CSIDL_APPDATA);
  return data.empty() ? data : PhysicalFolderPath(data);
}

bool CSyncFolderList::Read(std::vector<Record>* records, std::string* error) const {
  records->clear();
  const std::string path = folder_ + kListName;
  std::string text;
  const int e = winplat::ReadRegularFile(path, kMaxListBytes, &text);
  // No list, or a file in the way of its folder (where no list can be): nothing recorded.
  if (e == ENOENT || e == ENOTDIR) return true;
  if (e == EFBIG) {
    *error = "the list of synced folders " + path + " is larger than " +
             std::to_string(kMaxListBytes) + " bytes: it is not this program's; remove it";
    return false;
  }
  if (e != 0) {
    *error = "the list of synced folders " + path + " cannot be read: " + strerror(e);
    return false;
  }
  size_t at = text.find('\n');
  if (text.empty()) return true;
  if (at == std::string::npos || text.compare(0, at, kHeader) != 0) {
    *error = "the list of synced folders " + path + " is not this program's; remove it";
    return false;
  }
  while (++at < text.size()) {
    const size_t end = text.find('\n', at);
    // A line cut short (no end) is a write that did not finish: it is left out.
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    at = end;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    Record r;
    if (Unescape(line.substr(0, tab), &r.instance) && Unescape(line.substr(tab + 1), &r.folder))
      records->push_back(r);
  }
  return true;
}

bool CSyncFolderList::Write(const std::vector<Record>& records, std::string* error) const {
  std::string text = std::string(kHeader) + "\n";
  for (const Record& r : records) text += Escape(r.instance) + "\t" + Escape(r.folder) + "\n";
  const std::string path = folder_ + kListName;
  const int e = winplat::ReplaceFileContents(path, text, 0600);
  if (e == 0) return true;
  *error = "the list of synced folders " + path + " cannot be written: " + strerror(e);
  return false;
}

CSyncFolderList::Result CSyncFolderList::Find(const std::vector<Record>& records,
                                              const std::string& instance,
                                              const std::string& folder, std::string* why,
                                              std::vector<size_t>* gone) const {
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.instance == instance) continue;
    // Only a record near the folder is looked at on the disk: a far one on a mount that does not
    // answer cannot hold this start.
    if (PlaceOfFolder(folder, r.folder) == FolderPlace::kApart) continue;
    const std::string now = FolderNow(r.folder);
    if (now.empty() || !DiskUtil::IsDirectoryPath(r.instance)) {
      if (gone) gone->push_back(i);
      continue;
    }
    // The recorded folder as it is now, should a link have come on its way since.
    const FolderPlace place = PlaceOfFolder(folder, now);
    if (place == FolderPlace::kApart) continue;
    *why = Refusal(folder, place, Record{r.instance, now});
    return kTaken;
  }
  return kFree;
}

CSyncFolderList::Result CSyncFolderList::Check(const std::string& instance,
                                               const std::string& folder, std::string* why) const {
  std::vector<Record> records;
  if (!Read(&records, why)) return kFailed;
  return Find(records, instance, PhysicalFolderPath(folder), why, nullptr);
}

CSyncFolderList::Result CSyncFolderList::Take(const std::string& instance,
                                              const std::string& folder, std::string* why) {
  if (folder_.empty() || instance.empty()) {
    *why = "the list of synced folders has no place: the user has no home";
    return kFailed;
  }
  if (!winplat::MakePrivateFolders(folder_, why)) return kFailed;
  const std::string lockPath = folder_ + kLockName;
  DiskUtil::CDiskFile lock;
  if (!lock.Open(lockPath, DiskUtil::CDiskFile::kAppend, 0600)) {
    *why = "the lock of the synced folders " + lockPath + " cannot be opened: " + strerror(errno);
    return kFailed;
  }
  // Another start holds the list for a few milliseconds; one that holds it for seconds is stuck.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lockWaitMs_);
  std::chrono::milliseconds pause(1);
  while (!lock.TryLockExclusive()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      *why = "another program has held the lock of the synced folders " + lockPath + " for " +
             std::to_string(lockWaitMs_) + " ms";
      return kFailed;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  std::vector<Record> records;
  if (!Read(&records, why)) return kFailed;
  // What is checked is what is recorded: the folder's physical path as it is now.
  const std::string physical = PhysicalFolderPath(folder);
  std::vector<size_t> gone;
  const Result found = Find(records, instance, physical, why, &gone);
  if (found != kFree) return found;
  std::vector<Record> kept;
  for (size_t i = 0; i < records.size(); ++i) {
    bool drop = records[i].instance == instance;
    for (size_t g : gone) drop = drop || g == i;
    if (!drop) kept.push_back(records[i]);
  }
  kept.push_back(Record{instance, physical});
  return Write(kept, why) ? kFree : kFailed;
}

}  // namespace VurUrar
