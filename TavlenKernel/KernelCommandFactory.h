#pragma once
// The command factory of the daemon-channel requests this library serves: 22 ids, each with a
// creator of its served command (an action of ServerActions.h over its request and response
// structures).  Any other id gets an empty command, so another library's factory can serve it.
//
//   auto factory = boost::make_shared<CTavlenKernelCommandFactory>();
//   boost::shared_ptr<CCommand> cmd = factory->GetFlowCmdByCmdid(reply, head, body);
#include <vector>

#include "TavlenKernel/kernel_export.h"
#include "common/Singleton.h"
#include "platform/ipc/IpcCommand.h"

namespace VurUrar {

class TAVLEN_KERNEL_EXPORT CTavlenKernelCommandFactory
    : public Singleton<CTavlenKernelCommandFactory>,
      public TavLenIPC::CCommandFactoryBase {
 public:
  CTavlenKernelCommandFactory();
  ~CTavlenKernelCommandFactory() override;

  // The served ids in the order they are registered.
  static const std::vector<unsigned int>& ServedIds();
};

}  // namespace VurUrar
