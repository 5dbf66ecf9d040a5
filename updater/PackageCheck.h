#pragma once
// Whether a downloaded package may be installed, checked in this order (the first failure
// decides): it opens (4), its size matches the descriptor's when that is not 0 (5), its MD5
// matches the descriptor's digest (6), its detached signature "<package>.sig" (CMS, SHA-256)
// verifies against the pinned signing certificate and names the maker as signer (7).
//
// The digest comes from the same descriptor that names the package, so it only catches a broken
// transfer; the signature is what ties the package to the maker.
#include <cstdint>
#include <string>
#include <vector>

namespace VurUrar {
namespace Update {

constexpr int kCheckOk = 0;
constexpr int kCheckCannotOpen = 4;
constexpr int kCheckSizeMismatch = 5;
constexpr int kCheckDigestMismatch = 6;
constexpr int kCheckUntrusted = 7;

struct PackageExpectation {
  uint32_t fileSize = 0;  // 0: not checked
  uint8_t digest[16] = {0};
  std::string signingCert;  // PEM file of the pinned certificate(s)
  std::vector<std::wstring> signerNames;
};

int VerifyPackage(const std::string& path, const PackageExpectation& expected);

// 1 when "<path>.sig" is a detached SHA-256 CMS signature of the file that verifies against the
// certificates of the PEM file pinnedCert (and nothing else).
bool VerifyPinnedSignature(const std::string& path, const std::string& pinnedCert);
// The signer's common name through the base runtime's signature reader ("" when none).
std::wstring SignerName(const std::string& path);
// The MD5 digest of a file's bytes; false when it cannot be read.
bool FileMd5(const std::string& path, uint8_t digest[16]);

}  // namespace Update
}  // namespace VurUrar
