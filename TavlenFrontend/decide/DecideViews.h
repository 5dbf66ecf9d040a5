#pragma once
// The deciding views' classes for the view factory: "SyncDirTree", "ConflictWnd",
// "FluctuateWnd", "IgnoreDialog" and "SyncHistoryWnd"; the first-run view as the main window's
// sync-folder panel.
namespace VurUrar {
namespace GUI {
class CVeldViewFactory;
void RegisterDecideViews(CVeldViewFactory& factory);
}  // namespace GUI
}  // namespace VurUrar
