// Named file systems over folders and files, read-only file objects, and the open of the UI's
// own files for writing.
#include "platform/zentcommon/ZentFS.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com/object.h"
#include "platform/win/codepage.h"

namespace {

// Turns references, a registered name plus a relative path, into real paths and opens the files
// behind them. Registration fills one process-wide table under its lock; Resolve picks the entry,
// JoinInside builds the path for a folder, and the existence test, the conversion and the
// read-only open start from that result. An opened file is an object that owns its stream and can
// copy what remains of it into a buffer of at most this limit, 64 x 1048576 = 67108864 bytes.
// Opening for writing takes a real path instead and does not consult the table.
const ULONGLONG kMaxReadAll = 64ull << 20;
const wchar_t kOsRoot[] = L"OSRoot:";

struct Mount {
  int type;
  std::wstring path;
};

struct Mounts {
  std::mutex lock;
  std::map<std::wstring, Mount> byName;
};

Mounts& GetMounts() {
  // Allocated once and not deleted, so the table stays usable while other static objects are
  // destroyed at exit.
  static Mounts* mounts = new Mounts;
  return *mounts;
}

// Joins the relative part under root; false for a "." or ".." component.
bool JoinInside(const std::wstring& root, const std::wstring& relative, std::wstring* out) {
  std::wstring result = root;
  while (result.size() > 1 && result.back() == L'/') result.pop_back();
  std::wstring part;
  // Adds the collected component and empties it; an empty one is skipped, so "a//b" and "a/b/"
  // under /r both give /r/a/b.
  auto flush = [&]() -> bool {
    if (part.empty()) return true;
    if (part == L"." || part == L"..") return false;
    result += L'/';
    result += part;
    part.clear();
    return true;
  };
  for (wchar_t ch : relative) {
    if (ch == L'/' || ch == L'\\') {
      if (!flush()) return false;
    } else if (ch == L'\0') {
      return false;
    } else {
      part += ch;
    }
  }
  // The last component may have no separator after it, so it is checked and added here.
  if (!flush()) return false;
  *out = result;
  return true;
}

bool Resolve(const wchar_t* reference, std::wstring* out) {
  std::wstring ref = reference ? reference : L"";
  if (ref.compare(0, wcslen(kOsRoot), kOsRoot) == 0) {
    *out = ref.substr(wcslen(kOsRoot));
    return !out->empty() && out->find(L'\0') == std::wstring::npos;
  }
  Mounts& m = GetMounts();
  // Held to the end, because best points into the map.
  std::lock_guard<std::mutex> guard(m.lock);
  const std::pair<const std::wstring, Mount>* best = nullptr;
  // The longest matching name wins: with "a:" and "a:b:" registered, "a:b:c" is looked up under
  // "a:b:".
  for (const auto& entry : m.byName) {
    if (ref.compare(0, entry.first.size(), entry.first) == 0 &&
        (!best || entry.first.size() > best->first.size())) {
      best = &entry;
    }
  }
  if (!best) return false;
  std::wstring rest = ref.substr(best->first.size());
  // One file has nothing below it, so just separators may follow the name.
  if (best->second.type == FS::kSingleFileSystem) {
    if (rest.find_first_not_of(L"/\\") != std::wstring::npos) return false;
    *out = best->second.path;
    return true;
  }
  return JoinInside(best->second.path, rest, out);
}

class CZentFile : public com::TComObject<CZentFile, IZentFile> {
 public:
  explicit CZentFile(FILE* file) : m_file(file) {}
  ~CZentFile() override { std::fclose(m_file); }
  HRESULT Read(void* buffer, DWORD size, DWORD* read) override {
    if (!buffer && size) return E_POINTER;
    // At the end of the file this gives fewer bytes, or 0, and still S_OK; callers tell the end by
    // the count.
    size_t n = std::fread(buffer, 1, size, m_file);
    if (read) *read = static_cast<DWORD>(n);
    return std::ferror(m_file) ? E_FAIL : S_OK;
  }
  HRESULT GetSize(ULONGLONG* size) override {
    if (!size) return E_POINTER;
    struct stat st;
    if (fstat(fileno(m_file), &st) != 0) return E_FAIL;
    *size = static_cast<ULONGLONG>(st.st_size);
    return S_OK;
  }
  HRESULT ReadAll(IZentBuffer** content) override {
    if (!content) return E_POINTER;
    *content = nullptr;
    std::vector<BYTE> bytes;
    BYTE chunk[65536];
    for (;;) {
      size_t n = std::fread(chunk, 1, sizeof(chunk), m_file);
      bytes.insert(bytes.end(), chunk, chunk + n);
      if (bytes.size() > kMaxReadAll) return E_OUTOFMEMORY;
      // A short chunk means the end of the file or an error; ferror tells them apart below.
      if (n < sizeof(chunk)) break;
    }
    if (std::ferror(m_file)) return E_FAIL;
    IZentBuffer* buffer = Util::Data::CreateZentBuffer();
    buffer->SetData(bytes.data(), static_cast<DWORD>(bytes.size()));
    *content = buffer;
    return S_OK;
  }

 private:
  FILE* m_file;
};

}  // namespace

namespace FS {

HRESULT AddFileSystem(int type, const wchar_t* path, const wchar_t* name, int, int, int) {
  if (!path || !name || !*name || (type != kFolderFileSystem && type != kSingleFileSystem))
    return E_INVALIDARG;
  Mounts& m = GetMounts();
  std::lock_guard<std::mutex> guard(m.lock);
  std::wstring folder = path;
  for (wchar_t& ch : folder)
    if (ch == L'\\') ch = L'/';
  m.byName[name] = Mount{type, folder};
  return S_OK;
}

HRESULT RemoveFileSystem(const wchar_t* name) {
  Mounts& m = GetMounts();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.byName.erase(name ? name : L"") ? S_OK : S_FALSE;
}

BOOL ConvertToPureFile(const wchar_t* reference, CZentStringW& path) {
  std::wstring resolved;
  if (!Resolve(reference, &resolved)) {
    path.Empty();
    return FALSE;
  }
  path = resolved;
  return TRUE;
}

BOOL IsFileExist(const wchar_t* reference) {
  std::wstring resolved;
  if (!Resolve(reference, &resolved)) return FALSE;
  struct stat st;
  return stat(winplat::WideToUtf8(resolved).c_str(), &st) == 0 ? TRUE : FALSE;
}

HRESULT CreateFileW(const wchar_t* reference, IZentFile** file) {
  if (!file) return E_POINTER;
  *file = nullptr;
  std::wstring resolved;
  if (!Resolve(reference, &resolved)) return E_INVALIDARG;
  std::string path = winplat::WideToUtf8(resolved);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Tested before fopen, since opening a FIFO for reading would wait for a writer.
  if (!S_ISREG(st.st_mode)) return E_ACCESSDENIED;
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return E_FAIL;
  *file = new CZentFile(f);
  return S_OK;
}

int OpenRegularForWriting(const char* path, int flags, unsigned mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Without O_NONBLOCK the open of a FIFO waits for a reader, for ever.
  const int fd =
      open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | flags, static_cast<mode_t>(mode));
  // errno is what open set, for example ELOOP when the last component is a link.
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = EINVAL;
    return -1;
  }
  const int status = fcntl(fd, F_GETFL);
  // O_NONBLOCK served the open alone; later writes are to block.
  if (status != -1) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace FS
