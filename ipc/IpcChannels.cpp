/*
 * Builds each channel end in two steps: a proxy's public constructor makes a manager, then
 * delegates to the private constructor, which gives that same manager to the proxy base and to
 * m_mgr. Each manager hands its own base a name and an endpoint configuration. The daemon's server
 * and client managers take theirs from the same endpoint names, which is how the two ends meet.
 */
#include "ipc/IpcChannels.h"

namespace VurUrar {

namespace {

template <typename Mgr>
boost::shared_ptr<Mgr> MakeMgr() {
  return boost::shared_ptr<Mgr>(new Mgr);
}

}  // namespace

// A manager's destructor shuts the channel down before its command objects go: the manager's
// thread may be running one of their tasks.

CIpcTavlenDaemonServerMgr::CIpcTavlenDaemonServerMgr()
    : CIpcServerMgrBase("IpcDaemonServer", DaemonEndpointNames().ToConfig()) {}
// The call has to stand in this body: by the time a base destructor runs, the command members are
// already destroyed.
CIpcTavlenDaemonServerMgr::~CIpcTavlenDaemonServerMgr() { Shutdown(); }

CIpcTavlenDaemonServerProxy::CIpcTavlenDaemonServerProxy()
    : CIpcTavlenDaemonServerProxy(MakeMgr<CIpcTavlenDaemonServerMgr>()) {}
// The base is initialised before m_mgr, so the manager must exist before either; that is why it
// arrives as a parameter.
CIpcTavlenDaemonServerProxy::CIpcTavlenDaemonServerProxy(
    const boost::shared_ptr<CIpcTavlenDaemonServerMgr>& mgr)
    : CIpcServerProxyBase(mgr), m_mgr(mgr) {}
CIpcTavlenDaemonServerProxy::~CIpcTavlenDaemonServerProxy() = default;

CIpcTavlenDaemonShellServerMgr::CIpcTavlenDaemonShellServerMgr()
    : CIpcServerMgrBase("IpcShellServer", ShellEndpointNames().ToConfig()) {}
CIpcTavlenDaemonShellServerMgr::~CIpcTavlenDaemonShellServerMgr() { Shutdown(); }

CIpcTavlenDaemonShellServerProxy::CIpcTavlenDaemonShellServerProxy()
    : CIpcTavlenDaemonShellServerProxy(MakeMgr<CIpcTavlenDaemonShellServerMgr>()) {}
CIpcTavlenDaemonShellServerProxy::CIpcTavlenDaemonShellServerProxy(
    const boost::shared_ptr<CIpcTavlenDaemonShellServerMgr>& mgr)
    : CIpcServerProxyBase(mgr), m_mgr(mgr) {}
CIpcTavlenDaemonShellServerProxy::~CIpcTavlenDaemonShellServerProxy() = default;

CIpcServerMgr::CIpcServerMgr() : CIpcServerMgrBase("IpcUiServer", UiEndpointNames().ToConfig()) {}
CIpcServerMgr::~CIpcServerMgr() { Shutdown(); }

CIpcServerProxy::CIpcServerProxy() : CIpcServerProxy(MakeMgr<CIpcServerMgr>()) {}
CIpcServerProxy::CIpcServerProxy(const boost::shared_ptr<CIpcServerMgr>& mgr)
    : CIpcServerProxyBase(mgr), m_mgr(mgr) {}
CIpcServerProxy::~CIpcServerProxy() = default;

CIpcTavlenDaemonClientMgr::CIpcTavlenDaemonClientMgr()
    : CIpcClientMgrBase("IpcDaemonClient", DaemonEndpointNames().ToConfig()) {}
CIpcTavlenDaemonClientMgr::~CIpcTavlenDaemonClientMgr() { Shutdown(); }

CIpcTavlenDaemonClientProxy::CIpcTavlenDaemonClientProxy()
    : CIpcTavlenDaemonClientProxy(MakeMgr<CIpcTavlenDaemonClientMgr>()) {}
// Unlike the server proxies, this one also gives its base the quit id, 22221, which is the id
// m_cmdQuit sends.
CIpcTavlenDaemonClientProxy::CIpcTavlenDaemonClientProxy(
    const boost::shared_ptr<CIpcTavlenDaemonClientMgr>& mgr)
    : CIpcClientProxyBase(mgr, ipccmd::kQuit), m_mgr(mgr) {}
CIpcTavlenDaemonClientProxy::~CIpcTavlenDaemonClientProxy() = default;

}  // namespace VurUrar
