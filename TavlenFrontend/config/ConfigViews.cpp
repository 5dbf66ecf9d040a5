/*
 * Binds each view class name used in the layouts to the function that constructs that view, so
 * nothing is built until a layout asks for it.
 */
#include "TavlenFrontend/config/ConfigViews.h"

#include "TavlenFrontend/config/ConfigView.h"
#include "TavlenFrontend/config/ProxySettingView.h"
#include "TavlenFrontend/config/SettingWnd.h"
#include "TavlenFrontend/config/SupportWnd.h"
#include "TavlenFrontend/config/WildcardsWnd.h"

namespace VurUrar {
namespace GUI {

void RegisterConfigViews(CVeldViewFactory* factory) {
  // The string is the part after the @ in a layout id: "ConfigWnd@ConfigView" picks CConfigView.
  factory->AddCreator(L"ConfigView", &CVeldViewFactory::CreateOf<CConfigView>);
  factory->AddCreator(L"VurUrarSetting", &CVeldViewFactory::CreateOf<CVurUrarSetting>);
  factory->AddCreator(L"ProxySetting", &CVeldViewFactory::CreateOf<CProxySettingView>);
  factory->AddCreator(L"WildcardsWnd", &CVeldViewFactory::CreateOf<CWildcardsWnd>);
  factory->AddCreator(L"AdviceSupport", &CVeldViewFactory::CreateOf<CUserAdivceWndV2>);
}

}  // namespace GUI
}  // namespace VurUrar
