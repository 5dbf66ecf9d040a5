#pragma once
// The folder-based drive service: the embedded default "cloud" behind DriveService.h.
//
//   auto svc = drivesvc::LocalDriveService::open({folder});   // null when the folder fails
//   drivesvc::setSharedService(svc);
//
// A service folder holds drive.db and the bodies (DriveStore.h, BodyStore.h).  Several
// processes may open one folder at once, each with its own LocalDriveService: every answer is
// read from the database at the time of the request, so a change that one process commits is
// what the next request of any process sees.  A second process learns what changed through the
// change feed (command 2223); watchChanges tells it when to ask: every commit writes the
// folder's SQLite log, and the service hears those writes (FolderSignal.h), its own commits'
// too, while someone watches.
//
// Threads: requests are handled one at a time on the service's loop thread, which also runs
// every callback.  Body stream reads and writes run on the caller's thread.  A service must
// not be destroyed from one of its own callbacks.
//
// Scripting (tests): script() makes the next requests of a command (or of a ScriptPoint) end
// with a forced code, wait before answering, or never be answered; pushTo() delivers a push
// message.  Changes "from another device" are made through DeviceClient.h like any client's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/drivesvc/BodyStore.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/DriveService.h"
#include "platform/drivesvc/TaskLoop.h"

namespace drivesvc {

class DriveStore;

struct LocalServiceOptions {
  LocalServiceOptions(std::string serviceFolder = std::string())
      : folder(std::move(serviceFolder)) {}
  std::string folder;
  int busyTimeoutMs = 5000;
  // Sync each body before its rename (and the folder after it).  Only a benchmark of the raw
  // path turns it off.
  bool syncBodies = true;
  uint64_t maxFileSize = 1ull << 40;
  size_t maxRequestBytes = 16u << 20;
  // Bodies of at least this size are written and read past the page cache.
  uint64_t directFrom = FileAppender::kDirectFrom;
  // Bodies smaller than this are kept in drive.db with their file's row: one sync of the log
  // makes both last (0: every body is a file of its own).
  uint64_t keepBelow = 64u << 10;
  // Wall clock in ms since 1970 for the stored times; default the system clock.
  std::function<int64_t()> nowMs;
};

// Steps that are not commands but can be scripted like one.
enum ScriptPoint : uint32_t {
  kPointSignIn = 1,
  kPointUploadOpen = 2,
  kPointUploadFinish = 3,
  kPointDownloadOpen = 4,
};

// What the next requests of one command (or point) do instead of their usual answer.
struct ScriptedAnswer {
  int32_t businessCode = 0;  // forced refusal (0: handled as usual)
  int32_t serviceCode = 0;
  std::string text;
  std::chrono::milliseconds delay{0};  // before the answer
  bool silent = false;                 // never answered (until cancelled)
  int times = 1;                       // requests it applies to; -1 until clearScripts
};

// The default account of a new service folder.
constexpr uint64_t kDefaultUin = 10001;

class LocalDriveService : public DriveService,
                          public CredentialService,
                          public std::enable_shared_from_this<LocalDriveService> {
 public:
  static std::shared_ptr<LocalDriveService> open(const LocalServiceOptions& options,
                                                 std::string* error = nullptr);
  ~LocalDriveService() override;

  std::vector<Account> accounts() override;
  void signIn(const std::map<std::string, std::string>& info,
              std::function<void(int32_t, const Account&)> done) override;
  RequestId sendRequest(uint64_t uin, uint32_t commandId, const std::string& body,
                        ReplyCallback done) override;
  bool sendRequestHere(uint64_t uin, uint32_t commandId, const std::string& body,
                       Reply* reply) override;
  bool cancelRequest(RequestId id) override;
  SubscriptionId subscribePush(uint64_t uin, PushCallback onPush) override;
  void unsubscribePush(SubscriptionId id) override;
  void openUpload(uint64_t uin, const std::string& checkKey,
                  std::function<void(int32_t, std::shared_ptr<UploadStream>)> done) override;
  bool openUploadHere(uint64_t uin, const std::string& checkKey, int32_t* code,
                      std::shared_ptr<UploadStream>* stream) override;
  void openDownload(uint64_t uin, const std::string& fileId, const std::string& fileSha,
                    std::function<void(int32_t, std::shared_ptr<DownloadStream>)> done) override;
  bool openDownloadHere(uint64_t uin, const std::string& fileId, const std::string& fileSha,
                        int32_t* code, std::shared_ptr<DownloadStream>* stream) override;
  ChangeWatchId watchChanges(std::function<void()> onChange) override;
  void unwatchChanges(ChangeWatchId id) override;

  // ----- sign-in credentials (LocalCredentials.cpp) -----
  void signInWithPassword(const std::string& account, const std::string& digest, bool remember,
                          GrantCallback done) override;
  void signInWithToken(const std::string& account, const std::string& token, bool remember,
                       GrantCallback done) override;
  void renewTicket(uint64_t uin, const std::string& ticket, GrantCallback done) override;
  void grantTicket(uint64_t uin, GrantCallback done) override;
  int32_t logOut(uint64_t uin) override;
  void takeQrConfirmation(const std::string& code, GrantCallback done) override;
  int32_t confirmQrCode(const std::string& code, const std::string& account,
                        const std::string& digest) override;
  int32_t setPassword(uint64_t uin, PasswordKind kind, const std::string& digest) override;
  bool ticketIsLive(uint64_t uin, const std::string& ticket) override;
  int32_t issueChatTokens(uint64_t uin, ChatTokens* tokens) override;
  int32_t checkChatTokens(uint64_t uin, const ChatTokens& tokens) override;
  CredentialStore& credentialStore() { return credentials_; }

  // ----- accounts and scripting -----
  Account addAccount(uint64_t uin, const std::string& name, const std::string& nick);
  void script(uint32_t commandOrPoint, const ScriptedAnswer& answer);
  void clearScripts();
  // Delivers a push message to the account's subscribers (uin 0: every subscriber).
  void pushTo(uint64_t uin, const std::string& command, const std::string& data);
  // The data of a push as the push channel carries it: a SyncBoxPushBody with the push type,
  // the message type and the content.
  static std::string pushBody(int pushType, int messageType, const std::string& content);
  // Requests accepted and not yet answered (silenced ones included).
  size_t pendingRequests();
  // Waits until the loop has handled everything posted so far (tests).
  void drain() { loop_.drain(); }

  // ----- consistency (tests and tools) -----
  int countRowsWithoutBody();
  int countTempFiles();
  int countBodies();
  int sweepTempFiles();

  struct Core;  // the store and its lock, shared with open body streams

 private:
  explicit LocalDriveService(std::shared_ptr<Core> core);
  // The account a request names (0: the default one); false when unknown.
  bool resolve(uint64_t* uin);
  // Consumes the script of a point; true when one applied.
  bool takeScript(uint32_t point, ScriptedAnswer* out);
  bool hasScript(uint32_t point);
  // The stream of an announced upload, or null with the code; on any thread.
  std::shared_ptr<UploadStream> makeUploadStream(uint64_t uin, const std::string& checkKey,
                                                 int32_t* code);
  std::shared_ptr<DownloadStream> makeDownloadStream(uint64_t uin, const std::string& fileId,
                                                     const std::string& fileSha, int32_t* code);
  void answer(RequestId id, Reply reply, std::chrono::milliseconds delay);
  void handle(RequestId id, uint64_t uin, uint32_t commandId, const std::string& body);
  // The reply to an unscripted command, durable when it changed the drive; on any thread.
  Reply handleUnscripted(uint64_t uin, uint32_t commandId, const std::string& body);
  void deliverPush(const PushMessage& message);
  // The account named by a sign-in text (name or decimal number); false when unknown.
  bool findAccount(const std::string& text, uint64_t uin, Account* account);
  // Completes a grant on the loop: a ticket and its key, and a remembered credential when asked.
  void grant(Grant* g, bool remember);

  std::shared_ptr<Core> core_;
  CredentialStore credentials_;
  std::mutex mutex_;
  std::map<RequestId, ReplyCallback> pending_;
  RequestId nextRequest_ = 1;
  std::map<uint32_t, ScriptedAnswer> scripts_;
  struct Subscription {
    uint64_t uin;
    std::shared_ptr<PushCallback> callback;
  };
  std::map<SubscriptionId, Subscription> subscriptions_;
  SubscriptionId nextSubscription_ = 1;
  std::recursive_mutex deliverMutex_;  // held while a push callback runs
  TaskLoop loop_;                      // last: its thread stops first
};

}  // namespace drivesvc
