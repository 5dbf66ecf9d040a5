#pragma once
// The tray's view of the main window's progress manager (mainwnd/SyncFilesUpdateMgr.h): the
// adapter the host installs with SetTrayProgress.  It asks the manager's process-wide pointer
// at each call; before the main window made the manager there is none, and the tray then leaves
// sync states alone, as it does without a progress manager.
#include <memory>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/tray/TrayLinks.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CTrayProgressLink : public ITrayProgress {
 public:
  CTrayProgressLink();
  ~CTrayProgressLink() override;
  bool IsPresent() override;
  void SetSyncStatus(int status) override;
  int64_t GetFailedCount() override;
  int64_t GetTransferCount() override;
  void GetStatusImageAndText(CZentStringW& image, CZentStringW& action) override;
  void DoSyncAction() override;
  void StopTimers() override;
  boost::signals2::connection SubscribeOnTotalProgress(
      const TotalProgress::slot_type& slot) override;

  // The manager's progress, handed on to the tray's slots (connected once the manager exists).
  void Attach();

 private:
  std::shared_ptr<TotalProgress> m_total;
  boost::signals2::scoped_connection m_source;
  int64_t m_transfers = 0;
};

}  // namespace GUI
}  // namespace VurUrar
