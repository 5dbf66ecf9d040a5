// The protected input: typing through the toolkit's action and through posted keys, the digest
// of the typed text, the remembered-password placeholder, the length limit and the sink codes.
#include "GatewiseTestSupport.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/gatewise/Vaultedit.h"

namespace {

// Keeps the codes in the order they come, so a test can compare the whole sequence and not just
// the last one.
struct Recorder : IVaulteditSink {
  void OnVaulteditEvent(int code) override { codes.push_back(code); }
  std::vector<int> codes;
};

class VaulteditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, VltGetModule(&edit_));
    VaulteditParams params;
    ASSERT_EQ(0, edit_->Init(&params));
    BYTE cert[260];
    int length = sizeof(cert);
    // The length goes in as the room in the buffer and comes back as the certificate's size.
    ASSERT_EQ(0, edit_->GetCertificate(cert, &length));
    ASSERT_TRUE(vaultedit::CheckCertificate(cert, length));
    ASSERT_EQ(0, edit_->Start());
    edit_->SetSink(&sink_);
  }
  void TearDown() override {
    // The control is let go here, before the fixture's members are destroyed, because it was given
    // the plain address of sink_.
    edit_->Uninit();
    edit_->Release();
  }
  std::string Digest() {
    BYTE d[kVltDigestBytes];
    // EXPECT and not ASSERT: a fatal check cannot be used in a function that returns a value.
    EXPECT_EQ(0, edit_->CopyDigest(d, sizeof(d)));
    return drivesvc::toHex(std::string(reinterpret_cast<char*>(d), sizeof(d)));
  }
  // The key is posted, so nothing has changed when this returns; a test must run the loop before
  // it looks at the text or the codes.
  void Key(wchar_t ch) {
    PostMessageW(edit_->GetEditWindow(), kVltCharMessage, ch, ch == 8 ? 18 : 16);
  }
  IVaultedit* edit_ = nullptr;
  Recorder sink_;
};

TEST_F(VaulteditTest, TheDigestIsMd5OverTheUtf8OfTheTypedText) {
  EXPECT_EQ(0, edit_->GetLength());
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Digest()) << "empty";
  ASSERT_EQ(0, edit_->TypeText(L"abc"));
  EXPECT_EQ(3, edit_->GetLength());
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Digest());
  // TypeText replaces the text: the length goes from 3 to 4, not to 7. The two characters take one
  // unit each and the emoji a surrogate pair.
  ASSERT_EQ(0, edit_->TypeText(L"密码\U0001F511"));
  EXPECT_EQ(4, edit_->GetLength()) << "UTF-16 units";
  // MD5 of the UTF-8 bytes e5 af 86 e7 a0 81 f0 9f 94 91.
  EXPECT_EQ("3314b78151154a67f0c587e4e0be2fe4", Digest());
  // One change for each TypeText call, however many characters it brings.
  EXPECT_EQ((std::vector<int>{kVltChanged, kVltChanged}), sink_.codes);
  BYTE small[8];
  // Eight bytes cannot hold an MD5 digest of 16; the refusal is a negative code.
  EXPECT_GT(0, edit_->CopyDigest(small, sizeof(small)));
}

TEST_F(VaulteditTest, PostedKeysEditPlaceholdersAndTheLimitHold) {
  gwtest::RunSteps({
      {[&] {
         // The x is taken back by character 8, so the text ends as "abc". Enter and tab raise
         // codes of their own and leave the text alone, which makes five changes out of seven
         // keys.
         for (wchar_t ch : {L'a', L'b', L'x', wchar_t(8), L'c', wchar_t(13), wchar_t(9)}) Key(ch);
         EXPECT_TRUE(sink_.codes.empty()) << "keys arrive through the window's queue";
       },
       [&] { return sink_.codes.size() == 7; }},
  });
  EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 1, kVltEnter, kVltTab}), sink_.codes);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Digest());

  edit_->FillPlaceholder(10);
  EXPECT_EQ(10, edit_->GetLength()) << "a remembered password's mask";
  // Cleared after the mask is filled in, so the wait below is met by the typed key and not by an
  // earlier code.
  sink_.codes.clear();
  gwtest::RunSteps({{[&] { Key(L'z'); }, [&] { return !sink_.codes.empty(); }}});
  EXPECT_EQ(1, edit_->GetLength()) << "typing replaces the mask";
  // The control's digest equals the drive service's digest of the same text, which is what lets it
  // be sent as a password.
  EXPECT_EQ(drivesvc::toHex(drivesvc::passwordDigest("z")), Digest());

  edit_->SetLimitLength(4);
  // Text over the limit is cut, not refused: the first four units stay.
  edit_->TypeText(L"abcdef");
  EXPECT_EQ(4, edit_->GetLength());
  EXPECT_EQ(drivesvc::toHex(drivesvc::passwordDigest("abcd")), Digest());
  edit_->Clear();
  EXPECT_EQ(0, edit_->GetLength());
  edit_->SetDisabled(true);
  // A disabled control answers with a negative code and keeps its text empty.
  EXPECT_GT(0, edit_->TypeText(L"no"));
  EXPECT_EQ(0, edit_->GetLength());
  BYTE out = 0;
  EXPECT_EQ(0, edit_->TranslateKey('q', &out));
  EXPECT_EQ('q', out);
  edit_->TakeFocus();
  EXPECT_EQ(kVltFocus, sink_.codes.back());
}

TEST(VaulteditModule, AForeignCertificateIsRefused) {
  const BYTE other[] = "tavlen-vaultedit 2";
  // The size less one leaves out the closing zero, giving 18 bytes. That is also the length of the
  // real certificate, so it is the content that is refused here.
  EXPECT_FALSE(vaultedit::CheckCertificate(other, sizeof(other) - 1));
  EXPECT_FALSE(vaultedit::CheckCertificate(nullptr, 0));
  IVaultedit* edit = nullptr;
  ASSERT_EQ(0, VltGetModule(&edit));
  // Four bytes of room are too few: the call fails, yet still writes the needed length back.
  int length = 4;
  BYTE small[4];
  EXPECT_GT(0, edit->GetCertificate(small, &length));
  EXPECT_EQ(18, length) << "the length it needs";
  EXPECT_GT(0, edit->Start()) << "not initialised";
  edit->Release();
}

}  // namespace
