/*
 * Connects the tray to the main window's progress manager, which may appear later than the tray.
 * Slots attach to a signal owned here, and Attach hooks that signal to the manager once it exists,
 * so early subscribers need not subscribe again.
 */
#include "TavlenFrontend/tray/TrayProgressLink.h"

#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"

namespace VurUrar {
namespace GUI {

namespace {
CSyncFilesUpdateMgr* Mgr() { return CSyncFilesUpdateMgr::GetSingletonPtr(); }
}  // namespace

CTrayProgressLink::CTrayProgressLink() : m_total(std::make_shared<TotalProgress>()) {}
CTrayProgressLink::~CTrayProgressLink() = default;

void CTrayProgressLink::Attach() {
  // Safe to repeat: it connects once, and a call made too early leaves the next one to try again.
  if (m_source.connected() || !Mgr()) return;
  std::weak_ptr<TotalProgress> total = m_total;
  int64_t* transfers = &m_transfers;
  // The count is stored before the slots run, so a slot that calls GetTransferCount sees the new
  // value.
  m_source = Mgr()->SubscribeOnTotalProgress([total, transfers](_TotalProgress& progress) {
    *transfers = static_cast<int64_t>(progress.runningFiles);
    if (auto t = total.lock()) (*t)(static_cast<int64_t>(progress.runningFiles));
  });
}

bool CTrayProgressLink::IsPresent() { return Mgr() != nullptr; }

void CTrayProgressLink::SetSyncStatus(int status) {
  Attach();
  if (Mgr()) Mgr()->SetSyncStatus(status);
}

int64_t CTrayProgressLink::GetFailedCount() {
  return Mgr() ? static_cast<int64_t>(Mgr()->ErrorTable().size()) : 0;
}

// Gives the count from the last progress signal, or 0 while there is no manager.
int64_t CTrayProgressLink::GetTransferCount() { return Mgr() ? m_transfers : 0; }

void CTrayProgressLink::GetStatusImageAndText(CZentStringW& image, CZentStringW& action) {
  if (Mgr()) Mgr()->GetStatusImageAndText(image, action);
}

void CTrayProgressLink::DoSyncAction() {
  if (Mgr()) Mgr()->DoSyncAction();
}

void CTrayProgressLink::StopTimers() {
  if (Mgr()) Mgr()->StopTimers();
}

boost::signals2::connection CTrayProgressLink::SubscribeOnTotalProgress(
    const TotalProgress::slot_type& slot) {
  Attach();
  return m_total->connect(slot);
}

}  // namespace GUI
}  // namespace VurUrar
