#include "TavlenFrontend/runtime/TavlenMirrorUi.h"

#include <boost/bind/bind.hpp>

#include "TavlenFrontend/helpers/TkFormat.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"

namespace VurUrar {

// ---- the worker thread ----------------------------------------------------------------------

class CTavlenMirror::StartupTask : public CTask {
 public:
  void Run() override {}
};

CTavlenMirror::CTavlenMirror(uint32_t value) : CThreadUI(std::string()), m_value(value) {}

CTavlenMirror::~CTavlenMirror() {
  m_onUINotify.disconnect_all_slots();
  StopThread();
}

int CTavlenMirror::Startup(CMessageLoopUI* uiLoop) {
  m_uiLoop = uiLoop;
  StartThread();
  if (std::shared_ptr<CMessageLoopUI> loop = GetMsgLoop()) loop->PostTask(new StartupTask, 0);
  return 1;
}

boost::signals2::connection CTavlenMirror::SubscribeOnUINotify(
    const UINotifySignal::slot_type& slot, int group) {
  return m_onUINotify.connect(group, slot, boost::signals2::at_back);
}

uint32_t CTavlenMirror::Run() {
  try {
    CThreadUI::Run();
  } catch (...) {
    // An exception out of the loop ends the thread as a quit would.
  }
  TAVLOG(1, L"TavlenFrontend", L"Quit Ombrix");
  return 0;
}

// ---- the local error texts ------------------------------------------------------------------

std::map<int, CZentStringW>& LocalErrorTexts() {
  static std::map<int, CZentStringW> texts;
  return texts;
}

namespace {

// What the start-up command appended to, per code, and what it left: a text that still reads
// as it was left is rebuilt from its base; a text someone replaced becomes the new base.
struct LimitText {
  CZentStringW base;
  CZentStringW written;
};

std::map<int, LimitText>& LimitTexts() {
  static std::map<int, LimitText> texts;
  return texts;
}

void AppendLimit(int code, const CZentStringW& value) {
  auto& table = LocalErrorTexts();
  auto it = table.find(code);
  if (it == table.end()) return;  // no entry is ever made
  LimitText& record = LimitTexts()[code];
  if (record.written.IsEmpty() || !(it->second == record.written)) record.base = it->second;
  record.written = CZentStringW(record.base.Std() + value.Std());
  it->second = record.written;
}

CZentStringW Decimal(uint64_t value) { return CZentStringW(std::to_wstring(value)); }

}  // namespace

// ---- the start-up command -------------------------------------------------------------------

CCommandStarted::CCommandStarted() {
  SubscribeOnDoAction(boost::bind(&CCommandStarted::DiskStartAndEndInit, this,
                                  boost::placeholders::_1),
                      0);
}

void CCommandStarted::DiskStartAndEndInit(CCommonCommand*) {
  TAVLOG_SCOPE(2, L"Login");
  CConfigCenter* config = CConfigCenter::GetSingletonPtr();
  if (config == nullptr) return;
  AppendLimit(22, Decimal(config->file_max_info().max_dir_layer_number));
  AppendLimit(21, Decimal(config->file_max_info().max_index_number));
  AppendLimit(25, Decimal(config->file_max_info().max_index_number_per_level));
  CZentStringW size;
  Tavkit::FormatFileSize2(config->file_max_info().max_single_file_size, size);
  AppendLimit(24, size);
  config->SetMountComplete(1);
}

}  // namespace VurUrar
