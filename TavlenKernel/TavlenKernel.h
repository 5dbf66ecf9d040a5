#pragma once
// The server command service: the one object of this library.  The daemon makes it with its
// main loop (the owner loop), calls Init, and after its own loop has ended calls Shutdown and
// drops it.
//
//   auto kernel = boost::make_shared<VurUrar::CTavlenKernel>(mainLoop);
//   kernel->Init();                               // daemon-channel requests reach the factory;
// the push channel's notices go to the UI
//   ... the UI's login request calls Startup(ticket, "<uin>.db") ...
//   kernel->Shutdown();
//
// It owns the library's command factory (KernelCommandFactory.h) and one MoboxCMD per server
// command id (MoboxCommand.h), runs the service thread "TavlenKernel" on which every server
// command runs (started by Startup, which also creates the command manager there and starts the
// share socket, ShareServer.h), and offers the sync service the user's storage figures
// (2204 -> notification 23217), the sync status report (244320) and the synchronise interval
// (207000).  Every daemon-channel request and every server command slot runs on the owner loop.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "ipc/KernelIpcStructs.h"
#include "TavlenKernel/MoboxCommand.h"
#include "ipc/ServerStructs.h"
#include "TavlenKernel/kernel_export.h"
#include "base/Thread.h"
#include "common/Singleton.h"
#include "platform/ipc/IpcCommand.h"

namespace VurUrar {

class CTavlenKernelCommandFactory;
class CShareServer;

class TAVLEN_KERNEL_EXPORT CTavlenKernel : public Singleton<CTavlenKernel>,
                                           public CThreadUI,
                                           public boost::enable_shared_from_this<CTavlenKernel> {
 public:
  typedef boost::signals2::signal<void(unsigned long, std::wstring)> DeviceChangedSignal;
  typedef boost::signals2::signal<void(long)> IntervalFetchedSignal;

  explicit CTavlenKernel(std::shared_ptr<CMessageLoop> ownerLoop);
  ~CTavlenKernel() override;

  int Init();
  void BindTavlenDaemonServerOnPBReqCallBack();
  boost::shared_ptr<CCommand> OnPBReqCallBack(PBReplySlot reply, const ipc::MsgHead& head,
                                              const ipc::MsgBody& body);
  // 1 when the service was started, 0 when refused (account number 0).
  int Startup(const std::wstring& ticket, const std::wstring& databaseName);
  void Shutdown();

  // --- account ---
  void SetUin(uint64_t uin) { m_uin = uin; }
  uint64_t GetCurrentUID() const { return m_uin; }
  void SetNickName(const std::wstring& nick) { m_nickName = nick; }
  const std::wstring& GetNickName() const { return m_nickName; }
  void SetSignature(const std::wstring&) {}
  int ResetDb() { return 1; }
  std::wstring GetDeviceID();
  int InProcMode() const { return m_ownerLoop ? 1 : 0; }
  const std::wstring& GetDatabaseName() const { return m_databaseName; }
  std::shared_ptr<CMessageLoop> GetOwnerLoop() const { return m_ownerLoop; }

  // --- server operations (any thread) ---
  void GetUserTimeStamp();
  void ReportSyncInfo(const NetAPI::CSyncBoxStatusReportReq& request);
  void FetchSynchronizeInterval();
  long GetSynchronizeInterval() const { return m_syncInterval; }
  void SetSyncchronizeInterval(long interval) { m_syncInterval = interval; }
  boost::signals2::connection SubscribeOnSynchronizeIntervalFetched(
      const IntervalFetchedSignal::slot_type& slot, int group);

  // --- device change ---
  void DeviceChangedListener(unsigned long action, unsigned long unitMask);
  boost::signals2::connection SubscribeOnDeviceChanged(const DeviceChangedSignal::slot_type& slot,
                                                       int group);

  // --- share socket ---
  int StartOneKeyShareServer();
  int StopOneKeyShareServer();
  std::wstring GetLastShareRequest() const;
  // The share socket's path (empty while it does not listen).
  std::string GetShareSocketPath() const;

  // The value of the first "Synchronize_interval" item, as a decimal long; false when there is
  // none or it holds no number.
  static bool FindSynchronizeInterval(const NetAPI::CConfigGetRsp& response, long* interval);
  static std::wstring GetDeviceVolumns(unsigned long unitMask);
  static std::wstring GetRootPath(const std::wstring& path);

  // --- server commands, one per command id ---
  MoboxCMD<2201, tavlen::mobox::__tag_user_info_get_req, tavlen::mobox::__tag_user_info_get_rsp>
      m_cmd2201;
  MoboxCMD<2204, tavlen::mobox::__tag_user_timestamp_get_req,
           tavlen::mobox::__tag_user_timestamp_get_rsp>
      m_cmd2204;
  MoboxCMD<2206, tavlen::mobox::__tag_file_batch_query_req,
           tavlen::mobox::__tag_file_batch_query_rsp>
      m_cmd2206;
  MoboxCMD<2209, tavlen::mobox::__tag_dir_list_req, tavlen::mobox::__tag_dir_list_rsp> m_cmd2209;
  MoboxCMD<2211, tavlen::mobox::__tag_dir_recur_timestamp_req,
           tavlen::mobox::__tag_dir_recur_timestamp_rsp>
      m_cmd2211;
  MoboxCMD<2212, tavlen::mobox::__tag_dir_query_req, tavlen::mobox::__tag_dir_query_rsp> m_cmd2212;
  MoboxCMD<2222, tavlen::mobox::__tag_dir_inc_list_req, tavlen::mobox::__tag_dir_inc_list_rsp>
      m_cmd2222;
  MoboxCMD<2225, tavlen::mobox::__tag_user_config_get_req, tavlen::mobox::__tag_user_config_get_rsp>
      m_cmd2225;
  MoboxCMD<2301, tavlen::mobox::__tag_file_upload_req, tavlen::mobox::__tag_file_upload_rsp>
      m_cmd2301;
  MoboxCMD<2302, tavlen::mobox::__tag_file_continue_upload_req,
           tavlen::mobox::__tag_file_continue_upload_rsp>
      m_cmd2302;
  MoboxCMD<2303, tavlen::mobox::__tag_file_overwrite_upload_req,
           tavlen::mobox::__tag_file_overwrite_upload_rsp>
      m_cmd2303;
  MoboxCMD<2402, tavlen::mobox::__tag_file_batch_download_req,
           tavlen::mobox::__tag_file_batch_download_rsp>
      m_cmd2402;
  MoboxCMD<2509, tavlen::mobox::__tag_dir_file_delete_req, tavlen::mobox::__tag_dir_file_delete_rsp>
      m_cmd2509;
  MoboxCMD<2603, tavlen::mobox::__tag_file_copy_req, tavlen::mobox::__tag_file_copy_rsp> m_cmd2603;
  MoboxCMD<2605, tavlen::mobox::__tag_file_rename_req, tavlen::mobox::__tag_file_rename_rsp>
      m_cmd2605;
  MoboxCMD<2614, tavlen::mobox::__tag_dir_create_req, tavlen::mobox::__tag_dir_create_rsp>
      m_cmd2614;
  MoboxCMD<2615, tavlen::mobox::__tag_dir_rename_req, tavlen::mobox::__tag_dir_rename_rsp>
      m_cmd2615;
  MoboxCMD<2618, tavlen::mobox::__tag_dir_file_move_req, tavlen::mobox::__tag_dir_file_move_rsp>
      m_cmd2618;
  MoboxCMD<2630, tavlen::mobox::__tag_sync_dir_create_req, tavlen::mobox::__tag_sync_dir_create_rsp>
      m_cmd2630;
  MoboxCMD<11001, tavlen::pwd::__tag_pwd_query_req, tavlen::pwd::__tag_pwd_query_rsp> m_cmd11001;
  MoboxCMD<11002, tavlen::pwd::__tag_pwd_add_req, tavlen::pwd::__tag_pwd_add_rsp> m_cmd11002;
  MoboxCMD<11003, tavlen::pwd::__tag_pwd_delete_req, tavlen::pwd::__tag_pwd_delete_rsp> m_cmd11003;
  MoboxCMD<11004, tavlen::pwd::__tag_pwd_modify_req, tavlen::pwd::__tag_pwd_modify_rsp> m_cmd11004;
  MoboxCMD<11005, tavlen::pwd::__tag_pwd_verify_req, tavlen::pwd::__tag_pwd_verify_rsp> m_cmd11005;
  MoboxCMD<12001, tavlen::share::__tag_tavlen_share_add_v2_req,
           tavlen::share::__tag_tavlen_share_add_v2_rsp>
      m_cmd12001;
  MoboxCMD<12007, tavlen::share::__tag_tavlen_share_delete_req,
           tavlen::share::__tag_tavlen_share_delete_rsp>
      m_cmd12007;
  MoboxCMD<12008, tavlen::share::__tag_tavlen_share_list_req,
           tavlen::share::__tag_tavlen_share_list_rsp>
      m_cmd12008;
  MoboxCMD<12009, tavlen::share::__tag_tavlen_share_clear_req,
           tavlen::share::__tag_tavlen_share_clear_rsp>
      m_cmd12009;
  MoboxCMD<13001, NetAPI::__TagClipBoardUploadReq, NetAPI::__TagClipBoardUploadRsp> m_cmd13001;
  MoboxCMD<13002, NetAPI::__TagClipBoardDownloadReq, NetAPI::__TagClipBoardDownloadRsp> m_cmd13002;
  MoboxCMD<13003, NetAPI::__TagClipBoardDeleteReq, NetAPI::__TagClipBoardDeleteRsp> m_cmd13003;
  MoboxCMD<15012, tavlen::mozz::__TagMozzProxyClientReq, tavlen::mozz::__TagMozzProxyClientRsp>
      m_cmd15012;
  MoboxCMD<15020, tavlen::mozz::__TagMozzProxyTable39Req, tavlen::mozz::__TagMozzProxyTable39Rsp>
      m_cmd15020;
  MoboxCMD<15021, tavlen::mozz::__TagMozzProxyTable40Req, tavlen::mozz::__TagMozzProxyTable40Rsp>
      m_cmd15021;
  MoboxCMD<15022, tavlen::mozz::__TagMozzProxyTable41Req, tavlen::mozz::__TagMozzProxyTable41Rsp>
      m_cmd15022;
  MoboxCMD<17001, tavlen::act::__tag_tavlen_act_get_activity_req,
           tavlen::act::__tag_tavlen_act_get_activity_rsp>
      m_cmd17001;
  MoboxCMD<17003, tavlen::act::__tag_user_feedback_req, tavlen::act::__tag_user_feedback_rsp>
      m_cmd17003;
  MoboxCMD<17081, tavlen::act::__tag_act_get_notion_req, tavlen::act::__tag_act_get_notion_rsp>
      m_cmd17081;
  MoboxCMD<17082, tavlen::act::__tag_act_close_yellow_bar_req,
           tavlen::act::__tag_act_close_yellow_bar_rsp>
      m_cmd17082;
  MoboxCMD<203002, NetAPI::__TagAutoUpdateGetUpdateVersionReq,
           NetAPI::__TagAutoUpdateGetUpdateVersionRsp>
      m_cmd203002;
  MoboxCMD<207000, NetAPI::CConfigGetReq, NetAPI::CConfigGetRsp> m_cmd207000;
  MoboxCMD<207001, NetAPI::CCloudConfigGetReq, NetAPI::CCloudConfigGetRsp> m_cmd207001;
  MoboxCMD<207002, NetAPI::CCloudConfigSetReq, NetAPI::CCloudConfigSetRsp> m_cmd207002;
  MoboxCMD<243102, tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetReq,
           tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetRsp>
      m_cmd243102;
  MoboxCMD<244320, NetAPI::CSyncBoxStatusReportReq, NetAPI::CSyncBoxStatusReportRsp> m_cmd244320;
  MoboxCMD<245314, tavlen::mobox::__tag_get_stash_info_req, tavlen::mobox::__tag_get_stash_info_rsp>
      m_cmd245314;

 protected:
  uint32_t Run() override;
  int Mount(uint64_t uin, const std::wstring& ticket);

  void OnGetUserSmapComplete(const tavlen::mobox::__tag_user_timestamp_get_req& request,
                             const tavlen::mobox::__tag_user_timestamp_get_rsp& response);
  void OnSyncInfoReportComplete(const NetAPI::CSyncBoxStatusReportReq&,
                                const NetAPI::CSyncBoxStatusReportRsp&) {}
  void OnConfigGetComplete(const NetAPI::CConfigGetReq& request,
                           const NetAPI::CConfigGetRsp& response);

  void OnDeviceChange(unsigned long action, unsigned long unitMask);

  void OnError(int code);
  void OnNotifyMessageComplete(const ipc::CNotifyMessageReq& request,
                               const ipc::CNotifyMessageRsp& response);
  // Handlers that nothing connects.
  void OnNotifyComplete(uint64_t, uint64_t, int);
  void OnUserLogCommitComplete(CDiskExecutable*) {}

  // The two notifications to the UI, through the daemon channel (nothing without it).
  virtual void SendUserSpaceInfo(const ipc::CNotifyUserSpaceInfoReq& request);
  virtual void SendNotifyMessage(const ipc::CNotifyMessageReq& request);

 private:
  class StartupTask;
  class DevChgNotifyTask;
  class CallPBReqCallBackTask;
  template <typename Slot>
  Slot Tracked(Slot slot);
  friend class StartupTask;
  friend class DevChgNotifyTask;

  DeviceChangedSignal m_onDeviceChanged;
  IntervalFetchedSignal m_onIntervalFetched;
  std::shared_ptr<CMessageLoop> m_ownerLoop;
  std::wstring m_databaseName;
  int m_databaseError = 0;
  uint64_t m_uin = 0;
  std::wstring m_nickName;
  long m_syncInterval = 0;
  std::unique_ptr<CShareServer> m_shareServer;
  boost::shared_ptr<CTavlenKernelCommandFactory> m_factory;
  boost::signals2::connection m_requestSubscription;
  // Keeps the commands of requests that arrived off the owner loop until they end.
  std::unique_ptr<CIPCCommandMgrBase> m_offLoopCommands;
};

}  // namespace VurUrar
