#pragma once
// The sync service's IPC command factory: one creator per served request id, each making a
// command that unpacks the request, calls the facade's DoServerAction overload for it and
// completes with what the handler returned (0 for every handler but an answer that no sync
// waits for), so the reply carries that code, the response's retmsg and, for most ids, the
// response extension.
//
//   daemon channel  22201 22212-22219 22225 22226 22231-22236 22250
//   shell channel   24201 24202 24203
#include <boost/shared_ptr.hpp>

#include "common/Singleton.h"
#include "ipc/IpcCommandTemplates.h"
#include "ipc/IpcConverters.h"
#include "mirror_export.h"
#include "platform/ipc/IpcCommand.h"

namespace VurUrar {

class CTavlenMirror;

namespace TavLenIPC {

// Serves one request structure through the facade registered as the process's instance.
template <typename Req, typename Rsp, typename Facade>
class CServerAction : public CServerActionBase {
 public:
  typedef CIPCRspCommand<Req, Rsp, CServerAction> Command;

  int DoServerAction(CIPCServerCommandPBBase* command) override {
    m_command = static_cast<Command*>(command);
    int result = 0;
    if (Facade* facade = Facade::GetSingletonPtr())
      result = facade->DoServerAction(m_command->GetReq(), m_command->GetRsp());
    m_command->OnComplete(result);
    return result;
  }

 private:
  Command* m_command = nullptr;
};

}  // namespace TavLenIPC

class TAVLEN_MIRROR_EXPORT CTavlenMirrorCommandFactory
    : public TavLenIPC::CCommandFactoryBase,
      public Singleton<CTavlenMirrorCommandFactory> {
 public:
  // The ids in the order they are registered.
  static const unsigned int kServedIds[21];
  static bool Serves(unsigned int id);

  CTavlenMirrorCommandFactory();
  ~CTavlenMirrorCommandFactory() override;
};

}  // namespace VurUrar
