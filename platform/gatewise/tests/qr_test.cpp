// The QR platform: a new code with its picture, scan and confirmation events posted to the
// notify window as message 2975, a confirmation through the drive service (what
// `tavlenctl qr-confirm` does) found by the request's poll, and the ticket signing in.
#include <fstream>

#include "GatewiseTestSupport.h"
#include "platform/com/registry.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/gatewise/Gatewise.h"
#include "platform/win/codepage.h"
#include "platform/win/thread_name.h"
#include "platform/zentcommon/ZentTimer.h"

using namespace gwtest;

namespace {

// One message as NotifyProc received it: wParam kept as the event type, and the record with the
// reference the message carried, so the record lives as long as the entry does.
struct Posted {
  WPARAM type;
  CZentComPtr<IZentSSOData> record;
};
// A window procedure has no way to the fixture here, so SetUp points this at the running test's
// list and TearDown sets it back to null before that list is destroyed.
std::vector<Posted>* g_posted = nullptr;

LRESULT NotifyProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == gatewise::kGatewiseEventMessage) {
    CZentComPtr<IZentSSOData> record;
    // The reference is taken over before the null check below, so a message that finds no list
    // still gives its record back when this pointer leaves scope.
    record.Attach(reinterpret_cast<IZentSSOData*>(lParam));  // the message's reference
    if (g_posted) g_posted->push_back({wParam, record});
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The time ZentTimer reads during these tests. It stands still until a test adds to it, so a poll
// falls due by a step of the test and not by waiting.
uint64_t g_now = 0;

// Runs the QR request against a real window and a drive service. Open makes the objects,
// NotifyProc fills posted_, and the steps of a test wait on the size of posted_ to know how far
// the request has come.
class QrTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    g_posted = &posted_;
    g_now = 1000;
    // Set before Open makes the request, so the request's timing runs on g_now from the start. The
    // lambda reads the global at each call, so a later addition is seen at the next check.
    ZentTimer::SetClockForTesting([] { return g_now; });
    gatewise::RegisterClasses();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &NotifyProc;
    wc.lpszClassName = L"TavSSOLoginTest";
    // The result is not checked: a window class stays registered after a test ends, so in one
    // process the second test's call fails and the first registration, with the same procedure,
    // goes on serving.
    RegisterClassExW(&wc);
    ASSERT_EQ(0, service_->setPassword(10001, drivesvc::PasswordKind::kSignIn,
                                       drivesvc::passwordDigest("hunter2")));
  }
  void TearDown() override {
    // The request and both platform interfaces go before the window they were given, and g_posted
    // stays set until the window is destroyed. The service fixture is taken down last because the
    // request works against it.
    request_.Release();
    qr_.Release();
    platform_.Release();
    if (window_) DestroyWindow(window_);
    ZentTimer::SetClockForTesting(nullptr);
    g_posted = nullptr;
    ServiceFixture::TearDown();
  }
  // Made on the loop's thread: the window and the request belong to it.
  void Open() {
    // A top-level window without the visible style and of no size: it is there for its message
    // queue, and Initialize below is given it as the place to post events.
    window_ = CreateWindowExW(0, L"TavSSOLoginTest", L"TavSSOLogin", 0, 0, 0, 0, 0, nullptr,
                              nullptr, nullptr, nullptr);
    ASSERT_TRUE(window_);
    GUID clsid;
    com::IdFromText(gatewise::kClsidGatewise, &clsid);
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, 1, __uuidof(IGatewise),
                                          reinterpret_cast<void**>(&platform_)));
    CZentComPtr<IZentSSOData> config, header, result;
    platform_->CreateRecord(&config);
    config->PutDWord(L"dwAppHelloLockTimeoutInterval", 100);
    ASSERT_EQ(0u, platform_->Configure(0, config));
    platform_->CreateRecord(&header);
    ASSERT_EQ(S_OK, platform_->Initialize(1, L"tavlendesk", window_, 77, header, &result));
    EXPECT_EQ(32u, gatewise::ReadString(result, L"strSSO_Init_strAccessKey").size());
    ASSERT_EQ(S_OK, platform_->QueryInterface(__uuidof(IGatewiseQR),
                                              reinterpret_cast<void**>(&qr_)));
    ASSERT_EQ(S_OK, qr_->CreateQRRequest(0, &request_));
    CZentComPtr<IZentSSOData> params;
    platform_->CreateRecord(&params);
    params->PutString(L"SSO_QR_strAppName", L"tavlendesk");
    ASSERT_EQ(S_OK, request_->Start(params, 0));
    // S_OK from Start says no more than that the request is under way. The code arrives as a
    // posted message on a later turn, so the steps that call Open wait for posted_ to reach one.
    EXPECT_TRUE(posted_.empty()) << "never inside the call";
  }
  // Reads the code from the first event, which the tests expect to be the new-code one, and turns
  // it into UTF-8 because the injector and the service take narrow strings. Before that event it
  // gives an empty string.
  std::string Code() {
    return posted_.empty() ? std::string()
                           : winplat::WideToUtf8(gatewise::ReadString(posted_[0].record, L"SSO_QR_strCode"));
  }

  std::vector<Posted> posted_;
  HWND window_ = nullptr;
  CZentComPtr<IGatewise> platform_;
  CZentComPtr<IGatewiseQR> qr_;
  CZentComPtr<IGatewiseQRRequest> request_;
};

// The counts waited for follow the events: one for the new code, one more for the scan, and two
// for the confirmation, which makes four.
TEST_F(QrTest, ANewCodeShowsItsPictureAndAConfirmationCarriesATicketThatSignsIn) {
  std::string ticket;
  // Declared outside the steps because the last step returns before its answer arrives; the
  // control and the sink must still be there when the event is raised.
  CZentComPtr<IGatewiseUiCtrl> ctrl;
  CZentComPtr<Sink> sink;
  sink.Attach(new Sink);
  RunSteps({
      {[&] { Open(); }, [&] { return posted_.size() == 1; }},
      {[&] {
         EXPECT_EQ(gatewise::kQrNewCode, posted_[0].type);
         std::string png = gatewise::ReadBytes(posted_[0].record, L"SSO_QR_bufQRPic");
         // A failed ASSERT inside a step returns from this lambda, not from the test body.
         ASSERT_GT(png.size(), 8u);
         EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), png.substr(0, 8));
         EXPECT_EQ(gatewise::kQrTimeoutSeconds,
                   gatewise::ReadDWord(posted_[0].record, L"SSO_QR_dwTimeoutSeconds"));
         EXPECT_EQ(32u, Code().size());
         EXPECT_EQ(Code(), gatewise::GatewiseQrInjector::CurrentCode());
         EXPECT_TRUE(gatewise::GatewiseQrInjector::Scan(Code()));
         // A refused scan must add no event, since the later steps read posted_ by index.
         EXPECT_FALSE(gatewise::GatewiseQrInjector::Scan("not-a-code"));
       },
       [&] { return posted_.size() == 2; }},
      {[&] {
         EXPECT_EQ(gatewise::kQrScanState, posted_[1].type);
         EXPECT_EQ(1u, gatewise::ReadDWord(posted_[1].record, L"SSO_QR_dwValidateState"));
         // This takes posted_ from two to four: a further scan state comes first, then the
         // confirmation with the account and the ticket.
         EXPECT_TRUE(gatewise::GatewiseQrInjector::Confirm(Code(), 10001));
       },
       [&] { return posted_.size() == 4; }},
      {[&] {
         EXPECT_EQ(gatewise::kQrScanState, posted_[2].type);
         EXPECT_EQ(gatewise::kQrConfirmed, posted_[3].type);
         EXPECT_EQ(L"10001", gatewise::ReadString(posted_[3].record, L"SSO_QR_strAccount"));
         ticket = gatewise::ReadBytes(posted_[3].record, L"SSO_QR_bufQRTicket");
         // Must be checked before the sign-in below, which uses the ticket up.
         EXPECT_TRUE(service_->ticketIsLive(10001, ticket));
         EXPECT_TRUE(gatewise::GatewiseQrInjector::CurrentCode().empty()) << "used up";
         // The sign-in control takes the ticket in mode 6.
         GUID clsid;
         com::IdFromText(gatewise::kClsidGatewiseUiCtrl, &clsid);
         ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, 1, __uuidof(IGatewiseUiCtrl),
                                               reinterpret_cast<void**>(&ctrl)));
         DWORD cookie;
         ctrl->Advise(sink, &cookie);
         CZentComPtr<IZentSSOData> init;
         ctrl->CreateData(&init);
         ctrl->Initialize(0, init);
         CZentComPtr<IZentSSOBuffer> buffer;
         // The size is passed along because a ticket is raw bytes and may hold zeros.
         buffer.Attach(gatewise::CreateBuffer(ticket.data(), static_cast<DWORD>(ticket.size())));
         EXPECT_EQ(S_OK, ctrl->RequestST(L"10001", gatewise::kModeQrTicket, buffer, nullptr));
       },
       [&] { return !sink->seen.empty(); }},
  });
  ASSERT_EQ(1u, sink->seen.size());
  EXPECT_EQ(gatewise::kEventTicket, sink->seen[0].code);
  EXPECT_FALSE(service_->ticketIsLive(10001, ticket)) << "the QR ticket is used up";
  // The sign-in hands out a ticket of its own: this one is live while the QR ticket, checked one
  // line up, no longer is.
  EXPECT_TRUE(service_->ticketIsLive(10001, sink->seen[0].ticket));
}

TEST_F(QrTest, AConfirmationThroughTheServiceNeedsThePasswordAndIsFoundByThePoll) {
  RunSteps({
      {[&] { Open(); }, [&] { return posted_.size() == 1; }},
      {[&] {
         auto creds = drivesvc::sharedCredentials();
         // Two refusals with different codes: a known account with a wrong password, then an
         // unknown account with a password that is right for another. Neither may mark the code as
         // confirmed.
         EXPECT_EQ(drivesvc::kErrWrongPassword,
                   creds->confirmQrCode(Code(), "10001", drivesvc::passwordDigest("guess")));
         EXPECT_EQ(drivesvc::kErrNotSignedIn,
                   creds->confirmQrCode(Code(), "4242", drivesvc::passwordDigest("hunter2")));
         // Moves the clock on and has the timers checked at once, so the request polls now and
         // must find no confirmation.
         g_now += 1000;
         ZentTimer::CheckNow();
       },
       [&] {
         service_->drain();
         return true;
       }},
      {nullptr, [&] {
         // Gives an unwanted event time to turn up: the count must outlast each call, hence
         // static, and the wait first holds at the 21st call.
         static int turns = 0;
         return ++turns > 20;
       }},
      {[&] {
         EXPECT_EQ(1u, posted_.size()) << "nothing confirmed yet";
         // The same code is still good after two refusals. The sign-in name "local" stands for
         // account 10001, which is what the event reports below.
         EXPECT_EQ(0, drivesvc::sharedCredentials()->confirmQrCode(
                          Code(), "local", drivesvc::passwordDigest("hunter2")));
         g_now += 1000;
         // Confirming through the service posts nothing by itself in this test's terms; the clock
         // is moved again so that the poll finds it, and posted_ then grows from one to three.
         ZentTimer::CheckNow();
       },
       [&] { return posted_.size() == 3; }},
  });
  EXPECT_EQ(gatewise::kQrConfirmed, posted_[2].type);
  EXPECT_EQ(L"10001", gatewise::ReadString(posted_[2].record, L"SSO_QR_strAccount"));
}

TEST(QrPicture, TheCodeIsDrawnAsAGreyPngWithAQuietZone) {
  std::string png = gatewise::DrawQrPng("0123456789abcdef0123456789abcdef", 4);
  // 33 bytes are the 8 of the signature and the 25 of the IHDR chunk (length 4, type 4, data 13,
  // checksum 4), so the reads below stay inside the string.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), png.substr(0, 8));
  // IHDR: width and height (big-endian) of (modules + 8) * 4 pixels.
  auto be32 = [&](size_t at) {
    // Each byte goes through uint8_t first: where char is signed, a byte such as 0x89 would
    // otherwise widen to 0xffffff89 and spoil the higher bits.
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // The IHDR data starts at 16, after the signature (8), the chunk length (4) and its type (4);
  // the height follows at 20.
  uint32_t width = be32(16);
  EXPECT_EQ(width, be32(20));
  EXPECT_EQ(0u, width % 4);
  // The smallest QR code has 21 modules a side, and the quiet zone adds 4 on each edge, so at 4
  // pixels a module the picture is at least 29 * 4 = 116 pixels wide.
  EXPECT_GE(width / 4, 21u + 8u);
  // Setting this variable to a path keeps the picture for looking at or scanning; the checks do
  // not depend on it.
  if (const char* kept = std::getenv("GATEWISE_KEEP_QR_PNG"))
    std::ofstream(kept, std::ios::binary) << png;
  // Text that cannot be drawn gives an empty string, not a broken picture. The largest QR code
  // holds 2953 bytes, well under the 8000 tried next.
  EXPECT_TRUE(gatewise::DrawQrPng("", 4).empty());
  EXPECT_TRUE(gatewise::DrawQrPng(std::string(8000, 'x'), 4).empty()) << "too long for a code";
}

}  // namespace
