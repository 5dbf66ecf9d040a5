/*
 * Turns incoming commands into calls on the delegate singleton, and the outcome into the command's
 * completion. Two bases, one for notifications and one for control commands, take the concrete
 * class as a template parameter: DoServerAction casts the command to its exact type, keeps it in
 * m_command and calls the derived class's Raise or Call. A notification completes before
 * DoServerAction returns. A control action completes from a slot bound to the action object, so it
 * holds the connection for as long as it lives. Macros generate the regular classes; a few
 * notifications are written out by hand.
 */
#pragma once
// The actions of the commands the UI library serves (CommandFactories.h), each the Action of a
// TavLenIPC::CIPCRspCommand<Req, Rsp, Action> (ipc/IpcCommandTemplates.h).  They run on the UI
// loop.
//
//   notifications (23201-23219)   raise the delegate's event with the request (23215, 23218 and
//                                 23219 through a delegate call), then complete with 0: the
//                                 daemon's answer goes out after every subscriber ran
//   controller (20201-20208)      hand the request and a completion slot to the delegate's Call
//                                 operation; the command completes when the slot runs (at once,
//                                 later or never); destroying the command disconnects the slot
#include <boost/bind/bind.hpp>
#include <boost/signals2/connection.hpp>

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "ipc/IpcCommandTemplates.h"

namespace VurUrar {
namespace TavLenIPC {

// ---- notifications --------------------------------------------------------------------------

template <typename Req, typename Rsp, typename Derived>
class CNotifyActionT : public CServerActionBase {
 public:
  // Derived is also the command's Action argument, so each action class matches exactly one
  // command type in the cast below.
  typedef CIPCRspCommand<Req, Rsp, Derived> Command;

  // Returns 0 on each path, a failed cast included, so the return value does not tell whether the
  // command was completed.
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    m_command = dynamic_cast<Command*>(command);
    if (m_command == nullptr) return 0;
    // Without a delegate the event is skipped, yet the command still completes and the daemon gets
    // its answer. The static_cast picks Raise at compile time, so Raise needs no virtual
    // declaration but must be public in the derived class.
    if (GUI::CDiskDelegate* delegate = GUI::CDiskDelegate::GetSingletonPtr())
      static_cast<Derived*>(this)->Raise(*delegate, m_command->GetReq(), m_command->GetRsp());
    // Has to follow Raise, which may fill the response: the fields must be set by the time the
    // command completes.
    m_command->OnComplete(0);
    return 0;
  }

 protected:
  // Set by DoServerAction and never deleted here.
  Command* m_command = nullptr;
};

// Event is pasted onto m_, so NotifySyncStop becomes delegate.m_NotifySyncStop(req). The response
// parameter has no name because these classes leave the response as it was constructed.
#define TAVLEN_NOTIFY_ACTION(Name, Req, Rsp, Event)                                   \
  class Name : public CNotifyActionT<Req, Rsp, Name> {                                \
   public:                                                                            \
    void Raise(GUI::CDiskDelegate& delegate, const Req& req, Rsp&) {                  \
      delegate.m_##Event(req);                                                        \
    }                                                                                 \
  };

// The event's name is a separate argument because it can be spelled differently from the class:
// CServerActionNotifyUpdateKYXLoginInfo raises NotifyUpdateKyxLoginInfo.
TAVLEN_NOTIFY_ACTION(CServerActionNotifySyncTaskEnd, ipc::CNotifySyncTaskEndReq,
                     ipc::CNotifySyncTaskEndRsp, NotifySyncTaskEnd)
TAVLEN_NOTIFY_ACTION(CServerActionNotifySyncStart, ipc::CNotifySyncStartReq,
                     ipc::CNotifySyncStartRsp, NotifySyncStart)
TAVLEN_NOTIFY_ACTION(CServerActionNotifySyncStop, ipc::CNotifySyncStopReq,
                     ipc::CNotifySyncStopRsp, NotifySyncStop)
TAVLEN_NOTIFY_ACTION(CServerActionNotifySyncTotalProgress, ipc::CNotifySyncTotalProgressReq,
                     ipc::CNotifySyncTotalProgressRsp, NotifySyncTotalProgress)
TAVLEN_NOTIFY_ACTION(CServerActionNotifyNewsToMainFrame, ipc::CNotifyNewsToMainFrameReq,
                     ipc::CNotifyNewsToMainFrameRsp, NotifyNewsToMainFrame)
TAVLEN_NOTIFY_ACTION(CServerActionNotifyMessage, ipc::CNotifyMessageReq, ipc::CNotifyMessageRsp,
                     NotifyMessage)
TAVLEN_NOTIFY_ACTION(CServerActionNotifySyncState, ipc::CNotifySyncStateReq,
                     ipc::CNotifySyncStateRsp, NotifySyncState)
TAVLEN_NOTIFY_ACTION(CServerActionNotifyShowBubbleTip, ipc::CNotifyShowBubbleTipReq,
                     ipc::CNotifyShowBubbleTipRsp, NotifyShowBubbleTip)
TAVLEN_NOTIFY_ACTION(CServerActionNotifyUpdateKYXLoginInfo, ipc::CNotifyUpdateKYXLoginInfoReq,
                     ipc::CNotifyUpdateKYXLoginInfoRsp, NotifyUpdateKyxLoginInfo)
TAVLEN_NOTIFY_ACTION(CServerActionNotifySyncFileInfo, ipc::CNotifySyncFileInfoReq,
                     ipc::CNotifySyncFileInfoRsp, NotifySyncFileInfo)
TAVLEN_NOTIFY_ACTION(CServerActionNotifySyncTotalSpeed, ipc::CNotifySyncTotalSpeedReq,
                     ipc::CNotifySyncTotalSpeedRsp, NotifySyncTotalSpeed)
TAVLEN_NOTIFY_ACTION(CServerActionNotifyPush, ipc::CNotifyPushReq, ipc::CNotifyPushRsp,
                     NotifyPush)
TAVLEN_NOTIFY_ACTION(CServerActionNotifySubDirInfo, ipc::CNotifySubDirInfoReq,
                     ipc::CNotifySubDirInfoRsp, NotifySubDirInfo)
TAVLEN_NOTIFY_ACTION(CServerActionNotifyUserSpaceInfo, ipc::CNotifyUserSpaceInfoReq,
                     ipc::CNotifyUserSpaceInfoRsp, NotifyUserSpaceInfo)
#undef TAVLEN_NOTIFY_ACTION

class CServerActionNotifySyncTaskBegin
    : public CNotifyActionT<ipc::CNotifySyncTaskBeginReq, ipc::CNotifySyncTaskBeginRsp,
                            CServerActionNotifySyncTaskBegin> {
 public:
  ~CServerActionNotifySyncTaskBegin() override = default;
  // Does by hand what the macro's Raise does, and leaves the response untouched as well.
  void Raise(GUI::CDiskDelegate& delegate, const ipc::CNotifySyncTaskBeginReq& req,
             ipc::CNotifySyncTaskBeginRsp&) {
    delegate.m_NotifySyncTaskBegin(req);
  }
};

// Whatever the request, the answer lets the run go on; the user's own answer follows as 22231.
class CServerActionNotifySyncInterrupt
    : public CNotifyActionT<ipc::CNotifySyncInterruptReq, ipc::CNotifySyncInterruptRsp,
                            CServerActionNotifySyncInterrupt> {
 public:
  // Goes out as the answer's msg_type, whatever type the request carried.
  static constexpr int32_t kInterruptMsgType = 4097;
  // The base calls this only when a delegate exists, so the answer's fields are filled only then.
  void Raise(GUI::CDiskDelegate& delegate, const ipc::CNotifySyncInterruptReq& req,
             ipc::CNotifySyncInterruptRsp& rsp) {
    // Nothing the delegate does here changes the answer; the three fields below are constants.
    delegate.CallNotifySyncInterrupt(req);
    rsp.msg_type = kInterruptMsgType;
    rsp.ret = 0;
    // The trailing underscore is needed because continue is a C++ keyword.
    rsp.continue_ = true;
  }
};

// Calls the delegate instead of firing the signal itself, so the delegate decides how the conflict
// reaches the UI. The command completes with 0 as soon as that call returns.
class CServerActionNotifySyncConflict
    : public CNotifyActionT<ipc::CNotifySyncConflictReq, ipc::CNotifySyncConflictRsp,
                            CServerActionNotifySyncConflict> {
 public:
  void Raise(GUI::CDiskDelegate& delegate, const ipc::CNotifySyncConflictReq& req,
             ipc::CNotifySyncConflictRsp&) {
    delegate.CallNotifySyncConflict(req);
  }
};

class CServerActionNotifyPlumaReport
    : public CNotifyActionT<ipc::CNotifyPlumaReportReq, ipc::CNotifyPlumaReportRsp,
                            CServerActionNotifyPlumaReport> {
 public:
  // Takes the same route as the conflict: one delegate call, with the response left as
  // constructed.
  void Raise(GUI::CDiskDelegate& delegate, const ipc::CNotifyPlumaReportReq& req,
             ipc::CNotifyPlumaReportRsp&) {
    delegate.CallNotifyPlumaReport(req);
  }
};

// ---- the controller's commands --------------------------------------------------------------

template <typename Req, typename Rsp, typename Derived>
class CControlActionT : public CServerActionBase {
 public:
  typedef CIPCRspCommand<Req, Rsp, Derived> Command;

  // The slot holds a plain pointer to this object, so a completion running after destruction would
  // use freed memory. Disconnecting a connection that was never set does nothing.
  ~CControlActionT() override { m_connection.disconnect(); }

  int DoServerAction(CIPCServerCommandPBBase* command) override {
    // Has to be stored before Call, because the slot may run inside Call and completes through
    // m_command.
    m_command = dynamic_cast<Command*>(command);
    GUI::CDiskDelegate* delegate = GUI::CDiskDelegate::GetSingletonPtr();
    if (m_command == nullptr || delegate == nullptr) return 0;
    // When the slot runs inside Call, m_connection has not been assigned yet, so completion
    // methods must not rely on it.
    m_connection = static_cast<Derived*>(this)->Call(*delegate, m_command->GetReq());
    return 0;
  }

 protected:
  // Kind A: the delegate's code is the answer.
  void PassCode(int code) { m_command->OnComplete(code); }
  // Kind B: answered with success whatever the delegate reported.
  void FixedSuccess(int) { m_command->OnComplete(0); }
  // Kinds C and D: the delegate's response is the answer.
  template <typename Response>
  void CopyResponse(Response& rsp) {
    // The body is copied before OnComplete so that it is in place when the answer completes.
    // Response needs a retcode member, which becomes the completion code: a retcode of -3
    // completes the command with -3.
    m_command->GetRsp() = rsp;
    m_command->OnComplete(rsp.retcode);
  }

  // The completion methods use it without a null check; that holds because Call is reached only
  // after a successful cast.
  Command* m_command = nullptr;
  // Whatever the delegate's operation returned, kept for the destructor to disconnect.
  boost::signals2::connection m_connection;
};

// Completion is a base method taking one argument, which the bind forwards from the slot. It is
// named through &Name:: because a derived class may form a pointer to a protected base member only
// through itself.
#define TAVLEN_CONTROL_ACTION(Name, Req, Rsp, Operation, Completion)                     \
  class Name : public CControlActionT<Req, Rsp, Name> {                                  \
   public:                                                                               \
    boost::signals2::connection Call(GUI::CDiskDelegate& delegate, const Req& req) {     \
      return delegate.Operation(req, boost::bind(&Name::Completion, this,                \
                                                 boost::placeholders::_1));              \
    }                                                                                    \
  };

// The last argument decides what the controller learns: if the delegate reports 5, PassCode
// completes with 5 and FixedSuccess with 0.
TAVLEN_CONTROL_ACTION(CServerActionLogin, ipc::CLoginReq, ipc::CLoginRsp, CallLogin, PassCode)
TAVLEN_CONTROL_ACTION(CServerActionControlSyncStart, ipc::CControlSyncStartReq,
                      ipc::CControlSyncStartRsp, CallControlSyncStart, PassCode)
TAVLEN_CONTROL_ACTION(CServerActionControlSyncStop, ipc::CControlSyncStopReq,
                      ipc::CControlSyncStopRsp, CallControlSyncStop, PassCode)
TAVLEN_CONTROL_ACTION(CServerActionControlQuit, ipc::CControlQuitReq, ipc::CControlQuitRsp,
                      CallControlQuit, FixedSuccess)
TAVLEN_CONTROL_ACTION(CServerActionControlFetchSubDirPaths, ipc::CControlFetchSubDirPathsReq,
                      ipc::CControlFetchSubDirPathsRsp, CallControlFetchSubDirPaths,
                      FixedSuccess)
TAVLEN_CONTROL_ACTION(CServerActionControlUserSyncPathChange, ipc::CControlUserSyncPathChangeReq,
                      ipc::CControlUserSyncPathChangeRsp, CallControlUserSyncPathChange,
                      FixedSuccess)
TAVLEN_CONTROL_ACTION(CServerActionControlHasSynced, ipc::CControlHasSyncedReq,
                      ipc::CControlHasSyncedRsp, CallControlHasSynced,
                      CopyResponse<ipc::CControlHasSyncedRsp>)
TAVLEN_CONTROL_ACTION(CServerActionControlUserInfoGet, ipc::CControlUserInfoGetReq,
                      tavlen::mobox::__tag_user_info_get_rsp, CallControlUserInfoGet,
                      CopyResponse<tavlen::mobox::__tag_user_info_get_rsp>)
#undef TAVLEN_CONTROL_ACTION

}  // namespace TavLenIPC
}  // namespace VurUrar
