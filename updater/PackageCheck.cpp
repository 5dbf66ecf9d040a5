#include "updater/PackageCheck.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>
#include <memory>

#include "base/Digest.h"
#include "base/DiskUtilString.h"
#include "base/SignatureCheck.h"

namespace VurUrar {
namespace Update {

namespace {

// Signatures and pinned files are small; a larger one is refused before it is parsed.
constexpr long kMaxSignatureBytes = 1024 * 1024;
constexpr size_t kReadBlock = 64 * 1024;
constexpr int kSignerNameCapacity = 1024;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

bool Md5OfFd(int fd, uint8_t digest[16]) {
  md5_state ctx;
  md5_init(&ctx);
  std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
  for (;;) {
    ssize_t n = read(fd, block.get(), kReadBlock);
    if (n < 0) return false;
    if (n == 0) break;
    md5_process(&ctx, block.get(), static_cast<unsigned int>(n));
  }
  md5_finish(&ctx, digest);
  return true;
}

CMS_ContentInfo* ReadSignature(const std::string& path) {
  struct stat st {};
  if (stat((path + ".sig").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxSignatureBytes)
    return nullptr;
  BIO* in = BIO_new_file((path + ".sig").c_str(), "rb");
  if (!in) return nullptr;
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  BIO_free(in);
  return cms;
}

// A store that holds only the pinned certificates.
X509_STORE* PinnedStore(const std::string& pinnedCert) {
  if (pinnedCert.empty()) return nullptr;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (X509_STORE_load_file(store, pinnedCert.c_str()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  // Signer certificates are code-signing certificates, not mail ones.
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  return store;
}

bool SignedWithSha256(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  if (!signers || sk_CMS_SignerInfo_num(signers) != 1) return false;
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digest, nullptr);
  return digest && OBJ_obj2nid(digest->algorithm) == NID_sha256;
}

}  // namespace

bool FileMd5(const std::string& path, uint8_t digest[16]) {
  FdCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  return file.fd >= 0 && Md5OfFd(file.fd, digest);
}

bool VerifyPinnedSignature(const std::string& path, const std::string& pinnedCert) {
  CMS_ContentInfo* cms = ReadSignature(path);
  if (!cms) return false;
  bool trusted = false;
  X509_STORE* store = PinnedStore(pinnedCert);
  BIO* content = BIO_new_file(path.c_str(), "rb");
  if (store && content && SignedWithSha256(cms))
    trusted = CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) == 1;
  ERR_clear_error();
  BIO_free(content);
  X509_STORE_free(store);
  CMS_ContentInfo_free(cms);
  return trusted;
}

std::wstring SignerName(const std::string& path) {
  wchar_t subject[kSignerNameCapacity] = {0};
  std::wstring wide = DiskUtil::Utf8ToWS(path);
  FetchSignatureInfo(wide.c_str(), subject, kSignerNameCapacity);
  return subject;
}

int VerifyPackage(const std::string& path, const PackageExpectation& expected) {
  FdCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return kCheckCannotOpen;
  if (expected.fileSize != 0 && static_cast<uint32_t>(st.st_size) != expected.fileSize)
    return kCheckSizeMismatch;
  uint8_t digest[16];
  if (!Md5OfFd(file.fd, digest) || std::memcmp(digest, expected.digest, 16) != 0)
    return kCheckDigestMismatch;
  if (!VerifyPinnedSignature(path, expected.signingCert)) return kCheckUntrusted;
  std::wstring signer = SignerName(path);
  for (const std::wstring& name : expected.signerNames)
    if (!signer.empty() && EqualNoCase(signer, name)) return kCheckOk;
  return kCheckUntrusted;
}

}  // namespace Update
}  // namespace VurUrar
