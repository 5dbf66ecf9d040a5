#pragma once
// CVerify2ndPswMgr: asks the daemon whether the signed-in account has a second password (22203)
// and has it check the digest the user typed (22204); raises each answer as a small code.
//
//   auto* mgr = VurUrar::CVerify2ndPswMgr::GetSingletonPtr();   // made by the login manager
//   mgr->Verify2ndPswValid(digest16, 16);    // the second-password panel, on OK
//
// Query codes: 1 the account has one, 2 it has none, 5 network failure (510004-510006),
// 6 general (190051), any other failure raised as it is (-3 when it could not be sent).
// Verify codes (code, daemon result): (3, 0) right, (4, 1913) wrong, (7, 1911) none set,
// (6, result) any other failure.  Answers come on the UI loop.  UI thread only.
#include <cstdint>

#include <boost/signals2/signal.hpp>
#include <boost/signals2/trackable.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "common/Singleton.h"
#include "ipc/IpcStructs.h"
#include "ipc/KernelIpcStructs.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {

enum Err2ndPsw {
  Err_2ndPsw_QueryOK = 1,
  Err_2ndPsw_QueryFail = 2,
  Err_2ndPsw_VerifyOK = 3,
  Err_2ndPsw_VerifyPwdError = 4,
  Err_2ndPsw_NetError = 5,
  Err_2ndPsw_GeneralError = 6,
  Err_2ndPsw_PwdNotExist = 7,
};

class TAVLEN_FRONTEND_EXPORT CVerify2ndPswMgr : public Singleton<CVerify2ndPswMgr>,
                                                public boost::signals2::trackable {
 public:
  typedef boost::signals2::signal<void(int)> QueryCompleteSignal;
  typedef boost::signals2::signal<void(int, int)> VerifyCompleteSignal;

  explicit CVerify2ndPswMgr(unsigned long uin);
  CVerify2ndPswMgr(unsigned long uin, const CZentStringW& nickname);
  ~CVerify2ndPswMgr();

  // Sends the query; 1.  Both arguments are not used.
  int Startup(void* uiLoop, const CZentStringW& signature);
  void Shutdown() {}
  void QueryOpen2ndPsw();
  // The digest's bytes as they are (16 from the password field).
  void Verify2ndPswValid(const unsigned char* digest, int length);

  boost::signals2::connection SubscribeOnQueryComplete(const QueryCompleteSignal::slot_type& slot,
                                                       int group);
  boost::signals2::connection SubscribeOnVerifyComplete(
      const VerifyCompleteSignal::slot_type& slot, int group);
  // Drops every subscriber.
  void Reset();

  bool GetConnected() const { return m_connected; }
  void SetConnected(bool connected) { m_connected = connected; }
  int GetIsOpen2ndPsw() const { return m_isOpen; }
  void SetIsOpen2ndPsw(int open) { m_isOpen = open; }
  void SetUin(unsigned long uin) { m_uin = static_cast<uint32_t>(uin); }
  void SetNickName(const CZentStringW& nickname) { m_nickname = nickname; }

 private:
  void OnSecondPswQueryComplete(const ipc::CSecondPswQueryReq& req,
                                const ipc::CSecondPswQueryRsp& rsp);
  void OnSecondPswVerifyComplete(const ipc::CSecondPswVerifyReq& req,
                                 const ipc::CSecondPswVerifyRsp& rsp);

  QueryCompleteSignal m_queryComplete;
  VerifyCompleteSignal m_verifyComplete;
  uint32_t m_uin = 0;
  CZentStringW m_nickname;
  int m_isOpen = 0;
  bool m_connected = false;
};

}  // namespace VurUrar
