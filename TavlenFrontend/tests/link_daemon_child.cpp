// A stand-in daemon for the daemon-link tests, started by the UI's IPC client as its daemon
// program: "link_daemon_child vivizodu 1".  It appends "<pid> <arguments>" to the file named by
// TAVLEN_LINK_CHILD_LOG, holds the daemon's instance lock, serves the daemon channel and
//   22230  answers alive (status 1)
//   22212  sends sync_times progress notifications (23205) one-way, then answers
//   22221  ends
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/make_shared.hpp>

#include "ipc/IpcChannels.h"
#include "platform/win/error_codes.h"
#include "platform/win/event.h"

using namespace VurUrar;
using namespace VurUrar::TavLenIPC;

namespace {

// Runs a small daemon process that answers three commands over the daemon channel. main records
// its start, claims the instance event, fills a factory with one creator per command id and runs
// the message loop; each request then becomes a command object whose action fills the response and
// calls OnComplete. The loop is global because QuitAction has to end it from inside a command.
std::shared_ptr<CMessageLoop> g_loop;

struct AliveAction : CServerActionBase {
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    // The cast holds only while Serve registers this id with the same three types; the compiler
    // doesn't check that they agree.
    static_cast<CIPCRspCommand<ipc::CCheckAliveReq, ipc::CCheckAliveRsp, AliveAction>*>(command)
        ->GetRsp()
        .status = 1;
    command->OnComplete(0);
    return 0;
  }
};

struct StreamAction : CServerActionBase {
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    auto* c =
        static_cast<CIPCRspCommand<ipc::CSyncStartReq, ipc::CSyncStartRsp, StreamAction>*>(command);
    auto mgr = CIpcTavlenDaemonServerProxy::GetSingleton().GetCmdMgr();
    // The index goes into both fields, so a receiver can check count and order: sync_times 3 sends
    // folder/file0 to folder/file2, all before the answer.
    for (int64_t i = 0; i < c->GetReq().sync_times; ++i) {
      ipc::CNotifySyncTotalProgressReq progress;
      progress.upload_count = static_cast<uint64_t>(i);
      progress.scan_path = "folder/file" + std::to_string(i);
      mgr->m_cmdNotifySyncTotalProgress(progress);
    }
    command->OnComplete(0);
    return 0;
  }
};

struct QuitAction : CServerActionBase {
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    // The request is completed before the quit task is posted, so the loop is still there for the
    // answer.
    command->OnComplete(0);
    g_loop->PostTask(new CMessageLoop::QuitTask, 0);
    return 0;
  }
};

template <typename Req, typename Rsp, typename Action>
void Serve(CCommandFactoryBase* factory, unsigned int id) {
  factory->RegisterCmd(id, boost::make_shared<CCmdCreator<CIPCRspCommand<Req, Rsp, Action>>>());
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv("TAVLEN_LINK_CHILD_LOG")) {
    // Append mode keeps the lines of earlier starts.
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%d", static_cast<int>(getpid()));
      for (int i = 1; i < argc; ++i) std::fprintf(f, " %s", argv[i]);
      std::fprintf(f, "\n");
      std::fclose(f);
    }
  }
  HANDLE instance =
      CreateEventW(nullptr, TRUE, FALSE, DaemonEndpointNames().instanceEventName.c_str());
  // CreateEventW returns a valid handle for an existing name too, so only the error code tells
  // that another instance holds it.
  if (instance == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 1;
  g_loop = std::make_shared<CMessageLoop>();
  CCommandFactoryBase factory;
  Serve<ipc::CCheckAliveReq, ipc::CCheckAliveRsp, AliveAction>(&factory, 22230);
  Serve<ipc::CSyncStartReq, ipc::CSyncStartRsp, StreamAction>(&factory, 22212);
  Serve<ipc::CQuitReq, ipc::CQuitRsp, QuitAction>(&factory, 22221);
  int result = 0;
  {
    // The inner scope destroys the proxy before the instance handle is closed and while the
    // factory its callback refers to still exists.
    CIpcTavlenDaemonServerProxy proxy;
    proxy.Init(g_loop, [&](int code) {
      if (code != 0) {
        result = 2;
        g_loop->Quit();
      }
    });
    proxy.SubscribeOnPBReqCallBack(
        [&](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
          return factory.GetFlowCmdByCmdid(reply, head, body);
        });
    g_loop->Run();
  }
  CloseHandle(instance);
  return result;
}
