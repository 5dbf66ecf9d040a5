#pragma once
// A daemon end in this process that records every request of the sign-in and the start-up
// chain and answers each with a scripted result (0 unless scripted), for the delegate's and the
// login manager's tests.  Built on LinkTestSupport.h's fixture:
//
//   class MyTest : public RecordingTest {};
//   StartRecordingDaemon();  StartUiEnd(true);
//   Script().Answer(22227, {-1, -1, -1});       // the next three 22227 fail
//   ... Script().Ids() == {22233, 22219, 22212}
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "LinkTestSupport.h"

namespace linktest {

class RequestScript {
 public:
  void Reset() {
    std::lock_guard<std::mutex> g(m_lock);
    m_ids.clear();
    m_codes.clear();
    pwdOpen = false;
    filterPath = ipc::CFilterPathInfoReq();
    syncPath = ipc::CSyncPathChangeReq();
    syncPathText.clear();
    filterSet = ipc::CSyncFilterSetReq();
    syncStart = ipc::CSyncStartReq();
    lyrnLogin = ipc::CLyrnLoginReq();
    verifyDigest.clear();
    userInfo = tavlen::mobox::__tag_user_info_get_rsp();
    ticketAsked = ipc::CKyxLoginTicketGetReq();
  }
  // The results of the next requests of that id, in order.
  void Answer(int id, std::vector<int> codes) {
    std::lock_guard<std::mutex> g(m_lock);
    for (int c : codes) m_codes[id].push_back(c);
  }
  std::vector<int> Ids() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_ids;
  }
  void ClearIds() {
    std::lock_guard<std::mutex> g(m_lock);
    m_ids.clear();
  }
  int Count(int id) {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (int i : m_ids) n += i == id ? 1 : 0;
    return n;
  }

  // Called on the daemon's thread.
  int Take(int id) {
    std::lock_guard<std::mutex> g(m_lock);
    m_ids.push_back(id);
    auto it = m_codes.find(id);
    if (it == m_codes.end() || it->second.empty()) return 0;
    int code = it->second.front();
    it->second.pop_front();
    return code;
  }
  template <class F>
  void With(F f) {
    std::lock_guard<std::mutex> g(m_lock);
    f();
  }

  // Seen requests and scripted answers (under the lock through With).
  bool pwdOpen = false;
  ipc::CFilterPathInfoReq filterPath;
  ipc::CSyncPathChangeReq syncPath;
  std::string syncPathText;  // the text of the answers to 22219
  ipc::CSyncFilterSetReq filterSet;
  ipc::CSyncStartReq syncStart;
  ipc::CLyrnLoginReq lyrnLogin;
  std::string verifyDigest;
  tavlen::mobox::__tag_user_info_get_rsp userInfo;
  ipc::CKyxLoginTicketGetReq ticketAsked;

 private:
  std::mutex m_lock;
  std::vector<int> m_ids;
  std::map<int, std::deque<int>> m_codes;
};

inline RequestScript& Script() {
  static RequestScript script;
  return script;
}

// What the daemon end keeps of a request and puts into its answer.
template <class Req, class Rsp>
inline void Keep(int, const Req&, Rsp&) {}
inline void Keep(int, const ipc::CFilterPathInfoReq& r, ipc::CFilterPathInfoRsp&) {
  Script().filterPath = r;
}
inline void Keep(int, const ipc::CSyncPathChangeReq& r, ipc::CSyncPathChangeRsp& rsp) {
  Script().syncPath = r;
  rsp.retmsg = Script().syncPathText;
}
inline void Keep(int, const ipc::CSyncFilterSetReq& r, ipc::CSyncFilterSetRsp&) {
  Script().filterSet = r;
}
inline void Keep(int, const ipc::CSyncStartReq& r, ipc::CSyncStartRsp&) {
  Script().syncStart = r;
}
inline void Keep(int, const ipc::CLyrnLoginReq& r, ipc::CLyrnLoginRsp& rsp) {
  Script().lyrnLogin = r;
  rsp.uin = r.uin;
  rsp.nick_name = r.nick_name;
  if (r.login_type == 2) {
    // A chat-app sign-in: the daemon names the account and hands out its tokens.
    rsp.uin = 10001;
    rsp.open_id = "open-id-1";
    rsp.refresh_token = "refresh-1";
    rsp.access_token = "access-1";
  }
}
inline void Keep(int, const ipc::CSecondPswQueryReq&, ipc::CSecondPswQueryRsp& rsp) {
  rsp.pwd_open = Script().pwdOpen;
}
inline void Keep(int, const ipc::CSecondPswVerifyReq& r, ipc::CSecondPswVerifyRsp&) {
  Script().verifyDigest = r.pwd_md5;
}
inline void Keep(int, const ipc::CUserInfoGetReq&, tavlen::mobox::__tag_user_info_get_rsp& rsp) {
  const int32_t code = rsp.retcode;
  rsp = Script().userInfo;
  rsp.retcode = code;
}

// A chat-app login ticket: two bytes and key type 7.
inline void Keep(int, const ipc::CKyxLoginTicketGetReq& r, ipc::CKyxLoginTicketGetRsp& rsp) {
  Script().ticketAsked = r;
  rsp.ticket = std::string("\x01\xab", 2);
  rsp.key_type = 7;
}

template <int Id, class Req, class Rsp>
struct RecordAction : TavLenIPC::CServerActionBase {
  int DoServerAction(TavLenIPC::CIPCServerCommandPBBase* command) override {
    auto* c = static_cast<TavLenIPC::CIPCRspCommand<Req, Rsp, RecordAction>*>(command);
    const int code = Script().Take(Id);
    Script().With([&] { Keep(Id, c->GetReq(), c->GetRsp()); });
    ipc::RspHeader<Rsp>::Code(c->GetRsp()) = code;
    c->OnComplete(code);
    return 0;
  }
};

class RecordingFactory : public DaemonFactory {
 public:
  RecordingFactory() {
    Add<22201, ipc::CProxyChangeReq, ipc::CProxyChangeRsp>();
    Add<22202, ipc::CLyrnLoginReq, ipc::CLyrnLoginRsp>();
    Add<22203, ipc::CSecondPswQueryReq, ipc::CSecondPswQueryRsp>();
    Add<22204, ipc::CSecondPswVerifyReq, ipc::CSecondPswVerifyRsp>();
    Add<22205, ipc::CUserInfoGetReq, tavlen::mobox::__tag_user_info_get_rsp>();
    Add<22207, ipc::CSignatureUpdateReq, ipc::CSignatureUpdateRsp>();
    Add<22211, tavlen::mozz::__TagMozzProxyClientReq, tavlen::mozz::__TagMozzProxyClientRsp>();
    Add<22212, ipc::CSyncStartReq, ipc::CSyncStartRsp>();
    Add<22213, ipc::CSyncStartImmediatelyReq, ipc::CSyncStartImmediatelyRsp>();
    Add<22214, ipc::CSyncPauseReq, ipc::CSyncPauseRsp>();
    Add<22216, ipc::CSyncStopReq, ipc::CSyncStopRsp>();
    Add<22218, ipc::CSyncFilterSetReq, ipc::CSyncFilterSetRsp>();
    Add<22219, ipc::CSyncPathChangeReq, ipc::CSyncPathChangeRsp>();
    Add<22221, ipc::CQuitReq, ipc::CQuitRsp>();
    Add<22222, ipc::CKyxLoginTicketGetReq, ipc::CKyxLoginTicketGetRsp>();
    Add<22226, ipc::CIsSyncPausedReq, ipc::CIsSyncPausedRsp>();
    Add<22227, NetAPI::CConfigGetReq, NetAPI::CConfigGetRsp>();
    Add<22231, ipc::CSyncInterruptResultReq, ipc::CSyncInterruptResultRsp>();
    Add<22233, ipc::CFilterPathInfoReq, ipc::CFilterPathInfoRsp>();
    Add<22234, ipc::CResetSyncReq, ipc::CResetSyncRsp>();
  }

 private:
  template <int Id, class Req, class Rsp>
  void Add() {
    RegisterCmd(Id, boost::make_shared<TavLenIPC::CCmdCreator<
                        TavLenIPC::CIPCRspCommand<Req, Rsp, RecordAction<Id, Req, Rsp>>>>());
  }
};

class RecordingTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    Script().Reset();
  }
  // The daemon's end with the recording factory, its instance lock held.
  void StartRecordingDaemon() { StartDaemonEnd(new RecordingFactory); }
  // The UI's end with nothing listening: every send fails (-3).
  void StartUiEndWithoutDaemon() {
    StartUiEnd(false);
    auto mgr = m_client->GetCmdMgr();
    mgr->SetConnectRetry(1, 1);
    int login = 1;
    m_client->StartupOmbrix([&](int code) { login = code; }, 0);
    ASSERT_TRUE(Spin(*m_loop, [&] { return login != 1; }));
  }
  // Turns the UI loop until the daemon has seen n requests of that id.
  bool WaitFor(int id, int n = 1) {
    return Spin(*m_loop, [&] { return Script().Count(id) >= n; }, 10000);
  }
  // Turns the UI loop a few times (replies already in flight arrive).
  void Settle() {
    bool done = false;
    m_loop->PostTask(new Later([&] { done = true; }), 50);
    Spin(*m_loop, [&] { return done; });
  }
};

}  // namespace linktest
