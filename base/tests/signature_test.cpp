// Signature checks: a signed file and its signer, changed bytes, foreign authorities, unsigned
// files.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/SignatureCheck.h"
#include "signing_fixture.h"

namespace {

// Checks file signatures against a throwaway root authority made for each test. The fixture
// creates the root, a signer issued by it and an unsigned program file, and names the root as the
// trust anchor through an environment variable. Tests sign the file themselves, then alter it,
// sign it again or leave it unsigned, and compare the verdict.
class Signature : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavlen-sig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    MakeCert(ca_, "Test Root", nullptr, true);
    // The root must exist first, since it issues the signer's certificate. Only the root goes into
    // the anchors file.
    MakeCert(signer_, "Zenvoro", &ca_, false);
    ASSERT_TRUE(WritePem(ca_, dir_ + "/anchors.pem"));
    setenv("TAVLEN_TRUST_ANCHORS", (dir_ + "/anchors.pem").c_str(), 1);
    file_ = dir_ + "/program";
    std::ofstream(file_, std::ios::binary) << std::string(5000, 'p') << "end";
    wfile_.assign(file_.begin(), file_.end());
  }
  void TearDown() override {
    unsetenv("TAVLEN_TRUST_ANCHORS");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, file_;
  std::wstring wfile_;
  TestCert ca_, signer_;
};

}  // namespace

TEST_F(Signature, ASignedFileVerifiesAndNamesItsSigner) {
  ASSERT_TRUE(SignFile(file_, signer_));
  EXPECT_EQ(CheckFileTrust(wfile_.c_str()), 1);
  wchar_t subject[1024] = {0};
  EXPECT_EQ(FetchSignatureInfo(wfile_.c_str(), subject, 1023), 0);
  EXPECT_STREQ(subject, L"Zenvoro");
  // A name longer than the buffer is left out, not cut.
  wchar_t small[4] = {0};
  // "Zenvoro" has 7 characters and cannot fit in 4.
  FetchSignatureInfo(wfile_.c_str(), small, 4);
  EXPECT_STREQ(small, L"");
}

TEST_F(Signature, AChangedByteOrAForeignAuthorityFails) {
  ASSERT_TRUE(SignFile(file_, signer_));
  {
    // Opened without truncation, so just one byte inside the filler changes and the length stays
    // the same.
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('q');
  }
  EXPECT_EQ(CheckFileTrust(wfile_.c_str()), 0);

  std::ofstream(file_, std::ios::binary | std::ios::trunc) << std::string(5000, 'p') << "end";
  // The original bytes verify again without a new signing, so the signature does not live in the
  // content that truncation discards. This also shows that the failure above came from the changed
  // byte alone.
  ASSERT_EQ(CheckFileTrust(wfile_.c_str()), 1);
  TestCert foreign, foreignSigner;
  MakeCert(foreign, "Test Root", nullptr, true);  // same name, other key
  MakeCert(foreignSigner, "Zenvoro", &foreign, false);
  ASSERT_TRUE(SignFile(file_, foreignSigner));
  // Both names match the trusted pair, so only the key can tell them apart. The new signature also
  // has to replace the earlier valid one, or the file would still pass.
  EXPECT_EQ(CheckFileTrust(wfile_.c_str()), 0);
  // A self-signed signer is not trusted either.
  TestCert self;
  MakeCert(self, "Zenvoro", nullptr, false);
  ASSERT_TRUE(SignFile(file_, self));
  EXPECT_EQ(CheckFileTrust(wfile_.c_str()), 0);
}

TEST_F(Signature, UnsignedOrMissingFiles) {
  EXPECT_EQ(CheckFileTrust(wfile_.c_str()), 0);
  wchar_t subject[64] = {0};
  FetchSignatureInfo(wfile_.c_str(), subject, 63);
  EXPECT_STREQ(subject, L"");
  // A missing file and a null path count as untrusted, the same answer as for an unsigned file.
  EXPECT_EQ(CheckFileTrust(L"/no/such/file"), 0);
  EXPECT_EQ(CheckFileTrust(nullptr), 0);
}
