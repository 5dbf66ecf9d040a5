#include "TavlenFrontend/config/ConfigLink.h"

#include <boost/bind/bind.hpp>

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/settings/ProxyConfig.h"
#include "common/DiskLog.h"
#include "ipc/IpcChannels.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {
namespace configlink {

namespace {

Sender& TestSender() {
  static Sender sender;
  return sender;
}

const char kTermsAgreed[] = "TAV_SERVICE_TERMS_AGREED";

void ProxyChange(CIpcTavlenDaemonClientMgr* mgr) {
  ProxyConfig::CProxyConfig* proxy = ProxyConfig::CProxyConfig::GetSingletonPtr();
  if (!proxy) return;
  ProxyConfig::_STPROXYOPTION option;
  option.nType = static_cast<int>(proxy->m_nCurrentProxyType);
  proxy->GetProxyOption(static_cast<ProxyConfig::ProxyType>(option.nType), option);
  ipc::CProxyChangeReq req;
  req.type = static_cast<uint32_t>(proxy->m_nCurrentProxyType);
  req.url = Util::Convert::Utf8FromWS(option.strAddress.Std()).Std();
  req.port = Util::Convert::Utf8FromWS(option.strPort.Std()).Std();
  req.user = Util::Convert::Utf8FromWS(option.strUser.Std()).Std();
  req.psw = Util::Convert::Utf8FromWS(option.strPassword.Std()).Std();
  mgr->m_cmdProxyChange(req);
}

void ResetSync(CIpcTavlenDaemonClientMgr* mgr) {
  ipc::CResetSyncReq req;
  req.req_type = 0;
  mgr->m_cmdResetSync(req, [](const ipc::CResetSyncReq&, const ipc::CResetSyncRsp& rsp) {
    if (rsp.retcode != 0) return;
    TAVLOG(1, L"TavlenFrontend", L"OnResetSyncInfoComplete Quit Daemon");
    Send(kQuitDaemon);
  });
}

NetAPI::CCloudConfigItem TermsItem(const char* value) {
  NetAPI::CCloudConfigItem item;
  item.key = kTermsAgreed;
  item.value = value;
  return item;
}

}  // namespace

void SetSenderForTesting(Sender sender) { TestSender() = std::move(sender); }

void Send(int request, int64_t argument) {
  if (TestSender()) {
    TestSender()(request, argument);
    return;
  }
  CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr();
  CIpcTavlenDaemonClientMgr* mgr = CIpcTavlenDaemonClientMgr::GetSingletonPtr();
  if (!delegate || !mgr) return;
  switch (request) {
    case kProxyChange:
      ProxyChange(mgr);
      break;
    case kUserInfoGet:
      delegate->UserInfoGet();
      break;
    case kSyncStart:
      delegate->SyncStart(argument);
      break;
    case kQuitDaemon:
      delegate->QuitDaemon();
      break;
    case kResetSync:
      ResetSync(mgr);
      break;
    case kCloudConfigSet: {
      NetAPI::CCloudConfigSetReq req;
      req.items.push_back(TermsItem("1"));
      mgr->m_cmdCloudConfigSet(req);
      break;
    }
    case kCloudConfigGet: {
      NetAPI::CCloudConfigGetReq req;
      req.items.push_back(TermsItem(""));
      mgr->m_cmdCloudConfigGet(req, [delegate](const NetAPI::CCloudConfigGetReq& q,
                                               const NetAPI::CCloudConfigGetRsp& r) {
        if (CDiskDelegate::GetSingletonPtr() == delegate) delegate->m_CloudConfigGetComplete(q, r);
      });
      break;
    }
    case kActGetNotion:
      mgr->m_cmdActGetNotion(tavlen::act::__tag_act_get_notion_req(),
                             [delegate](const tavlen::act::__tag_act_get_notion_req&,
                                        const tavlen::act::__tag_act_get_notion_rsp& r) {
                               if (CDiskDelegate::GetSingletonPtr() == delegate)
                                 delegate->m_ActGetNotionComplete(r);
                             });
      break;
    default:
      break;
  }
}

}  // namespace configlink
}  // namespace GUI
}  // namespace VurUrar
