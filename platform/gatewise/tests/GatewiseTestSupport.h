#pragma once
// What the sign-in stand-ins' tests share: temporary home and drive folders with a drive
// service, a UI loop driven by steps, and an event sink that records what the control raised.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/MessageLoop.h"
#include "platform/com/object.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/gatewise/GatewiseData.h"
#include "platform/gatewise/GatewiseView.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace gwtest {

// One event as the sink saw it.
struct Seen {
  int32_t code = 0;
  uint32_t uin = 0;
  int32_t errorType = 0;
  std::wstring reason, account, nickname;
  std::string ticket, key, credential;
  BYTE credentialType = 0;
};

class Sink : public com::TComObject<Sink, IDispatch> {
 public:
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const wchar_t**, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                 UINT*) override {
    if (id != gatewise::kDispidLuiEvent || !params || params->cArgs != 1 ||
        params->rgvarg[0].vt != VT_DISPATCH)
      return E_INVALIDARG;
    CZentComPtr<IZentSSOData> e;
    if (FAILED(params->rgvarg[0].pdispVal->QueryInterface(__uuidof(IZentSSOData),
                                                          reinterpret_cast<void**>(&e))))
      return E_FAIL;
    Seen s;
    e->GetInt(L"nGatewiseUi_EventSink_nEVENTCode", &s.code);
    s.uin = gatewise::ReadDWord(e, L"dwSSO_Account_dwAccountUin");
    e->GetInt(L"nSSO_Result_nErrorType", &s.errorType);
    s.reason = gatewise::ReadString(e, L"strSSO_Result_Failed_strReason");
    s.account = gatewise::ReadString(e, L"strSSO_In_Params_strInAccountValue");
    s.nickname = gatewise::ReadString(e, L"strSSO_Account_strNickName");
    s.ticket = gatewise::ReadBytes(e, L"bufServiceTicket");
    s.key = gatewise::ReadBytes(e, L"buf16bytesGTKey_ST");
    s.credential = gatewise::ReadBytes(e, L"bufSSO_Account_S2SC");
    e->GetByte(L"cSSO_Account_S2SCType", &s.credentialType);
    if (s.code == gatewise::kEventNotice && dontPopup >= 0)
      e->PutBool(L"bGatewiseUi_Event_UIPopup_Return_bDontPopup", dontPopup ? TRUE : FALSE);
    seen.push_back(s);
    return S_OK;
  }
  std::vector<Seen> seen;
  int dontPopup = 1;  // what a notice handler writes back; -1 nothing
};

// Runs steps on a UI loop of this thread: each step acts once, then the loop turns until its
// condition holds (bounded), then the next step.  A loop runs once: one call per test.
struct Step {
  std::function<void()> act;
  std::function<bool()> until;
};

inline void RunSteps(std::vector<Step> steps, std::chrono::milliseconds limit =
                                                  std::chrono::seconds(30)) {
  struct Runner : VurUrar::CTask {
    std::shared_ptr<std::vector<Step>> steps;
    size_t index = 0;
    bool acted = false;
    std::chrono::steady_clock::time_point deadline;
    void Run() override {
      VurUrar::CMessageLoop* loop = VurUrar::CMessageLoop::Current();
      auto next = new Runner(*this);
      if (index >= steps->size()) {
        delete next;
        loop->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
        return;
      }
      Step& s = (*steps)[index];
      if (!next->acted) {
        if (s.act) s.act();
        next->acted = true;
      }
      if (!s.until || s.until()) {
        next->index++;
        next->acted = false;
        loop->PostTask(next, 0);
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "step " << index << " did not finish";
        delete next;
        loop->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
        return;
      }
      loop->PostTask(next, 2);
    }
  };
  VurUrar::CMessageLoopUI loop;
  auto* first = new Runner;
  first->steps = std::make_shared<std::vector<Step>>(std::move(steps));
  first->deadline = std::chrono::steady_clock::now() + limit;
  loop.PostTask(first, 0);
  loop.Run();
}

// A fresh home and drive service folder; the service is the process's shared one.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gatewise-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    service_ = drivesvc::LocalDriveService::open({dir_ + "/drive"});
    ASSERT_TRUE(service_);
    drivesvc::setSharedService(service_);
    gatewise::GatewiseInjector::Reset();
  }
  void TearDown() override {
    gatewise::GatewiseInjector::Reset();
    drivesvc::setSharedService(nullptr);
    service_.reset();
    if (dir_.size() > 8) (void)!system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
  std::shared_ptr<drivesvc::LocalDriveService> service_;
};

}  // namespace gwtest
