/*
 * Judges a sealed package by size, MD5 and CMS signature, the cheapest test first, and returns the
 * code of the first one that fails. VerifyPackage seals a file and hands it to
 * VerifySealedPackage, which streams the bytes through MD5 and then calls VerifyPinnedSignature,
 * where the same bytes are mapped for OpenSSL. Nothing is kept between calls. FileMd5 stands apart
 * and hashes a plain file by its path.
 */
#include "updater/PackageCheck.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cwctype>
#include <memory>

#include "base/Digest.h"
#include "base/DiskUtilString.h"

namespace VurUrar {
namespace Update {

namespace {

constexpr size_t kReadBlock = 64 * 1024;
constexpr int kSignerNameCapacity = 1024;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// The length test comes first because the loop indexes b by the size of a.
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
    // A failed read leaves digest unwritten, as md5_finish runs only once the end of the file is
    // reached.
    if (n < 0) return false;
    if (n == 0) break;
    md5_process(&ctx, block.get(), static_cast<unsigned int>(n));
  }
  md5_finish(&ctx, digest);
  return true;
}

// Null for an empty or unparsable signature; otherwise the caller owns the result and frees it
// with CMS_ContentInfo_free.
CMS_ContentInfo* ParseSignature(const std::string& der) {
  if (der.empty()) return nullptr;
  BIO* in = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
  if (!in) return nullptr;
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  BIO_free(in);
  return cms;
}

// The sealed bytes as one read-only view (an empty package has none).
struct SealedView {
  explicit SealedView(const SealedPackage& package) : size(package.Size()) {
    // mmap refuses a length of 0, so an empty package keeps data null and ok() tells it from a
    // failed mapping by its size.
    if (size == 0) return;
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, package.Descriptor(), 0);
    if (p != MAP_FAILED) data = p;
  }
  ~SealedView() {
    if (data) munmap(data, size);
  }
  bool ok() const { return size == 0 || data; }
  void* data = nullptr;
  size_t size;
};

// The signer's certificate must be made for signing code.
bool ForCodeSigning(X509* signer) {
  // OpenSSL reports all usage bits as set when the certificate has no extended key usage, so the
  // flag test below is what turns such a certificate down.
  uint32_t usage = X509_get_extended_key_usage(signer);
  return (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) && (usage & XKU_CODE_SIGN);
}

std::wstring CommonNameOf(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int index = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (n < 0) return {};
  // A name of 1023 UTF-8 bytes is converted, one of 1024 becomes empty, and VerifySealedPackage
  // accepts no empty name.
  std::wstring wide =
      n < kSignerNameCapacity ? DiskUtil::Utf8ToWS(std::string(reinterpret_cast<char*>(utf8), n))
                              : std::wstring();
  OPENSSL_free(utf8);
  return wide;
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

// Exactly one signer is required, so that the digest algorithm looked at here belongs to the
// signature CMS_verify then checks.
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

bool VerifyPinnedSignature(const SealedPackage& package, const std::string& pinnedCert,
                           std::wstring* signer) {
  CMS_ContentInfo* cms = ParseSignature(package.Signature());
  if (!cms) return false;
  bool trusted = false;
  X509_STORE* store = PinnedStore(pinnedCert);
  SealedView view(package);
  // The BIO points into the view without copying it, so it must be freed before the view goes. An
  // empty package has no mapping, and a null buffer would be rejected, hence the other pointer.
  BIO* content = view.ok() ? BIO_new_mem_buf(view.data ? view.data : "", static_cast<int>(view.size))
                           : nullptr;
  if (view.size > static_cast<size_t>(INT_MAX)) {
    BIO_free(content);
    content = nullptr;
  }
  // No certificates are passed in, so the signer's own comes out of the signature and has to chain
  // to the pinned store. CMS_BINARY keeps the content from being converted as text.
  if (store && content && SignedWithSha256(cms) &&
      CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) == 1) {
    STACK_OF(X509)* signers = CMS_get0_signers(cms);
    X509* cert = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    trusted = cert && ForCodeSigning(cert);
    if (trusted && signer) *signer = CommonNameOf(cert);
    // Frees the list only; the certificates in it belong to cms, so the name is copied out before
    // cms is freed.
    sk_X509_free(signers);
  }
  ERR_clear_error();
  BIO_free(content);
  X509_STORE_free(store);
  CMS_ContentInfo_free(cms);
  return trusted;
}

int VerifySealedPackage(const SealedPackage& package, const PackageExpectation& expected) {
  if (expected.fileSize != 0 && static_cast<uint32_t>(package.Size()) != expected.fileSize)
    return kCheckSizeMismatch;
  md5_state ctx;
  md5_init(&ctx);
  bool read = package.ReadAll([&ctx](const unsigned char* data, size_t n) {
    md5_process(&ctx, data, static_cast<unsigned int>(n));
  });
  uint8_t digest[16];
  md5_finish(&ctx, digest);
  // A read that broke off gives the same code as a wrong digest.
  if (!read || std::memcmp(digest, expected.digest, 16) != 0) return kCheckDigestMismatch;
  std::wstring signer;
  if (!VerifyPinnedSignature(package, expected.signingCert, &signer)) return kCheckUntrusted;
  // A valid signature is not enough: with an empty signerNames list, no package passes.
  for (const std::wstring& name : expected.signerNames)
    if (!signer.empty() && EqualNoCase(signer, name)) return kCheckOk;
  return kCheckUntrusted;
}

// The sealed copy is gone on return, so a caller that wants to launch the checked bytes must hold
// its own SealedPackage.
int VerifyPackage(const std::string& path, const PackageExpectation& expected) {
  std::unique_ptr<SealedPackage> package = SealedPackage::Read(path);
  return package ? VerifySealedPackage(*package, expected) : kCheckCannotOpen;
}

}  // namespace Update
}  // namespace VurUrar
