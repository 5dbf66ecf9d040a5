/*
 * Makes P-256 keys and one-day certificates in memory, so that a loopback server can speak TLS
 * without any key material kept on disk beforehand. Constructing an Authority signs a root
 * certificate with its own key and writes it out as PEM, ready to be named as a client's CA file.
 * Each call of Server then makes a fresh key, has MakeCert sign a certificate for it with the
 * authority's key, and loads both into a new context.
 */
#pragma once
// A throwaway certificate authority for tests of HTTPS peers, and TLS server contexts whose
// certificates it signs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>

namespace tlstest {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
typedef std::unique_ptr<EVP_PKEY, KeyFree> Key;
typedef std::unique_ptr<X509, CertFree> Cert;
typedef std::unique_ptr<SSL_CTX, CtxFree> ServerTls;

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // An extension value may depend on the certificates: "hash" is computed from the subject's
  // public key, so the key must be set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(nullptr, ext);
  // -1 appends. The certificate takes a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key: an authority's own when issuer is null, else a server's for altName.
inline Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                     const char* altName) {
  // Counts up through the whole process, so no two certificates of one issuer share a serial.
  static long serial = 1;
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago until a day from now, in seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate signs itself, so its subject must already be filled in when it
  // is copied as issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, altName);
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  // Comes last because the signature covers every field and extension set above.
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

// An authority with its certificate written to file as PEM.
struct Authority {
  // Declared before cert: members are initialised in this order, and cert is built from the key.
  Key key{EVP_EC_gen("P-256")};
  Cert cert;
  std::string file;
  Authority(const char* cn, const std::string& path)
      : cert(MakeCert(key.get(), cn, nullptr, nullptr, nullptr)), file(path) {
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, cert.get());
    fclose(f);
  }
  // A server context whose certificate, for altName, is signed by this authority.
  ServerTls Server(const char* altName = "IP:127.0.0.1") const {
    Key serverKey(EVP_EC_gen("P-256"));
    Cert serverCert = MakeCert(serverKey.get(), "loopback", cert.get(), key.get(), altName);
    ServerTls ctx(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references to certificate and key, so both locals may be released
    // on return.
    SSL_CTX_use_certificate(ctx.get(), serverCert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), serverKey.get());
    return ctx;
  }
};

}  // namespace tlstest
