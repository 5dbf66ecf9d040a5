/*
 * Turns the service's callback interface into plain blocking calls for tests. A request body is
 * wrapped in an envelope, serialized and sent; the reply comes back through a promise with a
 * bounded wait, and its body is parsed into the answer. Some helpers build their request by hand
 * to expose the whole answer, while others go through DeviceClient and return just a code, a key
 * or names.
 */
#pragma once
// Test support for the drive service: a service folder in a temporary directory and a
// synchronous call of one command with the server schema's envelopes.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "mobox.pb.h"
#include "mobox_client.pb.h"
#include "platform/drivesvc/DeviceClient.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "tavlen_common_message.pb.h"

namespace svctest {

// Bounds each wait separately, so a service that never answers yields a failure value and not a
// hung test; opening an upload and then finishing it may take up to 40 seconds.
constexpr auto kWait = std::chrono::seconds(20);

inline std::string makeTempDir() {
  // mkdtemp rewrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/drivesvc-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  // An empty string means that the folder could not be made; callers have to check for it.
  return dir ? dir : "";
}

inline void removeTree(const std::string& dir) {
  // The length test skips the empty string of a failed makeTempDir as well as "/tmp" (4) and
  // "/tmp/" (5). The result of the command is dropped, so a failed removal goes unnoticed.
  if (dir.size() > 5) (void)!system(("rm -rf '" + dir + "'").c_str());
}

struct Answer {
  bool arrived = false;
  drivesvc::Reply reply;
  tavlen::RspMsgBody rsp;
  // -1 stands for no answer at all, whatever `reply` holds.
  int32_t code() const { return arrived ? reply.code() : -1; }
};

// Sends one command and waits (bounded) for its answer.
inline Answer call(drivesvc::DriveService& svc, uint32_t cmd, const tavlen::ReqMsgBody& body,
                   uint64_t uin = 0) {
  tavlen::MsgBody env;
  *env.mutable_reqmsg_body() = body;
  // Shared with the callback because a late answer may come after this function timed out and
  // returned; a promise on the stack would be gone by then.
  auto p = std::make_shared<std::promise<drivesvc::Reply>>();
  svc.sendRequest(uin, cmd, env.SerializePartialAsString(),
                  [p](const drivesvc::Reply& r) { p->set_value(r); });
  Answer a;
  // Taking the future after sending is fine: a value set in the meantime is kept in the shared
  // state.
  auto f = p->get_future();
  if (f.wait_for(kWait) != std::future_status::ready) return a;
  a.arrived = true;
  a.reply = f.get();
  tavlen::MsgBody rsp;
  rsp.ParseFromString(a.reply.body);
  a.rsp = rsp.rspmsg_body();
  return a;
}

// The same command answered on the caller's thread; arrived stays false when the service
// declined to answer it there.
inline Answer callHere(drivesvc::DriveService& svc, uint32_t cmd, const tavlen::ReqMsgBody& body,
                       uint64_t uin = 0) {
  tavlen::MsgBody env;
  *env.mutable_reqmsg_body() = body;
  Answer a;
  a.arrived = svc.sendRequestHere(uin, cmd, env.SerializePartialAsString(), &a.reply);
  tavlen::MsgBody rsp;
  // A reply whose body does not parse still counts as arrived, but leaves `rsp` empty.
  if (a.arrived && rsp.ParseFromString(a.reply.body)) a.rsp = rsp.rspmsg_body();
  return a;
}

inline std::string mainKey(drivesvc::DriveService& svc) {
  return drivesvc::DeviceClient(svc).mainKey();
}

// The create command's whole answer (its key: rsp's DiskDirCreateMsgRsp_body).
inline Answer createDir(drivesvc::DriveService& svc, const std::string& parent,
                        const std::string& name) {
  tavlen::ReqMsgBody req;
  auto* r = req.MutableExtension(tavlen::DiskDirCreateMsgReq_body);
  r->set_ppdir_key("");
  r->set_pdir_key(parent);
  r->set_dir_name(name);
  return call(svc, drivesvc::kCmdDirCreate, req);
}

// For tests that need only the result code, and perhaps the new key, not the whole answer.
inline int32_t createDirCode(drivesvc::DriveService& svc, const std::string& parent,
                             const std::string& name, std::string* key = nullptr) {
  return drivesvc::DeviceClient(svc).createDir(parent, name, key);
}

inline int32_t put(drivesvc::DriveService& svc, const std::string& parent, const std::string& name,
                   const std::string& content) {
  return drivesvc::DeviceClient(svc).putFile(parent, name, content);
}

inline std::vector<std::string> names(drivesvc::DriveService& svc, const std::string& key) {
  return drivesvc::DeviceClient(svc).names(key);
}

// Announces a file by name, SHA-1 and size; the content is used only to compute these and is not
// sent.
inline Answer uploadCheck(drivesvc::DriveService& svc, const std::string& parent,
                          const std::string& name, const std::string& content) {
  tavlen::ReqMsgBody req;
  auto* r = req.MutableExtension(tavlen::DiskFileUploadMsgReq_body);
  r->set_ppdir_key("");
  r->set_pdir_key(parent);
  r->set_filename(name);
  r->set_file_sha(drivesvc::sha1(content));
  r->set_file_size(content.size());
  return call(svc, drivesvc::kCmdFileUpload, req);
}

// Opens the announced upload and returns its stream (null on failure).
inline std::shared_ptr<drivesvc::UploadStream> openUpload(drivesvc::DriveService& svc,
                                                          const std::string& checkKey) {
  auto p = std::make_shared<std::promise<std::shared_ptr<drivesvc::UploadStream>>>();
  svc.openUpload(0, checkKey, [p](int32_t code, std::shared_ptr<drivesvc::UploadStream> s) {
    // A nonzero code drops the stream, so callers see null both for a refusal and for a timeout.
    p->set_value(code == 0 ? s : nullptr);
  });
  auto f = p->get_future();
  return f.wait_for(kWait) == std::future_status::ready ? f.get() : nullptr;
}

// Returns the code the stream reports, or -1 when none came in time; the callback's string is
// ignored.
inline int32_t finish(drivesvc::UploadStream& stream) {
  auto p = std::make_shared<std::promise<int32_t>>();
  stream.finish([p](int32_t code, const std::string&) { p->set_value(code); });
  auto f = p->get_future();
  return f.wait_for(kWait) == std::future_status::ready ? f.get() : -1;
}

}  // namespace svctest
