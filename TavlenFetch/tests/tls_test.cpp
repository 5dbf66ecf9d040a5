// HTTPS peers are verified: a loopback TLS server with certificates from a throwaway authority
// made by the test is accepted only when that authority is the configured one and the
// certificate names the host.  Redirects never leave http and https, and never go from https
// down to http.
#include <gtest/gtest.h>

#include <fstream>

#include "fetch_fixture.h"
#include "http_test_server.h"
#include "tls_authority.h"

using namespace fetchtest;
using namespace tlstest;

namespace {

class Tls : public ::testing::Test {
 protected:
  // The CA file is set for the library, not for one request, so it is cleared for the tests that
  // follow. This body runs before the members go, while dir and the PEM files in it are still
  // there.
  ~Tls() override { ZentSetCaFile(nullptr); }
  static Reply Hello(const Request&) { return Respond(200, "secure hello"); }

  // Must come before the authorities, whose constructors write their PEM files into it.
  TempDir dir;
  Authority ours{"Throwaway Test Authority", dir.Path("ours.pem")};
  Authority stranger{"Unknown Authority", dir.Path("stranger.pem")};
  DeliveryThread delivery;
};

// Makes the same request through the synchronous and the asynchronous call, since both have to
// honour the configured authority.
TEST_F(Tls, APeerSignedByTheConfiguredAuthorityForItsAddressIsAccepted) {
  auto ctx = ours.Server("IP:127.0.0.1");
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

// Each case breaks one condition and keeps the other: the first names the right address but leaves
// its authority unconfigured, the second trusts the authority but names another host.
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
    auto ctx = ours.Server(c.altName);
    HttpTestServer server(&Tls::Hello, ctx.get());
    // Set anew in every round, as the setting would otherwise carry over from the case before.
    ZentSetCaFile(c.trustOurs ? ours.file.c_str() : nullptr);
    ZENTHTTPRESPONSE r = ZentSyncGet(server.Url("/").c_str(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(ZentIsSuccess(r)) << c.what;
    // The handshake fails before any HTTP is exchanged, so there is no status, and the server has
    // no request on record.
    EXPECT_EQ(0, ZentGetHttpCode(r)) << c.what;
    EXPECT_NE(0, ZentGetPrivateErrorCode(r)) << c.what;
    EXPECT_EQ(0u, server.Requests().size()) << c.what;
  }
}

TEST_F(Tls, APeerSignedByAnotherAuthorityIsRefusedInBothServices) {
  // The certificate names the right address, so the authority is the only thing that can be wrong
  // with it.
  auto ctx = stranger.Server("IP:127.0.0.1");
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

TEST_F(Tls, RedirectsGoToHttpOrHttpsOnlyAndNeverFromHttpsDownToHttp) {
  auto ctx = ours.Server("IP:127.0.0.1");
  ZentSetCaFile(ours.file.c_str());
  const std::string local = dir.Path("local.txt");
  { std::ofstream(local) << "local file"; }
  std::string to;  // where the redirecting servers send their clients
  // Holds to by reference, so one pair of servers serves all cases. Any target but /go answers
  // "arrived", which shows that a redirect was followed to its end.
  auto redirect = [&to](const Request& r) {
    if (r.target == "/go") return Respond(302, "", "Location: " + to + "\r\n");
    return Respond(200, "arrived");
  };
  HttpTestServer secure(redirect, ctx.get());
  HttpTestServer plain(redirect);
  const struct {
    const char* what;
    std::string from, to;
    bool followed;
  } cases[] = {
      {"https to https", secure.Url("/go"), secure.Url("/there"), true},
      {"http to https", plain.Url("/go"), secure.Url("/there"), true},
      {"http to http", plain.Url("/go"), plain.Url("/there"), true},
      {"https down to http", secure.Url("/go"), plain.Url("/there"), false},
      {"http to a local file", plain.Url("/go"), "file://" + local, false},
      {"https to a local file", secure.Url("/go"), "file://" + local, false},
  };
  for (const auto& c : cases) {
    // Set before the request starts; the call is synchronous, so no earlier request is still
    // reading it.
    to = c.to;
    const size_t plainBefore = plain.Requests().size();
    ZENTHTTPRESPONSE r = ZentSyncGet(c.from.c_str(), nullptr, nullptr, nullptr, nullptr);
    const std::string body =
        ZentGetHttpBody(r) ? std::string(ZentGetHttpBody(r), ZentGetHttpBodyLen(r)) : std::string();
    // A followed redirect needs both a success and the final body; a refused one must not show
    // both.
    EXPECT_EQ(c.followed, ZentIsSuccess(r) != 0 && body == "arrived") << c.what;
    EXPECT_NE("local file", body) << c.what;
    // Checked only when the start is https: a start on the plain server adds its own /go to that
    // server's count.
    if (!c.followed && c.from == secure.Url("/go")) {
      EXPECT_EQ(plainBefore, plain.Requests().size()) << c.what << ": nothing went out in the clear";
    }
  }
}

}  // namespace
