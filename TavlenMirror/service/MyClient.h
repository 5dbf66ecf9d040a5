#pragma once
// The sync service's engine client: a kalder::Client whose callbacks reach the facade.  The
// engine calls them on its own threads while it initialises, scans, resolves, applies and
// finishes runs; the client only forwards.  The facade makes, owns and closes it.
//
// onInitialize arrives during the open, on the opening thread, before the facade pointer is set;
// it only logs.  The initialisation callbacks post their progress to the main loop as
// ServerRepoProgressCallBackTask, where onServerRepoProgressTask turns it into notifications.
#include "kalderCore/public/sync/Client.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

class CMyClient : public kalder::Client {
 public:
  // The resolve pass that pairs the drive's removals with its creations into moves.
  static constexpr int kMovesOnTheDrive = 2;

  CMyClient() = default;
  ~CMyClient() override = default;

  CTavlenMirror* facade = nullptr;

 protected:
  kalder::PathSet getLockedPaths(bool left) override;
  // Moves are told from removals on the drive's side too: a folder renamed in another folder
  // arrives as one move, which is carried out and reported as a move.
  int resolveFlags() override { return kalder::Client::resolveFlags() | kMovesOnTheDrive; }
  void onInitialize(kalder::Error& error) override;
  void onDispose() override;
  void onSyncStart(const kalder::SyncInfoPtr& run) override;
  void onSyncComplete(const kalder::SyncInfoPtr& run) override;
  void onInitStart() override;
  void onInitUpdate(const kalder::_repo_init_status& status, bool left) override;
  void onInitComplete(const kalder::Error& error) override;
  void onScanStart() override;
  void onScanUpdate(const kalder::_diff_status& status, bool left) override;
  void onResolveFluctuated(const kalder::SyncFluctuation& fluctuation) override;
  void onScanComplete(const kalder::Error& error, const std::vector<kalder::DiffInfoPtr>& left,
                      const std::vector<kalder::DiffInfoPtr>& right) override;
  void onResolveStart() override;
  void onResolveComplete(const kalder::Error& error,
                         const std::vector<kalder::PatchPtr>& patches) override;
  void onApplyStart() override;
  void onApplyUpdate(const kalder::_patch_status& status) override;
  void onApplyOne(const kalder::_patch_result& result) override;
  void onApplyComplete(const kalder::Error& error) override;
};

// Initialisation progress carried to the main loop.
class CTavlenMirror::ServerRepoProgressCallBackTask : public CTask {
 public:
  typedef boost::signals2::signal<void(int64_t, int64_t, const std::string&, bool, int)> Signal;
  ServerRepoProgressCallBackTask(CTavlenMirror* facade, int64_t done, int64_t total,
                                 const std::string& path, bool finished, int code);
  void Run() override { signal_(done_, total_, path_, finished_, code_); }

 private:
  Signal signal_;
  int64_t done_;
  int64_t total_;
  std::string path_;
  bool finished_;
  int code_;
};

}  // namespace VurUrar
