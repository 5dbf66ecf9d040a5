#pragma once
// Converters between the structures of IpcStructs.h and the IPC messages: each command's
// message is the extension of ipc.ReqMsgBody or ipc.RspMsgBody numbered with the command id.
//
//   daemon                                   UI library
//   served requests    UnpackReqBody          PackReqBody      requests it sends
//                      PackRspBody            UnpackRspBody
//   notifications      PackReqBody            UnpackReqBody    notifications it serves
//                      UnpackRspBody          PackRspBody
//
// Packers write every mapped field, zero and empty ones included, and create the body part and
// the extension they write; a response without payload gets an empty extension, except where
// the answer is the envelope alone (22201, 22231-22236; the UI's answers to 23216 and 23219).
// The state response (22217) carries the interrupt of a sync that waits only while one waits.
// Unpackers read an absent body or extension as the schema's defaults and replace the lists
// they fill.  Unpacking a response copies the envelope's retcode and retmsg first, except for
// the UI's requests whose answer is not read (22232-22234, 22236): their structures keep their
// initial values.  Every converter returns 0.
#include "ipc/IpcStructs.h"
#include "ipc_message.pb.h"

namespace ipc {

// One record of a list, both ways (also used by tests and by other converters).
void PackDiffInfo(const CNotifySyncInterruptReq::DiffInfoMsg& from, DiffInfoMsg* to);
void UnpackDiffInfo(const DiffInfoMsg& from, CNotifySyncInterruptReq::DiffInfoMsg* to);

#define TAVLEN_IPC_CONVERTERS(Req, Rsp)             \
  int PackReqBody(const Req& req, MsgBody* body);   \
  int UnpackReqBody(Req& req, const MsgBody& body); \
  int PackRspBody(const Rsp& rsp, MsgBody* body);   \
  int UnpackRspBody(Rsp& rsp, const MsgHead& head, const MsgBody& body);

// Notifications.
TAVLEN_IPC_CONVERTERS(CNotifySyncTaskBeginReq, CNotifySyncTaskBeginRsp)          // 23201
TAVLEN_IPC_CONVERTERS(CNotifySyncTaskEndReq, CNotifySyncTaskEndRsp)              // 23202
TAVLEN_IPC_CONVERTERS(CNotifySyncStopReq, CNotifySyncStopRsp)                    // 23204
TAVLEN_IPC_CONVERTERS(CNotifySyncTotalProgressReq, CNotifySyncTotalProgressRsp)  // 23205
TAVLEN_IPC_CONVERTERS(CNotifySyncStateReq, CNotifySyncStateRsp)                  // 23208
TAVLEN_IPC_CONVERTERS(CNotifySyncFileInfoReq, CNotifySyncFileInfoRsp)            // 23212
TAVLEN_IPC_CONVERTERS(CNotifyPushReq, CNotifyPushRsp)                            // 23214
TAVLEN_IPC_CONVERTERS(CNotifySyncInterruptReq, CNotifySyncInterruptRsp)          // 23215
TAVLEN_IPC_CONVERTERS(CNotifySubDirInfoReq, CNotifySubDirInfoRsp)                // 23216
TAVLEN_IPC_CONVERTERS(CNotifyPlumaReportReq, CNotifyPlumaReportRsp)              // 23219
TAVLEN_IPC_CONVERTERS(CNotifySyncPausedReq, CNotifySyncPausedRsp)                // 23220
TAVLEN_IPC_CONVERTERS(CNotifySyncStartReq, CNotifySyncStartRsp)                  // 23203
TAVLEN_IPC_CONVERTERS(CNotifyNewsToMainFrameReq, CNotifyNewsToMainFrameRsp)      // 23206
TAVLEN_IPC_CONVERTERS(CNotifyShowBubbleTipReq, CNotifyShowBubbleTipRsp)          // 23210
TAVLEN_IPC_CONVERTERS(CNotifyUpdateKYXLoginInfoReq, CNotifyUpdateKYXLoginInfoRsp)  // 23211
TAVLEN_IPC_CONVERTERS(CNotifySyncTotalSpeedReq, CNotifySyncTotalSpeedRsp)        // 23213
TAVLEN_IPC_CONVERTERS(CNotifySyncConflictReq, CNotifySyncConflictRsp)            // 23218

// The controller's commands (the UI serves them) and the UI's notices to the controller.
TAVLEN_IPC_CONVERTERS(CLoginReq, CLoginRsp)                                          // 20201
TAVLEN_IPC_CONVERTERS(CControlSyncStartReq, CControlSyncStartRsp)                    // 20202
TAVLEN_IPC_CONVERTERS(CControlSyncStopReq, CControlSyncStopRsp)                      // 20203
TAVLEN_IPC_CONVERTERS(CControlHasSyncedReq, CControlHasSyncedRsp)                    // 20204
TAVLEN_IPC_CONVERTERS(CControlQuitReq, CControlQuitRsp)                              // 20205
TAVLEN_IPC_CONVERTERS(CControlFetchSubDirPathsReq, CControlFetchSubDirPathsRsp)      // 20206
TAVLEN_IPC_CONVERTERS(CControlUserSyncPathChangeReq, CControlUserSyncPathChangeRsp)  // 20208
TAVLEN_IPC_CONVERTERS(CControlNotifySyncTaskBeginReq, CControlNotifySyncTaskBeginRsp)  // 21201
TAVLEN_IPC_CONVERTERS(CControlNotifySyncTaskEndReq, CControlNotifySyncTaskEndRsp)      // 21202
TAVLEN_IPC_CONVERTERS(CControlNotifySyncStartReq, CControlNotifySyncStartRsp)          // 21203
TAVLEN_IPC_CONVERTERS(CControlNotifySyncStopReq, CControlNotifySyncStopRsp)            // 21204
TAVLEN_IPC_CONVERTERS(CControlNotifySubDirInfoReq, CControlNotifySubDirInfoRsp)        // 21205
// 20207 is answered with the user information: KernelIpcConverters.h.
int PackReqBody(const CControlUserInfoGetReq& req, MsgBody* body);
int UnpackReqBody(CControlUserInfoGetReq& req, const MsgBody& body);

// Requests.
TAVLEN_IPC_CONVERTERS(CProxyChangeReq, CProxyChangeRsp)                      // 22201
TAVLEN_IPC_CONVERTERS(CSyncStartReq, CSyncStartRsp)                          // 22212
TAVLEN_IPC_CONVERTERS(CSyncStartImmediatelyReq, CSyncStartImmediatelyRsp)    // 22213
TAVLEN_IPC_CONVERTERS(CSyncPauseReq, CSyncPauseRsp)                          // 22214
TAVLEN_IPC_CONVERTERS(CSyncResumeReq, CSyncResumeRsp)                        // 22215
TAVLEN_IPC_CONVERTERS(CSyncStopReq, CSyncStopRsp)                            // 22216
TAVLEN_IPC_CONVERTERS(CSyncStateGetReq, CSyncStateGetRsp)                    // 22217
TAVLEN_IPC_CONVERTERS(CSyncFilterSetReq, CSyncFilterSetRsp)                  // 22218
TAVLEN_IPC_CONVERTERS(CSyncPathChangeReq, CSyncPathChangeRsp)                // 22219
TAVLEN_IPC_CONVERTERS(CQuitReq, CQuitRsp)                                    // 22221
TAVLEN_IPC_CONVERTERS(CSyncTotalProgressGetReq, CSyncTotalProgressGetRsp)    // 22225
TAVLEN_IPC_CONVERTERS(CIsSyncPausedReq, CIsSyncPausedRsp)                    // 22226
TAVLEN_IPC_CONVERTERS(CSyncInterruptResultReq, CSyncInterruptResultRsp)      // 22231
TAVLEN_IPC_CONVERTERS(CFetchSubDirPathsReq, CFetchSubDirPathsRsp)            // 22232
TAVLEN_IPC_CONVERTERS(CFilterPathInfoReq, CFilterPathInfoRsp)                // 22233
TAVLEN_IPC_CONVERTERS(CResetSyncReq, CResetSyncRsp)                          // 22234
TAVLEN_IPC_CONVERTERS(CSyncSettingsReq, CSyncSettingsRsp)                    // 22235
TAVLEN_IPC_CONVERTERS(CDeleteHistoryReq, CDeleteHistoryRsp)                  // 22236
TAVLEN_IPC_CONVERTERS(CAdjustTransportTaskReq, CAdjustTransportTaskRsp)      // 22250
TAVLEN_IPC_CONVERTERS(CGetItemStatusReq, CGetItemStatusRsp)                  // 24201
TAVLEN_IPC_CONVERTERS(CGetChildrenItemStatusReq, CGetChildrenItemStatusRsp)  // 24202
TAVLEN_IPC_CONVERTERS(CGetSyncDirReq, CGetSyncDirRsp)                        // 24203

#undef TAVLEN_IPC_CONVERTERS

}  // namespace ipc
