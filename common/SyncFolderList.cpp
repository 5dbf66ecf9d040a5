#include "common/SyncFolderList.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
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

bool WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The runs-<id> files this process holds, by path, for as long as it runs.
std::mutex heldLock;
std::map<std::string, int>& Held() {
  static std::map<std::string, int> held;
  return held;
}

// A running daemon's record as the daemon itself holds it: a memory file of this name, written
// once, sealed, and kept open while the daemon runs, where a start finds it among the user's
// processes.  Nothing removed on the disk (the list, its folder, a mark, the instance's data
// folder) takes it away, and it ends with the daemon:
//
//   tavlen running sync 1
//   <list folder>\n
//   <instance>\t<folder>\n          escaped as in the list
const char kRunningName[] = "tavlen-running-sync";
const char kRunningHeader[] = "tavlen running sync 1";
// Three escaped paths and the header fit well within it.
const size_t kMaxRunningBytes = 64 * 1024;

// The record this process holds for each list (by the list's folder) and its descriptor.
struct HeldRecord {
  int fd = -1;
  CSyncFolderList::Record record;
};
std::map<std::string, HeldRecord>& HeldRecords() {
  static std::map<std::string, HeldRecord> held;
  return held;
}

// Holds `r` as this process's running record of the list in `list`, in place of the one it held
// (given back in *before when asked), under the same descriptor, so that a start sees the one or
// the other, never neither; a record without instance lets it go.  False when no memory file can
// be made: the list alone then keeps the folder.
bool HoldRecord(const std::string& list, const CSyncFolderList::Record& r,
                CSyncFolderList::Record* before) {
  std::lock_guard<std::mutex> g(heldLock);
  HeldRecord& held = HeldRecords()[list];
  if (before) *before = held.record;
  if (r.instance.empty()) {
    if (held.fd >= 0) close(held.fd);
    HeldRecords().erase(list);
    return true;
  }
  const std::string text = std::string(kRunningHeader) + "\n" + Escape(list) + "\n" +
                           Escape(r.instance) + "\t" + Escape(r.folder) + "\n";
  const int fd = memfd_create(kRunningName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  // Its flock names the daemon in the kernel's table of locks, where a start looks first.
  if (text.size() > kMaxRunningBytes || !WriteAll(fd, text.data(), text.size()) ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      (held.fd >= 0 && dup3(fd, held.fd, O_CLOEXEC) < 0)) {
    close(fd);
    return false;
  }
  if (held.fd >= 0) {
    close(fd);
  } else {
    held.fd = fd;
  }
  held.record = r;
  return true;
}

// The record a running daemon holds in the memory file open as `fd` in `fds` (a process's
// /proc/<pid>/fd), when it is one of the list in `list`.
bool ReadHeldRecord(int fds, const char* fd, const std::string& list,
                    CSyncFolderList::Record* r) {
  // The descriptor may be another file by now: nothing that could wait is opened.
  const int file = openat(fds, fd, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file < 0) return false;
  struct stat st;
  char text[kMaxRunningBytes];
  ssize_t n = -1;
  if (fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<size_t>(st.st_size) <= sizeof text)
    n = pread(file, text, sizeof text, 0);
  close(file);
  if (n <= 0) return false;
  std::vector<std::string> lines;
  size_t at = 0;
  while (lines.size() < 3) {
    const char* end = static_cast<const char*>(memchr(text + at, '\n', static_cast<size_t>(n) - at));
    if (!end) return false;
    lines.emplace_back(static_cast<const char*>(text + at), end);
    at = static_cast<size_t>(end - text) + 1;
  }
  std::string listNamed;
  const size_t tab = lines[2].find('\t');
  return lines[0] == kRunningHeader && Unescape(lines[1], &listNamed) && listNamed == list &&
         tab != std::string::npos && Unescape(lines[2].substr(0, tab), &r->instance) &&
         Unescape(lines[2].substr(tab + 1), &r->folder);
}

// The most the kernel's table of locks may hold; past it every process is looked at.
const size_t kMaxLockTableBytes = 4 << 20;

// The processes that hold an flock, from the kernel's table of locks ("<n>: FLOCK ADVISORY WRITE
// <pid> <dev>:<inode> 0 EOF"); false when the table cannot be read whole.
bool FlockHolders(std::set<std::string>* pids) {
  std::string text;
  const int e = winplat::ReadRegularFile("/proc/locks", kMaxLockTableBytes, &text);
  if (e != 0) return false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::istringstream line(text.substr(at, end - at));
    at = end + 1;
    std::string number, kind, advisory, access, pid;
    line >> number >> kind;
    if (kind == "->") continue;  // a waiter, not a holder
    if (line >> advisory >> access >> pid && kind == "FLOCK" &&
        pid.find_first_not_of("0123456789") == std::string::npos)
      pids->insert(pid);
  }
  return true;
}

// The records of the list in `list` that this user's running daemons hold, each once.  Only
// the processes that hold an flock are looked at, only links are read, and only the memory
// files of that name are opened: a process stuck on a disk that stopped answering holds no
// look here.
std::vector<CSyncFolderList::Record> RunningRecordsOf(const std::string& list) {
  std::vector<CSyncFolderList::Record> found;
  std::set<std::string> holders;
  const bool narrowed = FlockHolders(&holders);
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  const uid_t me = geteuid();
  const std::string name = std::string("/memfd:") + kRunningName;
  while (const dirent* p = readdir(proc)) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9' || (narrowed && !holders.count(p->d_name)))
      continue;
    struct stat st;
    if (fstatat(dirfd(proc), p->d_name, &st, 0) != 0 || st.st_uid != me) continue;
    const int fdsAt = openat(dirfd(proc), (std::string(p->d_name) + "/fd").c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdsAt < 0) continue;
    DIR* fds = fdopendir(fdsAt);
    if (!fds) {
      close(fdsAt);
      continue;
    }
    while (const dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[128];
      const ssize_t n = readlinkat(dirfd(fds), f->d_name, link, sizeof link);
      // "/memfd:<name> (deleted)"
      if (n < static_cast<ssize_t>(name.size()) || name.compare(0, name.size(), link, name.size()) != 0 ||
          (n > static_cast<ssize_t>(name.size()) && link[name.size()] != ' '))
        continue;
      CSyncFolderList::Record r;
      if (!ReadHeldRecord(dirfd(fds), f->d_name, list, &r)) continue;
      const bool seen = std::any_of(found.begin(), found.end(), [&r](const CSyncFolderList::Record& o) {
        return o.instance == r.instance && o.folder == r.folder;
      });
      if (!seen) found.push_back(r);
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}


// What a look found of one path: whether it answered, whether a folder is there, its physical
// path and the ids of that folder and of each of its parents, itself first, the root last.
struct Look {
  bool answered = false;
  bool exists = false;
  std::string now;
  std::vector<DirId> chain;
};

// The most parents a look reports: a physical path has at most PATH_MAX / 2 components.
const uint32_t kMaxChain = PATH_MAX / 2;

// One look's answer on the pipe, followed by the path's bytes and the chain.
struct LookHead {
  uint32_t index;
  int32_t error;
  uint32_t pathBytes;
  uint32_t chainCount;
};

// Looks at one path with calls that take no lock of this process (the child of a process with
// other threads may call nothing else safely): the folder it resolves to and its parents' ids.
void LookAtPath(uint32_t index, const char* path, int out) {
  static char real[PATH_MAX];
  static DirId chain[kMaxChain];
  LookHead head{index, 0, 0, 0};
  struct stat st;
  if (!realpath(path, real)) {
    head.error = errno ? errno : ENOENT;
  } else if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
    head.error = ENOTDIR;
  } else {
    head.pathBytes = static_cast<uint32_t>(strlen(real));
    char up[PATH_MAX];
    memcpy(up, real, head.pathBytes + 1);
    size_t len = head.pathBytes == 1 ? 0 : head.pathBytes;  // 0 is the root
    while (head.chainCount < kMaxChain) {
      struct stat ps;
      if (stat(len == 0 ? "/" : up, &ps) != 0) break;
      chain[head.chainCount++] = DirId{ps.st_dev, ps.st_ino};
      if (len == 0) break;
      size_t slash = len;
      while (slash > 0 && up[slash - 1] != '/') --slash;
      len = slash > 0 ? slash - 1 : 0;
      up[len] = '\0';
    }
  }
  if (!WriteAll(out, &head, sizeof head) || !WriteAll(out, real, head.pathBytes) ||
      !WriteAll(out, chain, head.chainCount * sizeof(DirId)))
    _exit(1);
}

std::mutex seamLock;
int seamWaitMs = 0;
std::function<void(const std::string&)>& SeamInChild() {
  static std::function<void(const std::string&)> inChild;
  return inChild;
}

// How long a look waits, as a line says it.
std::string NoAnswer() {
  int ms;
  {
    std::lock_guard<std::mutex> g(seamLock);
    ms = seamWaitMs > 0 ? seamWaitMs : CSyncFolderList::kLookWaitMs;
  }
  return "no answer within " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

// The looking children that did not end when killed (stuck where even a kill waits, as on a
// mount whose server read the request and never answers), each with the path it was stuck at
// (empty when it had answered every path): reaped by a later look.  While one lives, its path is
// not looked at again: it still has not answered, and another child would only stick beside it.
std::mutex leftLock;
std::vector<std::pair<pid_t, std::string>>& LeftChildren() {
  static std::vector<std::pair<pid_t, std::string>> left;
  return left;
}

// Reaps the left children that ended; the paths the others are still stuck at.
std::set<std::string> StuckPaths() {
  std::lock_guard<std::mutex> g(leftLock);
  auto& left = LeftChildren();
  left.erase(std::remove_if(left.begin(), left.end(),
                            [](const std::pair<pid_t, std::string>& child) {
                              return waitpid(child.first, nullptr, WNOHANG) != 0;
                            }),
             left.end());
  std::set<std::string> stuck;
  for (const auto& child : left)
    if (!child.second.empty()) stuck.insert(child.second);
  return stuck;
}

// Kills a looking child and waits a moment for its end: a wait on a mount's server that has not
// read the request ends at the kill.  One that does not end is left, with the path it was at;
// false then.
bool EndChild(pid_t pid, const std::string& at) {
  kill(pid, SIGKILL);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> g(leftLock);
  LeftChildren().emplace_back(pid, at);
  return false;
}

// A left child outlives the process that started it (a short-lived `tavlenctl start`), stuck
// until the mount answers or is aborted.  A note beside the list tells the checks of every later
// process of this user that its path still does not answer, for as long as that child lives, so
// that no further child sticks beside it:
//
//   <list folder>/looking-<id of the path, as InstanceIdOf>     0600, replaced whole
//   tavlen stuck look 1
//   <pid> <its start, in clock ticks after boot, as /proc/<pid>/stat gives it>
//   <path>                                                      escaped as in the list
//
// A note is trusted only in the list's folder while that is the user's alone, as a regular file
// of the user's of at most kMaxNoteBytes, and only while its process lives, is the user's and
// started at that time (a pid used again is a process started later).  Any other is ignored;
// the next child that sticks at its path replaces it, and a look that answers removes it.
const char kNotePrefix[] = "/looking-";
const char kNoteHeader[] = "tavlen stuck look 1";
const size_t kMaxNoteBytes = 3 * PATH_MAX + 128;
// /proc/<pid>/stat: a command name of 64 bytes at most and fifty-odd numbers.
const size_t kMaxProcStatBytes = 4096;

// Whether `folder` is a folder of this user's that no one else may write in or read.
bool PrivateFolder(const std::string& folder) {
  struct stat st;
  return !folder.empty() && lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The start of this user's living process `pid` (not one that ended and waits to be reaped).
bool StartOf(pid_t pid, unsigned long long* start) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st;
  std::string text;
  if (pid <= 0 || stat(proc.c_str(), &st) != 0 || st.st_uid != geteuid() ||
      winplat::ReadRegularFile(proc + "/stat", kMaxProcStatBytes, &text) != 0)
    return false;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  // After the name: the state (field 3), then fields 4 to 22, the start.
  std::istringstream fields(text.substr(close + 1));
  std::string state, skip;
  fields >> state;
  for (int field = 4; field < 22; ++field) fields >> skip;
  return fields >> *start && state != "Z" && state != "X";
}

std::string NotePath(const std::string& notes, const std::string& path) {
  return notes + kNotePrefix + InstanceIdOf(path);
}

enum class Note { kNone, kStuck, kStale };

// What the note of `path` in `notes` says: that a child of this user's is still stuck there,
// that one is there but says nothing to trust, or that there is none.
Note NoteOf(const std::string& notes, const std::string& path) {
  const std::string at = NotePath(notes, path);
  struct stat st;
  if (lstat(at.c_str(), &st) != 0) return Note::kNone;
  if (!PrivateFolder(notes)) return Note::kStale;
  const int fd = winplat::OpenRegularFile(at, O_RDONLY, 0, winplat::kNoFollow);
  if (fd < 0) return Note::kStale;
  char text[kMaxNoteBytes];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size > 0 && static_cast<size_t>(st.st_size) <= sizeof text)
    n = pread(fd, text, sizeof text, 0);
  close(fd);
  if (n <= 0) return Note::kStale;
  std::istringstream lines(std::string(text, static_cast<size_t>(n)));
  std::string header, child, named, rest;
  if (!std::getline(lines, header) || header != kNoteHeader || !std::getline(lines, child) ||
      !std::getline(lines, named) || !Unescape(named, &rest) || rest != path ||
      lines.peek() != std::char_traits<char>::eof())
    return Note::kStale;
  std::istringstream numbers(child);
  long long pid = 0;
  unsigned long long start = 0, now = 0;
  char more;
  if (!(numbers >> pid >> start) || numbers >> more || pid <= 0 || pid > INT_MAX)
    return Note::kStale;
  return StartOf(static_cast<pid_t>(pid), &now) && now == start ? Note::kStuck : Note::kStale;
}

// Notes that the left child `pid` is stuck at `path`, in place of any note of that path.
void WriteNote(const std::string& notes, const std::string& path, pid_t pid) {
  unsigned long long start = 0;
  if (!PrivateFolder(notes) || !StartOf(pid, &start)) return;
  winplat::ReplaceFileContents(NotePath(notes, path),
                               std::string(kNoteHeader) + "\n" + std::to_string(pid) + " " +
                                   std::to_string(start) + "\n" + Escape(path) + "\n",
                               0600);
}

// Parses the answers gathered in `buffer` into `looks`, from `*next` on; false on an answer that
// is not what a child writes.
bool TakeAnswers(std::string* buffer, size_t* next, std::vector<Look>* looks) {
  size_t at = 0;
  for (;;) {
    if (buffer->size() - at < sizeof(LookHead)) break;
    LookHead head;
    memcpy(&head, buffer->data() + at, sizeof head);
    if (head.index != *next || head.pathBytes >= PATH_MAX || head.chainCount > kMaxChain ||
        (head.error == 0) != (head.pathBytes > 0 && head.chainCount > 0))
      return false;
    const size_t size = sizeof head + head.pathBytes + head.chainCount * sizeof(DirId);
    if (buffer->size() - at < size) break;
    Look& look = (*looks)[*next];
    look.answered = true;
    look.exists = head.error == 0;
    look.now.assign(buffer->data() + at + sizeof head, head.pathBytes);
    look.chain.resize(head.chainCount);
    if (head.chainCount > 0)
      memcpy(look.chain.data(), buffer->data() + at + sizeof head + head.pathBytes,
             head.chainCount * sizeof(DirId));
    at += size;
    ++*next;
  }
  buffer->erase(0, at);
  return true;
}

// Looks at each path in short-lived child processes: one that gives no answer within the wait
// (since the answer before it) is left unanswered, the child killed, and the looks go on after
// it in a new child.  A path after one that did not answer is given a second at most (a mount
// that stopped answering often shows under two paths: a record and a mount point).  A path
// whose child from an earlier look is still stuck, in this process or (as its note in `notes`
// says) in another, is left unanswered at once.
std::vector<Look> LookApart(const std::vector<std::string>& all, const std::string& notes) {
  int waitMs;
  std::function<void(const std::string&)> inChild;
  {
    std::lock_guard<std::mutex> g(seamLock);
    waitMs = seamWaitMs > 0 ? seamWaitMs : CSyncFolderList::kLookWaitMs;
    inChild = SeamInChild();
  }
  const std::set<std::string> stuck = StuckPaths();
  std::vector<std::string> paths;
  std::vector<size_t> at;
  std::set<std::string> stale;
  for (size_t i = 0; i < all.size(); ++i) {
    if (stuck.count(all[i])) continue;
    const Note note = notes.empty() ? Note::kNone : NoteOf(notes, all[i]);
    if (note == Note::kStuck) continue;
    if (note == Note::kStale) stale.insert(all[i]);
    paths.push_back(all[i]);
    at.push_back(i);
  }
  std::vector<Look> looks(paths.size());
  const int kLaterWaitMs = 1000;
  size_t next = 0;
  while (next < paths.size()) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) break;
    const pid_t pid = fork();
    if (pid < 0) {
      close(pipeEnds[0]);
      close(pipeEnds[1]);
      break;
    }
    if (pid == 0) {
      // Nothing of the parent's stays open here: a child stuck in the kernel holds no lock of
      // it, nor its output (a job's pipe or terminal, which would not end while the child
      // lives).
      close(pipeEnds[0]);
      const int out = fcntl(pipeEnds[1], F_DUPFD_CLOEXEC, 3);
      const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (out < 0 || nothing < 0) _exit(1);
      for (int std = 0; std < 3; ++std) dup2(nothing, std);
      close_range(3, out - 1, 0);
      close_range(out + 1, ~0U, 0);
      signal(SIGPIPE, SIG_DFL);
      for (size_t i = next; i < paths.size(); ++i) {
        if (inChild) inChild(paths[i]);
        LookAtPath(static_cast<uint32_t>(i), paths[i].c_str(), out);
      }
      _exit(0);
    }
    close(pipeEnds[1]);
    if (next > 0 && !looks[next - 1].answered) waitMs = std::min(waitMs, kLaterWaitMs);
    std::string buffer;
    bool ended = false, broken = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!ended && !broken && next < paths.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p {pipeEnds[0], POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(pipeEnds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      const size_t before = next;
      broken = !TakeAnswers(&buffer, &next, &looks);
      if (next != before)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    }
    close(pipeEnds[0]);
    // The path the child was at did not answer (or the child ended or wrote nonsense there); the
    // looks go on after it, whatever number of paths did not answer before.
    const std::string stuckAt = next < paths.size() ? paths[next] : std::string();
    if (!EndChild(pid, stuckAt) && !stuckAt.empty() && !notes.empty())
      WriteNote(notes, stuckAt, pid);
    if (next < paths.size()) ++next;
  }
  for (size_t k = 0; k < paths.size(); ++k)
    if (looks[k].answered && stale.count(paths[k])) unlink(NotePath(notes, paths[k]).c_str());
  std::vector<Look> found(all.size());
  for (size_t k = 0; k < paths.size(); ++k) found[at[k]] = looks[k];
  return found;
}

// The same look in this process, for a path known to be on a disk that answers.
std::vector<Look> LookHere(const std::vector<std::string>& paths) {
  std::vector<Look> looks(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    Look& look = looks[i];
    look.answered = true;
    boost::system::error_code ec;
    if (!DiskUtil::IsDirectoryPath(paths[i])) continue;
    look.now = boost::filesystem::canonical(paths[i], ec).string();
    if (ec) continue;
    std::string up = look.now == "/" ? std::string() : look.now;
    for (;;) {
      DirId id;
      if (!DirIdOf(up, &id)) break;
      look.chain.push_back(id);
      if (up.empty()) break;
      up = up.substr(0, up.rfind('/'));
    }
    look.exists = !look.chain.empty();
  }
  return looks;
}

// A folder to be synced (a physical path that may not be made yet): the ids of itself and of
// each of its parents that exists, itself first.
struct Candidate {
  std::string path;
  bool exists = false;
  std::vector<std::pair<bool, DirId>> ids;
};

Candidate CandidateOf(const std::string& folder) {
  Candidate c;
  c.path = folder;
  std::string at = folder == "/" ? std::string() : folder;
  for (;;) {
    DirId id;
    const bool there = DirIdOf(at, &id);
    c.ids.emplace_back(there, id);
    if (at.empty()) break;
    const size_t slash = at.rfind('/');
    at = slash == std::string::npos ? std::string() : at.substr(0, slash);
  }
  c.exists = c.ids[0].first;
  return c;
}

// Where the candidate stands against a folder that a look found.
FolderPlace PlaceAgainst(const Candidate& c, const Look& other) {
  if (!other.exists || other.chain.empty()) return FolderPlace::kApart;
  const DirId target = other.chain[0];
  for (size_t k = 0; k < c.ids.size(); ++k)
    if (c.ids[k].first && c.ids[k].second == target)
      return k == 0 ? FolderPlace::kSame : FolderPlace::kInside;
  // Only a folder that is there can hold another: it is one of `other`'s parents as they are now.
  if (!c.exists) return FolderPlace::kApart;
  for (size_t k = 1; k < other.chain.size(); ++k)
    if (other.chain[k] == c.ids[0].second) return FolderPlace::kHolds;
  return FolderPlace::kApart;
}

bool Under(const std::string& path, const std::string& folder) {
  return folder == "/" ? path.size() > 1 && path[0] == '/'
                       : path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                             path[folder.size()] == '/';
}

// Where the candidate stands against a folder known by its physical path alone.
FolderPlace PlaceByName(const std::string& folder, const std::string& other) {
  if (folder == other) return FolderPlace::kSame;
  if (Under(folder, other)) return FolderPlace::kInside;
  if (Under(other, folder)) return FolderPlace::kHolds;
  return FolderPlace::kApart;
}

// One mount as /proc/self/mountinfo tells it: its device, the folder of that device it shows
// (from the device's own root) and where it is mounted.
struct Mount {
  std::string device;
  std::string root;
  std::string at;
};

// The most the mount table may hold; a larger one is not read (no mount is then seen).
const size_t kMaxMountTableBytes = 8 << 20;

// A field of the table: its spaces, tabs, newlines and backslashes as \NNN (octal).
bool UnescapeMountField(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    if (i + 3 >= text.size()) return false;
    int value = 0;
    for (int k = 1; k <= 3; ++k) {
      const char d = text[i + k];
      if (d < '0' || d > '7') return false;
      value = value * 8 + (d - '0');
    }
    if (value == 0 || value > 255) return false;
    *out += static_cast<char>(value);
    i += 3;
  }
  return !out->empty() && (*out)[0] == '/';
}

std::vector<Mount> ReadMounts() {
  std::vector<Mount> mounts;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mounts;
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kMaxMountTableBytes) {
      close(fd);
      return mounts;
    }
  }
  close(fd);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // id parent major:minor root mount-point options ...
    std::vector<std::string> fields;
    size_t from = at;
    while (fields.size() < 5 && from < end) {
      size_t space = text.find(' ', from);
      if (space == std::string::npos || space > end) space = end;
      fields.push_back(text.substr(from, space - from));
      from = space + 1;
    }
    at = end + 1;
    Mount m;
    if (fields.size() < 5 || fields[2].find(':') == std::string::npos ||
        !UnescapeMountField(fields[3], &m.root) || !UnescapeMountField(fields[4], &m.at))
      continue;
    m.device = fields[2];
    mounts.push_back(std::move(m));
  }
  return mounts;
}

// The folder `physical` as its device names it (from the device's root), and that device, by the
// mount that shows it (the last of those mounted on it or on one of its parents).
bool DeviceFolderOf(const std::vector<Mount>& mounts, const std::string& physical,
                    std::string* device, std::string* folder) {
  const Mount* best = nullptr;
  for (const Mount& m : mounts)
    if ((m.at == physical || Under(physical, m.at)) && (!best || m.at.size() >= best->at.size()))
      best = &m;
  if (!best) return false;
  *device = best->device;
  const std::string rest = best->at == "/" ? physical : physical.substr(best->at.size());
  *folder = best->root == "/" ? (rest.empty() ? "/" : rest) : best->root + rest;
  return true;
}

}  // namespace

FolderPlace PlaceOfFolder(const std::string& folder, const std::string& other) {
  const std::vector<std::string> paths{other};
  return PlaceAgainst(CandidateOf(folder), LookHere(paths)[0]);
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

// What the looks of one check found: each path looked at, and the mount table.
struct CSyncFolderList::Looks {
  // The folder of the list, where the notes of looks stuck in other processes are.
  explicit Looks(std::string list) : notes(std::move(list)) {}

  std::string notes;
  std::map<std::string, Look> byPath;
  std::vector<Mount> mounts;
  // The instances whose running daemons hold their records (RunningRecordsOf).
  std::set<std::string> running;

  // Adds to `records` those that running daemons hold and it lacks (the list, its folder or a
  // mark removed, or the list replaced, under a running sync), and notes those instances.
  void AddRunning(const std::string& list, std::vector<Record>* records) {
    running.clear();
    for (const Record& r : RunningRecordsOf(list)) {
      running.insert(r.instance);
      const bool listed = std::any_of(records->begin(), records->end(), [&r](const Record& o) {
        return o.instance == r.instance && o.folder == r.folder;
      });
      if (!listed) records->push_back(r);
    }
  }

  // Looks at the paths of `records`, and at the mount points under `folder`, not looked at yet.
  void Add(const std::vector<Record>& records, const std::string& instance,
           const std::string& folder) {
    std::vector<std::string> paths;
    std::set<std::string> asked;
    auto ask = [&](const std::string& path) {
      if (!byPath.count(path) && asked.insert(path).second) paths.push_back(path);
    };
    // The instance's own folder too: a move onto a folder that holds it or lies in it is refused.
    for (const Record& r : records) {
      ask(r.folder);
      if (r.instance != instance) ask(r.instance);
    }
    // ("/" holds every folder: nothing under it needs a look.)
    for (const Mount& m : mounts)
      if (folder != "/" && Under(m.at, folder)) ask(m.at);
    const std::vector<Look> found = LookApart(paths, notes);
    for (size_t i = 0; i < paths.size(); ++i) byPath[paths[i]] = found[i];
  }
  // Whether every path of `records` has been looked at.
  bool Cover(const std::vector<Record>& records, const std::string& instance) const {
    for (const Record& r : records)
      if (!byPath.count(r.folder) || (r.instance != instance && !byPath.count(r.instance)))
        return false;
    return true;
  }
  const Look& Of(const std::string& path) const {
    static const Look none;
    const auto at = byPath.find(path);
    return at == byPath.end() ? none : at->second;
  }
};

namespace {

// Whether a mount point under `folder` shows the synced folder a look found, a folder inside it
// or one holding it: by the directory it shows (device and inode), or by the folder of the same
// device that it mounts (the table's root field), for a folder inside the synced one.
bool HoldsAMountOf(const std::string& folder, const Look& synced,
                   const CSyncFolderList::Looks& looks) {
  std::string device, inDevice;
  const bool known = DeviceFolderOf(looks.mounts, synced.now, &device, &inDevice);
  for (const Mount& m : looks.mounts) {
    if (!Under(m.at, folder)) continue;
    const Look& shown = looks.Of(m.at);
    if (shown.exists && !shown.chain.empty() &&
        std::find(synced.chain.begin(), synced.chain.end(), shown.chain[0]) != synced.chain.end())
      return true;
    if (known && m.device == device &&
        (m.root == inDevice || Under(m.root, inDevice) || Under(inDevice, m.root)))
      return true;
  }
  return false;
}

}  // namespace

void CSyncFolderList::SetLookSeam(int waitMs, std::function<void(const std::string&)> inChild) {
  std::lock_guard<std::mutex> g(seamLock);
  seamWaitMs = waitMs;
  SeamInChild() = std::move(inChild);
}

std::string CSyncFolderList::SyncOf(const Record& r) {
  const std::string id = MadeInstanceId(r.instance);
  if (id.empty())
    return "the default sync of this user (the desktop application's, and the main job's on its "
           "default folder)";
  return "the sync of " + (InstanceIdOf(r.folder) == id ? "the instance made for " + r.folder
                                                        : "the instance " + Parent(r.instance));
}

std::string CSyncFolderList::Refusal(const std::string& folder, FolderPlace place,
                                     const Record& r, bool runs, bool silent) const {
  // Which sync keeps the folder, and the one step that releases it without harm to what it
  // synced: the default sync is given another folder (its data folder holds every program's
  // data), which moves a running one there; an instance made for one folder is only its own
  // data folder, removed once its job has ended (a running sync keeps its record whatever is
  // removed under it).
  const std::string sync = SyncOf(r);
  std::string release;
  if (MadeInstanceId(r.instance).empty()) {
    release = runs ? "give that sync another folder OTHER: 更改目录 in the application, or "
                     "`tavlenctl start OTHER`, which moves that running sync to OTHER"
                   : "give that sync another folder: 更改目录 in the application, or `tavlenctl "
                     "start OTHER`";
  } else {
    release = std::string(runs ? "end that sync's job first, then " : "") +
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
  if (silent) line += ", and " + r.folder + " does not answer: " + NoAnswer();
  return line + " (to release it, " + release + ")";
}

std::string CSyncFolderList::MoveRefusal(const std::string& folder, FolderPlace place,
                                         const Record& r, bool runs, bool silent) {
  const std::string sync = SyncOf(r);
  std::string line = "cannot sync " + folder + ": ";
  if (place == FolderPlace::kHolds)
    line += "it holds " + r.folder + ", which " + sync + (runs ? " keeps" : " kept when it last ran") +
            "; moved to " + folder + ", that sync would upload the files of " + r.folder +
            " a second time, inside " + folder;
  else
    line += "it lies inside " + r.folder + ", which " + sync +
            (runs ? " keeps" : " kept when it last ran") + "; moved to " + folder +
            ", that sync would upload its files a second time, which the drive holds under " +
            r.folder + " already";
  if (silent) line += ", and " + r.folder + " does not answer: " + NoAnswer();
  return line + " (to move it, choose a folder that neither holds nor lies inside " + r.folder +
         (runs ? "; it goes on syncing " + r.folder + ")" : ")");
}

namespace {

// The line that refuses `folder` for being, holding or lying in one of the client's own folders.
std::string ClientRefusal(const std::string& folder, FolderPlace place, const ClientFolder& own) {
  const std::string what = ClientFolderHolds(own.kind);
  std::string line = "cannot sync " + folder + ": ";
  switch (place) {
    case FolderPlace::kInside: line += "it lies inside " + own.path + ", " + what; break;
    case FolderPlace::kHolds: line += "it holds " + own.path + ", " + what; break;
    default: line += "it is " + what; break;
  }
  return line + "; a sync there would upload the client's own files, which change as it syncs, "
                "and download them into themselves (choose a folder that neither holds nor lies "
                "inside " + own.path + ")";
}

}  // namespace

CSyncFolderList::Result CSyncFolderList::Find(const std::vector<Record>& records,
                                              const std::string& instance,
                                              const std::string& folder, const Looks& looks,
                                              std::string* why, std::vector<size_t>* gone,
                                              Keeper* keeper) const {
  ClientFolder own;
  const FolderPlace ownPlace = NearClientFolder(instance, folder, &own);
  if (ownPlace != FolderPlace::kApart) {
    *why = ClientRefusal(folder, ownPlace, own);
    if (keeper) *keeper = Keeper{ownPlace, own.path, Keeper::kClient, own.kind};
    return kTaken;
  }
  const Candidate candidate = CandidateOf(folder);
  std::string note;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const bool mine = r.instance == instance;
    // A sync that runs keeps its folder whatever was removed under it: its daemon goes on
    // syncing it (and makes it again).
    const bool runs = looks.running.count(r.instance) || Runs(r.instance);
    // Every record is looked at on the disk: a bind mount or a folded name makes a folder near
    // one whose text is far.  The recorded folder as it is now, should a link have come on its
    // way since.
    const Look& look = looks.Of(r.folder);
    const Look& data = looks.Of(r.instance);
    FolderPlace place = FolderPlace::kApart;
    std::string now = r.folder;
    const bool silent = !look.answered;
    if (silent || (!look.exists && runs)) {
      place = PlaceByName(folder, r.folder);
      if (silent && !mine && place == FolderPlace::kApart && note.empty())
        note = "the folder " + r.folder + ", which " + SyncOf(r) + (runs ? " keeps" : " kept") +
               ", does not answer: " + NoAnswer() + "; " + folder +
               " lies apart from it by its name and is taken";
    } else if (!look.exists || (!mine && data.answered && !data.exists && !runs)) {
      if (gone && !mine) gone->push_back(i);
      continue;
    } else {
      now = look.now;
      place = PlaceAgainst(candidate, look);
      if (place == FolderPlace::kApart && HoldsAMountOf(folder, look, looks))
        place = FolderPlace::kHolds;
    }
    if (place == FolderPlace::kApart) continue;
    // An instance may take its own folder again, or one apart from it.
    if (mine && place == FolderPlace::kSame) continue;
    *why = mine ? MoveRefusal(folder, place, Record{r.instance, now}, runs, silent)
                : Refusal(folder, place, Record{r.instance, now}, runs, silent);
    if (keeper) *keeper = Keeper{place, now, mine ? Keeper::kThisSync : Keeper::kAnotherSync};
    return kTaken;
  }
  *why = note;
  return kFree;
}

CSyncFolderList::Result CSyncFolderList::Check(const std::string& instance,
                                               const std::string& folder, std::string* why,
                                               Keeper* keeper) const {
  std::vector<Record> records;
  if (!Read(&records, why)) return kFailed;
  const std::string physical = PhysicalFolderPath(folder);
  Looks looks(folder_);
  looks.AddRunning(folder_, &records);
  looks.mounts = ReadMounts();
  looks.Add(records, instance, physical);
  return Find(records, instance, physical, looks, why, nullptr, keeper);
}

namespace {

// Takes the list's lock `path` into *lock, waiting up to `waitMs` for another start's use of it;
// false, with why, when it cannot be opened or is held longer.
bool LockList(const std::string& path, int waitMs, DiskUtil::CDiskFile* lock, std::string* why) {
  if (!lock->Open(path, DiskUtil::CDiskFile::kAppend, 0600)) {
    *why = "the lock of the synced folders " + path + " cannot be opened: " + strerror(errno);
    return false;
  }
  // Another start holds the list for a few milliseconds; one that holds it for seconds is
  // stuck.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::chrono::milliseconds pause(1);
  while (!lock->TryLockExclusive()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      *why = "another program has held the lock of the synced folders " + path + " for " +
             std::to_string(waitMs) + " ms";
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

CSyncFolderList::Result CSyncFolderList::Take(const std::string& instance,
                                              const std::string& folder, std::string* why,
                                              const TakeSteps& steps) {
  if (folder_.empty() || instance.empty()) {
    *why = "the list of synced folders has no place: the user has no home";
    return kFailed;
  }
  if (!winplat::MakePrivateFolders(folder_, why)) return kFailed;
  // What is checked is what is recorded: the folder's physical path as it is now.
  const std::string physical = PhysicalFolderPath(folder);
  Looks looks(folder_);
  looks.mounts = ReadMounts();
  const std::string lockPath = folder_ + kLockName;
  std::vector<Record> records;
  // The recorded folders are looked at outside the lock; under it the list is read again, and
  // a record that came meanwhile sends the look round again, a few times at most (then it is
  // looked at under the lock, as long as a look may take).
  const int kRounds = 4;
  for (int round = 1;; ++round) {
    if (!Read(&records, why)) return kFailed;
    looks.AddRunning(folder_, &records);
    looks.Add(records, instance, physical);
    DiskUtil::CDiskFile lock;
    if (!LockList(lockPath, lockWaitMs_, &lock, why)) return kFailed;
    if (!Read(&records, why)) return kFailed;
    looks.AddRunning(folder_, &records);
    if (!looks.Cover(records, instance)) {
      if (round < kRounds) continue;  // the lock goes with `lock`
      looks.Add(records, instance, physical);
    }
    return TakeLocked(records, instance, physical, looks, why, steps);
  }
}

CSyncFolderList::Result CSyncFolderList::TakeLocked(std::vector<Record>& records,
                                                    const std::string& instance,
                                                    const std::string& physical,
                                                    const Looks& looks, std::string* why,
                                                    const TakeSteps& steps) {
  if (!steps.replacing.empty()) {
    const auto own = std::find_if(records.begin(), records.end(),
                                  [&instance](const Record& r) { return r.instance == instance; });
    if (own == records.end() || own->folder != steps.replacing) {
      why->clear();
      return kFree;
    }
  }
  std::vector<size_t> gone;
  const Result found = Find(records, instance, physical, looks, why, &gone, nullptr);
  if (found != kFree) return found;
  const std::string note = *why;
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
  // The records running daemons hold go back into the list with it.  A daemon holds its own
  // before the list has it: a start that finds the list gone meanwhile still sees it.
  Record before;
  const bool held = steps.runs && HoldRecord(folder_, Record{instance, physical}, &before);
  if (!Write(kept, why)) {
    if (held) HoldRecord(folder_, before, nullptr);
    return kFailed;
  }
  // A dropped instance's runs-<id> goes too, unless a daemon of it still runs (taken since the
  // look); only under the list's lock is one taken or removed.
  for (size_t g : gone) {
    const std::string runs = RunsPath(records[g].instance);
    const int fd = open(runs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(runs.c_str());
    close(fd);
  }
  if (steps.runs) HoldRuns(instance);
  *why = note;
  return kFree;
}

bool CSyncFolderList::Forget(const std::string& instance, const std::string& folder,
                             std::string* why) {
  const auto isIt = [&](const Record& r) { return r.instance == instance && r.folder == folder; };
  const auto names = [&](const std::vector<Record>& records) {
    return std::any_of(records.begin(), records.end(), isIt);
  };
  std::vector<Record> records;
  if (!Read(&records, why)) return false;
  if (!names(records)) return true;
  DiskUtil::CDiskFile lock;
  if (!LockList(folder_ + kLockName, lockWaitMs_, &lock, why)) return false;
  // Read again under the lock: another start may have moved the instance meanwhile.
  if (!Read(&records, why)) return false;
  if (!names(records)) return true;
  records.erase(std::remove_if(records.begin(), records.end(), isIt), records.end());
  return Write(records, why);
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
