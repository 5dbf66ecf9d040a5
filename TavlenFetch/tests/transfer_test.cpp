// Transfers against a loopback server: synchronous and asynchronous requests, what is sent on the
// wire, results on the starting thread, downloads through the partial file with resume, the
// failures that are retried and those that are reported.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cerrno>
#include <future>
#include <fcntl.h>
#include <sys/stat.h>

#include "TavlenFetch/CurlGlobal.h"
#include "TavlenFetch/FetchServices.h"
#include "fetch_fixture.h"
#include "http_test_server.h"

using namespace fetchtest;

namespace {

// Requests that wait at the server until the test lets them go.
class Gate {
 public:
  // Counts the arrival first, then blocks until Open. Once the gate is open, later calls return at
  // once with their reply.
  Reply Hold(const Reply& reply) {
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_waiting;
    // Must be notify_all: WaitFor and other held requests sleep on the same condition, and waking
    // just one of them could miss the test.
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
    return reply;
  }
  // Waits until n requests have arrived. The count never goes down, so it means arrivals since the
  // gate was made, not those blocked now. Gives false after kWait, so a lost request fails the
  // test rather than hanging it.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, kWait, [&] { return m_waiting >= n; });
  }
  // There is no way back to closed: a test that needs a second hold needs a second Gate.
  void Open() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_waiting = 0;
  bool m_open = false;
};

// Gives each test a loopback server, a folder and a delivery thread. Fixed paths cover the common
// answers, and a test sets route for the rest.
class Transfers : public ::testing::Test {
 protected:
  // A test that failed with requests still held must not leave the server waiting for them.
  void TearDown() override { gate.Open(); }

  // The fixed paths are tried before route, so /hello, /echo and /hold keep their meaning in a
  // test that sets its own. For /status/503, substr(8) leaves "503", which becomes the status.
  Reply Route(const Request& r) {
    if (r.target.rfind("/status/", 0) == 0) return Respond(std::stoi(r.target.substr(8)), "s");
    if (r.target == "/hello") return Respond(200, "hello world", "X-Test: yes\r\n");
    if (r.target == "/echo") return Respond(200, r.body);
    if (r.target == "/hold") return gate.Hold(Respond(200, "held"));
    if (r.target.size() >= 7 && r.target.compare(r.target.size() - 7, 7, "/secret") == 0)
      return Respond(200, "ok", "Set-Cookie: id=SECRET-SET\r\n");
    if (route) return route(r);
    return Respond(404, "no");
  }

  // Declared before server, whose handler uses gate and route through this: members go in reverse
  // order, so the server is gone before either of them.
  Gate gate;
  // Set it before the first request that needs it; while it is empty, unknown paths get 404.
  std::function<Reply(const Request&)> route;
  TempDir dir;
  HttpTestServer server{[this](const Request& r) { return Route(r); }};
  DeliveryThread delivery;
};

TEST_F(Transfers, SyncGetGivesStatusBodyHeadersAndPeer) {
  ZENTHTTPRESPONSE r =
      ZentSyncGet(server.Url("/hello").c_str(), "X-Asked: 1\r\n", nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(200, ZentGetHttpCode(r));
  EXPECT_TRUE(ZentIsSuccess(r));
  EXPECT_EQ(0, ZentGetErrorCode(r));
  EXPECT_EQ("hello world", std::string(ZentGetHttpBody(r), ZentGetHttpBodyLen(r)));
  // The server sent X-Test, so this also checks that header names are matched without regard to
  // case.
  EXPECT_STREQ("yes", ZentGetHttpHeader(r, "x-test"));
  EXPECT_STREQ("127.0.0.1", ZentGetPrimaryIP(r));
  // A result kept in memory has no file name, and the getter says so with null.
  EXPECT_EQ(nullptr, ZentGetHttpFilename(r));
  EXPECT_EQ("1", server.Requests().back().Header("X-Asked"));
}

TEST_F(Transfers, StatusesOfTheServerBecomeSuccessOrErrorCodes) {
  // Success and error code are separate answers: 204 and 399 are not successes, yet their code is
  // 0, while 304 is a success. 416 and 506 have no code of their own here and share 515599.
  const struct {
    int status;
    bool success;
    int code;
  } cases[] = {{200, true, 0},       {204, false, 0},      {304, true, 0},
               {399, false, 0},      {404, false, 515504}, {415, false, 515515},
               {416, false, 515599}, {449, false, 515516}, {500, false, 515517},
               {505, false, 515522}, {506, false, 515599}};
  for (const auto& c : cases) {
    ZENTHTTPRESPONSE r = ZentSyncGet(server.Url("/status/" + std::to_string(c.status)).c_str(),
                                     nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(c.status, ZentGetHttpCode(r));
    EXPECT_EQ(c.success, ZentIsSuccess(r) != 0) << c.status;
    EXPECT_EQ(c.code, ZentGetErrorCode(r)) << c.status;
  }
}

TEST_F(Transfers, PostBodiesGoOnTheWireAsGivenAndAsyncPostsCopyThem) {
  const std::string body = "a=1&b=two\0three";
  ZENTHTTPRESPONSE r =
      ZentSyncPost(server.Url("/echo").c_str(), "Content-Type: text/plain", body.data(),
                   static_cast<int32_t>(body.size()), nullptr, nullptr, nullptr);
  EXPECT_EQ(body, std::string(ZentGetHttpBody(r), ZentGetHttpBodyLen(r)));
  Request sent = server.Requests().back();
  EXPECT_EQ("POST", sent.method);
  EXPECT_EQ(body, sent.body);
  EXPECT_EQ(std::to_string(body.size()), sent.Header("Content-Length"));
  EXPECT_EQ("text/plain", sent.Header("Content-Type"));

  // The echo returns what was really sent, so the body of the result and the server's record must
  // agree.
  std::string buffer = "copied before return";
  Completion done;
  ASSERT_NE(0, ZentAsyncPost(server.Url("/echo").c_str(), nullptr, buffer.data(),
                             static_cast<int32_t>(buffer.size()), done.Object(), nullptr, nullptr,
                             nullptr, true));
  // Overwrites the caller's buffer as soon as the call is back. If the task had kept the pointer,
  // the server could receive X's in place of the text.
  buffer.assign(buffer.size(), 'X');
  Outcome o = done.Wait();
  EXPECT_EQ("copied before return", o.body);
  EXPECT_EQ("copied before return", server.Requests().back().body);
}

TEST_F(Transfers, FormsCarryValuesAndStreamedFilesUnderTheirLastPathComponent) {
  // The length is given because the content has a zero byte inside: 4 letters, 3 control bytes and
  // 5 characters of " dump" make 12.
  WriteFile(dir.Path("hung.dmp"), std::string("MDMP\0\x01\x02 dump", 12));
  ZENTHTTPFORM form = ZentCreateForm();
  ZentFormAddValue(form, "version", "3.0.0.688");
  ZentFormAddValue(form, "empty", "");  // empty values add nothing
  // Given as a full path; the part sent below must carry hung.dmp alone, without the folder.
  ZentFormAddFile(form, "dump", dir.WPath("hung.dmp").c_str());
  ZENTHTTPRESPONSE r =
      ZentSyncPostForm(server.Url("/echo").c_str(), nullptr, form, nullptr, nullptr, nullptr);
  EXPECT_TRUE(ZentIsSuccess(r));
  Request sent = server.Requests().back();
  EXPECT_EQ("POST", sent.method);
  EXPECT_NE(std::string::npos, sent.Header("Content-Type").find("multipart/form-data; boundary="));
  // The blank line straight after the name shows that a plain value is sent with no further part
  // headers.
  EXPECT_NE(
      std::string::npos,
      sent.body.find("Content-Disposition: form-data; name=\"version\"\r\n\r\n3.0.0.688\r\n"));
  EXPECT_EQ(std::string::npos, sent.body.find("name=\"empty\""));
  EXPECT_NE(
      std::string::npos,
      sent.body.find("Content-Disposition: form-data; name=\"dump\"; filename=\"hung.dmp\"\r\n"));
  // Looks for the content between the blank line and the closing line break, 4 + 12 + 2 = 18
  // bytes, so nothing was cut at the zero byte or added around it.
  EXPECT_NE(std::string::npos, sent.body.find(std::string("\r\n\r\nMDMP\0\x01\x02 dump\r\n", 18)));

  // The same form, handed over to an asynchronous post, is sent the same way and freed by it.
  Completion done;
  // No ZentDeleteForm follows: after a non-zero id the form belongs to the task, and deleting it
  // here would free it twice.
  ASSERT_NE(0, ZentAsyncPostForm(server.Url("/echo").c_str(), nullptr, form, done.Object(), true,
                                 nullptr, nullptr, nullptr));
  EXPECT_TRUE(done.Wait().success);
  EXPECT_NE(std::string::npos,
            server.Requests().back().body.find(std::string("MDMP\0\x01\x02 dump", 12)));
}

TEST_F(Transfers, ResultsArriveOnceOnTheStartingThreadUnderIdsCountedFromOne) {
  // Ids run on through the process, so without this reset the numbers below would depend on which
  // tests ran before.
  Http::Base::SetLastTaskIdForTesting(0);
  Completion first, second;
  int32_t id1 = ZentAsyncGet(server.Url("/hello").c_str(), nullptr, first.Object(), nullptr,
                             nullptr, nullptr, true);
  // Differs from the first request in its last flag and its failing status; neither changes the
  // thread on which the result arrives.
  int32_t id2 = ZentAsyncGet(server.Url("/status/503").c_str(), nullptr, second.Object(), nullptr,
                             nullptr, nullptr, false);
  EXPECT_EQ(1, id1);
  EXPECT_EQ(2, id2);
  Outcome a = first.Wait(), b = second.Wait();
  // The id handed to the completion must be the one the starting call returned, as a caller has
  // nothing else to tell results apart.
  EXPECT_EQ(1, a.taskId);
  EXPECT_EQ("hello world", a.body);
  EXPECT_EQ(delivery.Id(), a.thread);
  EXPECT_EQ(2, b.taskId);
  EXPECT_EQ(515520, b.errorCode);
  EXPECT_EQ(delivery.Id(), b.thread);
}

// A start that returns 0 must leave the form alone. Three refusals are tried on one form: an
// invalidated completion, a null one and an empty URL. The form is then posted and deleted by the
// test, which would fail if any refusal had freed it.
TEST_F(Transfers, AFormPostWithoutAValidCompletionIsRefusedAndTheFormStaysTheCallers) {
  ZENTHTTPFORM form = ZentCreateForm();
  ZentFormAddValue(form, "a", "b");
  Completion unused;
  ZentMethod* invalid = unused.Object();
  invalid->Invalidate();
  EXPECT_EQ(0, ZentAsyncPostForm(server.Url("/echo").c_str(), nullptr, form, invalid, true, nullptr,
                                 nullptr, nullptr));
  EXPECT_EQ(0, ZentAsyncPostForm(server.Url("/echo").c_str(), nullptr, form, nullptr, true, nullptr,
                                 nullptr, nullptr));
  EXPECT_EQ(0,
            ZentAsyncPostForm("", nullptr, form, unused.Object(), true, nullptr, nullptr, nullptr));
  // Still usable: nothing took it over.
  ZENTHTTPRESPONSE r =
      ZentSyncPostForm(server.Url("/echo").c_str(), nullptr, form, nullptr, nullptr, nullptr);
  EXPECT_TRUE(ZentIsSuccess(r));
  ZentDeleteForm(form);
  // The one request is the synchronous post at the end; the refused calls sent nothing.
  EXPECT_TRUE(server.Requests().size() == 1u);
}

// Four callbacks write into one log, so the order of its lines is the order in which the caller
// saw the events.
TEST_F(Transfers, EventsComeInOrderWithAFinalProgressJustBeforeTheCompletion) {
  const std::string body = Pattern(300000);
  route = [&](const Request&) { return Respond(200, body); };
  EventLog log;
  std::promise<void> finished;
  auto completion = new CompletionFn([&](int32_t id, ZENTHTTPRESPONSE r) {
    // Logged before the promise is set: the test reads the log as soon as the future is ready, and
    // the line must be there by then.
    log.Add("done");
    finished.set_value();
  });
  int32_t id = ZentAsyncDownload(
      server.Url("/file").c_str(), nullptr, dir.WPath("out.bin").c_str(), completion,
      new ProgressFn([&](int32_t, double total, double now, double, double, double, double) {
        // Sizes come as doubles; the cast drops the decimals that to_string would otherwise print.
        log.Add("progress " + std::to_string(static_cast<int64_t>(now)) + "/" +
                std::to_string(static_cast<int64_t>(total)));
      }),
      new FileNameFn(
          [&](int32_t, const wchar_t* name) { log.Add("name " + Http::Fs::Narrow(name)); }),
      new SizeFn([&](int32_t, int64_t total, int64_t offset) {
        log.Add("size " + std::to_string(total) + " " + std::to_string(offset));
      }),
      true);
  ASSERT_NE(0, id);
  ASSERT_EQ(std::future_status::ready, finished.get_future().wait_for(kWait));
  std::vector<std::string> events = log.Take();
  // The least possible is name, size, one progress and done. More progress lines may stand
  // between, so the end is checked from the back, and this guard keeps those indexes valid.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ("name out.bin", events[0]);
  // Total first, then the offset where the transfer starts: 0, as there was no partial file.
  EXPECT_EQ("size 300000 0", events[1]);
  EXPECT_EQ("progress 300000/300000", events[events.size() - 2]);
  EXPECT_EQ("done", events.back());
  EXPECT_EQ(body, ReadFile(dir.Path("out.bin")));
}

// The server sends the first 3000 of 5000 body bytes and then waits at a gate, which gives the
// test a moment in which the download is certainly unfinished.
TEST_F(Transfers, ADownloadFillsThePartialFileAndRenamesItOnSuccess) {
  Gate half;
  const std::string body = Pattern(5000);
  route = [&](const Request&) {
    Reply r = Respond(200, body);
    r.stream = [&](const std::function<bool(const char*, size_t)>&) {};
    r.cutAfter = r.bytes.size() - 2000;  // hold the rest back until the test has looked
    std::string rest = r.bytes.substr(r.cutAfter);
    // Takes rest by value, as the reply is sent after this handler has returned; half lives in the
    // test and may be held by reference.
    r.stream = [&half, rest](const std::function<bool(const char*, size_t)>& send) {
      half.Hold(Reply());
      send(rest.data(), rest.size());
    };
    // The cut served only to measure off the rest. It is taken back so that the connection stays
    // open, and bytes keeps the headers and the first 3000 bytes of the body.
    r.cutAfter = std::string::npos;
    r.bytes.resize(r.bytes.size() - 2000);
    return r;
  };
  Completion done;
  const std::wstring target = dir.WPath("file.bin");
  ASSERT_NE(0, ZentAsyncDownload(server.Url("/file").c_str(), nullptr, target.c_str(),
                                 done.Object(), nullptr, nullptr, nullptr, true));
  // Reaching the gate means that the server has got to the held part of its answer.
  ASSERT_TRUE(half.WaitFor(1));
  // Bytes arrive in the partial file; the target does not exist yet.
  for (int i = 0; i < 1000 && !Exists(dir.Path("file.bin.wtf")); ++i) std::this_thread::yield();
  EXPECT_TRUE(Exists(dir.Path("file.bin.wtf")));
  // A file under the final name has to mean a complete one, so it must not appear while bytes are
  // still missing.
  EXPECT_FALSE(Exists(dir.Path("file.bin")));
  half.Open();
  Outcome o = done.Wait();
  EXPECT_TRUE(o.success);
  // The bytes went to the file; the result holds the name in place of a body.
  EXPECT_FALSE(o.hasBody);
  EXPECT_EQ(target, o.fileName);
  EXPECT_EQ(body, ReadFile(dir.Path("file.bin")));
  EXPECT_FALSE(Exists(dir.Path("file.bin.wtf")));
}

TEST_F(Transfers, ABigFileDownloadResumesFromItsPartialFileWithARangeRequest) {
  const std::string body = Pattern(5000);
  // Answers 206 only to the exact range expected. A request with a wrong offset gets the full 200,
  // and the checks on status and range below then fail.
  route = [&](const Request& r) {
    if (r.Header("Range") != "bytes=1000-") return Respond(200, body);
    return Respond(206, body.substr(1000), "Content-Range: bytes 1000-4999/5000\r\n");
  };
  // Left as if by an earlier run: the length of this file, 1000, is what the Range header must
  // start from.
  WriteFile(dir.Path("big.bin.wtf"), body.substr(0, 1000));
  EventLog log;
  Completion done;
  ASSERT_NE(
      0, ZentBigFileAsyncDownload(
             server.Url("/big").c_str(), nullptr, dir.WPath("big.bin").c_str(), done.Object(),
             new ProgressFn([&](int32_t, double total, double now, double, double, double, double) {
               log.Add("progress " + std::to_string(static_cast<int64_t>(now)) + "/" +
                       std::to_string(static_cast<int64_t>(total)));
             }),
             nullptr, new SizeFn([&](int32_t, int64_t total, int64_t offset) {
               log.Add("size " + std::to_string(total) + " " + std::to_string(offset));
             }),
             true, false));
  Outcome o = done.Wait();
  EXPECT_TRUE(o.success);
  EXPECT_EQ(206, o.status);
  EXPECT_EQ("bytes 1000-4999/5000", o.contentRange);
  // A range without an end asks for everything from byte 1000 on.
  EXPECT_EQ("bytes=1000-", server.Requests().back().Header("Range"));
  EXPECT_EQ(body, ReadFile(dir.Path("big.bin")));
  EXPECT_FALSE(Exists(dir.Path("big.bin.wtf")));
  std::vector<std::string> events = log.Take();
  ASSERT_FALSE(events.empty());
  // The total is that of the whole file, 5000, not the 4000 bytes still to come; the offset tells
  // how much was there already.
  EXPECT_EQ("size 5000 1000", events.front());
  // Progress counts the resumed bytes too: 1000 from the partial file and 4000 received.
  EXPECT_EQ("progress 5000/5000", events.back());
}

TEST_F(Transfers, ADownloadCutShortByTheServerResumesWithoutTheCallerSeeingIt) {
  const std::string body = Pattern(5000);
  // The first request, without a range, is cut short; the repeat asks for a range and gets the
  // remainder.
  route = [&](const Request& r) {
    const std::string range = r.Header("Range");
    if (range.empty()) {
      Reply cut = Respond(200, body);
      // bytes holds headers and body together, so taking 4000 off the end leaves all headers and
      // 5000 - 4000 = 1000 bytes of body.
      cut.cutAfter = cut.bytes.size() - 4000;  // 1000 bytes of the body, then the connection ends
      return cut;
    }
    // substr(6) drops "bytes=", leaving "1000-"; stoul stops at the dash and gives 1000.
    size_t from = std::stoul(range.substr(6));
    return Respond(206, body.substr(from),
                   "Content-Range: bytes " + std::to_string(from) + "-4999/5000\r\n");
  };
  Completion done;
  ASSERT_NE(
      0, ZentBigFileAsyncDownload(server.Url("/cut").c_str(), nullptr, dir.WPath("cut.bin").c_str(),
                                  done.Object(), nullptr, nullptr, nullptr, true, true));
  Outcome o = done.Wait();
  EXPECT_TRUE(o.success) << o.transferCode;
  EXPECT_EQ(body, ReadFile(dir.Path("cut.bin")));
  ASSERT_EQ(2u, server.Requests().size());
  // The repeat begins after the 1000 bytes that arrived, so they were kept in the partial file and
  // counted.
  EXPECT_EQ("bytes=1000-", server.Requests()[1].Header("Range"));
}

// A 200 to a range request carries the file from its first byte, and appending that to the partial
// file would spoil it. The task has to drop what it has and ask again without a range.
TEST_F(Transfers, AServerThatIgnoresTheRangeRestartsTheDownloadFromZero) {
  const std::string body = Pattern(3000);
  route = [&](const Request&) { return Respond(200, body); };
  // Filler in place of the real beginning, so any old byte that survives shows in the comparison
  // of the finished file.
  WriteFile(dir.Path("norange.bin.wtf"), std::string(1000, 'x'));
  EventLog log;
  Completion done;
  ASSERT_NE(
      0, ZentBigFileAsyncDownload(server.Url("/norange").c_str(), nullptr,
                                  dir.WPath("norange.bin").c_str(), done.Object(), nullptr, nullptr,
                                  new SizeFn([&](int32_t, int64_t total, int64_t offset) {
                                    log.Add(std::to_string(total) + " " + std::to_string(offset));
                                  }),
                                  true, false));
  Outcome o = done.Wait();
  EXPECT_TRUE(o.success) << o.transferCode;
  EXPECT_EQ(body, ReadFile(dir.Path("norange.bin")));
  std::vector<Request> sent = server.Requests();
  // The first request, with the range, got a 200; the second asks for the whole file and is the
  // one that fills it.
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("bytes=1000-", sent[0].Header("Range"));
  EXPECT_EQ("", sent[1].Header("Range"));
  ASSERT_FALSE(log.Take().empty());
  EXPECT_EQ("3000 0", log.Take().back());
}

// Cancels after 1000 bytes have arrived, while the server still holds the other 4000 at the gate,
// so the transfer cannot finish by itself first.
TEST_F(Transfers, ACancelledDownloadKeepsItsPartialFileAndCallsNothing) {
  const std::string body = Pattern(5000);
  route = [&](const Request&) {
    Reply r = Respond(200, body);
    r.bytes.resize(r.bytes.size() - 4000);  // 1000 bytes, then wait for the gate
    std::string rest = body.substr(1000);
    // Copies rest, since this runs after the handler has returned.
    r.stream = [this, rest](const std::function<bool(const char*, size_t)>& send) {
      gate.Hold(Reply());
      send(rest.data(), rest.size());
    };
    return r;
  };
  Completion cancelled;
  // Shared, because the progress callback belongs to the download and is not tied to the life of
  // this test's locals.
  auto arrived = std::make_shared<std::promise<void>>();
  auto seen = std::make_shared<bool>(false);
  int32_t id = ZentBigFileAsyncDownload(
      server.Url("/slow").c_str(), nullptr, dir.WPath("slow.bin").c_str(), cancelled.Object(),
      new ProgressFn([arrived, seen](int32_t, double, double now, double, double, double, double) {
        // Progress may be reported again at 1000 bytes, and setting a promise twice throws, so
        // seen lets only the first report through.
        if (now >= 1000 && !*seen) {
          *seen = true;
          arrived->set_value();
        }
      }),
      nullptr, nullptr, true, true);
  ASSERT_EQ(std::future_status::ready, arrived->get_future().wait_for(kWait));
  // Called from the test's thread with the transfer still open; the read below follows at once,
  // with no wait for the worker.
  ZentBigFileAsyncCancelDownload(id, true);
  // The partial file is closed at once: all that arrived is in it.
  EXPECT_EQ(body.substr(0, 1000), ReadFile(dir.Path("slow.bin.wtf")));
  gate.Open();
  Completion after;
  // A second download that completes shows that the service goes on after the cancel. /hello is a
  // fixed path, so the held route does not catch it.
  ASSERT_NE(0, ZentBigFileAsyncDownload(server.Url("/hello").c_str(), nullptr,
                                        dir.WPath("after.bin").c_str(), after.Object(), nullptr,
                                        nullptr, nullptr, true, true));
  EXPECT_TRUE(after.Wait().success);
  // An empty job sent through the delivery thread gives a completion queued before it the chance
  // to run, so its absence below means something.
  delivery.Run([] {});
  // A wait of zero seconds only looks: timeout means that the promise was never set.
  EXPECT_EQ(std::future_status::timeout, cancelled.future.wait_for(std::chrono::seconds(0)));
  EXPECT_FALSE(Exists(dir.Path("slow.bin")));
  EXPECT_TRUE(Exists(dir.Path("slow.bin.wtf")));
}

TEST_F(Transfers, ResetDeletesAPartialFileOnlyWhenItHasAtLeastTheGivenSize) {
  // The partial file has 1000 bytes in each round. A limit of 1001 keeps it and exactly 1000
  // deletes it; zero and negative limits are met by every file.
  const struct {
    int64_t size;
    bool deleted;
  } cases[] = {{1001, false}, {1000, true}, {0, true}, {-5, true}};
  for (const auto& c : cases) {
    // Written anew each time, as the round before may have deleted it.
    WriteFile(dir.Path("r.bin.wtf"), std::string(1000, 'p'));
    ZentBigFileResetDownload(dir.WPath("r.bin").c_str(), c.size);
    EXPECT_EQ(c.deleted, !Exists(dir.Path("r.bin.wtf"))) << c.size;
  }
  WriteFile(dir.Path("r.bin"), "the target itself is never touched");
  ::remove(dir.Path("r.bin.wtf").c_str());
  // Only the target is left now, so a reset that fell back to it would be caught.
  ZentBigFileResetDownload(dir.WPath("r.bin").c_str(), 0);
  EXPECT_TRUE(Exists(dir.Path("r.bin")));
  mkdir(dir.Path("d.wtf").c_str(), 0700);  // a folder is left alone
  ZentBigFileResetDownload(dir.WPath("d").c_str(), 0);
  EXPECT_TRUE(Exists(dir.Path("d.wtf")));
}

// All bytes arrive, and the failure comes at the very end, when the partial file is to be renamed
// to a name that a folder holds.
TEST_F(Transfers, ADownloadThatCannotTakeItsNameIsAFailure) {
  route = [&](const Request&) { return Respond(200, Pattern(100)); };
  mkdir(dir.Path("taken").c_str(), 0700);  // a folder with something in it holds the name
  WriteFile(dir.Path("taken/inside"), "x");
  Completion done;
  ASSERT_NE(0, ZentAsyncDownload(server.Url("/f").c_str(), nullptr, dir.WPath("taken").c_str(),
                                 done.Object(), nullptr, nullptr, nullptr, true));
  Outcome o = done.Wait();
  EXPECT_FALSE(o.success);
  // The server did its part, so the status stays 200 beside the failed transfer; a caller cannot
  // judge a download by the status alone.
  EXPECT_EQ(200, o.status);
  EXPECT_EQ(23, o.transferCode);
  // Renaming a file onto a folder fails with EISDIR, and that errno is passed on as the sub-error.
  EXPECT_EQ(EISDIR, o.subError);
  EXPECT_EQ(515014, o.errorCode);
  EXPECT_EQ(Pattern(100), ReadFile(dir.Path("taken.wtf")));  // the bytes are kept for a retry
}

// A path whose opening for writing is refused for lack of access, also when the tests run as root;
// empty when none is found.
std::string UnwritablePath(const TempDir& dir) {
  const std::string readOnly = dir.Path("read-only");
  WriteFile(readOnly, "x");
  // Enough to stop an ordinary user, but root may write to a read-only file, hence the two kernel
  // files tried after it.
  chmod(readOnly.c_str(), 0444);
  for (const std::string& path :
       {readOnly, std::string("/sys/kernel/notes"), std::string("/proc/1/environ")}) {
    // Tries the open itself instead of reading permission bits, since only the result tells what
    // holds for the current user.
    int fd = open(path.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
    // Other errors, such as a path that does not exist, do not count: the caller expects EACCES
    // and would compare against the wrong code.
    if (fd < 0 && errno == EACCES) return path;
  }
  return std::string();
}

TEST_F(Transfers, APartialFileThatCannotBeWrittenGivesDiskFullOrAccessDenied) {
  // The expected numbers are the transfer code, the errno behind it and the error code of the
  // library, in this order.
  struct Case {
    std::string device;  // what the partial file's name leads to
    size_t size;
    int transfer, sub, code;
  };
  std::vector<Case> cases = {
      {"/dev/full", 100000, 24, ENOSPC, 510045},  // a write fails
      {"/dev/full", 100, 24, ENOSPC, 510045},     // only the final flush fails
  };
  const std::string unwritable = UnwritablePath(dir);  // cannot be opened for writing
  // Left out when no such path was found, so the test still runs with the disk-full cases.
  if (!unwritable.empty()) cases.push_back({unwritable, 100, 29, EACCES, 515027});
  int n = 0;
  for (const auto& c : cases) {
    // A new name per round, as the link of the round before is still in the folder.
    const std::string name = "w" + std::to_string(n++);
    // The download opens its partial file by name and follows the link. Writes to /dev/full fail
    // with ENOSPC, so no disk has to be filled.
    ASSERT_EQ(0, symlink(c.device.c_str(), dir.Path(name + ".wtf").c_str()));
    route = [&](const Request&) { return Respond(200, Pattern(c.size)); };
    Completion done;
    ASSERT_NE(0, ZentAsyncDownload(server.Url("/w").c_str(), nullptr, dir.WPath(name).c_str(),
                                   done.Object(), nullptr, nullptr, nullptr, true));
    Outcome o = done.Wait();
    EXPECT_FALSE(o.success) << c.device << " " << c.size;
    EXPECT_EQ(c.transfer, o.transferCode) << c.device << " " << c.size;
    EXPECT_EQ(c.sub, o.subError) << c.device << " " << c.size;
    EXPECT_EQ(c.code, o.errorCode) << c.device << " " << c.size;
    // A failed write must not leave anything under the final name.
    EXPECT_FALSE(Exists(dir.Path(name)));
  }
}

// A request kept in memory starts over where a file download would resume, so the bytes of the
// broken attempt have to be thrown away.
TEST_F(Transfers, ADataRequestCutShortIsRepeatedWithoutKeepingTheFirstAttemptsBytes) {
  const std::string body = Pattern(5000);
  int calls = 0;
  route = [&](const Request&) {
    Reply r = Respond(200, body);
    // Only the first call is cut. Were its 1000 bytes kept, the result would have 6000 instead of
    // 5000.
    if (calls++ == 0) r.cutAfter = r.bytes.size() - 4000;  // 1000 bytes, then the connection ends
    return r;
  };
  Completion done;
  ASSERT_NE(0, ZentAsyncGet(server.Url("/data").c_str(), nullptr, done.Object(), nullptr, nullptr,
                            nullptr, true));
  Outcome o = done.Wait();
  EXPECT_TRUE(o.success) << o.transferCode;
  // Compared before the contents, as a wrong length says at once whether bytes were kept or lost.
  EXPECT_EQ(body.size(), o.body.size());
  EXPECT_EQ(body, o.body);
  EXPECT_EQ(2, calls);
}

// The server never gives an answer, so the test ends only because the repeats are limited.
TEST_F(Transfers, EmptyRepliesAreRetriedOnlyAFewTimes) {
  route = [&](const Request&) {
    Reply nothing;
    nothing.close = true;  // the connection ends without a byte of answer
    return nothing;
  };
  Completion done;
  ASSERT_NE(0, ZentAsyncGet(server.Url("/nothing").c_str(), nullptr, done.Object(), nullptr,
                            nullptr, nullptr, true));
  Outcome o = done.Wait();
  // libcurl's code for a server that returned nothing.
  EXPECT_EQ(52, o.transferCode);
  EXPECT_EQ(515025, o.errorCode);
  // The first attempt and then the allowed repeats, counted at the server.
  EXPECT_EQ(1 + Http::Base::HttpService::kMaxResumeRetries,
            static_cast<int>(server.Requests().size()));
}

// A repeated POST sends its whole body again: the server reads every byte it was promised
// before it answers, and echoes what it got.
TEST_F(Transfers, APostRepeatedAfterAnEmptyOrCutReplySendsItsWholeBodyAgain) {
  const std::string body = Pattern(70000);  // more than one read of the body
  const struct {
    const char* name;
    bool cut;  // the first answer stops inside its body, else it is empty
  } cases[] = {{"empty", false}, {"cut", true}};
  for (const auto& c : cases) {
    // Starts again for each case, so that the first answer of each is the broken one.
    int calls = 0;
    route = [&](const Request& r) {
      Reply reply = Respond(200, r.body);
      if (calls++ == 0) {
        if (c.cut) {
          // Total size less the body is the length of the headers; adding 10 ends the answer ten
          // bytes into the body.
          reply.cutAfter = reply.bytes.size() - r.body.size() + 10;
        } else {
          reply.bytes.clear();
          reply.close = true;
        }
      }
      return reply;
    };
    // The server's list grows over both cases, so each looks only at the two requests added after
    // this point.
    const size_t before = server.Requests().size();
    Completion done;
    ASSERT_NE(0, ZentAsyncPost(server.Url("/post-once").c_str(), nullptr, body.data(),
                               static_cast<int32_t>(body.size()), done.Object(), nullptr, nullptr,
                               nullptr, true));
    Outcome o = done.Wait();
    EXPECT_TRUE(o.success) << c.name << " " << o.transferCode;
    EXPECT_EQ(2, calls) << c.name;
    // Compared inside EXPECT_TRUE, so a failure prints sizes and not 70000 bytes twice.
    EXPECT_TRUE(o.body == body) << c.name << ": " << o.body.size() << " bytes echoed";
    std::vector<Request> sent = server.Requests();
    ASSERT_EQ(before + 2, sent.size()) << c.name;
    // Looks at the repeat as well as the first attempt: a body source not wound back to its start
    // would show as a short or empty second body.
    for (size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(std::to_string(body.size()), sent[i].Header("Content-Length")) << c.name;
      EXPECT_TRUE(sent[i].body == body) << c.name << " attempt " << i - before;
    }
  }
}

TEST_F(Transfers, RefusedConnectionsAreTriedFiveTimesInAllBeforeTheyFail) {
  // Finds a port that refuses connections: binding with port 0 lets the system choose a free one,
  // getsockname reads it back, and the socket is closed again.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  close(probe);  // nothing listens on this port now
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  Completion done;
  auto start = std::chrono::steady_clock::now();
  ASSERT_NE(0, ZentAsyncGet(url.c_str(), nullptr, done.Object(), nullptr, nullptr, nullptr, true));
  Outcome o = done.Wait();
  // libcurl's code for a connection that could not be made; with no answer, the status below stays
  // 0.
  EXPECT_EQ(7, o.transferCode);
  EXPECT_EQ(515004, o.errorCode);
  EXPECT_EQ(0, o.status);
  // Each of the four repeats comes 10 ms after a failure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

TEST_F(Transfers, OnABusyLoopAllNameAndSizeEventsComeBeforeAnyCompletion) {
  auto* normal = Http::Base::NormalServiceForTesting();
  EventLog log;
  // Sized once and never grown, as the callbacks below keep references to its elements.
  std::vector<Completion> done(10);
  // Starts the requests on the delivery thread and keeps it busy, so no event can be delivered
  // before all ten tasks have ended.
  delivery.Run([&] {
    for (Completion& c : done)
      ASSERT_NE(0, ZentAsyncGet(
                       server.Url("/hello").c_str(), nullptr,
                       new CompletionFn([&log, &c](int32_t id, ZENTHTTPRESPONSE r) {
                         // Logs first and then fulfils the promise, so that every "done" is in the
                         // log when the last Wait returns.
                         log.Add("done");
                         c.promise->set_value(Read(id, r));
                       }),
                       nullptr, new FileNameFn([&](int32_t, const wchar_t*) { log.Add("name"); }),
                       new SizeFn([&](int32_t, int64_t, int64_t) { log.Add("size"); }), true));
    // The loop is held until every task has ended and queued its events.
    while (normal->RunningCount() != 0 || normal->PendingCount() != 0) std::this_thread::yield();
  });
  for (Completion& c : done) c.Wait();
  std::vector<std::string> events = log.Take();
  // Ten requests with a name, a size and a completion each: 30 events, of which the first 20 must
  // be names and sizes.
  ASSERT_EQ(30u, events.size());
  for (size_t i = 0; i < 20; ++i) EXPECT_NE("done", events[i]) << i;
  for (size_t i = 20; i < 30; ++i) EXPECT_EQ("done", events[i]) << i;
}

// Cancels at two different moments: while the task still waits in the queue, and after it has
// ended but before its result is delivered.
TEST_F(Transfers, ACancelledTaskNeverCallsItsCompletion) {
  auto* normal = Http::Base::NormalServiceForTesting();
  // With a single worker, the held request occupies it and the next one has to stay in the queue.
  ZentSetMaxThread(1);
  Completion held, pending, later;
  ASSERT_NE(0, ZentAsyncGet(server.Url("/hold").c_str(), nullptr, held.Object(), nullptr, nullptr,
                            nullptr, true));
  // Without this wait the first request could itself still be pending, and the count below would
  // be 2.
  ASSERT_TRUE(gate.WaitFor(1));
  int32_t cancelled = ZentAsyncGet(server.Url("/hello").c_str(), nullptr, pending.Object(), nullptr,
                                   nullptr, nullptr, true);
  EXPECT_EQ(1, normal->PendingCount());
  ZentAsyncCancel(cancelled);
  // The cancel takes the task out of the queue before it returns, with the worker still busy.
  EXPECT_EQ(0, normal->PendingCount());
  gate.Open();
  EXPECT_EQ("held", held.Wait().body);

  // Finished, but not yet delivered: the loop is busy while the task ends and is cancelled.
  delivery.Run([&] {
    int32_t id = ZentAsyncGet(server.Url("/hello").c_str(), nullptr, later.Object(), nullptr,
                              nullptr, nullptr, true);
    while (normal->RunningCount() != 0 || normal->PendingCount() != 0) std::this_thread::yield();
    // The task has ended, but its result cannot be delivered while this job occupies the delivery
    // thread; the cancel must still stop it.
    ZentAsyncCancel(id);
  });
  Completion last;
  ASSERT_NE(0, ZentAsyncGet(server.Url("/hello").c_str(), nullptr, last.Object(), nullptr, nullptr,
                            nullptr, true));
  // A later request has been delivered by now, and the empty job follows it, so a completion that
  // slipped through would have set its promise.
  last.Wait();
  delivery.Run([] {});
  EXPECT_EQ(std::future_status::timeout, pending.future.wait_for(std::chrono::seconds(0)));
  EXPECT_EQ(std::future_status::timeout, later.future.wait_for(std::chrono::seconds(0)));
}

TEST_F(Transfers, WorkersGrowWithTheQueueUpToTheLimits) {
  auto* normal = Http::Base::NormalServiceForTesting();
  // Zero and negative limits must not take effect, as no worker could then run; the limit reads 15
  // after both.
  ZentSetMaxThread(0);
  ZentSetMaxThread(-3);
  EXPECT_EQ(15, normal->MaxThreads());
  // One more than the limit, so exactly one task has to wait.
  std::vector<Completion> done(16);
  for (Completion& c : done)
    ASSERT_NE(0, ZentAsyncGet(server.Url("/hold").c_str(), nullptr, c.Object(), nullptr, nullptr,
                              nullptr, true));
  // Every held request keeps a worker busy, so 15 arrivals mean that all workers are in use and
  // the sixteenth task is pending.
  ASSERT_TRUE(gate.WaitFor(15));
  EXPECT_EQ(15, normal->ThreadCount());
  EXPECT_EQ(1, normal->PendingCount());
  gate.Open();
  for (Completion& c : done) EXPECT_EQ("held", c.Wait().body);
}

TEST_F(Transfers, SeveralTransfersPerWorkerStartASecondWorkerOnlyBeyondThem) {
  auto* normal = Http::Base::NormalServiceForTesting();
  // One worker may carry four transfers at once, so the fifth is the first to need another.
  ZentSetMaxTaskPerThread(4);
  std::vector<Completion> done(5);
  for (size_t i = 0; i < 4; ++i)
    ASSERT_NE(0, ZentAsyncGet(server.Url("/hold").c_str(), nullptr, done[i].Object(), nullptr,
                              nullptr, nullptr, true));
  // The four must be running before the fifth is started, so that the worker count is read with
  // the first worker exactly full.
  ASSERT_TRUE(gate.WaitFor(4));
  EXPECT_EQ(1, normal->ThreadCount());
  ASSERT_NE(0, ZentAsyncGet(server.Url("/hold").c_str(), nullptr, done[4].Object(), nullptr,
                            nullptr, nullptr, true));
  ASSERT_TRUE(gate.WaitFor(5));
  // Both workers are still alive here, as the gate holds all five transfers.
  EXPECT_EQ(2, normal->ThreadCount());
  gate.Open();
  for (Completion& c : done) EXPECT_EQ("held", c.Wait().body);
}

TEST_F(Transfers, AWorkerWithNothingToDoEndsAndTheNextTaskStartsAnother) {
  auto* normal = Http::Base::NormalServiceForTesting();
  // With no time to linger, the worker ends as soon as it has nothing to do, and the test need not
  // wait for a real timeout.
  normal->SetIdleHandleLifetimeForTesting(0);
  Completion first, second;
  ASSERT_NE(0, ZentAsyncGet(server.Url("/hello").c_str(), nullptr, first.Object(), nullptr, nullptr,
                            nullptr, true));
  first.Wait();
  while (normal->ThreadCount() != 0) std::this_thread::yield();
  // No worker is left at this point, so the task can finish only if a new one is started for it.
  ASSERT_NE(0, ZentAsyncGet(server.Url("/hello").c_str(), nullptr, second.Object(), nullptr,
                            nullptr, nullptr, true));
  EXPECT_EQ("hello world", second.Wait().body);
}

TEST_F(Transfers, NoCookieTokenOrPasswordReachesTheOutputOrTheHeaders) {
  // Empties the buffers before the switch, or output from before the test would land in the
  // capture.
  fflush(stdout);
  fflush(stderr);
  const std::string capture = dir.Path("out.txt");
  // Keeps copies of the real descriptors, to be put back before anything is checked.
  int saved1 = dup(1), saved2 = dup(2);
  FILE* f = fopen(capture.c_str(), "w");
  // Switching the descriptors themselves catches output however it is written, also that of
  // libraries which bypass stdout.
  dup2(fileno(f), 1);
  dup2(fileno(f), 2);
  ZentProxyInfo proxy = {};
  proxy.type = ZENT_PROXY_HTTP;
  // The test server plays the proxy. The name in the URL never has to resolve, as the request goes
  // to the proxy with the full URL as its target.
  snprintf(proxy.proxy, sizeof(proxy.proxy), "http://127.0.0.1:%d", server.Port());
  snprintf(proxy.userpwd, sizeof(proxy.userpwd), "user:SECRET-PASSWORD");
  TavlenFetchSetProxy(&proxy);
  ZENTHTTPRESPONSE r =
      ZentSyncGet("http://example.invalid/secret",
                  "Cookie: session=SECRET-COOKIE\r\nAuthorization: Bearer SECRET-TOKEN", nullptr,
                  nullptr, nullptr);
  Completion done;
  ZentAsyncGet("http://example.invalid/secret", "Cookie: s=SECRET-COOKIE", done.Object(), nullptr,
               nullptr, nullptr, true);
  Outcome o = done.Wait();
  // The proxy is set for the library, so it is cleared with an empty record before other tests
  // run.
  TavlenFetchSetProxy(&(proxy = ZentProxyInfo()));
  // Must come before the descriptors are restored: text still in the buffers belongs to the
  // capture.
  fflush(stdout);
  fflush(stderr);
  dup2(saved1, 1);
  dup2(saved2, 2);
  close(saved1);
  close(saved2);
  fclose(f);
  EXPECT_TRUE(ZentIsSuccess(r));
  EXPECT_TRUE(o.success);
  // The server did send this header; it must be withheld from the caller because it carries a
  // cookie.
  EXPECT_EQ(nullptr, ZentGetHttpHeader(r, "Set-Cookie"));
  // Each planted secret contains this word, so one search covers the cookies, the token and the
  // password.
  EXPECT_EQ(std::string::npos, ReadFile(capture).find("SECRET"));
  // The proxy got the credentials it was given.
  EXPECT_EQ("Basic dXNlcjpTRUNSRVQtUEFTU1dPUkQ=",
            server.Requests().front().Header("Proxy-Authorization"));
}

}  // namespace
