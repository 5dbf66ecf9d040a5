// The protected password box over the linked-in protected-input module.
#include "TavlenFrontend/loginui/PwdSafeEdit.h"

#include <algorithm>
#include <mutex>

#include "platform/gatewise/Vaultedit.h"
#include "platform/veld/VeldCustom.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentDiag.h"
#include "platform/zentcommon/ZentSettings.h"
#include "platform/zentcommon/ZentText.h"
#include "platform/zentcommon/ZentTimer.h"

namespace VurUrar {
namespace GUI {

// Runs a toolkit element whose text entry happens in a separate input module's window. OnCreate
// loads the module, makes the control its event sink and lays its window over the element. From
// then on, element changes such as size, hidden and enabled state are forwarded to the module, and
// the module's events come back through OnVaulteditEvent to be fired as element events. Place and
// UpdateVisibility keep the two windows in step, and UpdateVisibility also queues the Caps Lock
// check behind the warning bubble. Most operations need a loaded module and fail without one, so
// OnCreate has to come first.
const CLSID& ClsidPwdSafeEdit() {
  static GUID storage;
  static std::atomic<bool> parsed{false};
  return com::GuidConstant("{585B33FC-0CD5-41C0-98D9-F4381800D4C4}", &storage, &parsed);
}

namespace pwdedit {
namespace {
// Guards both hooks below. Readers copy the hook under the lock and call the copy after releasing
// it, so a hook that sets a new hook does not deadlock on this non-recursive mutex.
std::mutex g_lock;
std::function<int(IVaultedit**)> g_source;
std::function<bool()> g_capsLock;
}  // namespace

void SetModuleSourceForTesting(std::function<int(IVaultedit** module)> source) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_source = std::move(source);
}
void SetCapsLockProbe(std::function<bool()> probe) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_capsLock = std::move(probe);
}

// Returns 0 on success, as Load expects. With no source installed the call goes to VltGetModule.
int GetModule(IVaultedit** module) {
  std::function<int(IVaultedit**)> source;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    source = g_source;
  }
  return source ? source(module) : VltGetModule(module);
}
bool CapsLockOn() {
  std::function<bool()> probe;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    probe = g_capsLock;
  }
  return probe && probe();
}
}  // namespace pwdedit

namespace {

constexpr UINT kCheckCapsLock = 1;
constexpr UINT kLoadFailed = 2;
constexpr LONG kMaxModuleWidth = 500, kMaxModuleHeight = 50;
constexpr int kCertificateBytes = 260;
constexpr LPARAM kBackspaceFlag = 18, kCharFlag = 16;

void Report(const char* what) { ZentAssert(what, "loginui/PwdSafeEdit", 0); }

// Inner() is the wrapped toolkit edit element, which does the ordinary element work. The
// constructor, the destructor, OnCreate and Place allow for it being null; the other methods count
// on OnCreate having refused to go on without it.
class CAFPwdSafeEdit
    : public veld::TVeldCustomControl<CAFPwdSafeEdit, IAFPwdSafeEdit, veld::ClsidEdit>,
      public IVaulteditSink {
 public:
  explicit CAFPwdSafeEdit(IUnknown* outer) : TVeldCustomControl(outer), m_async(this) {
    // Typing through the toolkit goes to the module; the element keeps no text.
    if (Inner())
      Inner()->SetTextInput([this](const wchar_t* text) {
        // The result goes back to the toolkit: E_FAIL with no module loaded, E_ACCESSDENIED when
        // the module refuses the text.
        if (!m_module) return E_FAIL;
        return m_module->TypeText(text) == 0 ? S_OK : E_ACCESSDENIED;
      });
  }
  ~CAFPwdSafeEdit() override {
    // The text handler captured this, so it is removed before the object goes away.
    if (Inner()) Inner()->SetTextInput(nullptr);
    Unload();
    CloseCapsTip();
  }

  // ---- control life
  HRESULT OnCreate() override {
    if (!Inner()) {
      Report("!\"CVeldPwdEdit::Create| invalid argument\"");
      return E_FAIL;
    }
    // Read before the load is tried, so the one-time flag is used up even when the load succeeds
    // and cannot affect a later creation.
    const bool panelFlag = ReadAndResetPanelFlag();
    if (Load(GetHostWindow()) == S_OK) {
      m_module->SetSink(this);
      // A limit set through SetAttribute before creation had no module to go to and is applied
      // here; 0 means none was set.
      if (m_limit > 0) m_module->SetLimitLength(m_limit);
      Place();
      UpdateVisibility();
    } else if (panelFlag) {
      m_inUse = 0;
    } else {
      m_loadFailPrompt = ZentLoadString(L"SAFEEDIT_LOAD_FAIL_PROMOTE");
      m_loadFailText = ZentLoadString(L"SAFEEDIT_LOAD_FAIL");
      ZentTimer::SetAsyncCallback(&m_async, kLoadFailed);
    }
    return S_OK;
  }
  HRESULT OnDestroy() override {
    // Pending callbacks are dropped first. A queued Caps Lock check that ran later could open a
    // new bubble after CloseCapsTip.
    ZentTimer::EraseAsyncCallback(&m_async);
    CloseCapsTip();
    Unload();
    return S_OK;
  }

  // ---- IAFPwdSafeEdit
  HRESULT SetSel() override {
    Report("!\"CAFPwdSafeEdit::SetSel | E_NOTIMPL\"");
    return E_NOTIMPL;
  }
  HRESULT Clear() override {
    if (!m_module) return NoModule("!\"CAFPwdSafeEdit::Clear | m_pISafeEdit is null\"");
    m_module->Clear();
    return S_OK;
  }
  HRESULT SetParent() override {
    Report("!\"CAFPwdSafeEdit::SetParent | E_NOTIMPL\"");
    return E_NOTIMPL;
  }
  HRESULT SetParent(IVeldElement*) override {
    Report("!\"CAFPwdSafeEdit::SetParent | E_NOTIMPL\"");
    return S_OK;
  }
  HRESULT GetEditHWnd(HWND* window) override {
    if (!m_module) return NoModule("!\"CAFPwdSafeEdit::GetEditHWnd | m_pISafeEdit is null\"");
    if (!window) return E_POINTER;
    *window = m_module->GetEditWindow();
    return S_OK;
  }
  // Three outcomes: a failure code, S_OK with a null digest when the length is 0, or S_OK with a
  // buffer of kVltDigestBytes bytes. Callers must test the pointer as well as the result. The
  // buffer is handed out with the reference it was created with, as no further one is added here.
  HRESULT GetPwdMd5(IZentBuffer** digest) override {
    if (!digest) return E_INVALIDARG;
    *digest = nullptr;
    if (!m_module) return E_FAIL;
    if (m_module->GetLength() == 0) return S_OK;
    BYTE bytes[kVltDigestBytes] = {};
    if (m_module->CopyDigest(bytes, kVltDigestBytes) != 0) return E_FAIL;
    IZentBuffer* buffer = Util::Data::CreateZentBuffer();
    if (!buffer) return E_OUTOFMEMORY;
    buffer->SetData(bytes, kVltDigestBytes);
    *digest = buffer;
    return S_OK;
  }
  // Keys are posted to the module's window, so S_OK means queued and not yet entered. Caps Lock
  // enters nothing and only schedules the bubble check. For other codes the module translates the
  // key to one byte, and a key it cannot translate gives S_FALSE with nothing posted.
  HRESULT InputChar(int code) override {
    if (!m_module) return E_FAIL;
    HWND window = m_module->GetEditWindow();
    if (code == 8) {
      PostMessageW(window, kVltCharMessage, 8, kBackspaceFlag);
    } else if (code == 20) {
      ZentTimer::SetAsyncCallback(&m_async, kCheckCapsLock);
    } else {
      BYTE ch = 0;
      if (m_module->TranslateKey(code, &ch) != 0) return S_FALSE;
      PostMessageW(window, kVltCharMessage, ch, kCharFlag);
    }
    return S_OK;
  }
  HRESULT SetInputTime() override {
    Report("!\"CAFPwdSafeEdit::SetInputTime | E_NOTIMPL\"");
    return E_NOTIMPL;
  }
  HRESULT SetRememberPwdChar(int count) override {
    if (!m_module)
      return NoModule("!\"CAFPwdSafeEdit::SetRememberPwdChar | m_pISafeEdit is null\"");
    // Typed text is cleared first, so the placeholders do not get mixed with it.
    m_module->Clear();
    m_module->FillPlaceholder(count);
    return S_OK;
  }
  HRESULT GetPwdLen(int* length) override {
    if (!m_module || !length)
      return NoModule("!\"CAFPwdSafeEdit::GetPwdLen | m_pISafeEdit is null\"");
    *length = m_module->GetLength();
    return S_OK;
  }
  HRESULT put_capsLockTip(int enabled) override {
    // Takes effect at the next Caps Lock check; a bubble already open stays until then.
    m_capsTipEnabled = enabled;
    return S_OK;
  }
  HRESULT put_hintText(const wchar_t* text) override {
    // The hint is passed on at once if a module is loaded and also kept, so that one set before
    // OnCreate reaches the module in Load. Null changes nothing.
    if (text && m_module) m_module->SetHintText(text);
    if (text) m_hint = text;
    return S_OK;
  }
  HRESULT put_maskFont(const wchar_t* font) override {
    if (font) m_maskFont = font;
    return S_OK;
  }
  HRESULT get_safeEditInUse(int* inUse) override {
    if (!inUse) return E_POINTER;
    *inUse = m_inUse;
    return S_OK;
  }

  // ---- element operations the control follows
  HRESULT SetAttribute(const wchar_t* name, const wchar_t* value) override {
    HRESULT hr = Inner()->SetAttribute(name, value);
    const std::wstring key = name ? name : L"";
    if (key == L"limitLength" && value) {
      // Text that is not a number and negative values both become 0: "16" gives 16, "-5" gives 0
      // and "abc" gives 0. The value is kept even without a module, for OnCreate to apply.
      m_limit = std::max(0, static_cast<int>(wcstol(value, nullptr, 10)));
      if (m_module)
        m_module->SetLimitLength(m_limit);
      else
        Report("!\"CAFPwdSafeEdit::put_limitLength | m_pISafeEdit is null\"");
    } else if (key == L"font" && value) {
      put_maskFont(value);
    }
    return hr;
  }
  HRESULT SetHidden(BOOL hidden) override {
    HRESULT hr = Inner()->SetHidden(hidden);
    UpdateVisibility();
    return hr;
  }
  HRESULT SetEnabled(BOOL enabled) override {
    HRESULT hr = Inner()->SetEnabled(enabled);
    // The module takes the opposite sense, disabled instead of enabled. The UpdateVisibility call
    // that follows also hides its window while the element is disabled.
    if (m_module) m_module->SetDisabled(!enabled);
    UpdateVisibility();
    return hr;
  }
  HRESULT SetRect(const RECT* rect) override {
    HRESULT hr = Inner()->SetRect(rect);
    Place();
    return hr;
  }
  HRESULT SetSize(LONG width, LONG height) override {
    HRESULT hr = Inner()->SetSize(width, height);
    Place();
    return hr;
  }
  HRESULT SetPos(LONG x, LONG y) override {
    HRESULT hr = Inner()->SetPos(x, y);
    Place();
    return hr;
  }
  // Once a module is loaded this is the module's own window, not the window the element sits in.
  // Code that needs the latter goes through GetHostWindow.
  HWND GetHWND() override {
    return m_module ? m_module->GetEditWindow() : Inner()->GetHWND();
  }
  HRESULT SetFocus() override {
    Inner()->SetFocus();
    if (!m_module) return NoModule("!\"CAFPwdSafeEdit::SetFocus | m_pISafeEdit is null\"");
    m_module->TakeFocus();
    return S_OK;
  }

  // Mouse and key messages are marked handled because input belongs to the module's window. A size
  // change moves that window but stays unhandled, so others can still act on it.
  LRESULT OnVeldMessage(IVeldElement*, UINT message, WPARAM wParam, LPARAM, BOOL& handled) {
    handled = FALSE;
    switch (message) {
      case VeldMsg::kMouseEnter:
      case VeldMsg::kMouseLeave:
      case VeldMsg::kLButtonDown:
      case VeldMsg::kLButtonUp:
      case VeldMsg::kClick:
      case VeldMsg::kKeyDown:
        handled = TRUE;
        break;
      case VeldMsg::kSizeChanged:
        Place();
        break;
      case 1001:
        SetFocus();
        break;
      case 1003:
        m_focused = wParam != 0;
        break;
      default:
        break;
    }
    return 0;
  }

  // ---- IVaulteditSink
  void OnVaulteditEvent(int code) override {
    switch (code) {
      case kVltChanged:
        Fire(PwdEditEvent::kChanged, nullptr);
        break;
      case kVltFocus:
        // The flag is set before UpdateVisibility, whose queued Caps Lock check reads it. Focus is
        // given to Inner() directly, because the control's own SetFocus would call TakeFocus on
        // the module that has just reported having it.
        m_focused = true;
        Inner()->SetFocus();
        UpdateVisibility();
        Fire(PwdEditEvent::kFocus, nullptr);
        break;
      case kVltFocusLost:
        m_focused = false;
        UpdateVisibility();
        Fire(PwdEditEvent::kFocusLost, nullptr);
        break;
      case kVltEnter:
      case kVltTab: {
        CZentComPtr<IZentData> data;
        data.Attach(Util::Data::CreateZentData());
        if (data) data->PutInt(L"key", code == kVltEnter ? 13 : 9);
        Fire(PwdEditEvent::kKey, data);
        break;
      }
      case 7:
        UpdateVisibility();
        break;
      default:
        break;
    }
  }

  void OnAsyncCallback(UINT id) {
    if (id == kCheckCapsLock) CheckCapsLock();
  }

 private:
  HRESULT NoModule(const char* what) {
    Report(what);
    return E_FAIL;
  }
  void Fire(UINT id, IZentData* data) { Inner()->FireEvent(id, data); }

  HWND GetHostWindow() { return Inner()->GetHWND(); }

  // The login panel's one-time flag: read, then cleared.
  static bool ReadAndResetPanelFlag() {
    CZentComPtr<IZentSettingService> settings;
    Util::Core::GetService(__uuidof(IZentSettingService), &settings);
    CZentComPtr<IZentRegistryKey> section;
    if (!settings || FAILED(settings->OpenSection("LoginPanel", FALSE, &section)) || !section) {
      Report("!\"LoginPanel settings\"");
      return false;
    }
    DWORD flag = 0;
    if (FAILED(section->GetDWord("SetLoginPanelLoadPwdFlag", &flag))) flag = 0;
    section->SetDWord("SetLoginPanelLoadPwdFlag", 0);
    return flag != 0;
  }

  // Takes a module through Init, the certificate check and Start, in that order. The chain stops
  // at the first failure, so a module whose certificate is rejected is not started. On failure the
  // module is shut down and released here and m_module stays null; on success m_module holds the
  // reference until Unload.
  HRESULT Load(HWND host) {
    IVaultedit* module = nullptr;
    if (pwdedit::GetModule(&module) != 0 || !module) return E_FAIL;
    VaulteditParams params;
    params.host = host;
    params.fontHeight = Util::Veld::DPI::ScaleX(16);
    BYTE certificate[kCertificateBytes] = {};
    // Goes in as the buffer size and comes back as the certificate's length, which is why the
    // range is tested before the bytes are checked.
    int length = kCertificateBytes;
    bool ok = module->Init(&params) >= 0 && module->GetCertificate(certificate, &length) >= 0 &&
              length > 0 && length <= kCertificateBytes &&
              vaultedit::CheckCertificate(certificate, length) && module->Start() >= 0;
    if (!ok) {
      module->Uninit();
      module->Release();
      return E_FAIL;
    }
    m_module = module;
    if (!m_hint.empty()) m_module->SetHintText(m_hint.c_str());
    return S_OK;
  }
  void Unload() {
    if (!m_module) return;
    // The sink is detached before Uninit, so an event raised during shutdown cannot call back into
    // the control. Clearing m_module at the end makes a second call, such as the destructor's
    // after OnDestroy, do nothing.
    m_module->SetSink(nullptr);
    m_module->Uninit();
    m_module->Release();
    m_module = nullptr;
  }

  // The module's window over the element's content box, in the host window's coordinates.
  void Place() {
    if (!m_module || !Inner()) return;
    CDPIScaleIgnoreHelper noScaling;
    RECT rect{}, padding{}, window{};
    Inner()->GetWindowRect(&rect);
    Inner()->GetPadding(&padding);
    CZentComPtr<IVeldElement> top = TopElement();
    if (top) top->GetWindowRect(&window);
    // Screen positions become window positions by subtracting the top element's origin. With the
    // box at 300, the window at 100 and a left padding of 4, x is 204. A box 200 wide with 4 of
    // padding on both sides gives a width of 192; wider boxes stop at 500, and a box smaller than
    // its padding gives 0, not a negative size.
    const LONG x = rect.left - window.left + padding.left;
    const LONG y = rect.top - window.top + padding.top;
    const LONG width = std::min(kMaxModuleWidth,
                                std::max<LONG>(0, rect.right - rect.left - padding.left - padding.right));
    const LONG height = std::min(kMaxModuleHeight,
                                 std::max<LONG>(0, rect.bottom - rect.top - padding.top - padding.bottom));
    m_module->Move(x, y, width, height);
  }
  CZentComPtr<IVeldElement> TopElement() {
    CZentComPtr<IVeldElement> at(static_cast<IVeldElement*>(this));
    for (;;) {
      CZentComPtr<IVeldElement> parent;
      if (FAILED(at->GetParent(&parent)) || !parent) return at;
      at = parent;
    }
  }

  // Shown within its window: the box and every container up to the window itself; the
  // module's window lives inside the host window and shows and hides with it.
  bool VisibleInWindow() {
    if (Inner()->IsHidden()) return false;
    CZentComPtr<IVeldElement> at;
    Inner()->GetParent(&at);
    while (at) {
      CZentComPtr<IVeldElement> parent;
      at->GetParent(&parent);
      if (!parent) break;  // the window
      if (at->IsHidden()) return false;
      at = parent;
    }
    return true;
  }

  // Must run after anything that changes hidden, enabled or focus state. The Caps Lock check is
  // queued and not run directly, so it sees the state as it stands once the current call has
  // finished.
  void UpdateVisibility() {
    if (!m_module) return;
    m_module->Show(VisibleInWindow() && Inner()->IsEnabled());
    ZentTimer::SetAsyncCallback(&m_async, kCheckCapsLock);
  }

  void CheckCapsLock() {
    const bool show = VisibleInWindow() && pwdedit::CapsLockOn() && m_focused && m_capsTipEnabled;
    if (!show) {
      CloseCapsTip();
      return;
    }
    // An open bubble is replaced, not reused, so the new one is placed by the element's current
    // rectangle.
    CloseCapsTip();
    Util::Veld::CreateObject(veld::ClsidBubbleTip(), &m_capsTip);
    if (!m_capsTip) return;
    m_capsTip->Bind(static_cast<IVeldElement*>(this));
    m_capsTip->SetAnchor(L"TOPLEFT");
    m_capsTip->SetStyle(L"YellowBubbleTip");
    m_capsTip->SetText(ZentLoadString(L"LoginPanel_CapslockOpen"));
    RECT rect{};
    Inner()->GetWindowRect(&rect);
    // The bubble points 12 below the middle of the box: with top 100 and bottom 130, y is 100 + 12
    // + 15 = 127.
    m_capsTip->SetPos(rect.left + 28, rect.top + 12 + (rect.bottom - rect.top) / 2);
    m_capsTip->ShowTip();
  }
  void CloseCapsTip() {
    if (!m_capsTip) return;
    m_capsTip->HideTip();
    m_capsTip->Destroy();
    m_capsTip.Release();
  }

  // Owned reference, released in Unload. Null means not created, failed to load or already
  // destroyed.
  IVaultedit* m_module = nullptr;
  CZentAsyncCallback<CAFPwdSafeEdit> m_async;
  CZentComPtr<IVeldBubbleTip> m_capsTip;
  std::wstring m_hint, m_maskFont;
  CZentStringW m_loadFailPrompt, m_loadFailText;
  int m_limit = 0;
  bool m_focused = false;
  int m_capsTipEnabled = 1;
  // Starts at 1 and drops to 0 when the load fails while the panel's one-time flag was set.
  int m_inUse = 1;
};

}  // namespace

IClassFactory* CreatePwdSafeEditFactory() { return new com::TClassFactory<CAFPwdSafeEdit>(); }

}  // namespace GUI
}  // namespace VurUrar
