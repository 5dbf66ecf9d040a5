#pragma once
// The deciding views' classes for the view factory: "SyncDirTree", "ConflictWnd",
// "FluctuateWnd", "IgnoreDialog" and "SyncHistoryWnd".
namespace VurUrar {
namespace GUI {
class CVeldViewFactory;
void RegisterDecideViews(CVeldViewFactory& factory);
}  // namespace GUI
}  // namespace VurUrar
