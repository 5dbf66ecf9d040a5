#pragma once
// The names of the objects of one IPC channel, and the three channels every program knows:
//
//   UI set       the channel the UI process serves (an outside controller is its client)
//   daemon set   the channel the daemon serves and the UI library connects to
//   shell set    the channel the daemon serves for the shell program
//
// The pipe name is the socket's name in the runtime folder; the instance event is the daemon's
// single-instance guard (held while it runs); the program file is started by the channel's
// client (".exe" is dropped when it is run).  The data lock is the file in the product's data
// folder that the serving program holds while it runs (platform/win/instance_lock.h): unlike
// the runtime folder, the data folder does not move with XDG_RUNTIME_DIR.
#include <string>

#include "platform/ipc/IpcManager.h"

namespace VurUrar {

struct IpcEndpointNames {
  std::wstring pipeName;
  std::wstring connectEventName;
  std::wstring instanceEventName;
  std::wstring programFile;
  std::string clientIpcName;
  std::wstring msgWndClassName;
  std::wstring updateWndClassName;
  std::string dataLockName;

  // What the channel library needs of them.
  CIpcEndpointConfig ToConfig() const {
    return CIpcEndpointConfig{pipeName, instanceEventName, programFile};
  }
};

const IpcEndpointNames& UiEndpointNames();
const IpcEndpointNames& DaemonEndpointNames();
const IpcEndpointNames& ShellEndpointNames();

}  // namespace VurUrar
