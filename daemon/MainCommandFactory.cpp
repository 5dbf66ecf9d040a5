#include "daemon/MainCommandFactory.h"

#include <boost/make_shared.hpp>

#include "common/DiskLog.h"
#include "daemon/MainDlg.h"
#include "ipc/IpcChannels.h"

namespace VurUrar {
namespace TavLenIPC {

int CServerActionQuit::DoServerAction(CIPCServerCommandPBBase* command) {
  CDiskLog::LogThreadSafe(L"IPCServerCommand", __LINE__,
                          L"VurUrar::TavLenIPC::CServerActionQuit::DoServerAction", 1,
                          L"TavlenMirror", L"ServerActionQuit");
  if (CMainDlg* dlg = CMainDlg::Current()) dlg->CloseDialog(0);
  // The reply is written here, before the main loop reaches the quit that CloseDialog posted.
  command->OnComplete(0);
  return 0;
}

}  // namespace TavLenIPC

CDiskMainCommandFactory::CDiskMainCommandFactory() {
  RegisterCmd(ipccmd::kQuit, boost::make_shared<TavLenIPC::CCmdCreator<TavLenIPC::CQuitCommand>>());
}

CDiskMainCommandFactory::~CDiskMainCommandFactory() = default;

}  // namespace VurUrar
