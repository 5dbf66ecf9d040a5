// The share socket: one UTF-16 text per connection, cut at 520 bytes and at the first zero
// character; peers of another uid refused; the socket admits the user alone and goes with Stop;
// the service starts it with Startup and stops it with Shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "TavlenKernel/ShareServer.h"
#include "TavlenKernel/ShareSocketOs.h"
#include "kernel_test_env.h"

namespace VurUrar {
namespace {

const int kWaitMs = 30000;

std::string Utf16(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

class ShareSocket : public testing::Test {
 protected:
  void SetUp() override {
    root_ = kerneltest::UsePrivateRoot("kernel_share");
    server_.reset(new CShareServer(shareos::SocketPath()));
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(root_);
  }

  // Connects, writes the bytes as one message (none when empty) and closes.
  void Send(const std::string& bytes) {
    int fd = shareos::Connect(server_->Path());
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) {
      ASSERT_TRUE(shareos::WriteMessage(fd, bytes.data(), bytes.size()));
    }
    shareos::Close(fd);
    ASSERT_TRUE(server_->WaitHandled(++sent_, kWaitMs));
  }

  std::string root_;
  std::unique_ptr<CShareServer> server_;
  uint64_t sent_ = 0;
};

TEST_F(ShareSocket, APathWithoutTerminatorIsKeptWhole) {
  kerneltest::LogCapture logs;
  Send(Utf16(u"C:\\Docs\\a.b"));
  EXPECT_EQ(server_->LastRequest(), L"C:\\Docs\\a.b");
  EXPECT_TRUE(logs.Contains("ReadFile Success!"));
  EXPECT_TRUE(logs.Contains("Disconnect Named Pipe Result: TRUE"));
}

TEST_F(ShareSocket, TextsAreCutAtFiveHundredTwentyBytesAndAtTheFirstZero) {
  Send(Utf16(std::u16string(300, u'x')));
  EXPECT_EQ(server_->LastRequest(), std::wstring(260, L'x'));
  Send(Utf16(std::u16string(u"ab\0cd", 5)));
  EXPECT_EQ(server_->LastRequest(), L"ab");
  Send(Utf16(u"\U0001F600!"));  // a pair of surrogates stays one character
  EXPECT_EQ(server_->LastRequest(), L"\U0001F600!");
}

TEST_F(ShareSocket, ClientsAreServedOneAfterAnotherAndASilentOneChangesNothing) {
  Send(Utf16(u"first"));
  Send(std::string());
  EXPECT_EQ(server_->LastRequest(), L"first");
  Send(Utf16(u"second"));
  EXPECT_EQ(server_->LastRequest(), L"second");
  EXPECT_EQ(server_->ServedCount(), 3u);
}

TEST_F(ShareSocket, APeerOfAnotherUidIsRefusedUnread) {
  uint32_t own = shareos::OwnUid();
  // The check as it would see a peer of another user.
  server_->SetPeerCheck([own](uint32_t uid) { return uid != own; });
  Send(Utf16(u"intruder"));
  EXPECT_EQ(server_->RefusedCount(), 1u);
  EXPECT_EQ(server_->LastRequest(), L"");
  server_->SetPeerCheck([own](uint32_t uid) { return uid == own; });
  Send(Utf16(u"mine"));
  EXPECT_EQ(server_->LastRequest(), L"mine");
}

TEST_F(ShareSocket, TheSocketAdmitsTheUserAloneAndGoesWithStop) {
  struct stat st;
  ASSERT_EQ(::stat(server_->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::stat(std::filesystem::path(server_->Path()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(server_->Start());  // a running server is kept
  server_->Stop();
  EXPECT_FALSE(server_->IsRunning());
  EXPECT_FALSE(std::filesystem::exists(server_->Path()));
  server_->Stop();
  // A live server's socket is not taken over.
  CShareServer first(server_->Path());
  ASSERT_TRUE(first.Start());
  CShareServer second(server_->Path());
  EXPECT_FALSE(second.Start());
}

class ShareService : public kerneltest::KernelFixture {};

TEST_F(ShareService, StartupOpensTheShareSocketAndShutdownClosesIt) {
  Start();
  std::string path = kernel_->GetShareSocketPath();
  ASSERT_FALSE(path.empty());
  int fd = shareos::Connect(path);
  ASSERT_GE(fd, 0);
  std::string text = Utf16(u"D:\\Sync\\x");
  ASSERT_TRUE(shareos::WriteMessage(fd, text.data(), text.size()));
  shareos::Close(fd);
  kernel_->Shutdown();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(kernel_->GetShareSocketPath(), "");
  EXPECT_EQ(kernel_->StopOneKeyShareServer(), 1);
}

}  // namespace
}  // namespace VurUrar
