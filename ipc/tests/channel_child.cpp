// Helper process for the channel tests.
//   channel_child serve    the daemon's end of the daemon channel: holds the instance event and
//                          serves 22212 (answers "start <sync_times>"), 22226 (paused), 22221
//                          (answers, then ends its loop) and 22219 (dies mid-request)
//   channel_child listen   a UI's end: connects without starting anything, says hello (22213),
//                          and answers a 23208 notification with 22212 carrying its sync_state;
//                          exits once that is answered
#include <unistd.h>

#include <cstring>
#include <memory>

#include "ipc/IpcChannels.h"
#include "platform/win/error_codes.h"
#include "platform/win/event.h"

using namespace VurUrar;
using namespace VurUrar::TavLenIPC;

namespace {

// Shared by the actions, which have no member of their own for the loop. Serve() and Listen() each
// set it before connecting; a process runs just one of them, so one pointer is enough.
std::shared_ptr<CMessageLoop> g_loop;

struct StartAction : CServerActionBase {
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    // The cast is unchecked. It holds because ServeFactory registers 22212 with exactly these
    // template arguments; change both places together.
    auto* c =
        static_cast<CIPCRspCommand<ipc::CSyncStartReq, ipc::CSyncStartRsp, StartAction>*>(command);
    // Set before OnComplete, which writes the reply. Echoing the number (42 gives "start 42")
    // shows that the request's body arrived and the response's body went back.
    c->GetRsp().retmsg = "start " + std::to_string(c->GetReq().sync_times);
    command->OnComplete(0);
    return 0;
  }
};

struct PausedAction : CServerActionBase {
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    auto* c =
        static_cast<CIPCRspCommand<ipc::CIsSyncPausedReq, ipc::CIsSyncPausedRsp, PausedAction>*>(
            command);
    c->GetRsp().is_sync_paused = 1;
    c->GetRsp().retmsg = "paused";
    command->OnComplete(0);
    return 0;
  }
};

struct QuitAction : CServerActionBase {
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    command->OnComplete(0);  // the reply is written before the loop is told to end
    g_loop->PostTask(new CMessageLoop::QuitTask, 0);
    return 0;
  }
};

struct DieAction : CServerActionBase {
  // _exit skips destructors and exit handlers, so no reply is written and the client has to notice
  // the lost connection.
  int DoServerAction(CIPCServerCommandPBBase*) override { _exit(3); }
};

class ServeFactory : public CCommandFactoryBase {
 public:
  // 22216 has no entry, and channels_test relies on that to receive kNotServed.
  ServeFactory() {
    RegisterCmd(
        22212,
        boost::make_shared<
            CCmdCreator<CIPCRspCommand<ipc::CSyncStartReq, ipc::CSyncStartRsp, StartAction>>>());
    RegisterCmd(22226,
                boost::make_shared<CCmdCreator<
                    CIPCRspCommand<ipc::CIsSyncPausedReq, ipc::CIsSyncPausedRsp, PausedAction>>>());
    RegisterCmd(22221,
                boost::make_shared<
                    CCmdCreator<CIPCRspCommand<ipc::CQuitReq, ipc::CQuitRsp, QuitAction>>>());
    RegisterCmd(
        22219, boost::make_shared<CCmdCreator<
                   CIPCRspCommand<ipc::CSyncPathChangeReq, ipc::CSyncPathChangeRsp, DieAction>>>());
  }
};

int Serve() {
  HANDLE instance =
      CreateEventW(nullptr, TRUE, FALSE, DaemonEndpointNames().instanceEventName.c_str());
  // CreateEventW also returns a handle when the name already exists, so only the last error
  // reveals another daemon. It must be read before another call can change it.
  if (instance == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 1;
  g_loop = std::make_shared<CMessageLoop>();
  // Declared before the proxy and so destroyed after it: the proxy's callback refers to this
  // factory.
  ServeFactory factory;
  CIpcTavlenDaemonServerProxy proxy;
  // Stays -1 if the callback never runs, which makes the process exit with 2 like a failed Init.
  int initCode = -1;
  proxy.Init(g_loop, [&](int code) {
    initCode = code;
    if (code != 0) g_loop->Quit();
  });
  proxy.SubscribeOnPBReqCallBack(
      [&](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
        return factory.GetFlowCmdByCmdid(reply, head, body);
      });
  g_loop->Run();
  CloseHandle(instance);
  return initCode == 0 ? 0 : 2;
}

// ---- the UI's end -------------------------------------------------------------------------

struct StateAction : CServerActionBase {
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    auto* c = static_cast<
        CIPCRspCommand<ipc::CNotifySyncStateReq, ipc::CNotifySyncStateRsp, StateAction>*>(command);
    // The state goes back as a request of its own, so state 8 reaches the daemon as sync_times 8.
    // The loop ends when that request is answered, not when the notification is.
    ipc::CSyncStartReq report;
    report.sync_times = static_cast<int64_t>(c->GetReq().sync_state);
    CIpcTavlenDaemonClientMgr::GetSingleton().m_cmdSyncStart(
        report, [](const ipc::CSyncStartReq&, const ipc::CSyncStartRsp&) { g_loop->Quit(); });
    command->OnComplete(0);
    return 0;
  }
};

int Listen() {
  g_loop = std::make_shared<CMessageLoop>();
  CIpcTavlenDaemonClientProxy proxy;
  auto mgr = proxy.GetCmdMgr();
  mgr->SetReplyLoop(g_loop);
  CCommandFactoryBase factory;
  // Registered before StartupOmbrix, so a notification that follows the connection at once finds
  // its action.
  factory.RegisterCmd(
      23208,
      boost::make_shared<CCmdCreator<
          CIPCRspCommand<ipc::CNotifySyncStateReq, ipc::CNotifySyncStateRsp, StateAction>>>());
  proxy.SubscribeOnPBReqCallBack(
      [&](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
        return factory.GetFlowCmdByCmdid(reply, head, body);
      });
  int connected = -1;
  proxy.StartupOmbrix(
      [&](int code) {
        connected = code;
        if (code != 0) {
          g_loop->Quit();
          return;
        }
        // The hello lets the daemon's side count its clients before it notifies them; its answer
        // is not needed, hence the empty callback.
        mgr->m_cmdSyncStartImmediately(
            ipc::CSyncStartImmediatelyReq(),
            [](const ipc::CSyncStartImmediatelyReq&, const ipc::CSyncStartImmediatelyRsp&) {});
      },
      0);
  g_loop->Run();
  return connected == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // 9 marks wrong usage, apart from the codes 0 to 3 with which the two modes end.
  if (argc < 2) return 9;
  if (std::strcmp(argv[1], "serve") == 0) return Serve();
  if (std::strcmp(argv[1], "listen") == 0) return Listen();
  return 9;
}
