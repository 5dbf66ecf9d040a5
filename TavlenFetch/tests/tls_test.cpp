// HTTPS peers are verified: a loopback TLS server with certificates from a throwaway authority
// made by the test is accepted only when that authority is the configured one and the
// certificate names the host.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include "fetch_fixture.h"
#include "http_test_server.h"

using namespace fetchtest;

namespace {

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

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(nullptr, ext);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, named cn, signed by issuer (itself when null).
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
              const char* altName) {
  static long serial = 1;
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (altName) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, altName);
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

// An authority: its key, its certificate and that certificate as a PEM file.
struct Authority {
  Key key{EVP_EC_gen("P-256")};
  Cert cert;
  std::string file;
  Authority(const char* cn, const std::string& path)
      : cert(MakeCert(key.get(), cn, nullptr, nullptr, nullptr)) {
    file = path;
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, cert.get());
    fclose(f);
  }
};

// A server context whose certificate, for altName, is signed by the authority.
std::unique_ptr<SSL_CTX, CtxFree> ServerContext(const Authority& ca, const char* altName) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert = MakeCert(key.get(), "loopback", ca.cert.get(), ca.key.get(), altName);
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  return ctx;
}

class Tls : public ::testing::Test {
 protected:
  ~Tls() override { ZentSetCaFile(nullptr); }
  static Reply Hello(const Request&) { return Respond(200, "secure hello"); }

  TempDir dir;
  Authority ours{"Throwaway Test Authority", dir.Path("ours.pem")};
  Authority stranger{"Unknown Authority", dir.Path("stranger.pem")};
  DeliveryThread delivery;
};

TEST_F(Tls, APeerSignedByTheConfiguredAuthorityForItsAddressIsAccepted) {
  auto ctx = ServerContext(ours, "IP:127.0.0.1");
  HttpTestServer server(&Tls::Hello, ctx.get());
  ZentSetCaFile(ours.file.c_str());
  ZENTHTTPRESPONSE r = ZentSyncGet(server.Url("/").c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(ZentIsSuccess(r)) << ZentGetPrivateErrorCode(r);
  EXPECT_EQ("secure hello", std::string(ZentGetHttpBody(r), ZentGetHttpBodyLen(r)));
  Completion done;
  ASSERT_NE(0, ZentAsyncGet(server.Url("/").c_str(), nullptr, done.Object(), nullptr, nullptr,
                            nullptr, true));
  Outcome o = done.Wait();
  EXPECT_TRUE(o.success) << o.transferCode;
  EXPECT_EQ("secure hello", o.body);
}

TEST_F(Tls, PeersThatCannotBeVerifiedAreRefused) {
  const struct {
    const char* what;
    const char* altName;
    bool trustOurs;
  } cases[] = {
      {"authority unknown to the system bundle", "IP:127.0.0.1", false},
      {"certificate for another host", "DNS:other.test", true},
  };
  for (const auto& c : cases) {
    auto ctx = ServerContext(ours, c.altName);
    HttpTestServer server(&Tls::Hello, ctx.get());
    ZentSetCaFile(c.trustOurs ? ours.file.c_str() : nullptr);
    ZENTHTTPRESPONSE r = ZentSyncGet(server.Url("/").c_str(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(ZentIsSuccess(r)) << c.what;
    EXPECT_EQ(0, ZentGetHttpCode(r)) << c.what;
    EXPECT_NE(0, ZentGetPrivateErrorCode(r)) << c.what;
    EXPECT_EQ(0u, server.Requests().size()) << c.what;
  }
}

TEST_F(Tls, APeerSignedByAnotherAuthorityIsRefusedInBothServices) {
  auto ctx = ServerContext(stranger, "IP:127.0.0.1");
  HttpTestServer server(&Tls::Hello, ctx.get());
  ZentSetCaFile(ours.file.c_str());
  Completion get, download;
  ASSERT_NE(0, ZentAsyncGet(server.Url("/").c_str(), nullptr, get.Object(), nullptr, nullptr,
                            nullptr, true));
  ASSERT_NE(0, ZentBigFileAsyncDownload(server.Url("/").c_str(), nullptr, dir.WPath("f").c_str(),
                                        download.Object(), nullptr, nullptr, nullptr, true, true));
  for (Outcome o : {get.Wait(), download.Wait()}) {
    EXPECT_FALSE(o.success);
    EXPECT_EQ(60, o.transferCode);  // the peer failed verification
    EXPECT_EQ(515099, o.errorCode);
  }
  EXPECT_FALSE(Exists(dir.Path("f")));
  EXPECT_EQ(0u, server.Requests().size());
}

}  // namespace
