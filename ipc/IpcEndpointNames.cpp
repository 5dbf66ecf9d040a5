/*
 * Holds the names of the three IPC channels as constant sets. Each function returns a reference to
 * its own local static, which is built on the first call and shared by later ones, so callers may
 * keep the reference while the program runs. The initialisers are positional and must follow the
 * member order of IpcEndpointNames.
 */
#include "ipc/IpcEndpointNames.h"

namespace VurUrar {

const IpcEndpointNames& UiEndpointNames() {
  static const IpcEndpointNames names{L"TavlenConnectPipname",
                                      L"TavlenConnectPipeEvent",
                                      L"2104C8D3-58D1-44F9-9B34-4D2FF831C613-app",
                                      L"tavlendesk.exe",
                                      "TavlenClientIPC",
                                      L"TavlenOmbrixMsgWnd",
                                      L"TavlenUpdateIPC_WND",
                                      "tavlendesk.lock"};
  return names;
}

const IpcEndpointNames& DaemonEndpointNames() {
  static const IpcEndpointNames names{L"TavlenDaemonConnectPipname",
                                      L"TavlenDaemonConnectPipeEvent",
                                      L"90A2449A-F728-415E-9076-CB2B4CA4FE68-app",
                                      L"tavlen_daemon.exe",
                                      "TavlenDaemonClientIPC",
                                      L"TavlenDaemonMsgWnd",
                                      L"DaemonUpdateIPC_WND",
                                      "tavlen_daemon.lock"};
  return names;
}

// Differs from the daemon set in the pipe name and the connect event only, since one daemon serves
// both channels. The other six values repeat DaemonEndpointNames and must change together with it.
const IpcEndpointNames& ShellEndpointNames() {
  static const IpcEndpointNames names{L"TavlenShellConnectPipname",
                                      L"TavlenShellConnectPipeEvent",
                                      L"90A2449A-F728-415E-9076-CB2B4CA4FE68-app",
                                      L"tavlen_daemon.exe",
                                      "TavlenDaemonClientIPC",
                                      L"TavlenDaemonMsgWnd",
                                      L"DaemonUpdateIPC_WND",
                                      "tavlen_daemon.lock"};
  return names;
}

}  // namespace VurUrar
