#pragma once
// The view classes of the settings side, registered with the view factory by class part:
// "ConfigView", "VurUrarSetting", "ProxySetting", "WildcardsWnd", "AdviceSupport".
namespace VurUrar {
namespace GUI {

class CVeldViewFactory;
void RegisterConfigViews(CVeldViewFactory* factory);

}  // namespace GUI
}  // namespace VurUrar
