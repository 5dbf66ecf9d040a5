/*
 * Builds an advertising bar from a layout, fills it from a fetched configuration, and decides
 * whether it may appear beside the notice strip. InitAdvertisingBar starts the fetch; its answer
 * reaches OnBarConfig, which creates the bar, fills it and then tries to show it. The coordinator
 * owns both bar and ad manager, and shown and clicked reports leave through Report.
 */
#include "TavlenFrontend/mainwnd/BarCoorDinate.h"

#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/mainwnd/MainUtil.h"
#include "TavlenFrontend/mainwnd/YellowBar.h"
#include "TavlenFrontend/mainwnd/YellowBarData.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

using namespace mainwnd;

namespace {
const wchar_t kLayout[] = L"platformxtml:MainFrame.xml|AdvertisingBar";
constexpr int kShownReport = 101;
constexpr int kClickReport = 102;
}  // namespace

// ---- the bar ----------------------------------------------------------------------------------

CAdvertisingBar::~CAdvertisingBar() {
  // The handlers capture this, so they are detached before the element they listen to is
  // destroyed.
  m_events.RemoveAllListeners();
  if (m_root) m_root->Destroy();
}

// Returns 0 whether or not the layout could be built, so callers test Root() instead. A second
// call drops the earlier element with its handlers and builds a new one.
int CAdvertisingBar::Create(IVeldElement* parent, int) {
  if (m_root) {
    m_events.RemoveAllListeners();
    m_root->Destroy();
    m_root = nullptr;
  }
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
  if (!m_root) return 0;
  m_image = Child(m_root, L"tipsVipImg");
  m_text = Child(m_root, L"TipsDesStatic");
  m_jump = Child(m_root, L"TipsJumpStatic");
  m_close = Child(m_root, L"TipsCloseBtn");
  m_events.AddFunction(m_jump, VeldEvent::kClick, [this](IUnknown*, UINT, IZentData*) {
    OnJumpClick();
    return S_OK;
  });
  m_events.AddFunction(m_close, VeldEvent::kClick, [this](IUnknown*, UINT, IZentData*) {
    OnCloseClick();
    return S_OK;
  });
  if (parent) parent->InsertChild(m_root, 0);
  return 0;
}

// Needs a successful Create first: without a root the configuration is dropped, not kept for
// later.
void CAdvertisingBar::SetBarConfig(std::shared_ptr<CNvBarConfig> config) {
  if (!config || !config->Right() || !m_root) return;
  if (m_text) m_text->SetAttribute(L"appearance", std::to_wstring(config->descriptionStyle).c_str());
  if (m_jump) m_jump->SetAttribute(L"appearance", std::to_wstring(config->buttonStyle).c_str());
  CZentComPtr<IVeldImage> image;
  if (m_image) m_image->QueryInterface(__uuidof(IVeldImage), reinterpret_cast<void**>(&image));
  if (image) image->SetImage(config->image.c_str());
  SetText(m_text, Utf8(config->description));
  SetText(m_jump, Utf8(config->buttonText));
  m_url = Utf8(config->url);
}

void CAdvertisingBar::Show(bool visible) { mainwnd::ShowElement(m_root, visible); }

void CAdvertisingBar::SetClickCallback(std::function<void()> callback) {
  // After the swap the old callback sits in the local and is destroyed on return, when m_click
  // already holds the new one.
  std::function<void()> previous(std::move(callback));
  m_click.swap(previous);
}

void CAdvertisingBar::OnJumpClick() {
  if (m_click) m_click();
  OpenServiceNotifyPage(m_url, false);
}

// Closing only hides the element; it stays built, so TryShowAdvertisingBar can show it again.
void CAdvertisingBar::OnCloseClick() { Show(false); }

// ---- the coordinator -------------------------------------------------------------------------

CBarCoorDinator::CBarCoorDinator()
    : m_adManager(new CNvAdManager), m_adBar(std::make_shared<CAdvertisingBar>()) {
  m_adBar->SetClickCallback([this] { Report(kClickReport); });
}

CBarCoorDinator::~CBarCoorDinator() {
  // The bar goes first because its click callback calls Report, which uses the ad manager.
  m_adBar.reset();
  m_yellowBar.reset();
  m_config.reset();
  m_adManager.reset();
}

// A test sink replaces the manager: a code goes to one of them, not to both.
void CBarCoorDinator::Report(int code) {
  if (m_reportSink)
    m_reportSink(code);
  else if (m_adManager)
    m_adManager->ReportNalvoAd(code);
}

void CBarCoorDinator::SetYellowBar(std::shared_ptr<CYellowBar> bar) {
  m_yellowBar = std::move(bar);
  if (!m_yellowBar) return;
  m_yellowBar->SetShownCallback([this](int shown) {
    // Only a non-zero value acts, so hiding the strip does not bring the advertising bar back.
    if (shown == 0 || !m_adBar) return;
    Tavkit::FrontendLog(1, L"CBarCoorDinator", L"SetYellowBar",
                        L"收到小黄条正在展示，关闭Nalvo广告");
    m_adBar->Show(false);
  });
}

void CBarCoorDinator::InitAdvertisingBar(IVeldElement* parent) {
  if (!m_adManager) return;
  // The parent is held as a plain pointer until the answer comes, so it must live that long.
  m_adManager->FetchNalvoAd(
      [this, parent](std::shared_ptr<CNvBarConfig> config) { OnBarConfig(std::move(config), parent); });
}

void CBarCoorDinator::OnBarConfig(std::shared_ptr<CNvBarConfig> config, IVeldElement* parent) {
  if (!config) return;
  m_config = config;
  if (!m_adBar) return;
  // Create comes before SetBarConfig, which does nothing without a root.
  m_adBar->Create(parent, 0);
  m_adBar->SetBarConfig(config);
  TryShowAdvertisingBar();
}

void CBarCoorDinator::TryShowAdvertisingBar() {
  if (m_yellowBar && m_yellowBar->IsVisible()) {
    Tavkit::FrontendLog(1, L"CBarCoorDinator", L"TryShowAdvertisingBar",
                        L"小黄条正在展示，不能展示Nalvo广告");
    return;
  }
  if (!m_adBar || !m_adBar->Root()) return;
  m_adBar->Show(true);
  // The shown report is sent on each pass that gets here, not just the first.
  Report(kShownReport);
}

}  // namespace GUI
}  // namespace VurUrar
