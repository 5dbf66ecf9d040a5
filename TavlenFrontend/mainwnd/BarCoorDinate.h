#pragma once
// The advertising bar of the main window and the coordinator that keeps it away from the
// notice strip: the bar shows only while the strip is hidden, and hides when the strip shows.
//
//   auto coordinator = std::make_shared<CBarCoorDinator>();   // makes the ad manager and bar
//   coordinator->SetYellowBar(yellowBar);                      // hides the bar when it shows
//   coordinator->InitAdvertisingBar(mainRoot);                 // asks the ad manager
//
// The ad manager delivers the advertisement of a local file on the next turn of the loop
// (platform/zentcommon/UiProcess.h); without one the bar stays unbuilt.  UI thread only.
#include <functional>
#include <memory>

#include "TavlenFrontend/frontend_export.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/UiProcess.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace VurUrar {
namespace GUI {

class CYellowBar;

class TAVLEN_FRONTEND_EXPORT CAdvertisingBar {
 public:
  CAdvertisingBar() = default;
  ~CAdvertisingBar();
  CAdvertisingBar(const CAdvertisingBar&) = delete;
  CAdvertisingBar& operator=(const CAdvertisingBar&) = delete;

  int Create(IVeldElement* parent, int reserved);
  // Shows the configuration when it is usable.
  void SetBarConfig(std::shared_ptr<CNvBarConfig> config);
  void Fill(std::shared_ptr<CNvBarConfig> config) { SetBarConfig(std::move(config)); }
  void Show(bool visible);
  bool IsShown() const { return m_root && !m_root->IsHidden(); }
  void SetClickCallback(std::function<void()> callback);
  IVeldElement* Root() const { return m_root; }
  const std::wstring& Url() const { return m_url; }

  void OnJumpClick();
  void OnCloseClick();

 private:
  CZentComPtr<IVeldElement> m_root, m_image, m_text, m_jump, m_close;
  veld::CVeldEventListenerHelper<CAdvertisingBar> m_events{this};
  std::function<void()> m_click;
  std::wstring m_url;
};

class TAVLEN_FRONTEND_EXPORT CBarCoorDinator {
 public:
  CBarCoorDinator();
  ~CBarCoorDinator();
  CBarCoorDinator(const CBarCoorDinator&) = delete;
  CBarCoorDinator& operator=(const CBarCoorDinator&) = delete;

  void SetYellowBar(std::shared_ptr<CYellowBar> bar);
  void InitAdvertisingBar(IVeldElement* parent);
  // A configuration delivered by the ad manager (an empty one changes nothing).
  void OnBarConfig(std::shared_ptr<CNvBarConfig> config, IVeldElement* parent);
  void TryShowAdvertisingBar();

  CAdvertisingBar* AdvertisingBar() const { return m_adBar.get(); }
  std::shared_ptr<CNvBarConfig> Config() const { return m_config; }
  // The ad manager's reports (tests replace the manager's sink).
  void SetReportSinkForTesting(std::function<void(int)> sink) { m_reportSink = std::move(sink); }

 private:
  void Report(int code);

  std::unique_ptr<CNvAdManager> m_adManager;
  std::shared_ptr<CNvBarConfig> m_config;
  std::shared_ptr<CYellowBar> m_yellowBar;
  std::shared_ptr<CAdvertisingBar> m_adBar;
  std::function<void(int)> m_reportSink;
};

}  // namespace GUI
}  // namespace VurUrar
