#pragma once
// The two command factories of the UI library, made by the delegate's constructor and consulted
// on the UI loop only:
//
//   factory 1   the controller's commands on the UI channel, 20201-20208
//   factory 2   the daemon's notifications on the daemon channel, 23201-23208 and 23210-23219
//
// A request whose id its channel's factory does not serve (23209, a notification on the UI
// channel, a control command on the daemon channel) builds no command; the channel answers it
// with -2.  The actions are in ControlActions.h and NotifyActions.h.
#include "TavlenFrontend/frontend_export.h"
#include "common/Singleton.h"
#include "platform/ipc/IpcCommand.h"

namespace VurUrar {

class TAVLEN_FRONTEND_EXPORT CTavlenFrontendCommandFactory1
    : public Singleton<CTavlenFrontendCommandFactory1>,
      public TavLenIPC::CCommandFactoryBase {
 public:
  CTavlenFrontendCommandFactory1();
  ~CTavlenFrontendCommandFactory1() override;
};

class TAVLEN_FRONTEND_EXPORT CTavlenFrontendCommandFactory2
    : public Singleton<CTavlenFrontendCommandFactory2>,
      public TavLenIPC::CCommandFactoryBase {
 public:
  CTavlenFrontendCommandFactory2();
  ~CTavlenFrontendCommandFactory2() override;
};

}  // namespace VurUrar
