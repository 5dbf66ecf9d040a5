// Call contexts, stack and variable operations, the installer log.
#include "setup/PluginFrame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "platform/nsis/nsis_host.h"
#include "platform/win/codepage.h"
#include "platform/win/session.h"
#include "platform/win/special_folders.h"

namespace setup {
namespace {

// Links plug-in calls to the NSIS host's stack and variables and appends lines to a log file.
// StoreContext records the host's pointers for a group, and the pop, push and variable functions
// then work through that group's record; before that, pops give empty text and pushes do nothing.
// The outer window is shared by the groups, so the latest call sets it for all. Lengths are
// counted in UTF-16 units, the host's form of text, and cuts avoid splitting a surrogate pair.
struct Context {
  int stringSize = 0;
  NSISCHAR* variables = nullptr;
  nsis_stack_t** stacktop = nullptr;
};

Context g_contexts[3];
HWND g_outer = nullptr;

Context& Of(Group group) { return g_contexts[static_cast<int>(group)]; }

// Copies at most capacity - 1 units and a NUL.
void CopyUnits(NSISCHAR* to, const std::u16string& from, size_t capacity) {
  if (capacity == 0) return;
  // With capacity 4, two letters and a surrogate pair make four units; n starts at 3, the unit
  // before the cut is a high surrogate, and only the two letters are kept.
  size_t n = std::min(from.size(), capacity - 1);
  if (n < from.size() && n > 0 && from[n - 1] >= 0xD800 && from[n - 1] < 0xDC00)
    --n;  // never half a pair
  std::memcpy(to, from.data(), n * sizeof(NSISCHAR));
  to[n] = 0;
}

std::string ProductFolder(const char* leaf) {
  std::string data = winplat::SpecialFolder(CSIDL_APPDATA, true);
  if (data.empty()) return "";
  std::string path = data + "/Zenvoro";
  // mkdir makes one level at a time, so the parent comes first. Its result is ignored, as the
  // folder usually exists already.
  mkdir(path.c_str(), 0700);
  path += leaf;
  mkdir(path.c_str(), 0700);
  return path;
}

}  // namespace

void StoreContext(Group group, HWND outer, int stringSize, NSISCHAR* variables,
                  nsis_stack_t** stacktop) {
  g_outer = outer;
  Context& c = Of(group);
  c.stringSize = stringSize;
  c.variables = variables;
  c.stacktop = stacktop;
}

HWND OuterWindow() { return g_outer; }

size_t CountUnits(const std::wstring& text) { return nsis::ToUnits(text).size(); }

std::wstring CutToUnits(const std::wstring& text, size_t units) {
  std::u16string u = nsis::ToUnits(text);
  if (u.size() <= units) return text;
  if (units > 0 && u[units - 1] >= 0xD800 && u[units - 1] < 0xDC00) --units;
  u.resize(units);
  return nsis::FromUnits(u.c_str());
}

std::wstring PopString(Group group, int capacity) {
  Context& c = Of(group);
  if (!c.stacktop || !*c.stacktop) return std::wstring();
  nsis_stack_t* entry = *c.stacktop;
  // The capacity includes the NUL, so at most capacity - 1 units come back. The entry is removed
  // even when its text is cut.
  std::vector<NSISCHAR> buffer(capacity > 0 ? capacity : 1, 0);
  std::u16string text(entry->text);
  CopyUnits(buffer.data(), text, buffer.size());
  *c.stacktop = entry->next;
  // The head already points to the next entry, so the host's stack never refers to freed memory.
  GlobalFree(entry);
  return nsis::FromUnits(buffer.data());
}

long PopInt(Group group, int capacity) {
  std::wstring text = PopString(group, capacity);
  // Empty or non-numeric text gives 0 and "12px" gives 12; HasArgument tells an empty stack from a
  // real 0.
  return std::wcstol(text.c_str(), nullptr, 10);
}

bool HasArgument(Group group) {
  Context& c = Of(group);
  return c.stacktop && *c.stacktop;
}

void PushString(Group group, const std::wstring& text) {
  Context& c = Of(group);
  if (!c.stacktop || c.stringSize <= 0) return;
  nsis_stack_t* entry =
      static_cast<nsis_stack_t*>(GlobalAlloc(GPTR, NsisStackEntryBytes(c.stringSize)));
  if (!entry) return;
  CopyUnits(entry->text, nsis::ToUnits(text), c.stringSize);
  entry->next = *c.stacktop;
  *c.stacktop = entry;
}

void PushInt(Group group, int value) { PushString(group, std::to_wstring(value)); }

void SetUserVariable(Group group, int index, const std::wstring& text) {
  Context& c = Of(group);
  if (!c.variables || c.stringSize <= 0) return;
  // Variables lie end to end in blocks of stringSize units: with 1024, index 2 starts at unit
  // 2048. The caller must keep index within the host's block.
  CopyUnits(c.variables + static_cast<size_t>(index) * c.stringSize, nsis::ToUnits(text),
            c.stringSize);
}

bool IsVistaOrLater() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  return GetVersionExW(&info) && info.dwMajorVersion >= 6;
}

std::string InstallLogPath() {
  std::string folder = ProductFolder("/Logs");
  return folder.empty() ? "" : folder + "/" + winplat::WideToUtf8(kInstallLog);
}

void CFuncHelper::WriteLog(const wchar_t* file, const wchar_t* format, ...) {
  std::string folder = ProductFolder("/Logs");
  if (folder.empty()) return;
  std::string path = folder + "/" + winplat::WideToUtf8(file);
  std::vector<wchar_t> message(10240, 0);
  va_list args;
  va_start(args, format);
  // In a wide format, %s takes narrow text, so wide strings need %ls.
  int n = std::vswprintf(message.data(), message.size(), format, args);
  va_end(args);
  if (n < 0) message.back() = 0;  // too long: vswprintf leaves what fitted
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::string line = std::string("[") + stamp + "] " + winplat::WideToUtf8(message.data()) + "\r\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The whole line goes out in one write to a file opened with O_APPEND, so each line starts at
  // the current end even when several processes log.
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

}  // namespace setup
