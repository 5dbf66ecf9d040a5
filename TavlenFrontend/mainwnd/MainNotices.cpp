// The main window's notices: error tips with their link, the mass-change interrupt, server
// pushes, space and conflict notices.
#include "TavlenFrontend/config/ConfigView.h"
#include "TavlenFrontend/config/ServiceNotifyMgr.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/mainwnd/MainRequests.h"
#include "TavlenFrontend/mainwnd/MainUtil.h"
#include "TavlenFrontend/mainwnd/VurUrarMain.h"
#include "TavlenFrontend/mainwnd/YellowBar.h"
#include "TavlenFrontend/mainwnd/YellowBarData.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

using namespace mainwnd;

namespace {
constexpr int kServiceBandBase = 83000000;
constexpr int kServiceBandSize = 1000000;
const wchar_t kFluctuateView[] = L"VurUrarMain@FluctuateWnd";
}  // namespace

std::wstring CVurUrarMain::FormatSyncErrorCode(int code) {
  if (code - kServiceBandBase >= 0 && code - kServiceBandBase < kServiceBandSize)
    code -= kServiceBandBase;
  if (m_yellowBar) m_yellowBar->RefreshContent(code);
  return std::to_wstring(code);
}

void CVurUrarMain::ShowErrorTips(const std::wstring& code) {
  CConfigCenter* center = CConfigCenter::GetSingletonPtr();
  if (!center || !center->ShowErrorTipsYellowBar(code)) return;
  const _ParamsErrTips* tips = center->GetParamsKeyValue(code);
  m_shownTips = tips;
  if (!tips || tips->vecParams.empty()) return;
  std::wstring text;
  for (size_t i = 0; i + 1 < tips->vecParams.size(); ++i) text += tips->vecParams[i] + L" ";
  SetText(Element(L"ErrorTipsTextStatic"), text);
  SetText(Element(L"ErrTipsJumpStatic"), tips->vecParams.back());
  ShowErrorTipLine(true);
}

void CVurUrarMain::ShowErrorTipLine(bool withJump) {
  // The layout's line: the tip from x 20, the link at 324 to 404; a tip alone reaches 400.
  constexpr LONG kTipBesideJump = 300;
  constexpr LONG kTipAlone = 380;
  constexpr LONG kTipHeight = 18;
  if (IVeldElement* tip = Element(L"ErrorTipsTextStatic")) {
    tip->SetSize(withJump ? kTipBesideJump : kTipAlone, kTipHeight);
    tip->SetHidden(FALSE);
  }
  ShowElement(Element(L"ErrTipsJumpStatic"), withJump);
}

void CVurUrarMain::OnErrorTipsJumpClick() {
  if (!m_shownTips) return;
  CFmtString fmt;
  Url::GetSignFmt(fmt);
  fmt.PropertyDWord(L"WHERE", static_cast<unsigned long>(LinkParameterNumber(m_shownTips->strLast)),
                    L"%lu");
  fmt.PropertyStr(L"AID", GetYellowBarTag(std::wcstol(m_shownTips->strName.c_str(), nullptr, 10)).c_str());
  const CZentStringW templ = Url::LoadURLString(L"TAVLENDESK_URL");
  Url::OpenUrl(fmt.DoFormat(templ.GetString()).GetString(), 0);
  Tavkit::FrontendLog(2, L"TkUrl", L"OnErrorTipsJumpClick", L"Url::URL_ADD_KEY");
}

void CVurUrarMain::OnNotifySyncInterrupt(const ipc::CNotifySyncInterruptReq& req) {
  Tavkit::FrontendLog(1, L"VurUrarMain", L"OnNotifySyncInterrupt", L"同步中断提醒:%d", req.err_code);
  if (req.msg_type != kFluctuateMsgType) return;
  int warning = 0;
  if (CConfigData* data = CConfigData::GetSingletonPtr())
    if (!data->GetUserOption(L"bFluctuateWarning", warning)) warning = 0;
  if (warning != 0) {
    Tavkit::FrontendLog(1, L"VurUrarMain", L"OnNotifySyncInterrupt",
                        L"忽略同步中断提醒，用户关闭了异动提示:%d", warning);
    MainRequests()->SyncInterruptCallBack(true);
    return;
  }
  // One wait, one question: the open one answers it (it came also from the daemon's state).
  if (m_questionOpen) {
    RaiseQuestion();
    return;
  }
  ShowFluctuateConfirm(req);
}

void CVurUrarMain::RaiseQuestion() {
  CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr();
  auto* view = views ? dynamic_cast<CVeldView*>(views->FindView(kFluctuateView).get()) : nullptr;
  CZentComPtr<IVeldElement> root;
  if (view) view->GetRootElement(&root);
  CZentComPtr<IVeldStandardWin> window;
  if (root) root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  if (window) window->ActivateWindow();
}

int CVurUrarMain::ShowFluctuateConfirm(const ipc::CNotifySyncInterruptReq& req) {
  // Every path ends with an answer (the daemon's run waits for one), but the application's quit:
  // nobody answered then, and the next start asks again.
  CZentComPtr<IZentData> bag = NewBag();
  std::vector<ipc::CNotifySyncInterruptReq::DiffInfoMsg> changes = req.left_diff_info;
  changes.insert(changes.end(), req.right_diff_info.begin(), req.right_diff_info.end());
  DiskViewPtr view;
  if (CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr()) {
    view = views->FindView(kFluctuateView);
    if (!view) view = views->CreateView(kFluctuateView, nullptr, nullptr);
  }
  auto* hooks = dynamic_cast<IFluctuateViewHooks*>(view.get());
  std::weak_ptr<CVurUrarMain*> alive = m_alive;
  int answer = 0;
  if (bag && hooks) {
    hooks->SetFluctuateData(changes, req.fluctuated_count, bag);
    ShowAwaitingAnswer();
    m_questionOpen = true;
    view->Show(1);
    if (!alive.expired()) m_questionOpen = false;
    if (!bag->HasKey(L"NotifyViewOKRst")) {
      // The application quits with the question open: the daemon's run keeps waiting, removes
      // nothing, and the next start asks again.
      Tavkit::FrontendLog(1, L"VurUrarMain", L"ShowFluctuateConfirm",
                          L"the mass-change question closed unanswered: the application quits");
      return 0;
    }
    answer = bag->GetIntOr(L"NotifyViewOKRst");
  } else {
    Tavkit::FrontendLog(1, L"VurUrarMain", L"ShowFluctuateConfirm",
                        L"no mass-change confirmation: the sync stops here");
  }
  if (answer != 0) {
    MainRequests()->SyncInterruptCallBack(true);
    // The run goes on from its comparison and applies the changes.
    if (!alive.expired() && m_frame == kFrameAwaiting) ActiveFrame(kFrameScanning);
    return answer;
  }
  MainRequests()->SyncInterruptCallBack(false);
  if (CSyncFilesUpdateMgr* mgr = CSyncFilesUpdateMgr::GetSingletonPtr())
    mgr->SetDeclinedChangeWaits(true);
  if (alive.expired() || m_closing) return 0;
  // The daemon pauses the sync and ends the run without the changes: the window shows the
  // pause, whose button resumes the sync, and a resumed run asks again.  The tray and the
  // panel learn of the pause from the daemon's answer.
  m_changesRefused = 1;
  OnSyncPaused();
  MainRequests()->SyncIsPausedGet();
  return 0;
}

void CVurUrarMain::OnNotifyPush(const ipc::CNotifyPushReq& req) {
  switch (req.push_type) {
    case 61:
    case 62:
      if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) d->SetUserConfigPush(1);
      MainRequests()->UserInfoGet();
      break;
    case 91: {  // the account status changed
      CZentComPtr<IServiceNotifyMgr> notices;
      Util::Core::GetService(__uuidof(IServiceNotifyMgr), &notices);
      if (notices) notices->RefreshUserStatus();
      break;
    }
    case 301: {
      Tavkit::FrontendLog(1, L"VurUrarMain", L"OnNotifyPush", L"OnPush start upload client");
      std::weak_ptr<CVurUrarMain*> alive = m_alive;
      MainRequests()->GetStashInfo([alive](const tavlen::mobox::__tag_get_stash_info_rsp& rsp) {
        if (auto window = alive.lock()) (*window)->OnGetStashInfoComplete(rsp);
      });
      break;
    }
    default: break;
  }
}

void CVurUrarMain::OnGetStashInfoComplete(const tavlen::mobox::__tag_get_stash_info_rsp& rsp) {
  if (rsp.secrect_id.empty() && rsp.access_token.empty()) {
    Tavkit::FrontendLog(1, L"VurUrarMain", L"OnGetStashInfoComplete", L"OnGetStashInfoComplete id is empty");
    return;
  }
  Tavkit::FrontendLog(1, L"VurUrarMain", L"OnGetStashInfoComplete", L"OnGetStashInfoComplete success");
  StashInfo info{rsp.secrect_id, rsp.secret_key, rsp.access_token, rsp.region, rsp.bucket_name, rsp.path};
  if (m_logTransporter)
    m_logTransporter->TransportLog(info, static_cast<uint64_t>(Util::Contact::GetSelfUin()));
}

void CVurUrarMain::OnNotifyUserSpaceInfo(const ipc::CNotifyUserSpaceInfoReq& req) {
  if (!m_configPanel || m_closing) return;
  if (CConfigCenter* center = CConfigCenter::GetSingletonPtr()) {
    center->SetUsedSpace(static_cast<int64_t>(req.user_used_space));
    center->SetTotalSpace(static_cast<int64_t>(req.user_total_space));
  }
  if (auto* panel = dynamic_cast<CConfigView*>(m_configPanel.get()))
    panel->UpdateSpaceInfo(req.user_used_space, req.user_total_space);
}

void CVurUrarMain::OnNotifySyncConflict(const ipc::CNotifySyncConflictReq& req) {
  Tavkit::FrontendLog(1, L"VurUrarMain", L"OnNotifySyncConflict", L"同步冲突提醒:%d",
                      static_cast<int>(req.conflict.size()));
  // The tray shows conflicts; it subscribes to the same notification itself.
}

}  // namespace GUI
}  // namespace VurUrar
