#pragma once
// Whether a downloaded package may be installed, checked in this order (the first failure
// decides): it opens (4), its size matches the descriptor's when that is not 0 (5), its MD5
// matches the descriptor's digest (6), its detached signature "<package>.sig" (CMS, SHA-256)
// verifies against the pinned signing certificate, by a code-signing certificate that names the
// maker as signer (7).  Every step reads the same sealed copy (SealedPackage.h).
//
// The digest comes from the same descriptor that names the package, so it only catches a broken
// transfer; the signature is what ties the package to the maker.
#include <cstdint>
#include <string>
#include <vector>

#include "updater/SealedPackage.h"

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

// Checks the sealed bytes and the signature read with them (what is checked is what launches).
int VerifySealedPackage(const SealedPackage& package, const PackageExpectation& expected);
// Reads the file into a sealed package and checks that.
int VerifyPackage(const std::string& path, const PackageExpectation& expected);

// True when the package's signature is a detached SHA-256 CMS signature of its bytes that
// verifies against the certificates of the PEM file pinnedCert (and nothing else), by one signer
// whose certificate is made for code signing; signer receives that certificate's common name.
bool VerifyPinnedSignature(const SealedPackage& package, const std::string& pinnedCert,
                           std::wstring* signer);
// The MD5 digest of a file's bytes; false when it cannot be read.
bool FileMd5(const std::string& path, uint8_t digest[16]);

}  // namespace Update
}  // namespace VurUrar
