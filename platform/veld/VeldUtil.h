#pragma once
// The toolkit's entry points: trees from layouts, objects by class id, display scaling, and the
// start-up call that registers the toolkit's classes and services with the platform core.
//
//   Util::Veld::Initialize();                        // once, by the host, on the UI thread
//   CZentComPtr<IVeldElement> root;
//   Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:Notify.xml|NotifyWnd", &root, nullptr,
//   nullptr, 0); CZentComPtr<IVeldMenu> menu; Util::Core::CreateObject(veld::kClsidMenu,
//   (void**)&menu);   // class id = interface id
//
// Objects created by class id answer that id as the interface of their kind, so either the
// kind's interface id or the class id may be asked for.  The services: the event service
// {77742D36-...} (IVeldEventService) and the host frame service {D7E7F331-...}
// (IVeldHostFrameService), through Util::Core::GetService.
#include <memory>
#include <string>

#include "platform/veld/VeldInterfaces.h"

namespace veld {

// Class ids of the standard elements and objects.
#define VELD_CLASS_ID(name, text)                        \
  inline const CLSID& name() {                           \
    static GUID storage;                                 \
    static std::atomic<bool> parsed{false};              \
    return ::com::GuidConstant(text, &storage, &parsed); \
  }
VELD_CLASS_ID(ClsidStackPanel, "{FCAA4CE1-0CCE-4D72-BC81-E95F3CCB86D9}")
VELD_CLASS_ID(ClsidImage, "{A280366E-B916-4930-9027-24D7F60134F3}")
VELD_CLASS_ID(ClsidText, "{CEE5ADED-CDE8-4977-AB89-F83DD988F4B2}")
VELD_CLASS_ID(ClsidMenu, "{99191728-BEDC-4D94-ADB2-B530E6CA691B}")
VELD_CLASS_ID(ClsidDropDownItem, "{52597663-A284-47DD-A07F-FA8153B88930}")
VELD_CLASS_ID(ClsidBubbleTip, "{22558A5E-1F6A-4FCF-916F-AF7F5CF6D745}")
VELD_CLASS_ID(ClsidTreeLabelEdit, "{8C396638-81AF-42CF-AC98-93E00457D256}")
VELD_CLASS_ID(ClsidTextPrimitive, "{69AD07EA-62E0-4E59-BC30-2DA4A934A1E5}")
VELD_CLASS_ID(ClsidPicture, "{40C0A0B4-33E3-4091-AE36-918F9C09E350}")
VELD_CLASS_ID(ClsidMessageWindow, "{4FF1A1C0-C91E-4322-A068-77DA38B1C3D4}")
VELD_CLASS_ID(ClsidScrollView, "{CB4897C9-C0C8-415D-8ECC-901BA31B870F}")
VELD_CLASS_ID(ClsidRichText, "{84C8769A-EEBB-4304-BC37-1420E5766AE9}")
VELD_CLASS_ID(ClsidCheckButton, "{A51E769A-A00A-4164-93C4-E4042A97B3ED}")
VELD_CLASS_ID(ClsidButton, "{70551436-19C4-4F25-BFC8-322D86AE1A9C}")
VELD_CLASS_ID(ClsidComboItem, "{5A1B3A40-1618-42D7-9609-EE66DA0F0943}")
// Ours, for the kinds no caller names by id (custom controls wrap them by these).
VELD_CLASS_ID(ClsidElement, "{918B4EF4-BF80-461A-B064-8A525D2256DC}")
VELD_CLASS_ID(ClsidPanel, "{1F57003C-1030-4469-84CE-B7958BB044D0}")
VELD_CLASS_ID(ClsidStandardWindow, "{5B1F2B6F-5F73-465D-863E-3C7B033B22B4}")
VELD_CLASS_ID(ClsidLink, "{E989982E-999C-4B74-BF5D-981B6FAAAE82}")
VELD_CLASS_ID(ClsidEdit, "{5D15D47E-C989-46DD-8215-A584BE4C6B1E}")
VELD_CLASS_ID(ClsidAccountEdit, "{F3745B6B-082A-46D3-A8EF-1A0E6A5FB726}")
VELD_CLASS_ID(ClsidProgressBar, "{DE42BB5C-F773-426D-97D1-EE5EC2BBCE49}")
VELD_CLASS_ID(ClsidListView, "{8E3D1CA1-A12F-4938-A7D2-303923383CD9}")
VELD_CLASS_ID(ClsidTree, "{DB3DAE5B-39DD-4712-9D12-43D54DB317D0}")
VELD_CLASS_ID(ClsidMenuItem, "{C5DA5749-FF2B-49DE-BB5E-CE856D90E357}")
VELD_CLASS_ID(ClsidWebCtrl, "{5D7C4246-C50C-4698-ACAA-135EDB5D7230}")
VELD_CLASS_ID(ClsidCombo, "{28E00BDD-7D9B-4CA8-809D-900DC5A7FEF3}")
VELD_CLASS_ID(ClsidCheckBox, "{F57FC5FB-6316-4283-9814-3C4D8A37EF7D}")
#undef VELD_CLASS_ID

// Pictures from bytes (IVeldPicture::LoadFromBytes): the largest accepted, the largest side.
constexpr DWORD kMaxPictureBytes = 4u << 20;
constexpr uint32_t kMaxPictureSide = 8192;
// True for bytes that start with the PNG signature and a header chunk of sane size.
bool IsAcceptablePng(const BYTE* data, size_t length);
// The bytes behind a "memory:picture/<n>" reference while its picture lives; empty otherwise.
std::string PictureBytes(const std::wstring& reference);

}  // namespace veld

namespace Util {
namespace Veld {

// Registers the classes above with the class tables and the two services with the platform
// core; later calls do nothing.  Every entry point below calls it too.
void Initialize();

// Builds the tree of "platformxtml:<file>|<tree>"; with a parent the root is added to it.
// The caller owns one reference on *root.  core and flags are accepted for the familiar form.
HRESULT RawCreateVeldElementByXtml(const wchar_t* reference, IVeldElement** root,
                                   IVeldElement* parent = nullptr, IUnknown* core = nullptr,
                                   int flags = 0);

// An object by class id; createData becomes the element's creation data.
HRESULT CreateObject(REFCLSID clsid, REFIID iid, void** object, IZentData* createData = nullptr);
template <class I>
HRESULT CreateObject(REFCLSID clsid, I** object, IZentData* createData = nullptr) {
  return CreateObject(clsid, __uuidof(I), reinterpret_cast<void**>(object), createData);
}

namespace DPI {
// Logical pixels (96 per inch) to the display's pixels, unless a CDPIScaleIgnoreHelper of
// this thread is alive.
int ScaleX(int x);
int ScaleY(int y);
// The display's dots per inch (96 unless told; a backend reads the screen's).
void SetDpi(int dpiX, int dpiY);
}  // namespace DPI

}  // namespace Veld
}  // namespace Util

// Suspends scaling on this thread for its lifetime; nests.
class CDPIScaleIgnoreHelper {
 public:
  CDPIScaleIgnoreHelper();
  ~CDPIScaleIgnoreHelper();
  CDPIScaleIgnoreHelper(const CDPIScaleIgnoreHelper&) = delete;
  CDPIScaleIgnoreHelper& operator=(const CDPIScaleIgnoreHelper&) = delete;
};
