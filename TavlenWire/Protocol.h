#pragma once
// One server request.  The caller gets a fresh request for a command id from the network
// manager, puts the serialized request envelope in it, subscribes to its completion and hands it
// back to the manager's Send:
//
//   std::shared_ptr<CProtocol> p = netMgr->CreateProtocol(2201, 1);
//   p->SetReqMsgbody(envelope);
//   p->SubscribeOnComplete([](std::shared_ptr<CProtocol> done) { ... done->GetRespStatus() ... },
//   0); netMgr->Send(p, "");                    // "" -> "tavlen.disk_get.2201"
//
// CProtocolV3 names the command ("%s.%s.%d": "tavlen", the prefix of the id's range, the id),
// sends the body unchanged through the push channel with a 10000 ms timeout, and is itself the
// SDK's callback for that request.  Whatever the SDK reports becomes a status (0 success, 42
// until completed), an error text and a response body:
//
//   timeout 510004 "传输超时"; SDK codes -602 -605 -620 -621 -808: 510005; a business code wins
//   (text "<code>|<message>" gives that code and message); then another SDK code, then the
//   service code, each with the SDK's text; a failure with no code at all: 510005; -807 or a
//   reply without data: 0 and an empty body; a reply to command 0: 510007.
//
// The stale-ticket codes 190051 and 190065 ask the manager for a re-login and a resend of the
// same request after 5000 ms (at most 3 resends; then the code completes the request), except for
// the password and report commands 11001, 11005, 15004 and 15012.  The completion fires once, on
// the loop of the thread that created the request (the manager delivers it).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "TavlenWire/wire_export.h"
#include "platform/lyrn/LyrnTypes.h"

namespace VurUrar {
class CMessageLoop;
}

namespace OmbrixNet {

// The socket transport's reply records (transport/TransportTypes.h, transport/BinPacket.h).
struct HttpHeader;
class OmbrixBinPacket;
class CProtocolTransportRequest;

// Result codes of the network layer.
enum : int32_t {
  kWireStatusPending = 42,
  kWireErrTimeout = 510004,
  kWireErrConnection = 510005,
  kWireErrNoCommand = 510007,
  kStaleTicket = 190051,
  kStaleTicketToo = 190065,
};
constexpr uint32_t kRequestTimeoutMs = 10000;        // every SDK request
constexpr wchar_t kWireTimeoutText[] = L"传输超时";  // "transfer timed out"
constexpr int kStaleTicketResendDelayMs = 5000;
constexpr int kMaxStaleTicketResends = 3;

class TAVLEN_WIRE_EXPORT CProtocol : public std::enable_shared_from_this<CProtocol> {
 public:
  typedef boost::signals2::signal<void(std::shared_ptr<CProtocol>)> CompleteSignal;

  explicit CProtocol(uint32_t commandId);
  virtual ~CProtocol();
  CProtocol(const CProtocol&) = delete;
  CProtocol& operator=(const CProtocol&) = delete;

  virtual void SetMsgId(uint32_t id) = 0;
  virtual uint32_t GetMsgId() = 0;
  virtual bool SetReqMsgbody(const std::string& body);
  virtual std::string GetRespMsgbody();
  virtual void SetHost(const std::wstring& host) = 0;
  virtual void SendData(const std::string& name) = 0;
  virtual void SetIdle() = 0;
  virtual void SetCgiName(const std::string& name) = 0;
  virtual const std::string& GetCgiName() = 0;
  // Packing hooks of the socket transport; no request of this library packs.
  virtual bool Serialize(std::vector<unsigned char>& out);
  virtual bool DeSerializeRet(const HttpHeader& header, const OmbrixBinPacket& packet);

  boost::signals2::connection SubscribeOnComplete(const CompleteSignal::slot_type& slot, int group);
  void CallComplete(std::shared_ptr<CProtocol> self);

  uint32_t GetProType() const { return m_commandId; }
  void SetTimeout(uint32_t ms) { m_timeout = ms; }
  uint32_t GetTimeout() const { return m_timeout; }
  const std::string& GetHost() const { return m_host; }
  uint16_t GetPort() const { return m_port; }
  // The creating loop while it is still the loop of the creating thread, else null.
  VurUrar::CMessageLoop* GetThreadBorn() const;
  VurUrar::CMessageLoop* GetCreatingLoop() const { return m_loop; }
  uint32_t GetCreatingThreadId() const { return m_threadId; }
  int NeedRetry() const { return m_needRetry; }
  bool IsValid() const { return m_valid; }
  void Invalid() { m_valid = false; }
  const std::string& Get2ndSignature() const { return m_2ndSignature; }
  void Set2ndSignature(const std::string& s) { m_2ndSignature = s; }
  uint32_t GetId() const { return m_taskId; }
  void SetId(uint32_t id) { m_taskId = id; }
  int32_t GetRespStatus() const { return m_status; }
  void SetRespStatus(int32_t status) { m_status = status; }
  const std::wstring& GetErrMsg() const { return m_errMsg; }
  int32_t GetResendCount() const { return m_resendCount; }
  int64_t GetReqElapse() const {
    return static_cast<int64_t>(m_endTime) - static_cast<int64_t>(m_startTime);
  }

  static const std::string& GetClientType();
  // The lower 32 bits of the wall clock in milliseconds since 1970.
  static uint32_t ClockNow();

 protected:
  // The socket transport's side of a request writes its times, status and text
  // (TransportRequest.h).
  friend class CProtocolTransportRequest;

  void OnCallBack(uint32_t taskId);

  CompleteSignal m_onComplete;
  uint32_t m_commandId;
  uint32_t m_timeout = 0;
  std::string m_host;
  uint16_t m_port = 0;
  VurUrar::CMessageLoop* m_loop;
  uint32_t m_threadId;
  int m_needRetry = 1;
  bool m_valid = true;
  std::string m_2ndSignature;
  std::string m_reqBody;
  std::string m_respBody;
  uint32_t m_taskId = 0;
  int32_t m_status = kWireStatusPending;
  std::wstring m_errMsg;
  int32_t m_resendCount = 0;  // stale-ticket resends so far
  uint32_t m_startTime = 0;   // taken at every send
  uint32_t m_endTime = 0;

  static std::string ms_strClientType;
};

class TAVLEN_WIRE_EXPORT CProtocolV3 : public CProtocol, public LyrnTransferCallback {
 public:
  explicit CProtocolV3(uint32_t commandId);
  ~CProtocolV3() override;

  void SetMsgId(uint32_t id) override;
  uint32_t GetMsgId() override;
  void SetHost(const std::wstring& host) override;
  void SendData(const std::string& name) override;
  void SetIdle() override;
  void SetCgiName(const std::string& name) override;
  const std::string& GetCgiName() override;

  // LyrnTransferCallback, on the SDK's threads.
  void didRequestTimeout() override;
  void didReceviedData(std::shared_ptr<LyrnData> data, const LyrnErrorInfos& error) override;
  void didSendDataFail(int64_t requestId, const LyrnErrorInfos& error) override;
  void didSendDataTimeout(int64_t requestId) override;
  void didSendDataStatusChanged(int64_t requestId, int32_t status) override;
  uint8_t willRetry(int64_t requestId, const LyrnErrorInfos& error) override;

  // The prefix of a command id's range ("" outside every range).
  static const char* GetLyrnCommandPrefix(int commandId);
  // "tavlen.<prefix>.<id>".
  std::string GetLyrnCommand() const;

  const std::wstring& GetHostW() const { return m_hostW; }
  uint16_t GetPortV3() const { return m_portV3; }
  uint32_t GetRequestSize() const { return m_requestSize; }
  uint32_t GetReplySize() const { return m_replySize; }

 private:
  void Pack();
  void NotifyError(int32_t code, const std::wstring& text);
  void OnRecvData(const std::shared_ptr<LyrnData>& data);
  void OnError(int32_t code, const std::wstring& text, int64_t elapsed);
  // The business code and text of an error record ("<code>|<text>" split).
  static void BusinessError(const LyrnErrorInfos& error, int32_t& code, std::wstring& text);

  uint32_t m_cmd;
  std::wstring m_hostW;
  uint16_t m_portV3 = 80;
  int64_t m_messageId = 0;
  std::string m_payload;
  uint32_t m_requestSize = 0;
  uint32_t m_replySize = 0;
  std::string m_cgiName;
};

}  // namespace OmbrixNet
