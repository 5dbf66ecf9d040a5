/*
 * Holds a password's text inside a module object and gives the caller its length and an MD5
 * digest. Text comes in as single characters posted to a message-only window, which EditProc
 * passes to Key, or as whole strings through TypeText, which an optional on-screen view also
 * feeds. New text is cut to the limit, the old text is wiped, the view is refreshed and then the
 * sink is told. A placeholder count can stand in for text that the module does not hold. Init has
 * to come before Start, and the view factory is shared by all modules under a mutex.
 */
#include "platform/gatewise/Vaultedit.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/win/codepage.h"

namespace vaultedit {
namespace {

constexpr const char kCertificate[] = "tavlen-vaultedit 1";
constexpr const wchar_t* kWindowClass = L"VaulteditWindow";

std::mutex g_factoryMutex;
EditViewFactory g_factory;

class Module;
LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// clear() alone would leave the characters in memory. OPENSSL_cleanse is a write the compiler may
// not drop, and it runs first because it needs the size.
void Wipe(std::wstring* text) {
  if (!text->empty()) OPENSSL_cleanse(&(*text)[0], text->size() * sizeof(wchar_t));
  text->clear();
}

class Module final : public IVaultedit {
 public:
  // Fails if called again before Uninit. The parameters are copied, but fontFace only as a
  // pointer, so its string must still exist when Start hands it to the factory.
  int Init(const VaulteditParams* params) override {
    if (!params || m_window) return -1;
    m_params = *params;
    // A window class belongs to the process, not to one module, so later modules reuse it; a
    // failed registration is tried again at the next Init.
    static bool registered = false;
    if (!registered) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &EditProc;
      wc.lpszClassName = kWindowClass;
      registered = RegisterClassExW(&wc) != 0;
    }
    m_window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr);
    if (!m_window) return -1;
    // Messages sent while the window is being created arrive before this link exists, and EditProc
    // leaves those to DefWindowProcW.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return 0;
  }
  // The view goes first because its callbacks hold this pointer, and the window's link is cut
  // before DestroyWindow so that its last messages cannot reach the module. Release runs this
  // again, so each step must tolerate a second call.
  int Uninit() override {
    m_view.reset();
    if (m_window) {
      SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
      DestroyWindow(m_window);
      m_window = nullptr;
    }
    m_sink = nullptr;
    Wipe(&m_text);
    return 0;
  }
  void Release() override {
    Uninit();
    delete this;
  }
  int Start() override {
    if (!m_window) return -1;
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    // With no factory the module still starts, and m_view stays null. The lock is held while the
    // factory runs, so a factory must not call SetEditViewFactory.
    if (g_factory) {
      EditView::Events events;
      events.typed = [this](const std::wstring& text) { FromView(text); };
      events.event = [this](int code) { OnViewEvent(code); };
      m_view = g_factory(m_params, events);
    }
    m_started = true;
    return 0;
  }
  // While a placeholder is shown m_text is empty, so the result is the digest of empty input, not
  // of the remembered password.
  int CopyDigest(BYTE* out, int length) override {
    if (!out || length != kVltDigestBytes) return -1;
    std::string utf8 = winplat::WideToUtf8(m_text);
    unsigned int size = 0;
    int ok = EVP_Digest(utf8.data(), utf8.size(), out, &size, EVP_md5(), nullptr);
    OPENSSL_cleanse(&utf8[0], utf8.size());
    return ok == 1 && size == kVltDigestBytes ? 0 : -1;
  }
  void SetLimitLength(int limit) override { m_limit = std::max(0, limit); }
  void SetDisabled(bool disabled) override {
    m_disabled = disabled;
    if (m_view) m_view->SetDisabled(disabled);
  }
  HWND GetEditWindow() override { return m_window; }
  // A view that reports focus during Focus() has already set m_focused, which avoids a second
  // event; without a view the event is raised here.
  void TakeFocus() override {
    if (m_view) m_view->Focus();
    if (!m_focused) OnViewEvent(kVltFocus);
  }
  int TranslateKey(int code, BYTE* out) override {
    if (!out || code < 0 || code > 0xFF) return -1;
    *out = static_cast<BYTE>(code);
    return 0;
  }
  // Null counts as empty text. The old text is wiped before the assignment, which might otherwise
  // free its buffer unwiped, and the sink is called last so that it can already read the new
  // length.
  int TypeText(const wchar_t* text) override {
    if (m_disabled || !m_started) return -1;
    std::wstring typed = text ? text : L"";
    Limit(&typed);
    m_placeholder = 0;
    Wipe(&m_text);
    m_text = typed;
    Wipe(&typed);
    ShowText();
    Notify(kVltChanged);
    return 0;
  }
  int Reserved11() override { return -1; }
  int Reserved12() override { return -1; }
  // The count is held to 0..64, so 100 becomes 64. The sink is not told.
  void FillPlaceholder(int count) override {
    Wipe(&m_text);
    m_placeholder = std::max(0, std::min(count, 64));
    ShowText();
  }
  void Show(bool shown) override {
    m_shown = shown;
    if (m_view) m_view->Show(shown);
  }
  void Move(int x, int y, int width, int height) override {
    if (m_view) m_view->Move(x, y, width, height);
  }
  void Clear() override {
    m_placeholder = 0;
    Wipe(&m_text);
    ShowText();
  }
  int GetLength() override {
    return m_placeholder ? m_placeholder : static_cast<int>(winplat::ToUtf16(m_text).size());
  }
  void SetSink(IVaulteditSink* sink) override { m_sink = sink; }
  // A null or short buffer gets -1 and the needed size, 18 bytes without the terminator, so a
  // caller can ask first and then fetch.
  int GetCertificate(BYTE* buffer, int* length) override {
    if (!length) return -1;
    int need = static_cast<int>(sizeof(kCertificate) - 1);
    if (!buffer || *length < need) {
      *length = need;
      return -1;
    }
    memcpy(buffer, kCertificate, need);
    *length = need;
    return 0;
  }
  void SetHintText(const wchar_t* text) override {
    if (m_view && text) m_view->SetHint(text);
  }

  // A key posted to the edit window.
  void Key(wchar_t ch) {
    if (m_disabled || !m_started) return;
    switch (ch) {
      case 8:
        // One backspace removes the whole placeholder, as its mask characters stand for no known
        // text. On an empty field nothing changes and no event is raised.
        if (m_placeholder) {
          m_placeholder = 0;
        } else if (!m_text.empty()) {
          m_text.pop_back();
        } else {
          return;
        }
        break;
      case 13: Notify(kVltEnter); return;
      case 9: Notify(kVltTab); return;
      default: {
        if (ch < 0x20) return;
        if (m_placeholder) m_placeholder = 0;  // typing replaces a remembered password
        std::wstring grown = m_text + ch;
        // At a limit of 3, "abc" plus "d" is cut back to "abc", so the key is dropped without an
        // event.
        Limit(&grown);
        if (grown == m_text) return;
        Wipe(&m_text);
        m_text = grown;
        Wipe(&grown);
        break;
      }
    }
    ShowText();
    Notify(kVltChanged);
  }

 private:
  // Counts UTF-16 units, where a character above 0xFFFF takes two. With a limit of 3, "a😀b" uses 1
  // + 2 units and b no longer fits, so two characters stay. A limit of 0 keeps everything.
  void Limit(std::wstring* text) {
    if (m_limit <= 0) return;
    size_t units = 0, keep = 0;
    for (; keep < text->size(); ++keep) {
      size_t need = static_cast<uint32_t>((*text)[keep]) > 0xFFFF ? 2 : 1;
      if (units + need > static_cast<size_t>(m_limit)) break;
      units += need;
    }
    text->resize(keep);
  }
  void ShowText() {
    if (m_view) m_view->SetText(m_placeholder ? std::wstring(m_placeholder, m_params.maskChar) : m_text);
  }
  void Notify(int code) {
    if (m_sink) m_sink->OnVaulteditEvent(code);
  }
  // The field's text after the user edited it.
  void FromView(std::wstring text) {
    if (m_placeholder) {
      // What was typed over the mask characters of a remembered password.
      text.erase(std::remove(text.begin(), text.end(), m_params.maskChar), text.end());
    }
    // TypeText also sends the accepted text back to the view, which trims a field that grew past
    // the limit.
    TypeText(text.c_str());
    Wipe(&text);
  }
  void OnViewEvent(int code) {
    if (code == kVltFocus) m_focused = true;
    if (code == kVltFocusLost) m_focused = false;
    Notify(code);
  }

  VaulteditParams m_params;
  HWND m_window = nullptr;
  IVaulteditSink* m_sink = nullptr;
  std::unique_ptr<EditView> m_view;
  std::wstring m_text;
  // While this is above 0, m_text is empty; each path that stores text sets it back to 0 first.
  int m_placeholder = 0;
  int m_limit = 0;
  bool m_started = false, m_disabled = false, m_shown = true, m_focused = false;
};

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* module = reinterpret_cast<Module*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (module && message == kVltCharMessage) {
    module->Key(lParam == 18 ? wchar_t(8) : static_cast<wchar_t>(wParam));
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

// The exact length is checked before memcmp, which keeps the comparison inside both buffers.
bool CheckCertificate(const BYTE* certificate, int length) {
  return certificate && length == static_cast<int>(sizeof(kCertificate) - 1) &&
         memcmp(certificate, kCertificate, length) == 0;
}

// Affects modules started afterwards; one already running keeps the view it has.
void SetEditViewFactory(EditViewFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

}  // namespace vaultedit

// The caller owns the object and ends it with Release, since the interface's protected destructor
// rules out delete.
extern "C" int VltGetModule(IVaultedit** module) {
  if (!module) return -1;
  *module = new vaultedit::Module;
  return 0;
}
