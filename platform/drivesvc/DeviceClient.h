#pragma once
// A synchronous client of a drive service: "another device" for tests and tools.  It changes
// the drive the way any client does (commands and body streams through DriveService.h), so what
// it does reaches other clients through the change feed like a change made elsewhere.
//
//   drivesvc::DeviceClient phone(*service);   // the service outlives the client
//   std::string docs;
//   phone.createDir(phone.mainKey(), "Docs", &docs);
//   phone.putFile(docs, "a.txt", "made on the phone");
//
// Every call waits for its answer (at most `wait`) and returns its code: 0, the service's
// refusal, or kNoAnswer when nothing came in time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mobox_client.pb.h"
#include "platform/drivesvc/DriveService.h"
#include "tavlen_common_message.pb.h"

namespace drivesvc {

class DeviceClient {
 public:
  static constexpr int32_t kNoAnswer = -1;

  explicit DeviceClient(DriveService& service, uint64_t uin = 0,
                        std::chrono::milliseconds wait = std::chrono::seconds(20));

  // One command with the server schema's envelope; rsp gets the response body.
  Reply call(uint32_t commandId, const tavlen::ReqMsgBody& body, tavlen::RspMsgBody* rsp = nullptr);
  std::string mainKey();
  std::string rootKey();

  int32_t createDir(const std::string& parentKey, const std::string& name,
                    std::string* key = nullptr);
  // Stores content as the file `name` in the folder (replacing the version with checkSha).
  int32_t putFile(const std::string& parentKey, const std::string& name, const std::string& content,
                  std::string* fileId = nullptr, const std::string& checkSha = std::string());
  int32_t renameFile(const std::string& fileId, const std::string& newName);
  int32_t renameDir(const std::string& dirKey, const std::string& newName);
  int32_t move(const std::string& srcParent, const std::string& dstParent,
               const std::vector<std::string>& dirKeys, const std::vector<std::string>& fileIds);
  int32_t remove(const std::vector<std::string>& dirKeys, const std::vector<std::string>& fileIds);
  int32_t list(const std::string& dirKey, std::vector<tavlen::DirItem>* dirs,
               std::vector<tavlen::FileItem>* files);
  // Names of a folder's children, folders with a trailing '/'.
  std::vector<std::string> names(const std::string& dirKey);
  int32_t readFile(const std::string& fileId, std::string* content);

 private:
  DriveService& service_;
  uint64_t uin_;
  std::chrono::milliseconds wait_;
};

}  // namespace drivesvc
