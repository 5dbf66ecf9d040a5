#pragma once
// The sync service's IPC command factory: one creator per served request id, each making a
// command that unpacks the request, calls the facade's DoServerAction overload for it and
// completes with what the handler returned (0 for every handler but an answer that no sync
// waits for), so the reply carries that code, the response's retmsg and, for most ids, the
// response extension.  The sync folder change (22219) answers later, once its folder is checked
// off the main loop.
//
//   daemon channel  22201 22212-22219 22225 22226 22231-22236 22250
//   shell channel   24201 24202 24203
#include <functional>
#include <memory>
#include <utility>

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
    if (Facade* facade = Facade::GetSingletonPtr()) {
      Serve(facade, 0);
    } else {
      m_command->OnComplete(0);
    }
    return 0;
  }

 private:
  // A handler that answers later takes the answer as a third argument and calls it once, on the
  // main loop; an answer that comes after the command was let go of is dropped.
  template <typename F>
  auto Serve(F* facade, int) -> decltype(facade->DoServerAction(
                                             std::declval<const Req&>(), std::declval<Rsp&>(),
                                             std::function<void(int, const Rsp&)>()),
                                         void()) {
    std::weak_ptr<int> alive = m_alive;
    Command* command = m_command;
    facade->DoServerAction(m_command->GetReq(), m_command->GetRsp(),
                           [alive, command](int code, const Rsp& rsp) {
                             if (alive.expired()) return;
                             command->GetRsp() = rsp;
                             command->OnComplete(code);
                           });
  }
  template <typename F>
  void Serve(F* facade, long) {
    m_command->OnComplete(facade->DoServerAction(m_command->GetReq(), m_command->GetRsp()));
  }

  Command* m_command = nullptr;
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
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
