/*
 * Makes throwaway P-256 keys and certificates in memory, then writes certificates as PEM and signs
 * files with them. MakeCert fills a TestCert, whose destructor releases the key and the
 * certificate. An issuer has to be filled before it is passed on, because its subject name and key
 * go into the new certificate. WritePem and SignFile take a filled record and report a failed open
 * or write as false.
 */
#pragma once
// Throwaway certificate authorities and signers for the signature tests.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A certificate for cn, signed by issuer (self-signed when issuer is null).
inline void MakeCert(TestCert& out, const char* cn, const TestCert* issuer, bool ca) {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(out.cert, 2);
  // Shared by all calls, so serials differ under one issuer: 1001, 1002 and so on.
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 3600L * 24 * 30);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The subject must be complete by now, since a self-signed certificate copies it as issuer.
  X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer->cert : out.cert, out.cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                            ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(out.cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ca) {
    ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "codeSigning");
  }
  X509_add_ext(out.cert, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
}

inline bool WritePem(const TestCert& c, const std::string& path) {
  BIO* b = BIO_new_file(path.c_str(), "wb");
  if (!b) return false;
  bool ok = PEM_write_bio_X509(b, c.cert) == 1;
  BIO_free(b);
  return ok;
}

// Writes "<path>.sig": a detached DER CMS signature of the file by the signer.
inline bool SignFile(const std::string& path, const TestCert& signer) {
  BIO* in = BIO_new_file(path.c_str(), "rb");
  if (!in) return false;
  // CMS_BINARY signs the bytes as they are, without line-end translation.
  CMS_ContentInfo* cms = CMS_sign(signer.cert, signer.key, nullptr, in, CMS_DETACHED | CMS_BINARY);
  BIO_free(in);
  if (!cms) return false;
  BIO* out = BIO_new_file((path + ".sig").c_str(), "wb");
  bool ok = out && i2d_CMS_bio(out, cms) == 1;
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  return ok;
}
