#pragma once
// The drive service as its clients see it: one narrow interface between the service side of the
// drive and everything that talks to it.
//
// Two kinds of client call it: the push SDK stand-in (platform/lyrn), which signs in, sends the
// daemon's server commands and receives push messages, and the drive SDK stand-ins
// (platform/drivesdk), which send the drive's metadata commands and move file bodies.  Neither
// knows where the drive lives: the folder-based service (LocalDriveService.h) is the embedded
// default, and a networked service could take its place behind this interface.
//
// Everything that is not a body travels as a command: a command id and a serialized request
// envelope (`MsgBody` whose `ReqMsg_body` carries the command's request as the extension numbered
// by the command id), answered by a serialized response envelope (`RspMsg_body` with the extension
// of the same number).  The server schemas (namespace tavlen) and the lite schema (tavlen::lite)
// encode these envelopes alike, so a client may build them with either.  The drive's metadata
// commands are those of the lite schema:
//
//   2201   DiskUserInfoGet          account facts, root folder key
//   2222   DiskDirFileInfoList      one page of a folder's children; local_version is the page
//                                   cursor, finish_flag marks the last page
//   2223   DiskDirChangedTimeStampGet   change feed: folders whose children changed after
//                                   local_version; server_version is the new cursor;
//                                   need_full_sync when the feed no longer reaches back
//   2301   DiskFileUploadMsgReq     upload check: answers file_exist for a body the drive holds,
//                                   else a check_key for openUpload
//   2402   DiskFileBatchDownload    download check
//   2509   DiskDirFileBatchDeleteEx   delete
//   2605   DiskFileRename, 2615 DiskDirAttrModify, 2618 DiskDirFileBatchMove, 2614 DiskDirCreate
//
// A request is refused, not half done, when a check it carries fails (`check_file_sha`,
// `dir_check_sha1`, `file_sha` of an upload body), when a name breaks the name rules or when a
// size is out of bounds; the refusal's code is Reply::businessCode (DriveErrors below).
//
// Callbacks: every request that the service accepts gets exactly one callback (unless the caller
// cancels it first), on one of the service's own threads, never inline in the call that started
// it.  The service may be told to stay silent (tests script that), so a client that needs an
// answer keeps its own timeout.  Body streams are the exception: their reads and writes are
// synchronous on the caller's thread, as file I/O would be.
//
// Usage (a client that lists the root folder):
//
//   auto svc = drivesvc::sharedService();
//   uint64_t uin = svc->accounts().front().uin;
//   svc->sendRequest(uin, 2222, envelopeBytes, [](const drivesvc::Reply& r) {
//     if (r.ok()) parse(r.body);   // runs later, on a service thread
//   });
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace drivesvc {

// Command ids of the drive's metadata commands (see the table above).
enum DriveCommand : uint32_t {
  kCmdUserInfoGet = 2201,
  kCmdDirFileList = 2222,
  kCmdDirChanges = 2223,
  kCmdFileUpload = 2301,
  kCmdFileDownload = 2402,
  kCmdDirFileDelete = 2509,
  kCmdFileRename = 2605,
  kCmdDirCreate = 2614,
  kCmdDirModify = 2615,
  kCmdDirFileMove = 2618,
};

// Business codes with which the service refuses a request.  Values are the service's own; clients
// pass them on unchanged as their result codes.
enum DriveErrors : int32_t {
  kErrBadRequest = 190001,      // envelope or request message missing or unparsable
  kErrUnknownCommand = 190002,  // no handler for the command id
  kErrNotSignedIn = 190011,     // the account is unknown to the service
  kErrNotFound = 190041,        // a folder, file or body named by the request does not exist
  kErrNameExists = 190042,      // a sibling already has the name (compared case-insensitively)
  kErrBadName = 190043,         // the name breaks the name rules
  kErrTooLarge = 190044,        // a size, count or length is out of bounds
  kErrShaMismatch = 190045,     // check_file_sha, dir_check_sha1 or an uploaded body's digest
  kErrNotEmpty = 190046,        // reserved
  kErrStorage = 190050,         // the service's own storage failed
  kErrCancelled = 190060,       // an upload stream was aborted
};

// A refusal in words a person reads, as the clients pass it on with the code; null for a code
// that is not one of DriveErrors.
inline const char* refusalText(int32_t code) {
  switch (code) {
    case kErrBadRequest: return "the drive could not read the request";
    case kErrUnknownCommand: return "the drive does not know the request";
    case kErrNotSignedIn: return "the account is not signed in to the drive";
    case kErrNotFound: return "what it names is no longer on the drive";
    case kErrNameExists: return "the drive already has an item of that name there";
    case kErrBadName:
      return "a name on the drive holds no \\ or /, is not . or .., and has at most 255 "
             "characters";
    case kErrTooLarge: return "a size, count or length is beyond the drive's bounds";
    case kErrShaMismatch: return "the content is not the one announced to the drive";
    case kErrNotEmpty: return "the folder on the drive is not empty";
    case kErrStorage: return "the drive could not store it";
    case kErrCancelled: return "the transfer was cancelled";
    default: return nullptr;
  }
}

// One account the service knows.  The folder-based service knows a default local account and
// any account a test adds.
struct Account {
  uint64_t uin = 0;
  std::string name;  // sign-in name
  std::string nick;  // display name
};

// The answer to a command.  Exactly one of the three codes is non-zero on failure, following the
// push SDK's error record: the transport's, the service's, the command's own (business) code.
struct Reply {
  int32_t sdkCode = 0;       // never set by the service itself; a client's transport uses it
  int32_t serviceCode = 0;   // the service could not take the request (e.g. unknown account)
  int32_t businessCode = 0;  // the command refused (DriveErrors or a scripted code)
  std::string text;          // error text, UTF-8
  std::string body;          // serialized response envelope; empty on failure
  bool ok() const { return sdkCode == 0 && serviceCode == 0 && businessCode == 0; }
  // The single code a caller reports: the first non-zero of business, service, sdk; else 0.
  int32_t code() const { return businessCode ? businessCode : serviceCode ? serviceCode : sdkCode; }
};

// A message the service pushes to a signed-in client: `command` names the kind, `data` is its
// body as the push channel carries it (a serialized SyncBoxPushBody).  The folder-based service
// pushes what a test scripts; changes made elsewhere reach clients through the change feed
// (2223), not through pushes.
struct PushMessage {
  uint64_t uin = 0;
  std::string command;
  std::string data;
};

using ReplyCallback = std::function<void(const Reply&)>;
using PushCallback = std::function<void(const PushMessage&)>;
using RequestId = int64_t;
using SubscriptionId = int64_t;
using ChangeWatchId = int64_t;

// Writes one announced upload body.  The body is taken whole, in order; finish checks its size
// and SHA-1 against the upload check's announcement and only then makes the file visible.
class UploadStream {
 public:
  virtual ~UploadStream() = default;
  // Appends bytes; false (and the stream is dead) when the body would grow past its announced
  // size or the storage fails.  Synchronous, on the caller's thread.
  virtual bool write(const void* data, size_t size) = 0;
  virtual uint64_t written() const = 0;
  // Appends `size` bytes of the open file `source` from `offset`, as write() would: a service
  // that can take them straight from the file (without their passing through the caller) does;
  // this one reads and writes them.  False as write(); *sourceFailed when the source held fewer
  // bytes (errno EIO) or could not be read.
  virtual bool copyFrom(int source, uint64_t offset, uint64_t size, bool* sourceFailed);
  // Why write() or copyFrom() failed, other than the source: kErrShaMismatch for bytes past the
  // announced size (or after the end), kErrStorage when the service could not store them (a
  // full disk, say).
  virtual int32_t writeFailure() const { return kErrShaMismatch; }
  // Ends the body.  The callback gets 0 and the stored file's record (a serialized FileItem), or
  // a DriveErrors code; it runs once, on a service thread.
  virtual void finish(std::function<void(int32_t code, const std::string& fileItem)> done) = 0;
  // Drops the body; no file appears.  Also what destroying an unfinished stream does.
  virtual void abort() = 0;
  // finish answered on the caller's thread, for a caller that would only wait for the callback
  // anyway: true with the code and record finish would give, or false (nothing was done) when
  // the stream can only answer through finish.  Saves the trips to the service's thread.
  virtual bool finishHere(int32_t* code, std::string* fileItem) {
    (void)code;
    (void)fileItem;
    return false;
  }
  // Once finish or finishHere answered 0: the time that storing the file gave its folder, as
  // the change feed reports it (DiskDirTimeStamp::dir_mtime); 0 when not known.
  virtual int64_t folderTime() const { return 0; }
};

// Reads one stored body.  Reads are synchronous, on the caller's thread, at any offset.
class DownloadStream {
 public:
  virtual ~DownloadStream() = default;
  virtual uint64_t size() const = 0;
  // Bytes read (0 at the end), or -1 on a storage failure.
  virtual int64_t read(uint64_t offset, void* buffer, size_t size) = 0;
};

class DriveService {
 public:
  virtual ~DriveService() = default;

  // ----- accounts -----
  // The accounts that may sign in; synchronous.  The first is the default account.
  virtual std::vector<Account> accounts() = 0;
  // Signs in with the client's login facts (keys such as "uin", "name", "ticket"; a missing uin
  // means the default account).  The callback gets 0 and the account, or kErrNotSignedIn.
  virtual void signIn(const std::map<std::string, std::string>& info,
                      std::function<void(int32_t code, const Account& account)> done) = 0;

  // ----- commands -----
  // Sends one command for an account.  Returns the request id at once; the reply follows on a
  // service thread.  `body` is the serialized request envelope.
  virtual RequestId sendRequest(uint64_t uin, uint32_t commandId, const std::string& body,
                                ReplyCallback done) = 0;
  // sendRequest answered on the caller's thread, for a caller that would only wait for the
  // reply anyway: true with the reply sendRequest would give (the command is handled and, when
  // it changed the drive, durable before this returns), or false (nothing was done) when the
  // command can only be answered through sendRequest.  Saves the trips to the service's thread.
  virtual bool sendRequestHere(uint64_t uin, uint32_t commandId, const std::string& body,
                               Reply* reply) {
    (void)uin;
    (void)commandId;
    (void)body;
    (void)reply;
    return false;
  }
  // Withdraws a request.  True when its callback had not started: it will not run.  False when
  // the callback has run or is running (or the id is unknown).
  virtual bool cancelRequest(RequestId id) = 0;

  // ----- push -----
  // Subscribes to the push messages of an account.  The callback runs on a service thread, one
  // message at a time, in the order pushed.
  virtual SubscriptionId subscribePush(uint64_t uin, PushCallback onPush) = 0;
  // After this returns the subscription's callback is not running and will not run again
  // (unless called from inside that callback, which is allowed and returns at once).
  virtual void unsubscribePush(SubscriptionId id) = 0;

  // ----- change signal -----
  // Calls onChange, on a service thread, whenever the drive may have changed after this call,
  // by any client of the drive (another process included): a client that waits for a change
  // asks the change feed (2223) again when it hears one, instead of asking again and again.
  // The signal may come when nothing the client cares for changed, and several changes may
  // make one call; it only says "ask again".  Returns the watch's id, or 0 when the service has
  // no such signal (the client then asks again at its own pace).
  virtual ChangeWatchId watchChanges(std::function<void()> onChange) {
    (void)onChange;
    return 0;
  }
  // After this returns the watch's callback is not running and will not run again (unless
  // called from inside that callback, which is allowed and returns at once).
  virtual void unwatchChanges(ChangeWatchId id) { (void)id; }

  // ----- bodies -----
  // Opens the upload announced by an upload check (its check_key).  The callback gets 0 and the
  // stream, or a code (kErrNotFound for an unknown or expired key); on a service thread.
  virtual void openUpload(uint64_t uin, const std::string& checkKey,
                          std::function<void(int32_t, std::shared_ptr<UploadStream>)> done) = 0;
  // openUpload answered on the caller's thread (same codes and stream), for a caller that would
  // only wait for the callback; false (nothing was done) when the service can only answer
  // through openUpload.
  virtual bool openUploadHere(uint64_t uin, const std::string& checkKey, int32_t* code,
                              std::shared_ptr<UploadStream>* stream) {
    (void)uin;
    (void)checkKey;
    (void)code;
    (void)stream;
    return false;
  }
  // Opens a stored file's body by the file id and its SHA-1 (raw 20 bytes) from a download check.
  virtual void openDownload(uint64_t uin, const std::string& fileId, const std::string& fileSha,
                            std::function<void(int32_t, std::shared_ptr<DownloadStream>)> done) = 0;
  // openDownload answered on the caller's thread, as openUploadHere.
  virtual bool openDownloadHere(uint64_t uin, const std::string& fileId, const std::string& fileSha,
                                int32_t* code, std::shared_ptr<DownloadStream>* stream) {
    (void)uin;
    (void)fileId;
    (void)fileSha;
    (void)code;
    (void)stream;
    return false;
  }
};

// The process-wide service that the stand-ins use.  Set by the program or a test; when none was
// set, the first call opens the folder-based service at defaultServiceFolder().  Null when that
// fails, with what could not be done and why in *error.
std::shared_ptr<DriveService> sharedService(std::string* error = nullptr);
void setSharedService(std::shared_ptr<DriveService> service);
// $TAVLEN_DRIVE_FOLDER when set, else "<application data folder>/Zenvoro/TavlenDrive"; empty
// when the home is unknown (never a folder at the root).
std::string defaultServiceFolder();

}  // namespace drivesvc
