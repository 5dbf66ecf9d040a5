// tavlenctl: a small controller of the daemon over its channel.
//
//   tavlenctl launch              start the daemon when it does not run (detached: a session of
//                                 its own, its output appended to tavlen_daemon.out in the log
//                                 folder)
//   tavlenctl signin [UIN]        sign in to a local account (default: the drive's first account)
//   tavlenctl start FOLDER        name the sync folder and start syncing it (the file
//                                 manager's extensions are told of it while the controller runs);
//                                 a folder inside, holding or being a folder that another
//                                 instance of the user syncs is refused (common/SyncFolderList.h),
//                                 as is one that is, holds or lies inside one of the client's own
//                                 folders (common/ClientFolders.h), and a move of a running sync
//                                 onto a folder that holds or lies inside its current one;
//                                 a daemon that synced another folder lets it go, and its watches
//                                 and windows follow FOLDER; with no daemon (and no launch)
//                                 nothing is recorded or made
//   tavlenctl pause | resume      pause or resume the sync
//   tavlenctl status              alive, paused, and a sync that waits for an answer to a
//                                 large change: what it would do and how to answer it; files
//                                 starts set aside, while they are kept
//   tavlenctl answer continue|stop
//                                 answer a sync that waits for a large change (watch and
//                                 status say when one does): apply it, or cancel it and pause
//                                 syncing; with none waiting nothing changes (status 1)
//   tavlenctl watch [FOLDER]      print the daemon's progress until SIGINT/SIGTERM or the
//                                 daemon goes away (paths relative to FOLDER), starting with a
//                                 pause or a wait for an answer already under way; the last
//                                 line says whether the folder agrees with the drive
//   tavlenctl quit                ask the daemon to quit and wait until it has gone (seconds at
//                                 most: a daemon that does not answer is said)
//   tavlenctl passwd [UIN]        set an account's sign-in password (read without echo);
//                                 with --if-unset only when the account has none yet
//   tavlenctl qr-confirm CODE UIN confirm the QR code of the sign-in window for an account
//   tavlenctl --instance FOLDER VERB...
//                                 the same for the daemon of FOLDER's own instance (its data
//                                 and runtime folders, made when missing: daemon/ctl/CtlInstance.h)
//   tavlenctl --job [--instance FOLDER] VERB...
//                                 the controller of a main job (daemon/run-main-job.sh): when the
//                                 job goes (the program that started this one ends, or its
//                                 terminal hangs up or can no longer be written to), it asks the
//                                 daemon it started or joined to quit and ends with status 129;
//                                 a hang-up ignored when it starts (nohup) stays ignored
//
// The daemon's verbs chain: `tavlenctl launch signin start FOLDER watch FOLDER` runs them in
// order over one connection and stops at the first that fails (daemon/ctl/CtlSteps.h).
//
// Exit status 0 on success, 1 on a refused or unanswered request, 2 on a usage error.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <google/protobuf/stubs/logging.h>

#include "base/DiskUtilFile.h"
#include "base/ProgramOptions.h"
#include "common/SyncFolderList.h"
#include "daemon/ctl/CtlClient.h"
#include "daemon/ctl/CtlInstance.h"
#include "daemon/ctl/CtlOs.h"
#include "daemon/ctl/CtlShellPublish.h"
#include "daemon/ctl/CtlSteps.h"
#include "daemon/ctl/WatchPrinter.h"
#include "platform/win/error_codes.h"
#include "platform/win/file_api.h"
#include "platform/win/process.h"
#include "platform/win/special_folders.h"

using namespace tavlenctl;

namespace {

// The drive service's default local account.
const uint64_t kLocalAccount = 10001;

const char kUsage[] =
    "usage: tavlenctl launch | signin [UIN] | start FOLDER | pause | resume | status |\n"
    "                 answer continue|stop | watch [FOLDER] | quit | passwd [--if-unset] [UIN] |\n"
    "                 qr-confirm CODE UIN\n"
    "       the daemon's verbs chain, run in order: tavlenctl launch signin start FOLDER\n"
    "       tavlenctl --instance FOLDER VERB...: the daemon of FOLDER's own instance\n"
    "       tavlenctl --job [--instance FOLDER] VERB...: a main job's controller, which asks\n"
    "       the daemon to quit when the job's script ends or its terminal goes away; a job\n"
    "       started with hang-ups ignored (nohup) runs on when its terminal goes\n"
    "       tavlenctl --help | --version\n"
    "Nested folders are refused: `start FOLDER` with a FOLDER that lies inside, holds or is a\n"
    "folder another sync of this user keeps (running or not; links resolved, a bind mount is\n"
    "the folder it shows) makes nothing and names that sync and how to release the folder:\n"
    "give the default sync another folder (`tavlenctl start OTHER`, or 更改目录 in the\n"
    "application); for an instance, end its job and remove the data folder the line names.\n"
    "So are the client's own folders (~/.local/share/Zenvoro with the drive store and logs,\n"
    "~/.local/state/Zenvoro, the runtime folder, wherever XDG places them) and any folder\n"
    "holding or inside them, such as ~ itself; and a move of a sync onto a folder that holds\n"
    "or lies inside its current folder, whose files it would upload a second time.\n"
    "`start FOLDER` given to a daemon that syncs another folder moves that sync: from then on\n"
    "the daemon syncs FOLDER alone, and what is written into its earlier folder is no longer\n"
    "synced; a job's watch and the application's window showing the earlier folder say so at\n"
    "once and follow FOLDER.  Without `launch` a start with no daemon running changes nothing.\n"
    "A sync that would remove, replace or move many of the synced items waits until it is\n"
    "answered (`watch` and `status` say so): `answer continue` applies it, `answer stop`\n"
    "cancels it and pauses syncing (`resume` asks again).\n"
    "The local drive's account is 10001 (\"local\"): `tavlenctl passwd` sets the password\n"
    "you sign in to the desktop application with.\n";

int Usage() {
  fputs(kUsage, stderr);
  return 2;
}

// The daemon's own output beside its logs (the daemon keeps it within its bound).  Empty, and
// said, when the folders a daemon keeps the user's data in cannot be made: a daemon started
// without them would run with nowhere to keep its settings, logs and drive.
std::string DaemonOutputFile() {
  std::string why;
  const std::string logs =
      VurUrar::DiskUtil::MakeProductFolder(VurUrar::DiskUtil::kProductLogFolder, &why);
  if (logs.empty() || !VurUrar::DiskUtil::MakeUserFolders(&why)) {
    fprintf(stderr, "tavlenctl: the daemon is not started: %s\n", why.c_str());
    return std::string();
  }
  return logs + "/tavlen_daemon.out";
}

// Whether the daemon's output can go to `path` (a regular file, made when missing); said when
// not.  A FIFO there would hold the start of the daemon until someone read it: it is refused at
// once, as is anything else that is not a regular file.
bool CanAppendDaemonOutput(const std::string& path) {
  const char* kind = nullptr;
  const int fd = winplat::OpenOutputFile(path, &kind);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  if (kind)
    fprintf(stderr,
            "tavlenctl: the daemon is not started: its output file %s is %s, not a regular "
            "file; remove it (the daemon makes the file)\n",
            path.c_str(), kind);
  else
    fprintf(stderr,
            "tavlenctl: the daemon is not started: its output file %s cannot be opened (%s)\n",
            path.c_str(), strerror(errno));
  return false;
}

// True when the list's answer for `folder` lets it be synced; else says why, as a user reads it.
bool SaidWhenRefused(VurUrar::CSyncFolderList::Result result, const std::string& folder,
                     const std::string& why) {
  switch (result) {
    case VurUrar::CSyncFolderList::kFree:
      // A recorded folder that did not answer, beside this one by its name: said, and taken.
      if (!why.empty()) fprintf(stderr, "tavlenctl: %s\n", why.c_str());
      return true;
    case VurUrar::CSyncFolderList::kTaken:
      fprintf(stderr, "tavlenctl: %s\n", why.c_str());
      return false;
    default: break;
  }
  fprintf(stderr, "tavlenctl: cannot sync %s: %s\n", VurUrar::PhysicalFolderPath(folder).c_str(),
          why.c_str());
  return false;
}

// Takes `folder` for this process's instance in the user's list of synced folders, and only then
// makes it and, for an instance of its own (`instance`), the instance's folders, all under the
// list's lock: a folder that another sync of this user keeps, holds or lies in is refused before
// anything of it is made or a daemon is started for it, and two starts at once cannot both pass.
// The daemon takes it again when it is named the folder.  Said when refused.
bool TakeFolder(const std::string& folder, const InstanceFolders* instance) {
  std::string why;
  const std::string list = VurUrar::CSyncFolderList::DefaultFolder(&why);
  if (!list.empty()) {
    VurUrar::CSyncFolderList::TakeSteps steps;
    steps.make = [instance](const std::string& physical, std::string* error) {
      std::string made;
      if (instance && !MakeInstanceFolders(*instance, &made)) {
        *error = "the instance's folders under " + instance->instance + ": " + made;
        return false;
      }
      // What is made of the folder holds the user's files: the user's alone, as the desktop
      // application makes it; what the user made keeps its mode.
      return winplat::MakePrivateFolders(physical, error);
    };
    return SaidWhenRefused(VurUrar::CSyncFolderList(list).Take(
                               VurUrar::CSyncFolderList::ThisInstance(), folder, &why, steps),
                           folder, why);
  }
  return SaidWhenRefused(VurUrar::CSyncFolderList::kFailed, folder, why);
}

// What a start's TakeFolder changes, put back when the chain ends before the daemon took the
// folder (a start that failed, as one whose daemon was not signed in, or that was stopped): the
// levels of the folder it made go again while they are empty, and this instance's earlier
// record is taken again (or, when it had none, the start's own record goes), so that no later
// refusal names a sync that never ran on it.  Made before the folder is taken (after the
// instance is entered), kept once the daemon took it.
class TakenFolder {
 public:
  explicit TakenFolder(const std::string& folder)
      : physical_(VurUrar::PhysicalFolderPath(folder)),
        instance_(VurUrar::CSyncFolderList::ThisInstance()) {
    std::string why;
    list_ = VurUrar::CSyncFolderList::DefaultFolder(&why);
    std::vector<VurUrar::CSyncFolderList::Record> records;
    if (!list_.empty() && VurUrar::CSyncFolderList(list_).Read(&records, &why))
      for (const auto& r : records)
        if (r.instance == instance_) previous_ = r.folder;
    struct stat st;
    for (std::string at = physical_; at.size() > 1 && lstat(at.c_str(), &st) != 0;
         at = boost::filesystem::path(at).parent_path().string())
      missing_.push_back(at);
  }
  ~TakenFolder() {
    if (!taken || kept) return;
    // Deepest first; a level that holds something now (the user's) stays, with those above.
    for (const std::string& level : missing_)
      if (rmdir(level.c_str()) != 0) break;
    if (previous_ == physical_) return;
    std::string why;
    VurUrar::CSyncFolderList list(list_);
    // An instance that had no record has none again, unless another start moved it meanwhile.
    if (previous_.empty()) {
      if (!list.Forget(instance_, physical_, &why))
        fprintf(stderr, "tavlenctl: %s stays recorded as this instance's folder: %s\n",
                physical_.c_str(), why.c_str());
    } else {
      // Only while the record still names this start's folder: another start may have moved
      // the instance meanwhile.
      VurUrar::CSyncFolderList::TakeSteps steps;
      steps.replacing = physical_;
      if (list.Take(instance_, previous_, &why, steps) != VurUrar::CSyncFolderList::kFree)
        fprintf(stderr, "tavlenctl: %s stays recorded as this instance's folder: %s\n",
                physical_.c_str(), why.c_str());
    }
  }
  TakenFolder(const TakenFolder&) = delete;
  TakenFolder& operator=(const TakenFolder&) = delete;

  bool taken = false;  // TakeFolder recorded it
  bool kept = false;   // the daemon took it

 private:
  std::string physical_, instance_, list_, previous_;
  std::vector<std::string> missing_;
};

// The folder the chain's start took, while it may be put back.
TakenFolder* takenFolder = nullptr;

// Whether `instance` may sync `folder`, as TakeFolder says, with nothing made or recorded.
bool FolderIsFree(const std::string& folder, const std::string& instance) {
  std::string why;
  const std::string list = VurUrar::CSyncFolderList::DefaultFolder(&why);
  if (!list.empty())
    return SaidWhenRefused(VurUrar::CSyncFolderList(list).Check(instance, folder, &why), folder,
                           why);
  return SaidWhenRefused(VurUrar::CSyncFolderList::kFailed, folder, why);
}

// Points this process (and the daemon it may launch) at FOLDER's instance, before anything
// reads the data or runtime folder.  Its folders are made here only for a chain that names no
// folder to sync (and only when FOLDER may be synced); a chain that starts a sync has them made
// by TakeFolder once its folder is accepted.  `physical` is FOLDER's physical path.
bool EnterInstance(const std::string& folder, const std::string& physical, bool make,
                   InstanceFolders* folders) {
  if (!InstanceFoldersOf(physical, [](const char* name) { return getenv(name); }, folders)) {
    fputs("tavlenctl: HOME is not set\n", stderr);
    return false;
  }
  setenv("XDG_DATA_HOME", folders->data.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", folders->run.c_str(), 1);
  setenv("TAVLEN_DRIVE_FOLDER", folders->drive.c_str(), 1);
  if (!make) return true;
  // An instance for a folder that another sync of this user keeps, holds or lies in is not
  // made: it would sync that sync's files a second time.
  if (!InstanceFoldersMade(*folders) &&
      !FolderIsFree(folder, VurUrar::PhysicalFolderPath(folders->data)))
    return false;
  std::string why;
  if (!MakeInstanceFolders(*folders, &why)) {
    fprintf(stderr, "tavlenctl: the instance's folders under %s: %s\n", folders->instance.c_str(),
            why.c_str());
    return false;
  }
  return true;
}

// Says where FOLDER's instance is, as run-main-job.sh did.
void SayInstance(const std::string& folder, const InstanceFolders& folders) {
  printf("instance for %s: %s\ndaemon log: %s/Zenvoro/Logs\n", folder.c_str(),
         folders.instance.c_str(), folders.data.c_str());
  fflush(stdout);
}

// True, said, when no daemon listens where this controller looks for it (its socket missing or
// refusing connections).
bool SaidNoDaemon() {
  // No folder for its socket (an instance's, not made yet): no daemon listens there either.
  std::string why;
  if (winplat::RuntimeFolder(&why).empty()) {
    fprintf(stderr, "tavlenctl: no daemon runs (%s)\n", why.c_str());
    return true;
  }
  std::string socket;
  const int probe = ProbeDaemonSocket(&socket);
  if (probe != ERROR_FILE_NOT_FOUND && probe != ERROR_CONNECTION_REFUSED) return false;
  fprintf(stderr, "tavlenctl: no daemon runs (%s %s)\n", socket.c_str(),
          probe == ERROR_FILE_NOT_FOUND ? "does not exist" : "refuses connections");
  return true;
}

// The password verbs run in tavlenctl-passwords beside this program (daemon/ctl/CtlPasswords.h),
// which alone loads the drive service's libraries; it takes over this process, its terminal and
// its exit status.  Returns only when it cannot be started.
int RunPasswordVerb(char** argv) {
  char self[4096];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string helper;
  if (n > 0 && n < sizeof self) {
    helper.assign(self, n);
    const size_t slash = helper.rfind('/');
    helper = (slash == std::string::npos ? std::string() : helper.substr(0, slash + 1)) +
             "tavlenctl-passwords";
    argv[0] = &helper[0];
    execv(helper.c_str(), argv);
  }
  fprintf(stderr, "tavlenctl: %s cannot be started: %s\n",
          helper.empty() ? "tavlenctl-passwords" : helper.c_str(), strerror(errno));
  return 1;
}

// While a watch prints, takes its progress line in place away before a line of this controller
// goes to standard error, which shares the terminal with it.
std::function<void()> endProgressLine;

void EndProgressLine() {
  if (endProgressLine) endProgressLine();
}

// What a step returns, never an exit status, when it was cut short: by Ctrl-C, SIGTERM or its
// job's end while it waited (kStepStopped), or by the end of the daemon it talked to, while the
// chain may start again on a new one (kDaemonWent).
const int kStepStopped = -100;
const int kDaemonWent = -101;

// Set while the chain may start again on a new daemon: true when the daemon's connection has
// gone, so that a request it took along is no failure to say.
std::function<bool()> mayStartAgain;

int Refused(const char* what, int code, const std::string& text) {
  if (code == kWaitStopped && ctlos::EndPending()) return kStepStopped;
  if (code == VurUrar::TavLenIPC::kSendFailed && mayStartAgain && mayStartAgain())
    return kDaemonWent;
  EndProgressLine();
  fprintf(stderr, "tavlenctl: %s failed: %d %s\n", what, code, text.c_str());
  return 1;
}

// What one step leaves for the next ones on the same connection: the account that `signin`
// read, which `start` would otherwise ask for again.
struct StepMemo {
  std::optional<CUserInfoRsp> account;
  uint64_t uin = 0;  // the account `signin` signed in to
  // The folder that `start` named, shown to the file manager until the controller ends.
  ShellPublication shell;
  // How the user calls this controller again, for the lines that say what to run.
  std::string controller = "tavlenctl";
  // A watch ends the chain: it runs until Ctrl-C.
  bool watched = false;
  // A main job's controller: the job's end is its to say to the daemon (--job).
  bool job = false;
  // The daemon this controller talks to (its pid, from its data folder's lock).
  pid_t daemon = 0;
};

// A step's line; with a watch in the chain the progress line may already stand on the terminal,
// drawn by the reply thread, so the line goes through the printer under its lock.
using Say = std::function<void(const std::string&)>;

int SignIn(Client& client, uint64_t uin, StepMemo& memo, const Say& say) {
  ipc::CLyrnLoginReq login;
  login.login_type = 1;
  login.uin = uin;
  login.st = "local";
  login.st_key = "local";
  auto rsp = client.Call(client.Mgr()->Member<LoginCmd>(), login);
  if (rsp.retcode != 0) return Refused("sign-in", rsp.retcode, rsp.retmsg);
  auto info = client.Call(client.Mgr()->Member<UserInfoCmd>(), ipc::CUserInfoGetReq());
  if (info.retcode != 0) return Refused("account information", info.retcode, info.retmsg);
  memo.account = info;
  memo.uin = uin;
  say("signed in as " + std::to_string(static_cast<unsigned long long>(uin)));
  return 0;
}

// Start's line goes through `say`, as the printer may have a progress line standing.
int Start(Client& client, const std::string& folder, StepMemo& memo, const Say& say) {
  // The folder was made when it was taken (TakeFolder), before the daemon started.
  boost::system::error_code ec;
  const std::string path = boost::filesystem::canonical(folder, ec).string();
  if (ec) return Refused("sync folder", ec.value(), ec.message());
  const CUserInfoRsp info =
      memo.account ? *memo.account
                   : client.Call(client.Mgr()->Member<UserInfoCmd>(), ipc::CUserInfoGetReq());
  if (info.retcode != 0)
    return Refused("account information (sign in first)", info.retcode, info.retmsg);

  ipc::CFilterPathInfoReq filters;
  filters.main_key = info.main_dir_key;
  auto f = client.Call(client.Mgr()->m_cmdFilterPathInfo, filters);
  if (f.retcode != 0) return Refused("filters", f.retcode, f.retmsg);

  // The folder the daemon syncs until now, which it lets go when it takes this one.
  const ipc::CSyncStateGetRsp before =
      client.Call(client.Mgr()->Member<SyncStateCmd>(), ipc::CSyncStateGetReq());
  const std::string earlier =
      before.retcode == 0 && !before.sync_folder.empty() &&
              VurUrar::PlaceOfFolder(path, before.sync_folder) != VurUrar::FolderPlace::kSame
          ? before.sync_folder
          : std::string();

  ipc::CSyncPathChangeReq change;
  change.new_sync_path = path;
  change.main_dir_key = info.main_dir_key;
  change.root_dir_key = info.root_dir_key;
  auto c = client.Call(client.Mgr()->m_cmdSyncPathChange, change);
  if (c.retcode == VurUrar::CSyncFolderList::kRefusedCode) {
    // The daemon's own line: another start took a folder near this one after our own check.
    EndProgressLine();
    fprintf(stderr, "tavlenctl: %s\n", c.retmsg.c_str());
    return 1;
  }
  if (c.retcode != 0) return Refused("sync folder", c.retcode, c.retmsg);
  if (takenFolder) takenFolder->kept = true;
  const uint64_t uin = memo.uin != 0 ? memo.uin : info.uin;
  if (!memo.shell.Publish(uin, path)) {
    EndProgressLine();
    fprintf(stderr, "tavlenctl: the file manager cannot be told of %s (account %llu)\n",
            path.c_str(), static_cast<unsigned long long>(uin));
  }

  ipc::CSyncStartReq start;
  start.sync_times = -1;
  auto s = client.Call(client.Mgr()->m_cmdSyncStart, start);
  if (s.retcode != 0) return Refused("start", s.retcode, s.retmsg);
  if (!earlier.empty())
    say("the daemon no longer syncs " + earlier + ": a job or window that showed it says so and "
        "follows " + path);
  say("syncing " + path + (memo.watched ? "; Ctrl-C stops" : ""));
  return 0;
}

// The interruption of a run that waits for an answer to a large change.
const int32_t kMassChange = 4097;
// The daemon's code for an answer that no sync waited for (it changed nothing).
const int32_t kNoSyncWaits = 1168;

int Answer(Client& client, bool go, const Say& say) {
  ipc::CSyncInterruptResultReq answer;
  answer.msgType = kMassChange;
  answer.continue_ = go;
  auto r = client.Call(client.Mgr()->m_cmdSyncInterruptResult, answer);
  if (r.retcode == kNoSyncWaits) {
    EndProgressLine();
    fputs("tavlenctl: no sync waits for an answer to a large change: nothing was changed\n",
          stderr);
    return 1;
  }
  if (r.retcode != 0) return Refused("answer", r.retcode, r.retmsg);
  say(go ? "answered: a sync that waits for a large change applies it"
         : "answered: a sync that waits for a large change is cancelled and syncing is paused "
           "(resume asks again)");
  return 0;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first line for scripts; below it, a sync that waits for an answer as `watch` says it, and
// the files starts set aside while they are kept.
int Status(Client& client, const std::string& controller) {
  auto alive = client.Call(client.Mgr()->Member<CheckAliveCmd>(), ipc::CCheckAliveReq());
  if (alive.retcode != 0) return Refused("alive check", alive.retcode, alive.retmsg);
  auto paused = client.Call(client.Mgr()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq());
  if (paused.retcode != 0) return Refused("paused check", paused.retcode, paused.retmsg);
  auto state = client.Call(client.Mgr()->Member<SyncStateCmd>(), ipc::CSyncStateGetReq());
  if (state.retcode != 0) return Refused("state check", state.retcode, state.retmsg);
  printf("alive %d paused %u\n", alive.status, paused.is_sync_paused);
  WatchPrinter out(
      false, [](const std::string& text) { fputs(text.c_str(), stdout); }, std::string(), &NowMs);
  out.SetController(controller);
  if (state.waiting) out.Waiting(state.sync_sequence, state.waiting_interrupt);
  out.KeptNote(state.kept_note);
  return 0;
}

// How long a stopped watch waits for the daemon's state, for its last line.
const std::chrono::seconds kLastStateWait(10);

// How a watch ended.
enum class WatchEnd { kStopped, kDaemonGone, kConnectionLost, kJobGone };

// Waits for SIGINT or SIGTERM, for the daemon to go away, or for the daemon to close this
// connection while it runs on (it keeps a bounded number of connections); a job's controller
// also for its job's end (daemon/ctl/CtlOs.h).
WatchEnd Watch(Client& client, bool job) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (job) ctlos::AddJobsEndSignals(&set);
  const timespec tick = {1, 0};
  // A daemon that quits closes its connections before it lets go of its instance event, and
  // what it does between (its last writes, its threads' ends) can take seconds on a busy
  // machine: the connection counts as lost only when it stays gone while the daemon runs on.
  const int kLostAfterTicks = 12;
  int closedTicks = 0;
  for (;;) {
    const int taken = sigtimedwait(&set, nullptr, &tick);
    if (job && ctlos::IsJobsEnd(taken)) return WatchEnd::kJobGone;
    if (taken > 0) return WatchEnd::kStopped;
    if (!client.DaemonRuns()) return WatchEnd::kDaemonGone;
    closedTicks = client.Connected() ? 0 : closedTicks + 1;
    if (closedTicks > kLostAfterTicks) return WatchEnd::kConnectionLost;
  }
}

// Who this controller is when it asks a daemon to quit, for the other controllers of that
// daemon to say (daemon/ctl/CtlClient.h, NoteQuit).
std::string quitBy;

// A quit is answered at once and a daemon ends within seconds of it, even on a busy machine:
// a quit that waits longer (a daemon whose requests are held) is said, not waited out, so that
// whatever quits (a job's end, its script's last step) ends within these bounds.
const std::chrono::seconds kQuitAnswerWait(10);
const std::chrono::seconds kQuitEndWait(30);

// While a `quit` waits this long for one thing, it says what it waits for; one that has waited
// this long in all (on a folder whose file system stopped answering, say, which no bound above
// covers) gives up, said.
const std::chrono::seconds kQuitSaysAfter(3);
const std::chrono::seconds kQuitGivesUpAfter(60);

// What a `quit` (the verb alone, as a job's script ends with it) waits for: said on standard
// error once it has waited kQuitSaysAfter for it, with how to stop waiting when Ctrl-C can; the
// whole quit ends after kQuitGivesUpAfter whatever it waits for, as a wait in the kernel (a
// folder's look) cannot be cut short otherwise.
class QuitWaits {
 public:
  QuitWaits() : thread_([this] { Run(); }) {}
  ~QuitWaits() {
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  QuitWaits(const QuitWaits&) = delete;
  QuitWaits& operator=(const QuitWaits&) = delete;

  // From now on the quit waits for `what` (words that follow "waiting for").
  void Now(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    what_ = what;
    since_ = std::chrono::steady_clock::now();
    said_ = false;
  }

 private:
  void Run() {
    struct sigaction interrupt = {};
    sigaction(SIGINT, nullptr, &interrupt);
    const char* const stop =
        interrupt.sa_handler == SIG_IGN ? "" : "; Ctrl-C stops waiting (the daemon may run on)";
    const auto givesUp = std::chrono::steady_clock::now() + kQuitGivesUpAfter;
    std::unique_lock<std::mutex> g(lock_);
    while (!done_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= givesUp) {
        fprintf(stderr, "tavlenctl: quit: gave up after %d s waiting for %s\n",
                static_cast<int>(kQuitGivesUpAfter.count()), what_.c_str());
        fflush(stderr);
        _exit(1);
      }
      if (!said_ && !what_.empty() && now - since_ >= kQuitSaysAfter) {
        fprintf(stderr, "tavlenctl: quit: waiting for %s%s\n", what_.c_str(), stop);
        fflush(stderr);
        said_ = true;
      }
      changed_.wait_for(g, std::chrono::milliseconds(100));
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point since_;
  bool said_ = false;
  std::thread thread_;
};

// The waits of the `quit` this controller runs, when it runs the verb alone.
QuitWaits* quitWaits = nullptr;

void QuitWaitsFor(const std::string& what) {
  if (quitWaits) quitWaits->Now(what);
}

// How long a chain gives the file system of a folder it names (its instance's, the one it
// starts) to say where that folder is, as long as the list of synced folders gives a recorded
// folder.
const std::chrono::milliseconds kFolderWait(VurUrar::CSyncFolderList::kLookWaitMs);
// The longest physical path a look may give.
const size_t kMaxPathBytes = 4 * PATH_MAX;

// A look at where a folder the chain names is (its physical path), taken in a child process:
// on a mount whose server stopped answering the look waits in the kernel where even a kill
// waits, and a process that has one thread waiting there cannot end, however it is told to.
// The child alone is left there.  Started before this process has threads, so that the child
// may call anything.
class FolderLook {
 public:
  explicit FolderLook(const std::string& folder) : folder_(folder) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      // Nothing of this process's stays open in a child that may outlive it: not its output,
      // a job's terminal or pipe, which would not end while the child waits.
      const int out = fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
      const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (out < 0 || nothing < 0) _exit(1);
      for (int fd = 0; fd < 3; ++fd) dup2(nothing, fd);
      close_range(3, out - 1, 0);
      close_range(out + 1, ~0U, 0);
      const std::string physical = PhysicalPath(folder);
      _exit(winplat::WriteAll(out, physical.data(), physical.size()) ? 0 : 1);
    }
    close(ends[1]);
    if (child_ < 0) {
      close(ends[0]);
      return;
    }
    from_ = ends[0];
  }
  ~FolderLook() {
    if (from_ >= 0) close(from_);
  }
  FolderLook(const FolderLook&) = delete;
  FolderLook& operator=(const FolderLook&) = delete;

  // The folder's physical path once the look answered within `wait`; else the folder as named,
  // absolute and normal, and the looking child left to end when the file system answers.
  std::string Physical(std::chrono::milliseconds wait, bool* answered) {
    *answered = false;
    std::string physical;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (from_ >= 0 && physical.size() <= kMaxPathBytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p {from_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        int status = 0;
        *answered = waitpid(child_, &status, 0) == child_ && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0 && !physical.empty() && physical[0] == '/' &&
                    physical.size() <= kMaxPathBytes;
        child_ = -1;
        break;
      }
      physical.append(chunk, static_cast<size_t>(n));
    }
    if (*answered) return physical;
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, WNOHANG);
    }
    return NamedPath(folder_);
  }

  // The line that says the look did not answer within `wait`, for `verb`, ending with `what`.
  void SayNoAnswer(const std::string& verb, std::chrono::milliseconds wait,
                   const std::string& what) const {
    fprintf(stderr, "tavlenctl: %s: the file system of %s does not answer (no answer within %d s)%s\n",
            verb.c_str(), folder_.c_str(), static_cast<int>(wait.count() / 1000), what.c_str());
    fflush(stderr);
  }

 private:
  // The folder as named: absolute (from the working folder, which the kernel knows without
  // asking a file system), "." and ".." taken by name, no trailing '/'.
  static std::string NamedPath(const std::string& folder) {
    std::string whole = folder;
    if (folder.empty() || folder[0] != '/') {
      char here[PATH_MAX];
      whole = std::string(getcwd(here, sizeof here) ? here : "") + "/" + folder;
    }
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= whole.size()) {
      const size_t end = std::min(whole.find('/', at), whole.size());
      const std::string part = whole.substr(at, end - at);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      at = end + 1;
    }
    std::string path;
    for (const std::string& part : parts) path += "/" + part;
    return path.empty() ? "/" : path;
  }

  std::string folder_;
  pid_t child_ = -1;
  int from_ = -1;
};

int Quit(Client& client) {
  const pid_t daemon = DaemonHolder().pid;
  const std::string which =
      daemon > 0 ? "the daemon (pid " + std::to_string(daemon) + ")" : std::string("the daemon");
  NoteQuit(daemon, quitBy);
  QuitWaitsFor(which + " to answer the quit");
  // Not cut short: this is how a job ends, its own end included.
  auto rsp = CallAndWait(client.Mgr()->m_cmdQuit, ipc::CQuitReq(), kQuitAnswerWait);
  // A daemon that waits on its folder's file system takes the quit once that answers.
  if (rsp.retcode == VurUrar::TavLenIPC::kSendFailed && rsp.retmsg.empty())
    rsp.retmsg = which + " gave no answer within " + std::to_string(kQuitAnswerWait.count()) +
                 " s; it quits when it reads the request, and may run on until then";
  if (rsp.retcode != 0) return Refused("quit", rsp.retcode, rsp.retmsg);
  QuitWaitsFor(which + " to end, as it was asked to quit");
  const auto until = std::chrono::steady_clock::now() + kQuitEndWait;
  while (client.DaemonRuns() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return client.DaemonRuns() ? Refused("quit", 0, "the daemon is still running") : 0;
}

// How a job's controller ends once its job has gone: as a process ended by a hang-up.
const int kJobGoneStatus = 128 + SIGHUP;

// The job that started this controller has gone (its script ended, or its terminal): nobody is
// left to quit the daemon it started or joined, so this controller does, as the script would.
int JobGone(Client* connected) {
  ctlos::TakeJobsEnd();
  EndProgressLine();
  fputs("tavlenctl: the job that started this controller has gone (its script or its "
        "terminal)",
        stderr);
  if (connected && connected->DaemonRuns()) {
    fputs("; the daemon is asked to quit\n", stderr);
    Quit(*connected);
  } else {
    fputs("\n", stderr);
  }
  return kJobGoneStatus;
}

// A word as a shell reads it back: as it is when it holds nothing the shell would take apart,
// else between single quotes.
std::string ShellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+,:@%=") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The drive's folder keys are bytes that travel in text fields of the channel's messages: the
// protobuf library's warning about them is not for the terminal.
void QuietKeyWarnings(google::protobuf::LogLevel level, const char* file, int line,
                      const std::string& message) {
  if (message.find("invalid UTF-8") != std::string::npos) return;
  fprintf(stderr, "[protobuf %d %s:%d] %s\n", static_cast<int>(level), file, line, message.c_str());
}

// While a freshly launched daemon gets ready, its socket is looked for this often (within the
// same ten seconds as the channel's usual 100 tries 100 ms apart): the connection is the first
// step on the way to the first synced file, and a try that finds no socket costs a few
// microseconds, so the wait after the socket appears is kept to a millisecond on average.
const int kLaunchTries = 5000;
const int kLaunchTryMs = 2;

int RunStep(Client& client, const CtlStep& step, StepMemo& memo, WatchPrinter* printer,
            std::mutex& printing) {
  const std::string& verb = step.verb;
  if (verb == "launch") return 0;  // connected, the daemon started when it did not run
  const Say say = [printer, &printing](const std::string& line) {
    if (!printer) {
      printf("%s\n", line.c_str());
      return;
    }
    std::lock_guard<std::mutex> g(printing);
    printer->Note(line);
  };
  if (verb == "signin") {
    uint64_t uin = step.args.empty() ? kLocalAccount : strtoull(step.args[0].c_str(), nullptr, 10);
    return SignIn(client, uin, memo, say);
  }
  if (verb == "start") return Start(client, step.args[0], memo, say);
  if (verb == "answer") return Answer(client, step.args[0] == "continue", say);
  if (verb == "pause") {
    auto r = client.Call(client.Mgr()->m_cmdSyncPause, ipc::CSyncPauseReq());
    return r.retcode == 0 ? 0 : Refused("pause", r.retcode, r.retmsg);
  }
  if (verb == "resume") {
    auto r = client.Call(client.Mgr()->m_cmdSyncResume, ipc::CSyncResumeReq());
    return r.retcode == 0 ? 0 : Refused("resume", r.retcode, r.retmsg);
  }
  if (verb == "status") return Status(client, memo.controller);
  if (verb == "watch") {
    // A pause or a wait that began before this watch connected: the daemon's notifications of
    // them went to the clients of that time.
    auto state = client.Call(client.Mgr()->Member<SyncStateCmd>(), ipc::CSyncStateGetReq());
    if (state.retcode == 0) {
      std::lock_guard<std::mutex> g(printing);
      printer->Connected(state);
    }
    const WatchEnd end = Watch(client, memo.job);
    if (end == WatchEnd::kJobGone) return JobGone(&client);
    // Changes the daemon has seen since its last sync, which the last line must not pass over;
    // asked before the printer is taken, as notifications may still come meanwhile.
    ipc::CSyncStateGetRsp last;
    if (end == WatchEnd::kStopped)
      // Not cut short: the job's script hands its Ctrl-C on as SIGTERM, which may come now.
      last = CallAndWait(client.Mgr()->Member<SyncStateCmd>(), ipc::CSyncStateGetReq(),
                         kLastStateWait);
    std::lock_guard<std::mutex> g(printing);
    if (end == WatchEnd::kStopped) {
      // A state that could not be read says nothing of the changes that wait.
      if (last.retcode == 0) {
        // The last line speaks of the folder the daemon syncs now, whether or not its word
        // that another start gave it one reached this watch.
        printer->DaemonFolder(last.sync_folder);
        printer->ChangesWaiting(last.changes_waiting);
      } else {
        printer->ChangesNotKnown();
      }
    }
    if (end == WatchEnd::kConnectionLost) {
      // Nothing more would arrive: silence must not pass for a quiet folder.
      printer->EndProgressLine();
      fflush(stdout);
      fputs("tavlenctl: the connection to the daemon was lost; its progress is no longer seen\n",
            stderr);
      return 1;
    }
    printer->Finish(end == WatchEnd::kDaemonGone);
    if (end == WatchEnd::kDaemonGone) {
      // Another program's quit ended this job's sync: said as the last line, as a failure.
      const std::string by = QuitNoteFor(memo.daemon);
      if (!by.empty()) {
        printer->Note("this job's sync has ended: its daemon (pid " +
                      std::to_string(memo.daemon) + ") was asked to quit by " + by);
        return 1;
      }
    }
    return 0;
  }
  if (verb == "quit") return Quit(client);
  return Usage();
}

// A chain whose daemon ends as it starts (another job's quit) starts again at most this often,
// and waits for the ending daemon this long in all before it starts its own.
const int kStartRounds = 5;
const std::chrono::seconds kEndingDaemonWait(30);
// How long a daemon this controller starts is still waited for once Ctrl-C, SIGTERM or the job's
// end came, so that the job that ends quits it.
const std::chrono::seconds kStartedDaemonWait(3);
// A connection that failed with its reason said already.
const int kSaid = -102;

// How long a job's controller that took a Ctrl-C as it started waits for its script to hand it
// on or to end.
const std::chrono::seconds kHandOnWait(5);

// Whether this is a main job's controller (--job).
bool jobController = false;

// The chain was cut short while it started: by its job's end, which is said and quits the
// daemon as a watch's would, or by Ctrl-C or SIGTERM, said with the step it stopped; the status
// is that of a process the signal ended (a job's script then quits the daemon).
int Stopped(Client* client, const std::string& during) {
  if (jobController && ctlos::TakeJobsEnd()) return JobGone(client);
  const int signal = ctlos::TakeInterrupt();
  // Ctrl-C reaches the job's script too, which hands it on and quits the daemon as it ends; one
  // that it ended before the script could (before the script's traps were set) leaves nobody
  // to quit it but this controller, which sees its job gone.
  if (jobController && signal == SIGINT && ctlos::JobEndsAfterInterrupt(kHandOnWait))
    return JobGone(client);
  EndProgressLine();
  fprintf(stderr, "tavlenctl: %s at `%s`, before the sync started\n",
          signal == SIGTERM ? "terminated" : "interrupted", during.c_str());
  return 128 + (signal != 0 ? signal : SIGINT);
}

// A test holds a chain at a point of its start (TAVLEN_TEST_STEP_GATE names a folder): while a
// file named as the point (`launch`, once it is decided whether a daemon is started, or a
// step's verb) is there, the controller, having made `<point>.reached`, waits, and Ctrl-C,
// SIGTERM or the job's end cut the wait short as any other (false then).
bool PassGate(const std::string& point) {
  static const char* const gate = getenv("TAVLEN_TEST_STEP_GATE");
  if (!gate || !*gate) return true;
  const std::string hold = std::string(gate) + "/" + point;
  if (access(hold.c_str(), F_OK) != 0) return true;
  winplat::ReplaceFileContents(hold + ".reached", std::string(), 0600);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (access(hold.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until) {
    if (ctlos::EndPending()) return false;
    std::this_thread::sleep_for(kStopCheckMs);
  }
  return !ctlos::EndPending();
}

// Waits until the daemon `pid` no longer holds its data folder's lock, or until `until`; false
// when Ctrl-C, SIGTERM or the job's end came first.
bool WaitForDaemonsEnd(pid_t pid, std::chrono::steady_clock::time_point until) {
  while (pid != 0 && DaemonHolder().pid == pid && std::chrono::steady_clock::now() < until) {
    if (ctlos::EndPending()) return false;
    std::this_thread::sleep_for(kStopCheckMs);
  }
  return !ctlos::EndPending();
}

// How long a daemon that this controller started, and ends as the job stops before it answered,
// is given to end.
const std::chrono::seconds kStartedDaemonEnd(10);

// Ends the daemon this controller started (it had not answered when the job stopped); says one
// that does not end.
void EndStartedDaemon() {
  for (pid_t left : ctlos::EndStartedPrograms(kStartedDaemonEnd)) {
    EndProgressLine();
    fprintf(stderr,
            "tavlenctl: the daemon this controller started (pid %d) did not end within %d s of "
            "its SIGTERM\n",
            static_cast<int>(left), static_cast<int>(kStartedDaemonEnd.count()));
  }
}

// Connects `client` to the daemon of this data folder, starting one when `launch` asks and
// none runs; `*daemon` is its pid.  While the connection is tried, the daemon's lock is looked
// at: a daemon that turns out to listen in another runtime folder (it won the start against one
// started from another environment, or has only now recorded where it listens) is followed
// there, and the end of the daemon that ran as the try began (it was quitting) ends the try, so
// that one is started in its place.  A daemon this controller starts is waited for a few
// seconds more when a stop comes meanwhile, so that an interrupted job knows it and quits it;
// one that has not answered then is ended here.
// 0, kWaitStopped, kSaid, or the connection's error.
int ConnectFollowing(std::unique_ptr<Client>& client, const std::function<void()>& newClient,
                     bool launch, pid_t* daemon) {
  for (int tries = 0;; ++tries) {
    if (ctlos::EndPending()) return kWaitStopped;
    const winplat::LockHolder before = DaemonHolder();
    const std::string here = winplat::RuntimeFolder();
    const bool starts = launch && !client->DaemonRuns();
    if (starts) {
      const std::string output = DaemonOutputFile();
      if (output.empty() || !CanAppendDaemonOutput(output)) return kSaid;
      client->Mgr()->GetExeDaemonHelperPtr()->SetOutputFile(output);
      client->Mgr()->SetConnectRetry(kLaunchTries, kLaunchTryMs);
    }
    if (!PassGate("launch")) return kWaitStopped;
    const auto moved = [&before, &here] {
      const winplat::LockHolder now = DaemonHolder();
      return (before.pid != 0 && now.pid != before.pid) ||
             (now.pid != 0 && !now.runtimeFolder.empty() && now.runtimeFolder != here);
    };
    // A daemon being started is waited for a while after the stop came, not for the launch's
    // whole bound: the stop may have reached it too as it started, and ended it.
    std::chrono::steady_clock::time_point stopSeen{};
    client->StopWaitingWhen([&moved, &stopSeen, starts] {
      if (ctlos::EndPending()) {
        const auto now = std::chrono::steady_clock::now();
        if (stopSeen == std::chrono::steady_clock::time_point{}) stopSeen = now;
        if (!starts || now - stopSeen >= kStartedDaemonWait) return true;
      }
      return moved();
    });
    const int code = client->Connect(launch);
    client->StopWaitingWhen(&ctlos::EndPending);
    if (code == 0) {
      *daemon = DaemonHolder().pid;
      return 0;
    }
    if (ctlos::EndPending()) {
      // A daemon started here that has not answered yet would run on unseen: the job's quit
      // finds no daemon to ask until it holds its lock.  It is ended here.
      if (starts) EndStartedDaemon();
      return kWaitStopped;
    }
    if (tries + 1 >= kStartRounds || !moved()) {
      // Nor does a daemon started here that did not answer in time (a busy machine) run on
      // after this controller has said so.
      if (starts) EndStartedDaemon();
      return code == kWaitStopped ? ERROR_TIMEOUT : code;
    }
    winplat::UseRuntimeFolder(std::string());
    if (!JoinRunningDaemon()) return kSaid;
    newClient();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Seen before anything else, so that a job's controller knows when its job has already gone.
  const pid_t parent = ctlos::Parent();
  int answered = 0;
  if (VurUrar::AnswerProgramOption(argc, argv, "tavlenctl", kUsage, &answered)) return answered;
  if (winplat::RefuseUnusableHome("tavlenctl")) return 1;
  // How the user calls this controller again, for the lines that say what to run.
  std::string controller = ShellWord(argv[0]);
  // A main job's controller; how the user calls it again needs no --job.
  bool job = false;
  if (argc >= 2 && strcmp(argv[1], "--job") == 0) {
    job = jobController = true;
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  const char* instanceFolder = nullptr;
  if (argc >= 2 && strcmp(argv[1], "--instance") == 0) {
    if (argc < 4) return Usage();
    instanceFolder = argv[2];
    controller += " --instance " + ShellWord(argv[2]);
    // The rest reads as a command line of its own.
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) return Usage();
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "-h" || verb == "help") {
    fputs(kUsage, stdout);
    return 0;
  }
  // These talk to the drive service, not to the daemon.
  const bool passwords = verb == "passwd" || verb == "qr-confirm";
  std::vector<CtlStep> steps;
  if (!passwords && !ParseSteps(argc, argv, &steps)) return Usage();
  const CtlStep* watch = !steps.empty() && steps.back().verb == "watch" ? &steps.back() : nullptr;
  // Before any thread exists, and before anything that may wait (the folder list's look, the
  // daemon's start): a chain that ends in a watch takes Ctrl-C and SIGTERM itself, at any point
  // of its start as in its watch.
  if (watch) ctlos::HoldInterrupts();
  // A job's controller takes its job's end at any step, from here on: a script that ended before
  // this process could look (Ctrl-C as the job started) is seen as gone too.  A write to an output
  // that nobody reads any more fails (and ends the job) rather than ending it unseen.
  if (job) {
    signal(SIGPIPE, SIG_IGN);
    if (!ctlos::WatchForJobsEnd(ctlos::JobsParent(parent)))
      fprintf(stderr, "tavlenctl: the end of the job cannot be watched for: %s\n",
              strerror(errno));
  }
  quitBy = "`" + controller + " quit` (pid " + std::to_string(getpid()) + ")";
  if (const char* by = getenv("TAVLEN_QUIT_BY"))
    if (*by) quitBy = std::string(by) + " (tavlenctl pid " + std::to_string(getpid()) + ")";
  if (job && watch)
    quitBy = "the main job of " + (watch->args.empty() ? std::string("its folder") : watch->args[0]) +
             ", whose script or terminal went (its controller, pid " + std::to_string(getpid()) +
             ")";
  const CtlStep* start = nullptr;
  for (const CtlStep& step : steps)
    if (step.verb == "start") start = &step;
  // The folders the chain names are looked at first, each in a child and for a few seconds at
  // most: one on a mount whose server stopped answering would hold this process where even a
  // kill waits.  A start on such a folder is refused with nothing made; another verb finds the
  // instance's daemon by the folder's name.
  std::unique_ptr<FolderLook> lookAtInstance, lookAtStart;
  if (instanceFolder) lookAtInstance.reset(new FolderLook(instanceFolder));
  if (start && !(instanceFolder && start->args[0] == instanceFolder))
    lookAtStart.reset(new FolderLook(start->args[0]));
  // A quit alone (a job's last step) says what it waits for when that takes long, and gives up
  // in the end.
  std::unique_ptr<QuitWaits> quitting;
  if (steps.size() == 1 && verb == "quit") {
    quitting.reset(new QuitWaits);
    quitWaits = quitting.get();
    if (instanceFolder)
      QuitWaitsFor(std::string("the file system of ") + instanceFolder +
                   " to answer, to find the folder's daemon");
  }
  const std::string refusedStart = ": nothing was made and no sync was started";
  InstanceFolders instance;
  if (instanceFolder) {
    bool answered = false;
    const std::string physical = lookAtInstance->Physical(kFolderWait, &answered);
    if (!answered) {
      if (start) {
        lookAtInstance->SayNoAnswer("start", kFolderWait, refusedStart);
        return 1;
      }
      lookAtInstance->SayNoAnswer(verb, kFolderWait, "; its daemon is looked for as " + physical);
    }
    // Nothing is made for a folder whose file system does not answer.
    if (!EnterInstance(instanceFolder, physical, start == nullptr && answered, &instance)) return 1;
  }
  if (lookAtStart) {
    bool answered = false;
    lookAtStart->Physical(kFolderWait, &answered);
    if (!answered) {
      lookAtStart->SayNoAnswer("start", kFolderWait, refusedStart);
      return 1;
    }
  }
  QuitWaitsFor("the daemon's lock to be read");
  if (instanceFolder && !start) SayInstance(instanceFolder, instance);
  if (passwords) return RunPasswordVerb(argv);
  google::protobuf::SetLogHandler(&QuietKeyWarnings);
  // A daemon of this instance started from another environment is reached where it listens.
  if (!JoinRunningDaemon()) return 1;
  // A start that fails changes nothing: without a daemon to start, one that does not run is said
  // before the folder is recorded or made.
  if (start && steps.front().verb != "launch" && SaidNoDaemon()) return 1;
  // A job that has gone, or a Ctrl-C that came, as the chain started: nothing is recorded or made.
  if (job && ctlos::TakeJobsEnd()) return JobGone(nullptr);
  if (start && ctlos::EndPending()) return Stopped(nullptr, "start");
  // A folder that another sync of this user keeps, holds or lies in is refused before a daemon
  // is started for it or anything of it (the folder, the instance's folders) is made.
  std::unique_ptr<TakenFolder> taken;
  if (start) {
    taken.reset(new TakenFolder(start->args[0]));
    takenFolder = taken.get();
  }
  for (const CtlStep& step : steps)
    if (step.verb == "start" && !TakeFolder(step.args[0], instanceFolder ? &instance : nullptr))
      return 1;
  if (taken) taken->taken = true;
  if (instanceFolder && start) SayInstance(instanceFolder, instance);
  const bool launch = steps.front().verb == "launch";

  // Declared before the client, so that they outlive its reply thread: a notification (a
  // resume that `start` causes, say) may be served there while this thread returns, and it
  // reads the configuration centre that the memo's file-manager record holds.
  std::mutex printing;
  std::unique_ptr<WatchPrinter> printer;
  StepMemo memo;
  memo.controller = controller;
  memo.watched = watch != nullptr;
  memo.job = job;
  if (watch) {
    // The main job's folder may be made by the `start` before this watch.
    const std::string folder = watch->args.empty() ? std::string() : PhysicalPath(watch->args[0]);
    printer.reset(new WatchPrinter(
        isatty(STDOUT_FILENO) == 1,
        [](const std::string& text) {
          fputs(text.c_str(), stdout);
          // A closed terminal or a pipe nobody reads: the watch is over.
          if (fflush(stdout) != 0) ctlos::HangUpIfOutputGone(errno);
        },
        folder, &NowMs));
    printer->SetController(controller);
    endProgressLine = [&printing, &printer] {
      std::lock_guard<std::mutex> g(printing);
      printer->EndProgressLine();
    };
  }
  // The client of one daemon: a chain that starts again on a new daemon (the one it joined
  // ended under it) makes a new one, its waits cut short by Ctrl-C, SIGTERM or the job's end.
  std::unique_ptr<Client> client;
  const auto newClient = [&printing, &printer, &client] {
    client.reset();  // its reply thread has ended before the new client's starts
    client.reset(new Client);
    Client* const c = client.get();
    c->StopWaitingWhen(&ctlos::EndPending);
    if (!printer) return;
    {
      // Progress of a sync already under way when this watch connected: its number.
      std::lock_guard<std::mutex> g(printing);
      printer->SetAskState([&printing, &printer, c] {
        c->AskState([&printing, &printer](const ipc::CSyncStateGetRsp& state) {
          std::lock_guard<std::mutex> g(printing);
          printer->Joined(state);
        });
      });
      // The daemon given another folder by another start: which one, and whether it is this one.
      printer->SetAskFolder([&printing, &printer, c] {
        c->AskState([&printing, &printer](const ipc::CSyncStateGetRsp& state) {
          if (state.retcode != 0) return;
          std::lock_guard<std::mutex> g(printing);
          printer->DaemonFolder(state.sync_folder);
          printer->KeptNote(state.kept_note);
        });
      });
      printer->SetSameFolder([](const std::string& a, const std::string& b) {
        return VurUrar::PlaceOfFolder(a, b) == VurUrar::FolderPlace::kSame;
      });
    }
    c->OnNotification([&printing, &printer](uint32_t cmd, const ipc::MsgBody& body) {
      std::lock_guard<std::mutex> g(printing);
      printer->OnNotification(cmd, body);
    });
    // The daemon dropped notices while this watch was not reading (stopped, say): it says so and
    // shows the daemon's state as it is now, then goes on.
    c->OnNoticesMissed([&printing, &printer, c](uint64_t missed) {
      {
        std::lock_guard<std::mutex> g(printing);
        printer->NoticesMissed(missed);
      }
      c->AskState([&printing, &printer](const ipc::CSyncStateGetRsp& state) {
        std::lock_guard<std::mutex> g(printing);
        printer->CaughtUp(state);
      });
    });
  };
  newClient();
  if (steps.size() == 1 && verb == "quit" && !client->DaemonRuns()) return 0;
  // The runtime folder holds the daemon's socket: one that cannot be made is said with its path
  // and why, before anything waits on a socket that cannot be there.
  std::string runtimeWhy;
  if (winplat::RuntimeFolder(&runtimeWhy).empty()) {
    fprintf(stderr, "tavlenctl: the daemon's socket cannot be made: %s\n", runtimeWhy.c_str());
    return 1;
  }
  // Without a daemon to start there is nothing to wait for: a socket that is missing or that
  // nothing listens on is said at once.
  if (!launch && SaidNoDaemon()) return 1;
  if (job && ctlos::TakeJobsEnd()) return JobGone(nullptr);
  // A daemon that ends while this chain starts (another job's quit, its hang-up) is waited for,
  // this long in all, and the chain starts again from the connection, on a daemon of its own.
  const auto startAgainUntil = std::chrono::steady_clock::now() + kEndingDaemonWait;
  for (int round = 0;; ++round) {
    if (round > 0) {
      const pid_t ended = memo.daemon;
      if (!WaitForDaemonsEnd(ended, startAgainUntil)) return Stopped(client.get(), "launch");
      const std::string by = QuitNoteFor(ended);
      if (DaemonHolder().pid == ended && ended != 0)
        fprintf(stderr, "tavlenctl: the daemon (pid %d) closed this chain's connection as it "
                "started; it connects again\n", static_cast<int>(ended));
      else
        fprintf(stderr, "tavlenctl: the daemon (pid %d) ended as this chain started%s; it starts "
                "again\n",
                static_cast<int>(ended), by.empty() ? "" : (": asked to quit by " + by).c_str());
      // The new daemon may run in this environment's runtime folder or in another one's.
      winplat::UseRuntimeFolder(std::string());
      if (!JoinRunningDaemon()) return 1;
      newClient();
      memo.account.reset();
      memo.uin = 0;
    }
    QuitWaitsFor("the daemon to take this controller's connection");
    const int code = ConnectFollowing(client, newClient, launch, &memo.daemon);
    if (code == kWaitStopped) return Stopped(client.get(), "launch");
    if (code != 0) {
      if (code == ERROR_BAD_PATHNAME)
        fprintf(stderr,
                "tavlenctl: the daemon's socket cannot be made in the runtime folder (%d): "
                "check that XDG_RUNTIME_DIR (or ~/.local/state) is a folder of yours that "
                "others cannot enter\n",
                code);
      else if (code != kSaid)
        fprintf(stderr, "tavlenctl: the daemon does not answer (%d)\n", code);
      return 1;
    }
    Client* const connected = client.get();
    mayStartAgain = [launch, round, connected, startAgainUntil] {
      return launch && round + 1 < kStartRounds &&
             std::chrono::steady_clock::now() < startAgainUntil && !connected->Connected();
    };
    int result = 0;
    for (const CtlStep& step : steps) {
      if (job && ctlos::TakeJobsEnd()) return JobGone(connected);
      // Once it watches, the sync has started: a daemon that ends then ends the job, said.
      if (&step == watch) mayStartAgain = nullptr;
      if (&step != watch && (!PassGate(step.verb) || ctlos::EndPending()))
        return Stopped(connected, step.verb.c_str());
      // What a step prints reaches a pipe before the next step's lines.
      fflush(stdout);
      result = RunStep(*connected, step, memo, printer.get(), printing);
      if (result == kStepStopped) return Stopped(connected, step.verb.c_str());
      if (result != 0) break;
    }
    mayStartAgain = nullptr;
    if (result != kDaemonWent) return result;
  }
}
