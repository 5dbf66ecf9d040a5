#pragma once
// The requests the deciding windows send to the daemon, in one place: each goes through the
// delegate (DiskDelegate.h) unless a test replaced it.
//
//   decide::Daemon().QueryDirInfo("docs", 0);        // 22232, the answer comes back as 23216
//   decide::Daemon().DeleteHistory([](int result) { ... });   // 22236
//
// UI thread only.
#include <functional>
#include <string>

#include "TavlenFrontend/frontend_export.h"

namespace VurUrar {
namespace GUI {
namespace decide {

struct TAVLEN_FRONTEND_EXPORT DaemonRequests {
  // 22232: the sub-folders of a cloud folder ("" the root); type 0 load, 1 refresh.
  std::function<void(const std::string& path, int requestType)> QueryDirInfo;
  // The user changed the sync folder or the selection: the daemon is asked to quit (22221) so
  // that it starts again with them.
  std::function<void()> UserSyncPathChange;
  // The first start of the sync with the stored folder (the request chain from 22233).
  std::function<void()> SyncPathChange;
  // 22231: the answer to a mass-change question.
  std::function<void(bool goOn)> SyncInterruptResult;
  // 22236: clears the history; the callback gets the daemon's result code.
  std::function<void(std::function<void(int result)> done)> DeleteHistory;
  // The first-run selection was cancelled: the account is left for a new sign-in.
  std::function<void()> LeaveAccount;
};

// The process's requests (the delegate's, by default).
TAVLEN_FRONTEND_EXPORT DaemonRequests& Daemon();
// Puts the delegate's requests back (tests).
TAVLEN_FRONTEND_EXPORT void ResetDaemonRequests();

}  // namespace decide
}  // namespace GUI
}  // namespace VurUrar
