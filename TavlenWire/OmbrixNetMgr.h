#pragma once
// The network manager: the process-wide front of the network library.  It hands out request
// objects (Protocol.h), gives every request it sends a task id and keeps it in its table until
// the result arrives, delivers each completion and each stale-ticket resend on the loop of the
// thread that created the request, silences the requests of a loop that shuts down, owns the
// push channel (LyrnMgr.h) and relays proxy changes to it, and keeps the account number.
//
//   COmbrixNetMgr netMgr;                       // the daemon builds the one instance
//   netMgr.Initialize();                        // at login
//   auto p = netMgr.CreateProtocol(2201, 1);    // ... Send(p, "") ...
//
// Completions are delivered only while the manager is initialised; a result that arrives
// otherwise is dropped and its request stays in the table until Uninitialize or destruction.
// When the creating thread's loop is gone the completion fires at once on the reporting (SDK)
// thread, under locks A and B, and a resend is not scheduled.
//
// Locks: A (state, account, settings) before B (table, task ids); Send and OnRetry take B alone;
// both are re-entrant.  The key settings have their own locks (CNetKeySettings).
//
// The socket transport (transport/) joins through ILegacyTransport; the manager installs it
// when built and it runs, idle, from each Initialize to the next Uninitialize.  HandleSend
// carries a request over it instead of the push channel (no request of this library can be
// packed for it): the request gets a task id and a table entry as with Send, and the
// transport's outcome reaches OnCallBack on the I/O worker thread, so the completion is
// delivered like any other (TransportRequest.h has the outcome-to-status map).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/signals2/signal.hpp>

#include "TavlenWire/LegacyTransportHooks.h"
#include "TavlenWire/Protocol.h"
#include "TavlenWire/ProxyOption.h"
#include "TavlenWire/WireFrame.h"
#include "TavlenWire/transport/NetKeySettings.h"
#include "TavlenWire/wire_export.h"
#include "base/MessageLoop.h"
#include "base/TimeLockEvent.h"
#include "common/Singleton.h"
#include "platform/win/guid.h"

struct ReportItem;

namespace OmbrixNet {

class CLyrnMgr;
class CProtocolTransportRequest;

class TAVLEN_WIRE_EXPORT INetMgr {
 public:
  virtual ~INetMgr() = default;
  virtual std::shared_ptr<CProtocol> CreateProtocol(int commandId, int unused) = 0;
  virtual void Send(std::shared_ptr<CProtocol>& protocol, const std::string& name) = 0;
  virtual void SendLogReport(std::function<void(CProtocol*)> slot, std::vector<LOG_ITEM> items) = 0;
  virtual void SendStat(std::function<void(CProtocol*)> slot, std::vector<ReportItem*> items) = 0;
};

class TAVLEN_WIRE_EXPORT IConfigCenterEvent {
 public:
  virtual ~IConfigCenterEvent() = default;
  virtual void OnProxyChange() = 0;
};

// The proxy of the socket transport.
struct TAVLEN_WIRE_EXPORT ProxyInfo {
  int32_t kind = 2;
  uint32_t address = 0;  // IPv4, network order
  uint16_t port = 0;     // network order
  char host[256] = {0};
  std::string user;
  std::string password;
};

class TAVLEN_WIRE_EXPORT COmbrixNetMgr : public INetMgr,
                                         public IConfigCenterEvent,
                                         public VurUrar::Singleton<COmbrixNetMgr> {
 public:
  typedef boost::signals2::signal<void()> UpdateSignSignal;
  typedef boost::signals2::signal<void(VurUrar::ProxyConfig::_STPROXYOPTION&)> ProxyChangeSignal;
  typedef boost::signals2::signal<int(int)> LoginFreshSignal;

  COmbrixNetMgr();
  ~COmbrixNetMgr() override;
  COmbrixNetMgr(const COmbrixNetMgr&) = delete;
  COmbrixNetMgr& operator=(const COmbrixNetMgr&) = delete;

  // 1 when it started the machinery now, 0 when already initialised (or the transport failed).
  // Initialize and Uninitialize do not run at the same time.
  int Initialize();
  void Uninitialize();
  int IsInited();

  // --- requests ---
  std::shared_ptr<CProtocol> CreateProtocol(int commandId, int unused) override;
  // Empties the caller's pointer.  "" selects the request's default name.
  void Send(std::shared_ptr<CProtocol>& protocol, const std::string& name) override;
  void SendLogReport(std::function<void(CProtocol*)> slot, std::vector<LOG_ITEM> items) override;
  void SendStat(std::function<void(CProtocol*)> slot, std::vector<ReportItem*> items) override;
  void OnCallBack(uint32_t taskId, int unused);
  void OnRetry(uint32_t taskId, int delayMs);
  void OnRelogin();
  void LoginFresh();
  void OnUpdateSign();
  void InvalidateProtocol(std::shared_ptr<VurUrar::CMessageLoop> loop);
  void InvalidateProtocolAll();
  void OnProxyChange(VurUrar::ProxyConfig::_STPROXYOPTION& option);
  void OnProxyChange() override {}

  boost::signals2::connection SubscribeOnUpdateSign(const UpdateSignSignal::slot_type& slot,
                                                    int group);
  boost::signals2::connection SubscribeOnProxyChange(const ProxyChangeSignal::slot_type& slot,
                                                     int group);
  boost::signals2::connection SubscribeOnLoginFresh(const LoginFreshSignal::slot_type& slot,
                                                    int group);

  // --- account and settings (lock A) ---
  void SetUserYomo(uint64_t uin);
  uint64_t GetUserUin();
  void SetRetry(uint32_t count);
  uint32_t GetRetryCount();
  void SetTimeOut(uint32_t ms);
  uint32_t GetTimeOut();
  void SetAgent(const ProxyInfo& proxy);
  ProxyInfo GetAgent();
  boost::asio::io_service& GetIOService();

  // --- account keys (CNetKeySettings) ---
  void SetUserET(int value);
  int GetIsUserET();
  void SetUserClientKey(const std::wstring& key);
  const std::string& GetSignature();
  // 1 when the key was taken (the uin becomes the account number), 0 when a re-login was
  // asked for and the key is unchanged.
  int SetUserClientKey(uint64_t uin, const unsigned char* first, int firstLength,
                       const unsigned char* second, int secondLength);
  // The account number and the UTF-8 bytes of the client signature and session key.
  void GetUserClientKey(uint64_t* uin, std::vector<unsigned char>* signature,
                        std::vector<unsigned char>* sessionKey);
  std::wstring GetSignatureW();
  std::wstring GetSkey();
  uint32_t GetKeyType() const { return m_keys.GetKeyType(); }
  void SetUserAgent(const std::wstring& agent);
  const std::string& GetUserAgent();
  // User-ET flag 0, account number 0, signature and user agent emptied.
  void Clear();
  int CanSwitchPort() const { return m_keys.CanSwitchPort(); }
  // Set by a stale ticket (OnRelogin); a changed key clears it.
  int GetReloginFlag();
  void SetReloginFlag(int flag);
  CNetKeySettings& GetKeySettings() { return m_keys; }

  // --- the socket transport (LegacyTransportHooks.h) ---
  void SetLegacyTransport(std::shared_ptr<ILegacyTransport> transport);
  std::shared_ptr<ILegacyTransport> GetLegacyTransport();
  VurUrar::CLock& LockA() { return m_lockA; }
  // Empty before Initialize and after Uninitialize.
  std::shared_ptr<CConnectionMgr> GetConnectionMgr();
  // Sends the request over a pooled connection to its own host and port with the proxy
  // settings, timeout and retry count; the completion comes as for Send.  The request must be
  // owned by a shared pointer (as CreateProtocol's are); nothing is sent otherwise.
  void HandleSend(CProtocol* request);
  // The record goes to a new log-report connection with the account number.
  void ReportUploadLogInfo(const UploadLogInfo& info);
  // The transport's outcome for a request of HandleSend (RequestSettings::report); any thread,
  // any transport lock held.  The request completes on the I/O worker thread.
  void OnLegacyOutcome(ITransportRequest* request, int reason);

  // --- what tests look at ---
  size_t PendingCount();
  std::shared_ptr<CLyrnMgr> GetLyrnMgr() const { return m_lyrnMgr; }
  // The task-id counter (tests start it near the wrap).
  void SetNextTaskIdForTesting(uint32_t next);

 private:
  UpdateSignSignal m_onUpdateSign;
  ProxyChangeSignal m_onProxyChange;
  LoginFreshSignal m_onLoginFresh;
  std::map<uint32_t, std::shared_ptr<CProtocol>> m_requests;
  int m_initialized = 0;
  uint32_t m_taskCounter = 0;
  uint32_t m_initThreadId = 0;
  boost::asio::io_service m_ioService;
  std::shared_ptr<ILegacyTransport> m_legacyTransport;
  uint64_t m_uin = 0;
  uint32_t m_retryCount = 3;
  uint32_t m_timeout = 15000;
  ProxyInfo m_proxy;
  VurUrar::CLock m_lockA;
  VurUrar::CLock m_lockB;
  CNetKeySettings m_keys;
  std::shared_ptr<CLyrnMgr> m_lyrnMgr;

  // Serialises Initialize and Uninitialize, which stops the transport without lock A.
  VurUrar::CLock m_lockLife;
  // The requests on the socket transport, until their outcome has been handled or the
  // transport has stopped.  A leaf lock: nothing is called while it is held.
  std::mutex m_lockLegacy;
  std::map<ITransportRequest*, std::unique_ptr<CProtocolTransportRequest>> m_legacyRequests;
  uint64_t m_legacySequence = 0;

  uint32_t EnterTable(const std::shared_ptr<CProtocol>& protocol);
  void FinishLegacyRequest(ITransportRequest* request, uint64_t sequence);
  void CompleteLegacyRequest(std::unique_ptr<CProtocolTransportRequest> request);
};

TAVLEN_WIRE_EXPORT INetMgr* GetNetMgr();
TAVLEN_WIRE_EXPORT void SetNetMgr(INetMgr* manager);

class IObjectMgr {
 public:
  virtual ~IObjectMgr() = default;
  virtual long GetService(const GUID& guid, void** out) = 0;
};
TAVLEN_WIRE_EXPORT void SetObjectMgr(IObjectMgr* manager);
// E_FAIL (0x80004005) when no object manager is set.
TAVLEN_WIRE_EXPORT long GetService(const GUID& guid, void** out);

}  // namespace OmbrixNet
