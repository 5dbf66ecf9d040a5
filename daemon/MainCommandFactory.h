#pragma once
// The daemon program's own served command: the quit request 22221.  Every other daemon-channel
// request is served by the sync service's and the server command service's factories.
//
//   auto factory = boost::make_shared<VurUrar::CDiskMainCommandFactory>();
//   boost::shared_ptr<CCommand> cmd = factory->GetFlowCmdByCmdid(reply, head, body);  // 22221 only
#include "common/Singleton.h"
#include "ipc/IpcCommandTemplates.h"
#include "ipc/IpcStructs.h"
#include "platform/ipc/IpcCommand.h"

namespace VurUrar {
namespace TavLenIPC {

// Closes the hidden dialog (the daemon then stops) and answers 0 with an empty message.
class CServerActionQuit : public CServerActionBase {
 public:
  int DoServerAction(CIPCServerCommandPBBase* command) override;
};

typedef CIPCRspCommand<ipc::CQuitReq, ipc::CQuitRsp, CServerActionQuit> CQuitCommand;

}  // namespace TavLenIPC

class CDiskMainCommandFactory : public Singleton<CDiskMainCommandFactory>,
                                public TavLenIPC::CCommandFactoryBase {
 public:
  CDiskMainCommandFactory();
  ~CDiskMainCommandFactory() override;
};

}  // namespace VurUrar
