// The probe's upload mode against a loopback HTTPS server whose certificate comes from a throwaway
// authority: the form of a record, retries and skips, peer checks, the timers on a test clock and
// the single instance.
#include <gtest/gtest.h>

#include <atomic>

#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFetch/tests/http_test_server.h"
#include "perf/probe/FileUploader.h"
#include "perf/probe/ProbeMain.h"
#include "perf/record/PerfFolders.h"
#include "perf_fixture.h"
#include "platform/win/event.h"
#include "TavlenFetch/tests/tls_authority.h"

using namespace perftest;
using namespace tlstest;
using fetchtest::HttpTestServer;
using fetchtest::Reply;
using fetchtest::Request;
using perf::probe::CFileUploader;
using perf::probe::ProbeOptions;

namespace {

// Reads back as flag 1, uin 12, version 1.2.3 and a hang time of 350, the values the form is
// checked against.
const char kRecord[] = "112_1.2.3_50a1b2c3d_350#";

// The value of a text part, or the content of a file part, of a multipart body; "<none>" when
// the body has no part of that name.
std::string Part(const std::string& body, const std::string& name) {
  // The closing quote is part of the search, so a longer name with the same start does not match.
  // The content runs from behind the blank line to the line break before the next boundary; for an
  // empty part end is start + 4 and the length 0. Test dumps must not hold a line that starts with
  // "--", which would end the part early.
  size_t at = body.find("name=\"" + name + "\"");
  if (at == std::string::npos) return "<none>";
  size_t start = body.find("\r\n\r\n", at);
  size_t end = body.find("\r\n--", start);
  if (start == std::string::npos || end == std::string::npos) return "<damaged>";
  return body.substr(start + 4, end - start - 4);
}

class Upload : public ::testing::Test {
 protected:
  // The setting holds for the whole process, so the destructor takes it back before the key
  // folder, a member, is removed.
  Upload() { ZentSetCaFile(ours.file.c_str()); }
  ~Upload() override { ZentSetCaFile(nullptr); }

  std::string Root() const { return records.Path() + "/"; }
  // A record folder, with a dump holding bytes unless bytes is null.
  void AddRecord(const std::string& name, const char* bytes) {
    // In a helper ASSERT leaves only the helper; the test itself goes on.
    ASSERT_EQ(0, mkdir((Root() + name).c_str(), 0700));
    if (bytes) WriteFile(Root() + name + "/hung.dmp", bytes);
  }
  ProbeOptions Options(const std::string& url) const {
    ProbeOptions o;
    o.uploadUrl = url;
    o.threadId = 4242;
    return o;
  }
  std::string Url() const { return server.Url("/api/1/minidump/?sentry_key=k"); }

  // The order of the members matters: the authorities write into keys, tls comes from ours, and
  // the server uses both status and tls. Being destroyed in reverse, the server goes before what
  // it refers to.
  TempDir keys, records;
  Authority ours{"Throwaway Test Authority", keys.Path("ours.pem")};
  Authority stranger{"Unknown Authority", keys.Path("stranger.pem")};
  // Read anew for each request, so a test can change the server's answer midway; atomic because
  // the reply may be made on another thread than the test's.
  std::atomic<int> status{200};
  ServerTls tls = ours.Server();
  HttpTestServer server{[this](const Request&) { return fetchtest::Respond(status, "{}"); },
                        tls.get()};
  FakeClock clock;
};

TEST_F(Upload, PostsARecordsDumpAndFieldsAndRemovesTheRecord) {
  AddRecord(kRecord, "MDMP dump bytes");
  CFileUploader uploader(Options(Url()), Root(), clock);
  // True means that a record was handled, not that it was posted: a failed or refused post returns
  // true as well. False means that no record is left to try.
  EXPECT_TRUE(uploader.UploadNextRecord());

  std::vector<Request> requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/api/1/minidump/?sentry_key=k", requests[0].target);
  const std::string& body = requests[0].body;
  EXPECT_EQ("MDMP dump bytes", Part(body, "upload_file_minidump"));
  EXPECT_NE(std::string::npos, body.find("filename=\"hung.dmp\""));
  EXPECT_EQ("1.2.3", Part(body, "sentry[release]"));
  EXPECT_EQ("12", Part(body, "sentry[tags][uin]"));
  EXPECT_EQ("4242", Part(body, "sentry[tags][thread]"));
  EXPECT_EQ("350", Part(body, "sentry[tags][hung_time]"));
  EXPECT_FALSE(Exists(Root() + kRecord));
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_FALSE(uploader.UploadNextRecord());
}

TEST_F(Upload, SendsARecordWithoutADumpWithAnEmptyFilePartAndItsSignedFields) {
  // This uin is parsed into an unsigned field and has to leave as "-5" again, and the hang time
  // arrives already limited to 32 bits.
  AddRecord("1-5_1.0.0_1ffffffff_99999999999#", nullptr);
  CFileUploader uploader(Options(Url()), Root(), clock);
  EXPECT_TRUE(uploader.UploadNextRecord());
  std::vector<Request> requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("", Part(requests[0].body, "upload_file_minidump"));
  EXPECT_EQ("-5", Part(requests[0].body, "sentry[tags][uin]"));
  EXPECT_EQ("4294967295", Part(requests[0].body, "sentry[tags][hung_time]"));
  EXPECT_FALSE(Exists(Root() + "1-5_1.0.0_1ffffffff_99999999999#"));
}

TEST_F(Upload, TriesAFailingPostThreeTimesTwoSecondsApartThenSkipsTheRecordForThisRun) {
  status = 500;
  AddRecord(kRecord, "dump");
  CFileUploader uploader(Options(Url()), Root(), clock);
  EXPECT_TRUE(uploader.UploadNextRecord());
  EXPECT_EQ(3u, server.Requests().size());
  // There is a wait after each failed try, the last one included, hence three waits for three
  // posts.
  EXPECT_EQ((std::vector<int64_t>{2000, 2000, 2000}), clock.sleeps);
  // The skip set holds folder names and belongs to one uploader object; the record stays on disk,
  // where a new uploader, starting with an empty set, finds it again.
  EXPECT_EQ(1u, uploader.SkipSet().count(kRecord));
  EXPECT_EQ("dump", ReadFile(Root() + kRecord + "/hung.dmp"));

  EXPECT_FALSE(uploader.UploadNextRecord());
  EXPECT_EQ(3u, server.Requests().size());

  // The next run tries it again.
  status = 200;
  CFileUploader next(Options(Url()), Root(), clock);
  EXPECT_TRUE(next.UploadNextRecord());
  EXPECT_EQ(4u, server.Requests().size());
  EXPECT_FALSE(Exists(Root() + kRecord));
}

TEST_F(Upload, GoesOnlyToAnHttpsPeerItCanVerify) {
  ServerTls strangerTls = stranger.Server();
  HttpTestServer unverified([](const Request&) { return fetchtest::Respond(200, "{}"); },
                            strangerTls.get());
  HttpTestServer plain([](const Request&) { return fetchtest::Respond(200, "{}"); });
  std::string upper = Url();
  upper.replace(0, 8, "HTTPS://");
  // An unknown authority counts as a failing post: the handshake breaks off before any request,
  // yet all three tries and waits take place. Plain http is turned down before the first try, so
  // there are no waits. In both cases the record stays.
  const struct {
    const char* what;
    std::string url;
    const HttpTestServer* peer;
    bool posted;
    size_t requests;
    size_t sleeps;
  } cases[] = {
      {"a peer signed by an unknown authority", unverified.Url("/"), &unverified, false, 0, 3},
      {"plain http", plain.Url("/"), &plain, false, 0, 0},
      {"https written in capitals", upper, &server, true, 1, 0},
  };
  for (const auto& c : cases) {
    TempDir root;
    ASSERT_EQ(0, mkdir(root.Path(kRecord).c_str(), 0700));
    // Hides the fixture's clock, so that the waits are counted for each row alone.
    FakeClock clock;
    CFileUploader uploader(Options(c.url), root.Path() + "/", clock);
    EXPECT_TRUE(uploader.UploadNextRecord()) << c.what;
    EXPECT_EQ(c.posted, !Exists(root.Path(kRecord))) << c.what;
    EXPECT_EQ(c.requests, c.peer->Requests().size()) << c.what;
    EXPECT_EQ(c.sleeps, clock.sleeps.size()) << c.what;
  }
  // Zero requests could also follow a connection that was dropped; this shows that none was
  // opened.
  EXPECT_EQ(0, plain.Connections());
}

TEST_F(Upload, EndsAQuitIntervalAfterTheLastHandledRecord) {
  // Each handled record starts the quit interval afresh, counted from the end of its handling:
  // 4000 + 10000 gives 14000, and three failures with 2000 of waiting each move 2000 to 8000 and
  // the end to 18000. The start delay is 30000. Both timers are due by then and the upload goes
  // first: without a record the probe quits at 30000, with one it goes on to 40000. An upload
  // timer that finds no record does not put off the end.
  const struct {
    const char* what;
    std::vector<const char*> records;
    int serverStatus;
    int32_t uploadMs, quitMs;
    bool delay;
    int64_t endsAt;
    size_t requests;
  } cases[] = {
      {"no records, default timers", {}, 200, 2000, 10000, false, 10000, 0},
      {"two records, handled at 2000 and 4000",
       {"1_a_b_1#", "1_a_b_2#"},
       200,
       2000,
       10000,
       false,
       14000,
       2},
      // handled from 2000 to 8000 (three failures), then nothing more to do
      {"a failing record", {"1_a_b_1#"}, 500, 2000, 10000, false, 18000, 3},
      {"a start delay: both timers fell due meanwhile", {}, 200, 2000, 10000, true, 30000, 0},
      {"a delay with a record", {"1_a_b_1#"}, 200, 2000, 10000, true, 40000, 1},
      {"a quit interval shorter than the upload interval",
       {"1_a_b_1#"},
       200,
       5000,
       3000,
       false,
       3000,
       0},
      {"intervals of 0 act as 10 ms", {}, 200, 0, 0, false, 10, 0},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const char* r : c.records) ASSERT_EQ(0, mkdir(root.Path(r).c_str(), 0700));
    status = c.serverStatus;
    // The server and its request list are shared by the rows, so each row counts from here.
    size_t before = server.Requests().size();
    ProbeOptions o = Options(Url());
    o.uploadIntervalMs = c.uploadMs;
    o.quitIntervalMs = c.quitMs;
    o.delay = c.delay;
    FakeClock clock;
    // Run returns only when the quit interval is over; on the fake clock even the 40000 ms row
    // passes without real waiting.
    CFileUploader(o, root.Path() + "/", clock).Run();
    EXPECT_EQ(c.endsAt, clock.now) << c.what;
    EXPECT_EQ(c.requests, server.Requests().size() - before) << c.what;
  }
}

TEST_F(Upload, RunsAsASingleInstanceAndEndsWithZero) {
  AddRecord(kRecord, "dump");
  std::vector<std::string> args{"uploadurl:" + Url(), "threadid:7"};
  // Holding the event under the probe's instance name stands for a running probe. RunProbe then
  // returns 0 at once, with the clock unmoved and the record untouched.
  HANDLE other = CreateEventW(nullptr, FALSE, FALSE, perf::probe::kInstanceEventName);
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(0, perf::probe::RunProbe(args, clock, Root()));
  EXPECT_EQ(0, clock.now);
  EXPECT_EQ(0u, server.Requests().size());
  // Another program holds it as well: the probe program itself ends at once.
  EXPECT_EQ(0, RunProgram({TestBinaryFolder() + "TavlenProbe", "uploadurl:" + Url()}, 30000));
  EXPECT_TRUE(Exists(Root() + kRecord));
  // A named event lasts until its last handle is closed, so the next RunProbe can become the
  // single instance only after this.
  CloseHandle(other);

  EXPECT_EQ(0, perf::probe::RunProbe(args, clock, Root()));
  // The record is handled at 2000, the default upload interval, and the default quit interval of
  // 10000 follows.
  EXPECT_EQ(12000, clock.now);
  EXPECT_EQ(1u, server.Requests().size());
  EXPECT_FALSE(Exists(Root() + kRecord));
}

}  // namespace
