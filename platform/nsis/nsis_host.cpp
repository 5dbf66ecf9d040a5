// The engine's side of the plug-in interface: variables, stack, outer window, export calls.
#include "platform/nsis/nsis_host.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

namespace nsis {
namespace {

constexpr wchar_t kOuterClass[] = L"NsisOuterWindow";
constexpr wchar_t kPageClass[] = L"#32770";
constexpr wchar_t kControlClass[] = L"NsisEngineControl";
constexpr UINT kGetText = 0x000D;
constexpr UINT kGetRange = 1031;
constexpr UINT kGetPos = 1032;

// Guards g_items, which all hosts in the process share.
std::mutex g_itemsLock;
// Maps a dialog and a control id to the control. It does not own the windows, so entries must be
// dropped with ForgetDlgItems when a dialog goes.
std::map<std::pair<HWND, int>, HWND> g_items;

// Several hosts may be built in one process, but a class is registered once. Pages use
// DefWindowProcW, so messages sent to them do not enter a host's record.
void RegisterClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = kPageClass;
    RegisterClassExW(&wc);
  });
}

}  // namespace

// Splits characters above U+FFFF into surrogate pairs. For U+1F600 the rest is 0xF600: the upper
// bits give 0xD800 + 0x3D = 0xD83D, the lower ten 0xDC00 + 0x200 = 0xDE00.
std::u16string ToUnits(const std::wstring& text) {
  std::u16string out;
  for (wchar_t c : text) {
    uint32_t u = static_cast<uint32_t>(c);
    if (u >= 0x10000 && u <= 0x10FFFF) {
      u -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (u >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (u & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(u));
    }
  }
  return out;
}

// Reverses ToUnits up to the first zero; null gives an empty string. Looking at units[i + 1] stays
// inside the string, because units[i] is not the terminator. A surrogate without its partner is
// passed on unchanged, as can happen when Push or SetVar cuts a pair.
std::wstring FromUnits(const NSISCHAR* units) {
  std::wstring out;
  for (size_t i = 0; units && units[i]; ++i) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

Library::Library(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here instead of in the middle of a call. RTLD_LOCAL
  // keeps the symbols of one plug-in from satisfying those of another.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) error_ = dlerror();
}

// Functions obtained from Find must not be called after this.
Library::~Library() {
  if (handle_) dlclose(handle_);
}

// The cast checks nothing: the named export must really have the plug-in signature.
NsisPluginFunction Library::Find(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<NsisPluginFunction>(dlsym(handle_, name));
}

// The variables are one block of INST_COUNT slots, each stringSize units long, zeroed so that all
// start out empty.
Host::Host(int stringSize)
    : stringSize_(stringSize), variables_(static_cast<size_t>(stringSize) * INST_COUNT, 0) {
  RegisterClasses();
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Host::OuterProc;
    wc.lpszClassName = kOuterClass;
    RegisterClassExW(&wc);
    wc.lpfnWndProc = &Host::ControlProc;
    wc.lpszClassName = kControlClass;
    RegisterClassExW(&wc);
  });
  outer_ =
      CreateWindowExW(0, kOuterClass, L"", 0, 0, 0, 520, 440, nullptr, nullptr, nullptr, nullptr);
  // Until this is set OuterProc finds no host, so messages sent during creation go to
  // DefWindowProcW unrecorded. The window keeps the plain address, so the host must stay where it
  // is.
  SetWindowLongPtrW(outer_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Host::~Host() {
  ClearStack();
  // Clearing the user data first keeps messages sent during destruction away from a host that is
  // being taken apart. Controls go before the pages and the outer window, which may be their
  // parents.
  for (HWND control : controls_) {
    SetWindowLongPtrW(control, GWLP_USERDATA, 0);
    DestroyWindow(control);
  }
  for (HWND page : pages_) {
    ForgetDlgItems(page);
    DestroyWindow(page);
  }
  ForgetDlgItems(outer_);
  SetWindowLongPtrW(outer_, GWLP_USERDATA, 0);
  DestroyWindow(outer_);
}

LRESULT Host::OuterProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Host* host = reinterpret_cast<Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!host) return DefWindowProcW(hwnd, message, wParam, lParam);
  Message m{hwnd, message, wParam, lParam};
  // The message is recorded before the handler runs, so the record already holds it. The handler
  // gets the local m, which stays valid if nested messages make the record grow.
  host->messages_.push_back(m);
  if (host->handler_) return host->handler_(m);
  return 0;
}

LRESULT Host::ControlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Host* host = reinterpret_cast<Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!host) return DefWindowProcW(hwnd, message, wParam, lParam);
  // The caller may pass no range structure and use the result alone: a nonzero wParam asks for the
  // low limit, zero for the high one.
  if (hwnd == host->progressBar_ && message == kGetRange) {
    int* range = reinterpret_cast<int*>(lParam);
    if (range) {
      range[0] = host->progressLow_;
      range[1] = host->progressHigh_;
    }
    return wParam ? host->progressLow_ : host->progressHigh_;
  }
  if (hwnd == host->progressBar_ && message == kGetPos) return host->progressPos_;
  // wParam counts the terminator too. With the text "Copying" and room for 5, n is min(7, 4) = 4:
  // "Copy" and a zero are written and 4 is returned.
  if (hwnd != host->progressBar_ && message == kGetText && wParam > 0 && lParam) {
    wchar_t* buffer = reinterpret_cast<wchar_t*>(lParam);
    size_t n = std::min(host->statusText_.size(), static_cast<size_t>(wParam) - 1);
    std::memcpy(buffer, host->statusText_.data(), n * sizeof(wchar_t));
    buffer[n] = 0;
    return static_cast<LRESULT>(n);
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND Host::AddProgressBar(HWND dialog, int id, int low, int high) {
  progressBar_ =
      CreateWindowExW(0, kControlClass, L"", 0, 0, 0, 0, 0, dialog, nullptr, nullptr, nullptr);
  SetWindowLongPtrW(progressBar_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  progressLow_ = low;
  progressHigh_ = high;
  progressPos_ = low;
  controls_.push_back(progressBar_);
  // The window was created without an id, so this entry is what lets GetDlgItem find it.
  SetDlgItem(dialog, id, progressBar_);
  return progressBar_;
}

HWND Host::AddStatusText(HWND dialog, int id) {
  HWND control =
      CreateWindowExW(0, kControlClass, L"", 0, 0, 0, 0, 0, dialog, nullptr, nullptr, nullptr);
  SetWindowLongPtrW(control, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  controls_.push_back(control);
  SetDlgItem(dialog, id, control);
  return control;
}

void Host::Push(const std::wstring& text) {
  std::u16string units = ToUnits(text);
  // GPTR zeroes the block, so the text is terminated without an explicit zero. Pop releases
  // entries with GlobalFree, so whatever a plug-in pushes must come from GlobalAlloc as well.
  nsis_stack_t* entry =
      static_cast<nsis_stack_t*>(GlobalAlloc(GPTR, NsisStackEntryBytes(stringSize_)));
  // Longer text is cut: a string size of 1024 keeps 1023 units.
  size_t n = std::min(units.size(), static_cast<size_t>(stringSize_ - 1));
  std::memcpy(entry->text, units.data(), n * sizeof(NSISCHAR));
  entry->next = top_;
  top_ = entry;
}

// An empty stack and an empty string both leave the text empty; the result tells them apart.
bool Host::Pop(std::wstring* text) {
  text->clear();
  if (!top_) return false;
  nsis_stack_t* entry = top_;
  *text = FromUnits(entry->text);
  top_ = entry->next;
  GlobalFree(entry);
  return true;
}

// Counted anew each time, because plug-ins change the chain directly through the address of top_.
size_t Host::Depth() const {
  size_t n = 0;
  for (nsis_stack_t* e = top_; e; e = e->next) ++n;
  return n;
}

void Host::ClearStack() {
  std::wstring ignored;
  while (Pop(&ignored)) {
  }
}

// Slot 2 with a string size of 1024 covers units 2048 to 3071. The last unit of the copy is forced
// to zero, so a slot filled to the brim cannot run on. The index is not checked and must be below
// INST_COUNT.
std::wstring Host::Var(int index) const {
  std::vector<NSISCHAR> copy(variables_.begin() + index * stringSize_,
                             variables_.begin() + (index + 1) * stringSize_);
  copy.back() = 0;
  return FromUnits(copy.data());
}

void Host::SetVar(int index, const std::wstring& text) {
  std::u16string units = ToUnits(text);
  size_t n = std::min(units.size(), static_cast<size_t>(stringSize_ - 1));
  NSISCHAR* slot = variables_.data() + index * stringSize_;
  std::memcpy(slot, units.data(), n * sizeof(NSISCHAR));
  slot[n] = 0;
}

// False means that the export was not found; it says nothing about how the plug-in fared.
bool Host::Call(const Library& library, const char* name) {
  NsisPluginFunction function = library.Find(name);
  if (!function) return false;
  Call(function);
  return true;
}

void Host::Call(NsisPluginFunction function) {
  // Variables and stack are passed by address, so Var and Pop see the plug-in's changes once it
  // returns.
  function(outer_, stringSize_, variables_.data(), &top_, nullptr);
}

HWND Host::NewPage() {
  HWND page =
      CreateWindowExW(0, kPageClass, L"", 0, 0, 0, 520, 440, outer_, nullptr, nullptr, nullptr);
  pages_.push_back(page);
  return page;
}

// Taking the page off the list keeps the destructor from destroying it twice. An unknown handle is
// ignored.
void Host::DestroyPage(HWND page) {
  for (size_t i = 0; i < pages_.size(); ++i) {
    if (pages_[i] == page) {
      pages_.erase(pages_.begin() + i);
      ForgetDlgItems(page);
      DestroyWindow(page);
      return;
    }
  }
}

// Runs until the calling thread's queue is empty, including messages posted by the handlers it
// dispatches to.
void Host::PumpPosted() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

void SetDlgItem(HWND dialog, int id, HWND control) {
  std::lock_guard<std::mutex> lock(g_itemsLock);
  g_items[{dialog, id}] = control;
}

HWND GetDlgItem(HWND dialog, int id) {
  std::lock_guard<std::mutex> lock(g_itemsLock);
  auto it = g_items.find({dialog, id});
  return it == g_items.end() ? nullptr : it->second;
}

// Entries have to go with the dialog, or a later window given the same handle would find the old
// controls.
void ForgetDlgItems(HWND dialog) {
  std::lock_guard<std::mutex> lock(g_itemsLock);
  for (auto it = g_items.begin(); it != g_items.end();) {
    if (it->first.first == dialog)
      it = g_items.erase(it);
    else
      ++it;
  }
}

}  // namespace nsis
