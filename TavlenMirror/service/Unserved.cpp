// Default answers for the requests whose handlers live in other files of this folder (filters,
// sub-folders, transfers, the shell channel) and the engine's locked-path question.  Each is a
// weak definition: where the handler's own definition is linked in, it takes precedence, so
// this file only keeps a library without those handlers linking and answering.  It sorts after
// them in the library, so a program that links the library finds their definitions first.
#include "service/TavlenMirror.h"

namespace VurUrar {

#define TAVLEN_DEFAULT_ANSWER __attribute__((weak))

TAVLEN_DEFAULT_ANSWER kalder::PathSet CTavlenMirror::getLockedPaths(bool) { return kalder::PathSet(); }
TAVLEN_DEFAULT_ANSWER int CTavlenMirror::DoServerAction(const ipc::CSyncFilterSetReq&, ipc::CSyncFilterSetRsp&) {
  return 0;
}
TAVLEN_DEFAULT_ANSWER int CTavlenMirror::DoServerAction(const ipc::CFetchSubDirPathsReq&, ipc::CFetchSubDirPathsRsp&) {
  return 0;
}
TAVLEN_DEFAULT_ANSWER int CTavlenMirror::DoServerAction(const ipc::CFilterPathInfoReq&, ipc::CFilterPathInfoRsp&) {
  return 0;
}
TAVLEN_DEFAULT_ANSWER int CTavlenMirror::DoServerAction(const ipc::CAdjustTransportTaskReq&,
                                                        ipc::CAdjustTransportTaskRsp&) {
  return 0;
}
TAVLEN_DEFAULT_ANSWER int CTavlenMirror::DoServerAction(const ipc::CGetItemStatusReq&, ipc::CGetItemStatusRsp& rsp) {
  rsp.retcode = 0;
  return 0;
}
TAVLEN_DEFAULT_ANSWER int CTavlenMirror::DoServerAction(const ipc::CGetChildrenItemStatusReq&,
                                                        ipc::CGetChildrenItemStatusRsp& rsp) {
  rsp.retcode = 0;
  return 0;
}
TAVLEN_DEFAULT_ANSWER int CTavlenMirror::DoServerAction(const ipc::CGetSyncDirReq&, ipc::CGetSyncDirRsp& rsp) {
  rsp.retcode = 0;
  rsp.path_name = syncRoot;
  return 0;
}

#undef TAVLEN_DEFAULT_ANSWER

}  // namespace VurUrar
