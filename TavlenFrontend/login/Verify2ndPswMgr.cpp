/*
 * Sends the two second-password requests through the daemon client manager and translates each
 * reply's retcode into a code raised on a signal. A request only hands over a bound completion
 * method, so its result reaches callers through the subscribed slots and not through a return
 * value. Query replies also update m_isOpen, which verify replies leave alone. Subscribe before
 * calling Startup, because a query reply that finds no subscriber is dropped.
 */
#include "TavlenFrontend/login/Verify2ndPswMgr.h"

#include <boost/bind/bind.hpp>

#include "common/DiskLog.h"
#include "ipc/IpcChannels.h"

namespace VurUrar {

namespace {

constexpr int32_t kGeneralFailure = 190051;
constexpr int32_t kNetFirst = 510004;
constexpr int32_t kNetLast = 510006;
constexpr int32_t kWrongPassword = 1913;
constexpr int32_t kNoPassword = 1911;

CIpcTavlenDaemonClientMgr* DaemonMgr() { return CIpcTavlenDaemonClientMgr::GetSingletonPtr(); }

}  // namespace

CVerify2ndPswMgr::CVerify2ndPswMgr(unsigned long uin) : m_uin(static_cast<uint32_t>(uin)) {}

CVerify2ndPswMgr::CVerify2ndPswMgr(unsigned long uin, const CZentStringW& nickname)
    : m_uin(static_cast<uint32_t>(uin)), m_nickname(nickname) {}

CVerify2ndPswMgr::~CVerify2ndPswMgr() = default;

// The 1 does not show that the query went out: without a daemon manager nothing is sent and no
// signal follows.
int CVerify2ndPswMgr::Startup(void*, const CZentStringW&) {
  QueryOpen2ndPsw();
  return 1;
}

void CVerify2ndPswMgr::QueryOpen2ndPsw() {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdSecondPswQuery(
        ipc::CSecondPswQueryReq(),
        boost::bind(&CVerify2ndPswMgr::OnSecondPswQueryComplete, this, boost::placeholders::_1,
                    boost::placeholders::_2));
}

void CVerify2ndPswMgr::Verify2ndPswValid(const unsigned char* digest, int length) {
  ipc::CSecondPswVerifyReq req;
  // The explicit length keeps zero bytes inside the binary digest, which a C-string assign would
  // cut at. With a null digest or a length of 0 or less the request still goes out, with pwd_md5
  // unassigned.
  if (digest != nullptr && length > 0)
    req.pwd_md5.assign(reinterpret_cast<const char*>(digest), static_cast<size_t>(length));
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdSecondPswVerify(
        req, boost::bind(&CVerify2ndPswMgr::OnSecondPswVerifyComplete, this,
                         boost::placeholders::_1, boost::placeholders::_2));
}

boost::signals2::connection CVerify2ndPswMgr::SubscribeOnQueryComplete(
    const QueryCompleteSignal::slot_type& slot, int group) {
  return m_queryComplete.connect(group, slot, boost::signals2::at_back);
}

boost::signals2::connection CVerify2ndPswMgr::SubscribeOnVerifyComplete(
    const VerifyCompleteSignal::slot_type& slot, int group) {
  return m_verifyComplete.connect(group, slot, boost::signals2::at_back);
}

// Clears the connected flag too, but keeps m_isOpen, the uin and the nickname.
void CVerify2ndPswMgr::Reset() {
  m_queryComplete.disconnect_all_slots();
  m_verifyComplete.disconnect_all_slots();
  m_connected = false;
}

void CVerify2ndPswMgr::OnSecondPswQueryComplete(const ipc::CSecondPswQueryReq&,
                                                const ipc::CSecondPswQueryRsp& rsp) {
  TAVLOG(2, L"TavlenLog", L"Query2ndPswComplete");
  // Returning here also leaves m_isOpen at its previous value.
  if (m_queryComplete.empty()) {
    TAVLOG(1, L"TavlenLog", L"Query2ndPswComplete empty nCode");
    return;
  }
  const int32_t n = rsp.retcode;
  TAVLOG(1, L"TavlenLog", L"Query2ndPswComplete nCode = %d ", n);
  if (n == 0) {
    // Set before the signal is raised, so a slot calling GetIsOpen2ndPsw sees the new answer. A
    // failed query keeps the old one.
    m_isOpen = rsp.pwd_open ? 1 : 0;
    if (rsp.pwd_open) {
      TAVLOG(1, L"TavlenLog", L"Query2ndPswComplete Err_2ndPsw_QueryOK");
      m_queryComplete(Err_2ndPsw_QueryOK);
    } else {
      TAVLOG(1, L"TavlenLog", L"Query2ndPswComplete Err_2ndPsw_QueryFail");
      m_queryComplete(Err_2ndPsw_QueryFail);
    }
    return;
  }
  // Both range ends count: 510006 is raised as 5, while 510007 passes through unchanged.
  if (n == kGeneralFailure)
    m_queryComplete(Err_2ndPsw_GeneralError);
  else if (n >= kNetFirst && n <= kNetLast)
    m_queryComplete(Err_2ndPsw_NetError);
  else
    m_queryComplete(n);
}

void CVerify2ndPswMgr::OnSecondPswVerifyComplete(const ipc::CSecondPswVerifyReq&,
                                                 const ipc::CSecondPswVerifyRsp& rsp) {
  TAVLOG(2, L"TavlenLog", L"Verify2ndPswComplete");
  const int32_t n = rsp.retcode;
  TAVLOG(1, L"TavlenLog", L"OnVerify2ndPswComplete nCode = %d ", n);
  // Network failures have no code of their own here: 510005 is raised as (6, 510005), so a slot
  // must read the second argument to tell them apart.
  if (n == 0)
    m_verifyComplete(Err_2ndPsw_VerifyOK, 0);
  else if (n == kWrongPassword)
    m_verifyComplete(Err_2ndPsw_VerifyPwdError, n);
  else if (n == kNoPassword)
    m_verifyComplete(Err_2ndPsw_PwdNotExist, n);
  else
    m_verifyComplete(Err_2ndPsw_GeneralError, n);
}

}  // namespace VurUrar
