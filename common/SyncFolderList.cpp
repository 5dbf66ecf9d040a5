#include "common/SyncFolderList.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/uuid/detail/sha1.hpp>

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

const char kRunsPrefix[] = "/runs-";
const char kInstancesMark[] = "/Zenvoro/instances/";
// Links followed on the way to one folder before it counts as a loop, as the kernel counts.
const int kMaxLinks = 40;

// The folder physically there now: its links resolved; empty when it is gone or no folder.
std::string FolderNow(const std::string& path) {
  if (!DiskUtil::IsDirectoryPath(path)) return std::string();
  boost::system::error_code ec;
  const boost::filesystem::path now = boost::filesystem::canonical(path, ec);
  return ec ? std::string() : now.string();
}

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId& o) const { return dev == o.dev && ino == o.ino; }
};

bool DirIdOf(const std::string& path, DirId* id) {
  struct stat st;
  if (stat(path.empty() ? "/" : path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *id = DirId{st.st_dev, st.st_ino};
  return true;
}

// The parent of a physical path; the root's is the root ("" stands for it).
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The instance's data folder made for one folder: ".../Zenvoro/instances/<id>/data"; its id, or
// empty for a data folder of another kind (the user's own).
std::string MadeInstanceId(const std::string& instance) {
  const size_t at = instance.rfind(kInstancesMark);
  if (at == std::string::npos) return std::string();
  const std::string rest = instance.substr(at + strlen(kInstancesMark));
  if (rest.size() != 12 + 5 || rest.compare(12, 5, "/data") != 0) return std::string();
  const std::string id = rest.substr(0, 12);
  return id.find_first_not_of("0123456789abcdef") == std::string::npos ? id : std::string();
}

// The runs-<id> files this process holds, by path, for as long as it runs.
std::mutex heldLock;
std::map<std::string, int>& Held() {
  static std::map<std::string, int> held;
  return held;
}

}  // namespace

FolderPlace PlaceOfFolder(const std::string& folder, const std::string& other) {
  DirId target;
  if (!DirIdOf(other, &target)) return FolderPlace::kApart;
  // "" is the root; a folder not made yet is looked for by the parents that are.
  std::string at = folder == "/" ? std::string() : folder;
  bool itself = true, exists = false;
  DirId own{};
  for (;;) {
    DirId id;
    if (DirIdOf(at, &id)) {
      if (id == target) return itself ? FolderPlace::kSame : FolderPlace::kInside;
      if (itself) {
        exists = true;
        own = id;
      }
    }
    if (at.empty()) break;
    at = Parent(at);
    itself = false;
  }
  if (!exists) return FolderPlace::kApart;
  // Only a folder that is there can hold another: it is one of `other`'s parents as they are now.
  std::string up = FolderNow(other);
  while (!up.empty()) {
    up = Parent(up);
    DirId id;
    if (DirIdOf(up, &id) && id == own) return FolderPlace::kHolds;
  }
  return FolderPlace::kApart;
}

std::string PhysicalFolderPath(const std::string& folder) {
  if (folder.empty()) return folder;
  std::string start = folder;
  if (folder[0] != '/') {
    char here[PATH_MAX];
    if (!getcwd(here, sizeof here)) return folder;
    start = std::string(here) + "/" + folder;
  }
  // The components still to walk, the next one last; `done` is physical so far ("" the root).
  std::vector<std::string> pending;
  auto push = [&pending](const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
      const size_t end = std::min(path.find('/', at), path.size());
      if (end > at) parts.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(start);
  std::string done;
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      done = Parent(done);
      continue;
    }
    const std::string next = done + "/" + part;
    struct stat st;
    if (lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = readlink(next.c_str(), target, sizeof target);
      // A loop, or a link that cannot be read: the name as given, which will not be made.
      if (++links > kMaxLinks || n <= 0 || static_cast<size_t>(n) >= sizeof target)
        return boost::filesystem::path(start).lexically_normal().string();
      const std::string to(target, n);
      if (to[0] == '/') done.clear();
      push(to);
      continue;
    }
    // What is missing is taken as `mkdir -p` makes it.
    done = next;
  }
  return done.empty() ? "/" : done;
}

std::string InstanceIdOf(const std::string& physicalFolder) {
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(physicalFolder.data(), physicalFolder.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  char hex[41];
  for (int i = 0; i < 5; ++i) snprintf(hex + 8 * i, 9, "%08x", digest[i]);
  return std::string(hex, 12);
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
    // Only a list of another program, or one grown by an earlier version that kept the records
    // of folders long gone, is this large.  Without it a start cannot see the folders of the
    // syncs that ended; those that run record theirs again when they are next named a folder.
    *error = "the list of synced folders " + path + " is larger than " +
             std::to_string(kMaxListBytes) +
             " bytes, more than the folders of this user's syncs take; remove it, and each sync "
             "records its folder again when it next starts";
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

std::string CSyncFolderList::RunsPath(const std::string& instance) const {
  return folder_ + kRunsPrefix + InstanceIdOf(instance);
}

bool CSyncFolderList::Runs(const std::string& instance) const {
  const int fd = open(RunsPath(instance).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

std::string CSyncFolderList::Refusal(const std::string& folder, FolderPlace place,
                                     const Record& r) const {
  const bool runs = Runs(r.instance);
  const std::string id = MadeInstanceId(r.instance);
  // Which sync keeps the folder, and the one step that releases it without harm to what it
  // synced: the default sync is given another folder (its data folder holds every program's
  // data); an instance made for one folder is only its own data folder.
  std::string sync, release;
  if (id.empty()) {
    sync = "the default sync of this user (the desktop application's, and the main job's on its "
           "default folder)";
    release = "give that sync another folder: 更改目录 in the application, or `tavlenctl start "
              "OTHER`";
  } else {
    const std::string made = InstanceIdOf(r.folder) == id ? "the instance made for " + r.folder
                                                          : "the instance " + Parent(r.instance);
    sync = "the sync of " + made;
    release = std::string(runs ? "end that sync's job, then " : "") +
              "remove that instance's own data folder " + r.instance;
  }
  const std::string keeps = runs ? " keeps" : " kept when it last ran";
  std::string line = "cannot sync " + folder + ": ";
  switch (place) {
    case FolderPlace::kInside: line += "it lies inside " + r.folder + ", which " + sync + keeps; break;
    case FolderPlace::kHolds: line += "it holds " + r.folder + ", which " + sync + keeps; break;
    default:
      line += sync + (runs ? " keeps it" : " kept it when it last ran");
      break;
  }
  return line + " (to release it, " + release + ")";
}

CSyncFolderList::Result CSyncFolderList::Find(const std::vector<Record>& records,
                                              const std::string& instance,
                                              const std::string& folder, std::string* why,
                                              std::vector<size_t>* gone) const {
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.instance == instance) continue;
    // Every record is looked at on the disk: a bind mount or a folded name makes a folder near
    // one whose text is far.  The recorded folder as it is now, should a link have come on its
    // way since.
    const std::string now = FolderNow(r.folder);
    if (now.empty() || !DiskUtil::IsDirectoryPath(r.instance)) {
      if (gone) gone->push_back(i);
      continue;
    }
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
                                              const std::string& folder, std::string* why,
                                              const TakeSteps& steps) {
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
  if (steps.make && !steps.make(physical, why)) return kFailed;
  // The instance's earlier record goes, and every record that no longer counts.
  std::vector<Record> kept;
  size_t next = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const bool dead = next < gone.size() && gone[next] == i;
    if (dead) ++next;
    if (!dead && records[i].instance != instance) kept.push_back(records[i]);
  }
  kept.push_back(Record{instance, physical});
  if (!Write(kept, why)) return kFailed;
  // A dropped instance's runs-<id> goes too, unless a daemon of it still runs (its folder
  // removed under it); only under the list's lock is one taken or removed.
  for (size_t g : gone) {
    const std::string runs = RunsPath(records[g].instance);
    const int fd = open(runs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(runs.c_str());
    close(fd);
  }
  if (steps.runs) HoldRuns(instance);
  return kFree;
}

void CSyncFolderList::HoldRuns(const std::string& instance) const {
  const std::string path = RunsPath(instance);
  std::lock_guard<std::mutex> g(heldLock);
  if (Held().count(path)) return;
  const int fd =
      open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;  // the refusals of others then say "when it last ran"
  // Another daemon of the instance may hold it: the sync runs either way.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  Held()[path] = fd;
}

}  // namespace VurUrar
