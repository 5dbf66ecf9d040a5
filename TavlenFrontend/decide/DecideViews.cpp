/*
 * Ties the deciding windows' classes to the names under which the view factory creates them. Five
 * classes go into the factory passed in; the first-run view instead reaches the main window as a
 * creator function. The registration has to run before one of these views is asked for by name.
 */
#include "TavlenFrontend/decide/DecideViews.h"

#include "TavlenFrontend/decide/BeginnerView.h"
#include "TavlenFrontend/decide/CloudDirTree.h"
#include "TavlenFrontend/decide/ConflictWnd.h"
#include "TavlenFrontend/decide/FluctuateWnd.h"
#include "TavlenFrontend/decide/IgnoreDialogWnd.h"
#include "TavlenFrontend/decide/SyncHistoryWnd.h"
#include "TavlenFrontend/mainwnd/VurUrarMain.h"

namespace VurUrar {
namespace GUI {

void RegisterDecideViews(CVeldViewFactory& factory) {
  factory.AddCreator(L"SyncDirTree", &CVeldViewFactory::CreateOf<CCloudDirTree>);
  factory.AddCreator(L"ConflictWnd", &CVeldViewFactory::CreateOf<CConflictWnd>);
  factory.AddCreator(L"FluctuateWnd", &CVeldViewFactory::CreateOf<CFluctuateWnd>);
  factory.AddCreator(L"IgnoreDialog", &CVeldViewFactory::CreateOf<IgnoreDialogWnd>);
  factory.AddCreator(L"SyncHistoryWnd", &CVeldViewFactory::CreateOf<HistoryPatch::CSyncHistoryWnd>);
  CVurUrarMain::SetBeginnerPanelCreator([] { return std::make_shared<CBeginnerView>(); });
}

}  // namespace GUI
}  // namespace VurUrar
