#pragma once
// What the main window asks of views that other parts of the UI build: the sync history window,
// the mass-change confirmation and the sync-folder panel.  Each of those implements its
// interface here; the main window finds the view through the view registry and casts to it, so
// neither side includes the other.
//
//   class CSyncHistoryWnd : public CVeldView, public IHistoryViewHooks { ... };
//   class CFluctuateWnd : public CVeldView, public IFluctuateViewHooks { ... };
//   CVurUrarMain::SetBeginnerPanelCreator([] { return std::make_shared<CBeginnerView>(); });
#include <functional>
#include <memory>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "ipc/IpcStructs.h"
#include "platform/veld/VeldInterfaces.h"

namespace VurUrar {
namespace GUI {

// "HistoryPatch@SyncHistoryWnd".
class IHistoryViewHooks {
 public:
  virtual ~IHistoryViewHooks() = default;
  // Reads the history again (a run ended).
  virtual void ReloadHistory() = 0;
  // Draws the list again (the ignore list changed).
  virtual void RedrawHistoryList() = 0;
};

// "VurUrarMain@FluctuateWnd": the changes of the interrupt, how many items they would remove,
// move or replace (the notice's fluctuated_count), and the bag that gets the answer
// ("NotifyViewOKRst" non-zero: go on).
class IFluctuateViewHooks {
 public:
  virtual ~IFluctuateViewHooks() = default;
  virtual void SetFluctuateData(const std::vector<ipc::CNotifySyncInterruptReq::DiffInfoMsg>& changes,
                                int64_t items, IZentData* bag) = 0;
};

// The sync-folder panel that the main window builds into its root element.
class IBeginnerPanel {
 public:
  virtual ~IBeginnerPanel() = default;
  virtual void Create(IVeldElement* parent, int reserved) = 0;
  virtual void Show(bool visible) = 0;
  virtual void Refresh() = 0;
  // Whether the panel shows now.
  virtual bool IsShown() const = 0;
  // What the panel's own start button does: the sync starts with the folder the panel shows.
  virtual void Start() = 0;
};
typedef std::function<std::shared_ptr<IBeginnerPanel>()> BeginnerPanelCreator;

}  // namespace GUI
}  // namespace VurUrar
