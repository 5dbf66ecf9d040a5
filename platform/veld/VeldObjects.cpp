// Objects by class id, the toolkit's services, display scaling and the start-up registration.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/com/object.h"
#include "platform/com/registry.h"
#include "platform/veld/VeldLayout.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentFS.h"

namespace veld {

namespace {

// Creates a node of one kind that also answers the class id it was created by.
class CNodeFactory : public com::TComObject<CNodeFactory, IClassFactory> {
 public:
  // The class id is kept beside the kind because several ids share one kind: the text, text
  // primitive and rich text ids all create Kind::kText nodes, so the kind alone would not tell
  // which id was asked for.
  CNodeFactory(Kind kind, const CLSID& clsid) : m_kind(kind), m_clsid(clsid) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;  // custom controls wrap, they do not aggregate
    CVeldNode* node = CVeldNode::Create(m_kind, &m_clsid);
    // Tests the class id rather than the kind, and runs before the caller gets any pointer, so the
    // node is never seen without this setting.
    if (m_clsid == ClsidStackPanel()) node->SetOrientation(1);
    // A successful query adds the caller's reference, and the Release below gives up the creation
    // one. If the interface is not supported, that Release drops the only reference this method
    // holds and the error is returned.
    HRESULT hr = node->QueryInterface(iid, object);
    node->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  Kind m_kind;
  CLSID m_clsid;
};

// Pictures made from bytes, by reference, while their picture objects live.
std::mutex g_memoryLock;
// Weak pointers keep the table from prolonging a picture's life: the bytes belong to the
// CVeldPicture that loaded them. This table and the counter below are touched only under
// g_memoryLock.
std::map<std::wstring, std::weak_ptr<const std::string>> g_memoryPictures;
uint64_t g_nextMemoryPicture = 0;

// Each byte is widened to unsigned before shifting, since a top byte of 0x80 or more would
// overflow a signed int. The bytes 00 00 01 00 give 256.
uint32_t BigEndian32(const BYTE* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A picture loaded from a theme reference or from bytes.
class CVeldPicture : public com::TComObject<CVeldPicture, IVeldPicture> {
 public:
  explicit CVeldPicture(IUnknown* outer) : TComObject(outer) {}
  ~CVeldPicture() override { Forget(); }
  // Forget must run before m_reference is overwritten, because it uses the old reference as the
  // key to erase. A failed load still keeps the new reference text but leaves the path empty, so
  // IsLoaded then reports false.
  HRESULT Load(const wchar_t* reference) override {
    CZentStringW path;
    Forget();
    m_reference = reference ? reference : L"";
    m_path.clear();
    if (!reference || !FS::ConvertToPureFile(reference, path) ||
        !FS::IsFileExist((std::wstring(L"OSRoot:") + path.GetString()).c_str()))
      return E_FAIL;
    m_path = path.GetString();
    return S_OK;
  }
  HRESULT GetReference(BSTR* reference) override { return PutText(m_reference, reference); }
  HRESULT GetPath(BSTR* path) override { return PutText(m_path, path); }
  BOOL IsLoaded() override { return !m_path.empty() || m_bytes; }
  // Bytes are checked first, so a rejected buffer leaves the current picture as it was. Accepted
  // bytes are copied, and the caller may free its buffer afterwards.
  HRESULT LoadFromBytes(const BYTE* data, DWORD length) override {
    if (!data || !IsAcceptablePng(data, length)) return E_INVALIDARG;
    Forget();
    m_path.clear();
    m_bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), length);
    // Taken only after Forget has returned, as Forget locks the same non-recursive mutex and would
    // otherwise deadlock.
    std::lock_guard<std::mutex> lock(g_memoryLock);
    // The counter is raised before use and never reused, so the first picture in the process is
    // "memory:picture/1" and a reloaded one gets a new reference; the old one stops resolving.
    m_reference = L"memory:picture/" + std::to_wstring(++g_nextMemoryPicture);
    g_memoryPictures[m_reference] = m_bytes;
    return S_OK;
  }

 private:
  // Does nothing for a picture loaded from a theme reference, which has no table entry. Otherwise
  // m_reference must still be the key LoadFromBytes stored.
  void Forget() {
    if (!m_bytes) return;
    std::lock_guard<std::mutex> lock(g_memoryLock);
    g_memoryPictures.erase(m_reference);
    m_bytes.reset();
  }

  std::wstring m_reference, m_path;
  std::shared_ptr<const std::string> m_bytes;
};

// The window host object: a named message-only window whose messages go to a handler.
class CVeldMessageWindow : public com::TComObject<CVeldMessageWindow, IVeldMessageWindow> {
 public:
  explicit CVeldMessageWindow(IUnknown* outer) : TComObject(outer) {}
  ~CVeldMessageWindow() override {
    if (m_hwnd) DestroyWindow(m_hwnd);
  }
  HRESULT SetName(const wchar_t* name) override {
    m_name = name ? name : L"";
    return S_OK;
  }
  HRESULT GetName(BSTR* name) override { return PutText(m_name, name); }
  // Before Create has succeeded this yields a null handle with S_FALSE, which SUCCEEDED accepts,
  // so callers need to look at the handle itself.
  HRESULT GetHWND(HWND* hwnd) override {
    if (!hwnd) return E_POINTER;
    *hwnd = m_hwnd;
    return m_hwnd ? S_OK : S_FALSE;
  }
  // All arguments are ignored; the window takes its title from SetName, which therefore has to be
  // called beforehand. A second call while the window exists changes nothing and returns S_FALSE.
  HRESULT Create(HWND, const wchar_t*, DWORD, DWORD, int, int, int, int) override {
    if (m_hwnd && IsWindow(m_hwnd)) return S_FALSE;
    // The class is registered once per process, on first use. The result is remembered, so after a
    // failed registration each later Create returns E_FAIL without trying again.
    static bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &Proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"VeldMessageWindow";
      return RegisterClassExW(&wc) != 0;
    }();
    if (!registered) return E_FAIL;
    m_hwnd = CreateWindowExW(0, L"VeldMessageWindow", m_name.c_str(), 0, 0, 0, 0, 0, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!m_hwnd) return E_FAIL;
    // Proc finds its object through this slot. Messages sent during CreateWindowExW, such as
    // WM_CREATE, arrive while it is still null and get default handling, so the handler does not
    // see them.
    SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return S_OK;
  }
  HRESULT SetMessageHandler(IVeldMessageHandler* handler) override {
    m_handler = handler;
    return S_OK;
  }

 private:
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CVeldMessageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && self->m_handler && message != WM_DESTROY) {
      BOOL handled = FALSE;
      // The local pointer holds the handler for the length of the call, even if OnMessage replaces
      // it through SetMessageHandler. Nothing reads self after the call.
      CZentComPtr<IVeldMessageHandler> handler = self->m_handler;
      LRESULT result = handler->OnMessage(nullptr, message, wParam, lParam, &handled);
      if (handled) return result;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }

  std::wstring m_name;
  HWND m_hwnd = nullptr;
  CZentComPtr<IVeldMessageHandler> m_handler;
};

// The process's event service: a supporter without an element.
class CVeldEventService : public com::TComObject<CVeldEventService, IVeldEventService> {
 public:
  // Listener bookkeeping is left to a private element node, to which the three methods below
  // forward.
  CVeldEventService() { m_node.Attach(CVeldNode::Create(Kind::kElement)); }
  HRESULT AddEventListener(UINT id, IVeldEventListener* listener) override {
    return m_node->AddEventListener(id, listener);
  }
  HRESULT RemoveEventListener(UINT id, IVeldEventListener* listener) override {
    return m_node->RemoveEventListener(id, listener);
  }
  HRESULT FireEvent(UINT id, IZentData* data) override { return m_node->FireEvent(id, data); }

 private:
  CZentComPtr<CVeldNode> m_node;
};

class CVeldHostFrameService : public com::TComObject<CVeldHostFrameService, IVeldHostFrameService> {
 public:
  HRESULT GetHostFrame(IVeldElement** frame) override {
    if (!frame) return E_POINTER;
    *frame = nullptr;
    // A destroyed frame is dropped lazily, on the next request, and is then reported like one that
    // was never set: null with S_FALSE.
    if (m_frame && m_frame->IsDestroyed()) m_frame.Release();
    if (!m_frame) return S_FALSE;
    return m_frame.CopyTo(frame);
  }
  HRESULT SetHostFrame(IVeldElement* frame) override {
    m_frame = frame;
    return S_OK;
  }

 private:
  CZentComPtr<IVeldElement> m_frame;
};

void RegisterNodeClass(const CLSID& clsid, Kind kind) {
  CZentComPtr<IClassFactory> factory;
  factory.Attach(new CNodeFactory(kind, clsid));
  com::RegisterClassFactory(clsid, factory);
}

template <class T>
void RegisterClass(const CLSID& clsid) {
  CZentComPtr<IClassFactory> factory;
  factory.Attach(new com::TClassFactory<T>());
  com::RegisterClassFactory(clsid, factory);
}

int g_dpiX = 96, g_dpiY = 96;
thread_local int t_ignoreDepth = 0;

}  // namespace
// Checks the header only; pixel data and checksums are not examined. The minimum is 29 bytes: 8 of
// signature, 8 for the chunk's length and type, 13 of IHDR data. That makes the reads up to offset
// 23 valid.
bool IsAcceptablePng(const BYTE* data, size_t length) {
  static const BYTE kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Signature, then the first chunk: length 13, type IHDR, width and height.
  if (!data || length < 8 + 8 + 13 || length > kMaxPictureBytes) return false;
  if (memcmp(data, kSignature, 8) != 0) return false;
  if (BigEndian32(data + 8) != 13 || memcmp(data + 12, "IHDR", 4) != 0) return false;
  const uint32_t width = BigEndian32(data + 16), height = BigEndian32(data + 20);
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide;
}

// Returns a copy, so the result outlives the picture. An unknown reference, or one whose picture
// has gone, gives an empty string.
std::string PictureBytes(const std::wstring& reference) {
  std::lock_guard<std::mutex> lock(g_memoryLock);
  auto it = g_memoryPictures.find(reference);
  if (it == g_memoryPictures.end()) return std::string();
  auto bytes = it->second.lock();
  return bytes ? *bytes : std::string();
}

}  // namespace veld

namespace Util {
namespace Veld {

using namespace ::veld;

// Both creation functions below call this first, so callers need no start-up order of their own.
// Concurrent first callers wait until the registration has finished.
void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    const struct {
      const CLSID& (*id)();
      Kind kind;
    } classes[] = {
        {ClsidStackPanel, Kind::kStackPanel},
        {ClsidImage, Kind::kImage},
        {ClsidText, Kind::kText},
        {ClsidMenu, Kind::kMenu},
        {ClsidDropDownItem, Kind::kDropDownItem},
        {ClsidBubbleTip, Kind::kBubbleTip},
        {ClsidTreeLabelEdit, Kind::kEdit},
        {ClsidTextPrimitive, Kind::kText},
        {ClsidScrollView, Kind::kPanel},
        {ClsidRichText, Kind::kText},
        {ClsidCheckButton, Kind::kCheckBox},
        {ClsidButton, Kind::kButton},
        {ClsidComboItem, Kind::kDropDownItem},
        {ClsidElement, Kind::kElement},
        {ClsidPanel, Kind::kPanel},
        {ClsidStandardWindow, Kind::kWindow},
        {ClsidLink, Kind::kLink},
        {ClsidEdit, Kind::kEdit},
        {ClsidAccountEdit, Kind::kAccountEdit},
        {ClsidProgressBar, Kind::kProgressBar},
        {ClsidListView, Kind::kListView},
        {ClsidTree, Kind::kTree},
        {ClsidMenuItem, Kind::kMenuItem},
        {ClsidWebCtrl, Kind::kWebCtrl},
        {ClsidCombo, Kind::kCombo},
        {ClsidCheckBox, Kind::kCheckBox},
    };
    for (const auto& c : classes) RegisterNodeClass(c.id(), c.kind);
    RegisterClass<CVeldPicture>(ClsidPicture());
    RegisterClass<CVeldMessageWindow>(ClsidMessageWindow());
    CZentComPtr<IVeldEventService> events;
    events.Attach(new CVeldEventService());
    Util::Core::GetPlatformCore()->RegisterService(__uuidof(IVeldEventService), events);
    CZentComPtr<IVeldHostFrameService> frames;
    frames.Attach(new CVeldHostFrameService());
    Util::Core::GetPlatformCore()->RegisterService(__uuidof(IVeldHostFrameService), frames);
  });
}

// On success the caller owns a reference to the root, whether or not a parent was given. If the
// parent refuses the child, the new tree is released and the caller gets null with the parent's
// error.
HRESULT RawCreateVeldElementByXtml(const wchar_t* reference, IVeldElement** root,
                                   IVeldElement* parent, IUnknown*, int) {
  Initialize();
  if (!root) return E_POINTER;
  *root = nullptr;
  if (!reference) return E_INVALIDARG;
  HRESULT hr = BuildLayout(reference, root);
  if (FAILED(hr)) return hr;
  if (parent) {
    hr = parent->AddChild(*root);
    if (FAILED(hr)) {
      (*root)->Release();
      *root = nullptr;
    }
  }
  return hr;
}

HRESULT CreateObject(REFCLSID clsid, REFIID iid, void** object, IZentData* createData) {
  Initialize();
  if (!object) return E_POINTER;
  *object = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object);
  // Success with a null object is turned into E_FAIL, so S_OK from here means a usable pointer.
  if (FAILED(hr) || !*object) return FAILED(hr) ? hr : E_FAIL;
  if (createData) {
    // Create data is set after construction and only on nodes. For other objects, where NodeOf
    // yields null, it is dropped and the call still succeeds.
    CVeldNode* node = NodeOf(static_cast<IUnknown*>(*object));
    if (node) node->SetCreateData(createData);
  }
  return S_OK;
}

namespace DPI {
// The product is formed in 64 bits so large values do not overflow before the division, which
// truncates toward zero: at 120 dpi, 5 becomes 6 (from 6.25) and -5 becomes -6.
int ScaleX(int x) {
  return t_ignoreDepth ? x : static_cast<int>(static_cast<int64_t>(x) * g_dpiX / 96);
}
int ScaleY(int y) {
  return t_ignoreDepth ? y : static_cast<int>(static_cast<int64_t>(y) * g_dpiY / 96);
}
// Zero or negative values fall back to 96, which makes scaling the identity.
void SetDpi(int dpiX, int dpiY) {
  g_dpiX = dpiX > 0 ? dpiX : 96;
  g_dpiY = dpiY > 0 ? dpiY : 96;
}
}  // namespace DPI

}  // namespace Veld
}  // namespace Util

// A depth rather than a flag lets helpers nest: scaling resumes when the outermost one ends. The
// depth is per thread, so a helper must be destroyed on the thread that made it.
CDPIScaleIgnoreHelper::CDPIScaleIgnoreHelper() { ++veld::t_ignoreDepth; }
CDPIScaleIgnoreHelper::~CDPIScaleIgnoreHelper() { --veld::t_ignoreDepth; }
