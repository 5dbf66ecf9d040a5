// The package check: its order (open, size, digest, signature, signer) and what each refuses.
#include "updater_fixture.h"

#include "updater/PackageCheck.h"

namespace {

using namespace VurUrar::Update;

// Runs VerifyPackage on a real signed file and checks which step turns it down. SetUp writes the
// package, signs it into a ".sig" file beside it and records the matching size, digest, authority
// and signer names, so the untouched expectation passes. Tests then spoil a copy of the
// expectation, the package or its signature. The check ends at the first failing step, so the code
// returned tells how far it got.
class PackageTest : public updatertest::UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    package_ = root_ + "/TavlenDesk.deb";
    bytes_ = std::string(3000, 'p') + "end of package";
    WriteFile(package_, bytes_);
    ASSERT_TRUE(SignFile(package_, signer_));
    expected_.fileSize = static_cast<uint32_t>(bytes_.size());
    FileMd5(package_, expected_.digest);
    expected_.signingCert = config_.signingCert;
    expected_.signerNames = config_.signerNames;
  }
  std::string package_, bytes_;
  PackageExpectation expected_;
};

TEST_F(PackageTest, TheFirstFailingStepDecides) {
  EXPECT_EQ(kCheckOk, VerifyPackage(package_, expected_));

  PackageExpectation wrongSize = expected_;
  wrongSize.fileSize += 1;
  memset(wrongSize.digest, 0, 16);  // the digest would fail too: the size comes first
  EXPECT_EQ(kCheckSizeMismatch, VerifyPackage(package_, wrongSize));

  // Copied from wrongSize, so the zeroed digest comes along and is what fails once the size is out
  // of the way.
  PackageExpectation noSize = wrongSize;
  noSize.fileSize = 0;  // 0: the size is not checked and the digest decides
  EXPECT_EQ(kCheckDigestMismatch, VerifyPackage(package_, noSize));

  // The digest is wrong here too, but a file that cannot be opened is reported before that
  // matters.
  EXPECT_EQ(kCheckCannotOpen, VerifyPackage(root_ + "/missing.deb", noSize));
  EXPECT_EQ(kCheckCannotOpen, VerifyPackage(root_, expected_)) << "a folder is no package";

  std::filesystem::remove(package_ + ".sig");
  EXPECT_EQ(kCheckUntrusted, VerifyPackage(package_, expected_)) << "unsigned";
}

TEST_F(PackageTest, ATamperedPackageWithItsOwnDigestFailsTheSignature) {
  // The descriptor names the digest of whatever it points at, so only the signature can tell.
  std::string tampered = bytes_;
  // One letter is replaced and the length stays the same, so size and digest both pass and the old
  // signature is left to fail.
  tampered[10] = 'q';
  WriteFile(package_, tampered);
  PackageExpectation forged = expected_;
  FileMd5(package_, forged.digest);
  EXPECT_EQ(kCheckUntrusted, VerifyPackage(package_, forged));
}

TEST_F(PackageTest, OnlyThePinnedAuthorityAndTheMakersNameAreTrusted) {
  struct Case {
    const char* what;
    const char* signerName;
    // When false, the signer is issued by a root made in the loop: its chain is complete but ends
    // at an authority other than the pinned one, so even the right name does not help.
    bool ownAuthority;
    int result;
  } cases[] = {
      {"maker, other letter case", "ZENVORO (BEIJING) TECHNOLOGY CO., LTD.", true, kCheckOk},
      {"maker, compact spelling", "Zenvoro(Beijing) Technology Co., Ltd.", true, kCheckOk},
      {"another company", "Someone Else Ltd.", true, kCheckUntrusted},
      {"maker's name from a foreign authority", "Zenvoro (Beijing) Technology Co., Ltd.", false,
       kCheckUntrusted},
  };
  for (const Case& c : cases) {
    TestCert foreignRoot, signer;
    MakeCert(foreignRoot, "Update Root", nullptr, true);
    MakeCert(signer, c.signerName, c.ownAuthority ? &ca_ : &foreignRoot, false);
    ASSERT_TRUE(SignFile(package_, signer));
    EXPECT_EQ(c.result, VerifyPackage(package_, expected_)) << c.what;
  }
  // The system's store is not consulted: without the pinned file nothing is trusted.
  ASSERT_TRUE(SignFile(package_, signer_));
  PackageExpectation unpinned = expected_;
  unpinned.signingCert = root_ + "/absent.pem";
  EXPECT_EQ(kCheckUntrusted, VerifyPackage(package_, unpinned));
}

TEST_F(PackageTest, ASignatureWithAnotherDigestThanSha256IsRefused) {
  BIO* in = BIO_new_file(package_.c_str(), "rb");
  // CMS_PARTIAL leaves the structure open without a signer, so that the next call can add one with
  // SHA-1 in place of the default digest.
  CMS_ContentInfo* cms =
      CMS_sign(nullptr, nullptr, nullptr, in, CMS_DETACHED | CMS_BINARY | CMS_PARTIAL);
  ASSERT_NE(nullptr, CMS_add1_signer(cms, signer_.cert, signer_.key, EVP_sha1(), 0));
  BIO_free(in);
  in = BIO_new_file(package_.c_str(), "rb");
  // The content is digested only here, which is why the package is opened again to be read from
  // its start. CMS_BINARY keeps its line endings unchanged.
  ASSERT_EQ(1, CMS_final(cms, in, nullptr, CMS_DETACHED | CMS_BINARY));
  BIO_free(in);
  // Replaces the good signature that SetUp made.
  BIO* out = BIO_new_file((package_ + ".sig").c_str(), "wb");
  i2d_CMS_bio(out, cms);
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  std::unique_ptr<SealedPackage> sealed = SealedPackage::Read(package_);
  ASSERT_TRUE(sealed);
  // Signer, authority and content are all right, so the digest algorithm is the one reason left to
  // refuse.
  EXPECT_FALSE(VerifyPinnedSignature(*sealed, config_.signingCert, nullptr));
  EXPECT_EQ(kCheckUntrusted, VerifyPackage(package_, expected_));
}

}  // namespace
