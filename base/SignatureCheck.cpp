/*
 * Both exported functions decode the detached signature beside the file. CheckFileTrust runs the
 * file's bytes and the signature through CMS_verify against a store of anchors, and its result is
 * the trust decision. FetchSignatureInfo reads just the signature, prints the signer certificate's
 * details and verifies nothing, so a name it returns says nothing about trust.
 */
#include "base/SignatureCheck.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"

namespace {

using VurUrar::DiskUtil::Utf8FromWS;
using VurUrar::DiskUtil::Utf8ToWS;

// Null both when there is no signature file and when its content does not decode, so callers
// report the two alike. The caller frees the result.
CMS_ContentInfo* ReadSignature(const std::string& path) {
  BIO* in = BIO_new_file((path + ".sig").c_str(), "rb");
  if (!in) return nullptr;
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  BIO_free(in);
  return cms;
}

X509_STORE* TrustAnchors() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  const char* env = std::getenv("TAVLEN_TRUST_ANCHORS");
  bool ok;
  // An empty variable counts as unset. When it is set, the system's default paths are not added,
  // so the named anchors replace them.
  if (env && *env) {
    if (VurUrar::DiskUtil::IsDirectoryPath(env))
      ok = X509_STORE_load_locations(store, nullptr, env) == 1;
    else
      ok = X509_STORE_load_locations(store, env, nullptr) == 1;
  } else {
    ok = X509_STORE_set_default_paths(store) == 1;
  }
  // Signer certificates are code-signing certificates, not mail ones.
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// Takes the first common name, since the search starts at -1, before the first entry. Empty when
// there is none or it cannot be converted. The UTF-8 buffer is allocated by OpenSSL and has to go
// back through OPENSSL_free.
std::string CommonName(X509_NAME* name) {
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return std::string();
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return std::string();
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// struct tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-1. Fields are not
// padded, and the time is in UTC. A null or unreadable time prints no line at all.
void PrintTime(const char* label, const ASN1_TIME* t) {
  struct tm tm = {};
  if (t && ASN1_TIME_to_tm(t, &tm) == 1)
    std::printf("%s%d-%d-%d %d:%d:%d\n", label, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

extern "C" {

int CheckFileTrust(const wchar_t* file) {
  if (!file) return 0;
  std::string path = Utf8FromWS(file);
  BIO* content = BIO_new_file(path.c_str(), "rb");
  if (!content) return 0;  // cannot be opened: no result line
  CMS_ContentInfo* cms = ReadSignature(path);
  if (!cms) {
    std::printf("The file \"%s\" is not signed.\n", path.c_str());
    BIO_free(content);
    return 0;
  }
  int result = 0;
  X509_STORE* store = TrustAnchors();
  // CMS_verify gets no extra certificates here, so the signer's own must be inside the signature.
  if (!store) {
    std::printf("An unknown error occurred trying to verify the signature of the \"%s\" file.\n",
                path.c_str());
  } else if (CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) == 1) {
    std::printf("The file \"%s\" is signed and the signature was verified.\n", path.c_str());
    result = 1;
  } else {
    std::printf("The signature is present, but not trusted.\n");
  }
  // OpenSSL queues errors per thread; what a failed check leaves there would otherwise show up in
  // a later, unrelated call.
  ERR_clear_error();
  // Freeing a null store is allowed, which covers the branch where the anchors could not be
  // loaded.
  X509_STORE_free(store);
  CMS_ContentInfo_free(cms);
  BIO_free(content);
  return result;
}

int FetchSignatureInfo(const wchar_t* file, wchar_t* subject, int capacity) {
  if (!file) return 0;
  std::string path = Utf8FromWS(file);
  CMS_ContentInfo* cms = ReadSignature(path);
  if (!cms) {
    std::printf("CryptQueryObject failed:Unknown Reason.\n");
    ERR_clear_error();
    return 0;
  }
  // Ownership differs: the signer list belongs to cms, while the certificate list is the caller's
  // and is released at the end. The signer found below is borrowed from that list, so it must not
  // be used after the release.
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  X509* signer = nullptr;
  if (signers && sk_CMS_SignerInfo_num(signers) > 0 && certs) {
    // Only the first signer is described. A comparison result of 0 means that the certificate is
    // the one this signer entry names.
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
    for (int i = 0; i < sk_X509_num(certs) && !signer; ++i)
      if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs, i)) == 0)
        signer = sk_X509_value(certs, i);
  }
  if (!signer) {
    std::printf("CertFindCertificateInStore failed:Unknown Reason.\n");
  } else {
    std::printf("Signer Certificate:\n");
    std::printf("Serial Number:");
    ASN1_INTEGER* serial = X509_get_serialNumber(signer);
    // The bytes are stored with the most significant first, so serial number 258 prints as "01 02
    // ".
    for (int i = 0; i < serial->length; ++i) std::printf("%02X ", serial->data[i]);
    std::printf("\n");
    std::string issuer = CommonName(X509_get_issuer_name(signer));
    std::string name = CommonName(X509_get_subject_name(signer));
    std::printf("Issuer Name: %s\n", issuer.c_str());
    if (name.empty()) {
      std::printf("CertGetNameString failed.\n");
    } else {
      // The terminator counts towards capacity: 8 has room for 7 characters. A longer name leaves
      // subject untouched but is still printed.
      std::wstring wide = Utf8ToWS(name);
      if (subject && capacity > 0 && wide.size() + 1 <= static_cast<size_t>(capacity))
        std::wmemcpy(subject, wide.c_str(), wide.size() + 1);
      std::printf("Subject Name: %s\n", name.c_str());
      PrintTime(" Begin Time: ", X509_get0_notBefore(signer));
      PrintTime("   End Time: ", X509_get0_notAfter(signer));
      // Printed for the reader to compare with the validity period; the code itself compares
      // nothing. If the allocation fails, PrintTime skips the null.
      ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr));
      PrintTime("System Time: ", now);
      ASN1_TIME_free(now);
    }
    std::printf("\n");
  }
  sk_X509_pop_free(certs, X509_free);
  CMS_ContentInfo_free(cms);
  ERR_clear_error();
  return 0;
}

}  // extern "C"
