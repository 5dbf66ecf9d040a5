/*
 * Turns one request into a push-channel send and whatever comes back into a single status, text
 * and body. The send packs the body, stamps the start time and registers the request itself as the
 * SDK's callback; the reply, failure and timeout callbacks then all converge on OnError. From
 * there a stale ticket goes back to the network manager for a delayed resend, and any other result
 * goes to the manager under the request's task id. The manager closes the circle with the two
 * tasks at the end, which run the subscribers or send again. The manager and the push channel are
 * looked up as singletons at each use, since either may be absent.
 */
#include "TavlenWire/Protocol.h"

#include <cstdio>
#include <cstdlib>

#include "TavlenWire/LyrnMgr.h"
#include "TavlenWire/OmbrixNetMgr.h"
#include "TavlenWire/ProtocolTasks.h"
#include "TavlenWire/WireLog.h"
#include "base/DiskUtilString.h"
#include "base/MessageLoop.h"
#include "common/ConfigCenter.h"
#include "platform/win/thread_name.h"

namespace OmbrixNet {

namespace {

const char kProduct[] = "tavlen";

// One row of the command-name table. The ranges do not overlap, so the order of the rows does not
// affect a lookup; a new row must keep it that way, because the first match wins.
struct PrefixRange {
  int first;
  int last;
  const char* prefix;
};

// Inclusive ranges; the bounds are the service's and are not all alike.
const PrefixRange kPrefixes[] = {
    {51, 60, "zip_preview"},         {580, 581, "diff_upload"},
    {2001, 2100, "disk_vdir"},       {2201, 2300, "disk_get"},
    {2301, 2400, "disk_upload"},     {2401, 2500, "disk_download"},
    {2501, 2600, "disk_delete"},     {2601, 2700, "disk_manage"},
    {2701, 2800, "disk_recycle"},    {2801, 2900, "disk_photo"},
    {6101, 6200, "lib_get"},         {6201, 7000, "lib_modify"},
    {8001, 9000, "user_cache"},      {9001, 10000, "push_ios"},
    {10001, 11000, "kvxdb_proxy"},   {11001, 12000, "tav_pwd"},
    {12001, 13000, "tav_share"},     {13001, 14000, "clip_board"},
    {14001, 15000, "tav_collect"},   {15001, 16000, "mozz_report"},
    {17001, 18000, "tav_act"},       {20000, 20999, "ext_collect"},
    {26101, 27000, "lib3_get"},      {203001, 203999, "auto_update"},
    {204001, 204999, "share_weibo"}, {206001, 206999, "tp_link"},
    {207000, 207999, "disk_config"}, {217000, 217999, "doc_view"},
    {220000, 220999, "kyx_payment"}, {223001, 223999, "vmail_proxy"},
    {224001, 224999, "small_set"},   {243102, 243102, "kyx_openid_proxy"},
    {244300, 244399, "data_proxy"},  {245314, 245314, "common"},
};

// Commands whose stale-ticket answer completes at once: the password checks and the reports.
bool ExemptFromResend(uint32_t commandId) {
  return commandId == 11001 || commandId == 11005 || commandId == 15004 || commandId == 15012;
}

std::wstring Wide(const std::string& utf8) { return VurUrar::DiskUtil::Utf8ToWS(utf8); }

}  // namespace

std::string CProtocol::ms_strClientType = "Gravo";

// ----- CProtocol -----

CProtocol::CProtocol(uint32_t commandId)
    : m_commandId(commandId),
      m_loop(VurUrar::CMessageLoop::Self()),
      m_threadId(GetCurrentThreadId()) {}

CProtocol::~CProtocol() = default;

bool CProtocol::SetReqMsgbody(const std::string& body) {
  m_reqBody = body;
  return true;
}

std::string CProtocol::GetRespMsgbody() { return m_respBody; }

bool CProtocol::Serialize(std::vector<unsigned char>&) { return false; }

bool CProtocol::DeSerializeRet(const HttpHeader&, const OmbrixBinPacket&) { return false; }

// Slots run in ascending group order, and at_back keeps those of one group in the order they
// subscribed.
boost::signals2::connection CProtocol::SubscribeOnComplete(const CompleteSignal::slot_type& slot,
                                                           int group) {
  return m_onComplete.connect(group, slot, boost::signals2::at_back);
}

void CProtocol::CallComplete(std::shared_ptr<CProtocol> self) { m_onComplete(self); }

// m_loop is a raw pointer and does not keep the loop alive, so it is only compared with the loop
// the creating thread has now, never dereferenced here.
VurUrar::CMessageLoop* CProtocol::GetThreadBorn() const {
  if (m_loop != nullptr && VurUrar::CMessageLoop::Self(m_threadId) == m_loop) return m_loop;
  return nullptr;
}

const std::string& CProtocol::GetClientType() { return ms_strClientType; }

uint32_t CProtocol::ClockNow() { return static_cast<uint32_t>(VurUrar::Time::Now().ToUtcTime()); }

void CProtocol::OnCallBack(uint32_t taskId) {
  // Equal times mean that no end has been recorded since the send, so the clock is read now; an
  // end time already set by OnError is kept.
  if (m_endTime == m_startTime) m_endTime = ClockNow();
  if (COmbrixNetMgr* mgr = COmbrixNetMgr::GetSingletonPtr()) mgr->OnCallBack(taskId, 0);
}

// ----- CProtocolV3 -----

CProtocolV3::CProtocolV3(uint32_t commandId) : CProtocol(commandId), m_cmd(commandId) {}

CProtocolV3::~CProtocolV3() = default;

void CProtocolV3::SetMsgId(uint32_t id) { m_messageId = static_cast<int64_t>(id); }

// The SDK's id is 64 bits wide and only its low half is returned: 0x100000005 gives 5.
uint32_t CProtocolV3::GetMsgId() {
  return static_cast<uint32_t>(static_cast<uint64_t>(m_messageId) & 0xFFFFFFFFu);
}

// Splits at the first colon: "host:8080" gives "host" and 8080, a host without a colon gets port
// 80, and "host:" gets port 0 because there are no digits to read. SendData uses neither value, as
// the push channel is addressed by command name.
void CProtocolV3::SetHost(const std::wstring& host) {
  size_t colon = host.find(L':');
  if (!host.empty() && colon != std::wstring::npos) {
    m_hostW = host.substr(0, colon);
    // The leading decimal digits after the colon, as StrToIntW reads them.
    m_portV3 = static_cast<uint16_t>(std::wcstol(host.c_str() + colon + 1, nullptr, 10));
  } else {
    m_hostW = host;
    m_portV3 = 80;
  }
}

void CProtocolV3::SetIdle() {}

void CProtocolV3::SetCgiName(const std::string& name) { m_cgiName = name; }

const std::string& CProtocolV3::GetCgiName() { return m_cgiName; }

// An id in a gap between ranges matches nothing: 2201 gives "disk_get", while 2150 gives "" and so
// the command "tavlen..2150".
const char* CProtocolV3::GetLyrnCommandPrefix(int commandId) {
  for (const PrefixRange& r : kPrefixes) {
    if (commandId >= r.first && commandId <= r.last) return r.prefix;
  }
  return "";
}

std::string CProtocolV3::GetLyrnCommand() const {
  char name[128];
  std::snprintf(name, sizeof(name), "%s.%s.%d", kProduct,
                GetLyrnCommandPrefix(static_cast<int>(m_cmd)), static_cast<int>(m_cmd));
  return name;
}

// The body is copied, not moved, because a stale-ticket resend packs again and needs m_reqBody
// intact.
void CProtocolV3::Pack() {
  if (m_reqBody.empty()) {
    WIRELOG(1, "Tavkit_Log", "CChannelImpl::SendBuf[%d] data isempty", static_cast<int>(m_cmd));
    return;
  }
  m_messageId = 0;
  m_payload = m_reqBody;
  m_requestSize = static_cast<uint32_t>(m_payload.size());
  m_replySize = 0;
}

void CProtocolV3::SendData(const std::string& name) {
  std::string command = name.empty() ? GetLyrnCommand() : name;
  Pack();
  // The elapsed time of a result counts from its own send, also for a resend.
  m_startTime = ClockNow();
  // Equal start and end times are the mark for "not finished" that CProtocol::OnCallBack tests.
  m_endTime = m_startTime;
  // The aliasing constructor shares ownership of the whole request while pointing at its callback
  // base, so the request lives as long as the SDK holds the callback. shared_from_this requires
  // that a shared pointer already owns the request.
  std::shared_ptr<LyrnTransferCallback> callback(shared_from_this(),
                                                 static_cast<LyrnTransferCallback*>(this));
  CLyrnMgr* lyrn = CLyrnMgr::GetSingletonPtr();
  if (lyrn == nullptr) {
    WIRELOG(1, "TavlenWire", "CProtocolV3::SendData[cmd:%d] no push channel",
            static_cast<int>(m_cmd));
    return;
  }
  m_messageId = lyrn->sendRequest(m_payload, command, kRequestTimeoutMs, callback);
}

// OnError adds the elapsed time back to the start: sent at 1000 and failed at 1250 gives 250, and
// an end time of 1250.
void CProtocolV3::NotifyError(int32_t code, const std::wstring& text) {
  int64_t elapsed = static_cast<int64_t>(ClockNow()) - static_cast<int64_t>(m_startTime);
  OnError(code, text, elapsed);
}

void CProtocolV3::OnRecvData(const std::shared_ptr<LyrnData>& data) { m_respBody = data->data; }

// Successes pass through here too, with code 0 and no text. Status and text are overwritten on
// every attempt, so a resend that succeeds replaces the stale-ticket code left by the one before.
void CProtocolV3::OnError(int32_t code, const std::wstring& text, int64_t elapsed) {
  m_status = code;
  m_errMsg = text;
  // Codes that arrive without a text, such as the connection error made from SDK code -602, are
  // not recorded in the configuration centre.
  if (code != 0 && !text.empty()) {
    if (VurUrar::CConfigCenter* config = VurUrar::CConfigCenter::GetSingletonPtr())
      config->SetErrCodeInfo(code, text);
  }
  m_endTime = static_cast<uint32_t>(m_startTime + elapsed);
  COmbrixNetMgr* mgr = COmbrixNetMgr::GetSingletonPtr();
  if (mgr == nullptr) return;
  // Exempt commands skip the re-login as well as the resend. For the others, stale answers one to
  // three each raise the count and schedule a resend; a fourth still asks for a re-login, then
  // falls through and completes with the stale code.
  if ((code == kStaleTicket || code == kStaleTicketToo) && !ExemptFromResend(m_cmd)) {
    mgr->OnRelogin();
    if (m_resendCount < kMaxStaleTicketResends) {
      ++m_resendCount;
      mgr->OnRetry(m_taskId, kStaleTicketResendDelayMs);
      // Returning here keeps the request from completing while its resend is pending.
      return;
    }
  }
  OnCallBack(m_taskId);
}

// With "1234|quota full" the number before the bar replaces bizErrorCode, giving 1234 and "quota
// full". Only the first bar splits, so later ones stay in the text; without a bar, bizErrorCode
// and the whole message are used.
void CProtocolV3::BusinessError(const LyrnErrorInfos& error, int32_t& code, std::wstring& text) {
  code = error.bizErrorCode;
  const std::string& message = error.bizErrorMsg;
  size_t bar = message.find('|');
  if (bar == std::string::npos) {
    text = Wide(message);
    return;
  }
  code = std::atoi(message.substr(0, bar).c_str());
  text = Wide(message.substr(bar + 1));
}

void CProtocolV3::didRequestTimeout() {}

void CProtocolV3::didSendDataTimeout(int64_t requestId) {
  WIRELOG(1, "TavlenWire", "CProtocolV3::didSendDataTimeout[cmd:%d][seqNo:%lld][errorInfo:%s]",
          static_cast<int>(m_cmd), static_cast<long long>(requestId), "");
  NotifyError(kWireErrTimeout, kWireTimeoutText);
}

void CProtocolV3::didSendDataFail(int64_t requestId, const LyrnErrorInfos& error) {
  int32_t code = 0;
  std::wstring text;
  int32_t sdk = error.sdkErrorCode;
  if (error.bizErrorCode != 0) {
    BusinessError(error, code, text);
  } else if (sdk == kLyrnErrEmptyAnswer) {
    // An empty answer is handled as a reply without data. bizErrorCode is known to be 0 here, so
    // it ends with status 0, or with kWireErrNoCommand for command 0. The return below prevents a
    // second result from NotifyError.
    didReceviedData(std::make_shared<LyrnData>(), error);
    return;
  } else if (sdk == -602 || sdk == -605 || sdk == -620 || sdk == -621 || sdk == -808) {
    WIRELOG(1, "TavlenWire", "CProtocolV3::didSendDataFail[lyrn error:%d]", static_cast<int>(sdk));
    code = kWireErrConnection;
  } else if (sdk != 0) {
    code = sdk;
    text = Wide(error.errorMsg);
  } else if (error.serviceErrorCode != 0) {
    code = error.serviceErrorCode;
    text = Wide(error.errorMsg);
  } else {
    // A failure that names no cause is still a failure: it never completes as a success.
    code = kWireErrConnection;
  }
  WIRELOG(1, "TavlenWire", "CProtocolV3::didSendDataFail[cmd:%d][seqNo:%lld][errorInfo:%s]",
          static_cast<int>(m_cmd), static_cast<long long>(requestId),
          VurUrar::DiskUtil::Utf8FromWS(text).c_str());
  NotifyError(code, text);
}

// A delivered reply can still carry a business error, which is tested first; its data is then not
// stored as the response body.
void CProtocolV3::didReceviedData(std::shared_ptr<LyrnData> data, const LyrnErrorInfos& error) {
  if (!data) data = std::make_shared<LyrnData>();
  m_replySize = static_cast<uint32_t>(data->length());
  int64_t elapsed = static_cast<int64_t>(ClockNow()) - static_cast<int64_t>(m_startTime);
  if (error.bizErrorCode != 0) {
    int32_t code;
    std::wstring text;
    BusinessError(error, code, text);
    NotifyError(code, text);
  } else if (m_cmd == 0) {
    NotifyError(kWireErrNoCommand, std::wstring());
  } else if (data->length() == 0) {
    OnError(0, std::wstring(), elapsed);
  } else {
    // The body must be in place before OnError, which hands the request to the manager for
    // completion, possibly on another thread.
    OnRecvData(data);
    OnError(0, std::wstring(), elapsed);
  }
}

void CProtocolV3::didSendDataStatusChanged(int64_t, int32_t) {}

uint8_t CProtocolV3::willRetry(int64_t, const LyrnErrorInfos&) { return 1; }

// ----- tasks -----

void CProtocolComplete::Run() {
  if (!m_protocol) return;
  m_protocol->SetIdle();
  // Subscribers receive a shared pointer, so one that copies it can keep the request after this
  // task is gone.
  m_protocol->CallComplete(m_protocol);
}

// The locked pointer keeps the request alive during the send. The task id is unchanged, so the new
// answer reaches the manager under the same id as the first.
void CProtocolRetry::Run() {
  std::shared_ptr<CProtocol> protocol = m_protocol.lock();
  if (!protocol) return;
  protocol->SetIdle();
  protocol->SendData(std::string());
}

}  // namespace OmbrixNet
