/*
 * Passes engine callbacks to the facade and turns the facade's initialisation callbacks into tasks
 * for the main loop. CMyClient hands each run, scan, resolve and apply event on while its facade
 * pointer is set. For initialisation the facade wraps the numbers in a
 * ServerRepoProgressCallBackTask, whose Run fires a signal that ends in onServerRepoProgressTask.
 * A start, its updates and the completion use the same task and differ by its arguments.
 */
#include "service/MyClient.h"

#include "base/DiskUtilString.h"
#include "common/DiskLog.h"
#include "kalderCore/public/common/Log.h"

namespace VurUrar {

namespace {
const wchar_t kModule[] = L"TavlenMirror";
}  // namespace

// The path is copied into the task because Run happens after the posting callback has returned.
// weak_from_this needs a facade already held by a shared_ptr; otherwise the weak pointer is empty
// and the task does nothing.
CTavlenMirror::ServerRepoProgressCallBackTask::ServerRepoProgressCallBackTask(
    CTavlenMirror* facade, int64_t done, int64_t total, const std::string& path, bool finished,
    int code)
    : done_(done), total_(total), path_(path), finished_(finished), code_(code) {
  // A task still queued when the facade goes finds nobody to tell.
  boost::weak_ptr<CTavlenMirror> weak = facade->weak_from_this();
  signal_.connect([weak](int64_t d, int64_t t, const std::string& p, bool f, int c) {
    // The locked pointer keeps the facade alive for the whole call, even if its other owners let
    // go meanwhile.
    if (boost::shared_ptr<CTavlenMirror> self = weak.lock())
      self->onServerRepoProgressTask(d, t, p, f, c);
  });
}

// --- forwarders ---

kalder::PathSet CMyClient::getLockedPaths(bool left) {
  // Without a facade the engine gets an empty set, so no path counts as locked.
  return facade ? facade->getLockedPaths(left) : kalder::PathSet();
}
void CMyClient::onInitialize(kalder::Error& error) {
  // The facade pointer is not set yet: this callback needs none.
  kalder::log(kalder::LogLevel::D, "test", L"client is initialized.");
}
void CMyClient::onDispose() { kalder::log(kalder::LogLevel::D, "test", L"client is disposed."); }
void CMyClient::onSyncStart(const kalder::SyncInfoPtr& run) {
  // An event that comes while no facade is set is dropped, not kept for later.
  if (facade) facade->onSyncStart(run);
}
void CMyClient::onSyncComplete(const kalder::SyncInfoPtr& run) {
  if (facade) facade->onSyncComplete(run);
}
void CMyClient::onInitStart() {
  if (facade) facade->onInitStart();
}
void CMyClient::onInitUpdate(const kalder::_repo_init_status& status, bool left) {
  if (facade) facade->onInitUpdate(status, left);
}
void CMyClient::onInitComplete(const kalder::Error& error) {
  if (facade) facade->onInitComplete(error);
}
void CMyClient::onScanStart() {
  if (facade) facade->onScanStart();
}
void CMyClient::onScanUpdate(const kalder::_diff_status& status, bool left) {
  if (facade) facade->onScanUpdate(status, left);
}
void CMyClient::onResolveFluctuated(const kalder::SyncFluctuation& fluctuation) {
  // Without a facade nobody could answer: let the run go on as the engine would.
  if (facade)
    facade->onResolveFluctuated(fluctuation);
  else
    kalder::Client::onResolveFluctuated(fluctuation);
}
void CMyClient::onScanComplete(const kalder::Error& error,
                               const std::vector<kalder::DiffInfoPtr>& left,
                               const std::vector<kalder::DiffInfoPtr>& right) {
  if (facade) facade->onScanComplete(error, left, right);
}
void CMyClient::onResolveStart() {
  if (facade) facade->onResolveStart();
}
void CMyClient::onResolveComplete(const kalder::Error& error,
                                  const std::vector<kalder::PatchPtr>& patches) {
  if (facade) facade->onResolveComplete(error, patches);
}
void CMyClient::onApplyStart() {
  if (facade) facade->onApplyStart();
}
void CMyClient::onApplyUpdate(const kalder::_patch_status& status) {
  if (facade) facade->onApplyUpdate(status);
}
void CMyClient::onApplyOne(const kalder::_patch_result& result) {
  if (facade) facade->onApplyOne(result);
}
void CMyClient::onApplyComplete(const kalder::Error& error) {
  if (facade) facade->onApplyComplete(error);
}

// --- the facade's client callbacks ---

void CTavlenMirror::onInitialize(kalder::Error&) {
  kalder::log(kalder::LogLevel::D, "test", L"client is initialized.");
}

void CTavlenMirror::onDispose() {
  kalder::log(kalder::LogLevel::D, "test", L"client is disposed.");
}

void CTavlenMirror::onInitStart() {
  if (serverPathRule) serverPathRule->ClearWildcardHits();
  // The local shared_ptr keeps the rule alive during the call even if clientPathRule is replaced
  // meanwhile. A null rule, or one that is no ISyncPathRule, casts to null and is skipped.
  if (auto rule = std::dynamic_pointer_cast<ISyncPathRule>(std::atomic_load(&clientPathRule)))
    rule->ClearWildcardHits();
  if (CMessageLoop::Current() != CThreadUI::GetMsgLoop().get()) {
    {
      // Progress goes back to zero before the start task is queued, so that task cannot run ahead
      // of the reset. The lock is released before posting.
      std::lock_guard<std::recursive_mutex> g(runLock);
      initProgress = 0.0;
    }
    // A start carries done 0 and total 0, so the receiver must not divide by the total unchecked.
    if (mainLoop)
      mainLoop->PostTask(new ServerRepoProgressCallBackTask(this, 0, 0, std::string(), false, 0),
                         0);
  }
  TAVLOG(1, kModule, L"######################OnInitStart#####################");
}

void CTavlenMirror::onInitUpdate(const kalder::_repo_init_status& status, bool) {
  if (CMessageLoop::Current() == CThreadUI::GetMsgLoop().get() || !mainLoop) return;
  // The side is not passed on: 3 of 10 arrives as (3, 10, text, false, 0) for left and right
  // alike.
  mainLoop->PostTask(
      new ServerRepoProgressCallBackTask(this, status.done, status.total,
                                         DiskUtil::Utf8FromWS(status.text), false, 0),
      0);
}

void CTavlenMirror::onInitComplete(const kalder::Error& error) {
  // Finished means ended, not succeeded: a failed initialisation also posts 1 of 1, and the error
  // code tells the two apart.
  if (CMessageLoop::Current() != CThreadUI::GetMsgLoop().get() && mainLoop)
    mainLoop->PostTask(
        new ServerRepoProgressCallBackTask(this, 1, 1, std::string(), true, error.code()), 0);
  TAVLOG(1, kModule, L"######################onInitComplete#####################");
}

}  // namespace VurUrar
