// The library's pure rules: the error-code map, header storage and lookup, the announced size of
// a download, task ids, the share lock, host resolution entries and calls before start-up.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include "TavlenFetch/CurlGlobal.h"
#include "TavlenFetch/FileSystem.h"
#include "TavlenFetch/HeaderStore.h"
#include "TavlenFetch/HttpRequest.h"
#include "TavlenFetch/HttpService.h"
#include "TavlenFetch/TavlenFetch.h"

using Http::Base::ExpectedTotal;
using Http::Base::HeaderStore;

// With transfer code 0 the HTTP status alone decides. The rows below 400 give 0, 400 to 415 fit
// 515500 plus the distance from 400 (404 gives 515504), 449 gives 515516, and 500 to 505 run from
// 515517 to 515522. The remaining rows, among them 416 and 600, share 515599.
TEST(ErrorMap, StatusesMapByRangeWhenTheTransferSucceeded) {
  const struct {
    int status;
    int code;
  } cases[] = {{0, 0},        {200, 0},      {304, 0},      {399, 0},      {400, 515500},
               {404, 515504}, {415, 515515}, {416, 515599}, {449, 515516}, {499, 515599},
               {500, 515517}, {505, 515522}, {506, 515599}, {600, 515599}};
  for (const auto& c : cases) EXPECT_EQ(c.code, ZentMapErrorCode(0, c.status)) << c.status;
}

// A transfer code other than 0 outranks the status, so each row is checked with 200 and with 404
// and must give the same answer. Codes 60, 89 and -1 share the fallback 515099. Code 24 is the one
// row whose result lies outside the 5150xx series.
TEST(ErrorMap, TransferCodesMapWhateverTheStatus) {
  const struct {
    int transfer;
    int code;
  } cases[] = {{1, 515000},  {6, 515003},  {7, 515004},  {18, 515017}, {23, 515014},
               {24, 510045}, {28, 515006}, {29, 515027}, {33, 515007}, {52, 515025},
               {56, 515011}, {60, 515099}, {88, 515022}, {89, 515099}, {-1, 515099}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, ZentMapErrorCode(c.transfer, 200)) << c.transfer;
    EXPECT_EQ(c.code, ZentMapErrorCode(c.transfer, 404)) << c.transfer;
  }
}

// The three blocks stand for two redirects and the final answer. A new status line discards what
// was stored before, so two lines remain: the last status line and Content-Type.
TEST(HeaderStore, KeepsOnlyTheLastResponseAndNeverASetCookieLine) {
  HeaderStore store;
  store.Add("HTTP/1.1 302 Found\r\nLocation: /a\r\nSet-Cookie: id=1\r\n\r\n");
  store.Add("HTTP/1.1 301 Moved\r\nLocation: /b\r\n\r\n");
  store.Add("HTTP/1.1 200 OK\r\nset-cookie: id=2\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(2u, store.LineCount());
  EXPECT_EQ(nullptr, store.Find("Location"));
  EXPECT_EQ(nullptr, store.Find("Set-Cookie"));
  EXPECT_STREQ("text/plain", store.Find("content-type"));
}

// Every spelling the lookup would find under the name is dropped, also the ones that only the
// lookup's trimming turns into "Set-Cookie".
TEST(HeaderStore, NoSpellingOfASetCookieLineIsKept) {
  HeaderStore store;
  store.Add(
      "HTTP/1.1 200 OK\r\nSet-Cookie : a=1\r\n\tSet-Cookie: b=2\r\n  SET-COOKIE\t:c=3\r\n"
      "Set-Cookie:\r\nSet-Cookie2: d=4\r\nX-Set-Cookie: e=5\r\n");
  // A null answer alone would not prove that the line with the empty value was dropped, since the
  // lookup also gives null for a stored header without a value. The line count settles it: seven
  // lines go in and four are dropped.
  EXPECT_EQ(nullptr, store.Find("Set-Cookie"));
  EXPECT_EQ(3u, store.LineCount());  // the status line and the two other names stay
  EXPECT_STREQ("d=4", store.Find("Set-Cookie2"));
  EXPECT_STREQ("e=5", store.Find("X-Set-Cookie"));
}

TEST(HeaderStore, LookupMatchesTheWholeNameWithAnyCaseAndSpacing) {
  HeaderStore store;
  // The first name merely begins like the wanted one, so a prefix match would return 1 instead of
  // 42. Its line and the NoColon line also show that a bare line feed ends a line and that a line
  // without a colon has no name to find.
  store.Add(
      "Content-Lengthy: 1\nContent-Length : 42\r\n  X-Blank:   \r\nX-Empty:\r\nX-Later: "
      "7\r\nNoColon\r\n");
  EXPECT_STREQ("42", store.Find("content-length"));
  EXPECT_EQ(nullptr, store.Find("X-Blank"));  // a value of only whitespace is no value
  EXPECT_EQ(nullptr, store.Find("X-Empty"));
  EXPECT_EQ(nullptr, store.Find("NoColon"));
  EXPECT_EQ(nullptr, store.Find("Content"));
  EXPECT_STREQ("7", store.Find("x-later"));
  int64_t n = 0;
  EXPECT_TRUE(store.FindInteger("content-length", &n));
  EXPECT_EQ(42, n);
}

// A total in Content-Range wins; otherwise the length is added to the resume offset, as in 4000 +
// 1000 = 5000 for status 206. A range whose total is not a number falls back to the length. At the
// upper limit, 9223372036854775000 + 807 is exactly INT64_MAX and still counts, while + 808 is
// unknown.
TEST(HeaderStore, TheAnnouncedTotalComesFromRangeLengthAndResumeOffset) {
  const struct {
    const char* headers;
    int status;
    int64_t offset;
    bool known;
    int64_t total;
  } cases[] = {
      {"Content-Length: 5000", 200, 0, true, 5000},
      {"Content-Length: 4000\r\nContent-Range: bytes 1000-4999/5000", 206, 1000, true, 5000},
      {"Content-Range: bytes 1000-4999/5000", 206, 1000, true, 5000},
      {"Content-Length: 4000", 206, 1000, true, 5000},
      {"Content-Length: abc", 200, 0, false, 0},
      {"Content-Length: 4000\r\nContent-Range: bytes */x", 200, 0, true, 4000},
      {"", 200, 0, false, 0},
      // A length and an offset whose sum does not fit announce nothing.
      {"Content-Length: 9223372036854775807", 206, 1, false, 0},
      {"Content-Length: 9223372036854775000", 206, 807, true, INT64_MAX},
      {"Content-Length: 9223372036854775000", 206, 808, false, 0},
  };
  for (const auto& c : cases) {
    HeaderStore store;
    store.Add(c.headers);
    // Starting at -1 shows that the function also writes the total when it fails: the unknown rows
    // expect 0, not the old value.
    int64_t total = -1;
    EXPECT_EQ(c.known, ExpectedTotal(store, c.status, c.offset, &total)) << c.headers;
    EXPECT_EQ(c.total, total) << c.headers;
  }
}

// The id after -1 would be 0, which means that nothing was started, so it becomes 1. After INT_MAX
// the count goes on at INT_MIN, so negative ids are valid and callers must compare with 0 rather
// than test for a positive number.
TEST(TaskIds, CountFromOneAndSkipZeroWhenTheyWrap) {
  const struct {
    int32_t last;
    int32_t next;
  } cases[] = {{0, 1}, {1, 2}, {-1, 1}, {INT_MAX, INT_MIN}, {-2, -1}};
  for (const auto& c : cases) {
    Http::Base::SetLastTaskIdForTesting(c.last);
    EXPECT_EQ(c.next, Http::Base::NextTaskId()) << c.last;
  }
}

// ShareUnlock is not told the access kind, so shared and single access have to take the same lock
// for a given kind of data.
TEST(ShareLock, EveryAccessKindTakesTheLockThatItsUnlockReleases) {
  Http::Base::ShareLocks locks;
  for (curl_lock_access access : {CURL_LOCK_ACCESS_SHARED, CURL_LOCK_ACCESS_SINGLE}) {
    for (curl_lock_data data : {CURL_LOCK_DATA_SHARE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_COOKIE}) {
      Http::Base::ShareLock(nullptr, data, access, &locks);
      // The probe runs on another thread because a thread that already owns a standard mutex must
      // not call try_lock on it. If the probe does get the lock, it gives it back, so that the
      // failure is reported without leaving the lock held.
      auto heldElsewhere = std::async(std::launch::async, [&] {
        bool got = locks.locks[data].try_lock();
        if (got) locks.locks[data].unlock();
        return !got;
      });
      EXPECT_TRUE(heldElsewhere.get()) << access << "/" << data;
      Http::Base::ShareUnlock(nullptr, data, &locks);
      EXPECT_TRUE(locks.locks[data].try_lock());
      locks.locks[data].unlock();
    }
  }
  // Kinds of data do not block each other: libcurl may hold the share's lock and the DNS lock.
  Http::Base::ShareLock(nullptr, CURL_LOCK_DATA_SHARE, CURL_LOCK_ACCESS_SINGLE, &locks);
  // With one lock for all kinds of data this second call would block the test on itself.
  Http::Base::ShareLock(nullptr, CURL_LOCK_DATA_DNS, CURL_LOCK_ACCESS_SINGLE, &locks);
  Http::Base::ShareUnlock(nullptr, CURL_LOCK_DATA_DNS, &locks);
  Http::Base::ShareUnlock(nullptr, CURL_LOCK_DATA_SHARE, &locks);
}

// An entry has the form host:port:address. An address instead of a name, a URL without a scheme
// and an empty host give an empty string, meaning that there is no entry to add.
TEST(ResolveHost, NamesHostPortAndAddressForLibcurlsResolveList) {
  const struct {
    const char* url;
    const char* entry;
  } cases[] = {
      {"http://localhost/a/b", "localhost:80:127.0.0.1"},
      {"https://localhost/", "localhost:80:127.0.0.1"},  // port 80 also for HTTPS
      {"http://localhost:8080/x", "localhost:8080:127.0.0.1"},
      {"http://127.0.0.1/x", ""},
      {"localhost/x", ""},
      {"http:///x", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.entry, Http::Base::HttpService::ResolveHost(c.url)) << c.url;
}

TEST(Paths, FormFileNamesTakeTheLastComponentAfterEitherSeparator) {
  using Http::Fs::LastComponent;
  // The flag decides whether a backslash separates components too. With false, as in the third
  // check, it is an ordinary character of the name.
  EXPECT_EQ(L"hung.dmp", LastComponent(L"C:\\dumps\\hung.dmp", true));
  EXPECT_EQ(L"hung.dmp", LastComponent(L"/tmp/dumps/hung.dmp", true));
  EXPECT_EQ(L"a\\b.txt", LastComponent(L"/x/a\\b.txt", false));
  EXPECT_EQ(L"plain", LastComponent(L"plain", true));
  EXPECT_EQ("caf\xc3\xa9/\xf0\x9f\x98\x80", Http::Fs::Narrow(L"caf\u00e9/\U0001F600"));
  EXPECT_EQ(L"caf\u00e9/\U0001F600", Http::Fs::Widen("caf\xc3\xa9/\xf0\x9f\x98\x80"));
  // The literal is split because a hex escape takes as many hex digits as follow, and b is one:
  // unsplit, it would read as \xffb. The invalid byte becomes one replacement character and the
  // text after it is kept.
  EXPECT_EQ(L"a\uFFFDb", Http::Fs::Widen("a\xff"
                                         "b"));
  EXPECT_EQ(L"\uFFFD\uFFFD", Http::Fs::Widen("\xe2\x82"));  // a cut sequence, byte by byte
}

// Relies on the library not being started when this test runs. The probe reports its own
// destruction, which must have happened by the time the call returns, because no later point would
// drop the reference.
TEST(NotStarted, AsynchronousCallsQueueNothingAndDropTheCallersReference) {
  struct Probe : MethodDetail::MethodObject<int32_t, ZENTHTTPRESPONSE> {
    bool* destroyed;
    explicit Probe(bool* d) : destroyed(d) {}
    ~Probe() override { *destroyed = true; }
    void Call(int32_t, ZENTHTTPRESPONSE) override { ADD_FAILURE() << "called"; }
  };
  bool destroyed = false;
  EXPECT_EQ(0, ZentAsyncGet("http://127.0.0.1:1/", nullptr, new Probe(&destroyed), nullptr, nullptr,
                            nullptr, true));
  EXPECT_TRUE(destroyed);
  destroyed = false;
  ZENTHTTPFORM form = ZentCreateForm();
  // The false after the completion object is ownForm: the form stays with the caller, who deletes
  // it below even though nothing was queued.
  EXPECT_EQ(0, ZentAsyncPostForm("http://127.0.0.1:1/", nullptr, form, new Probe(&destroyed), false,
                                 nullptr, nullptr, nullptr));
  EXPECT_TRUE(destroyed);
  ZentDeleteForm(form);
  EXPECT_EQ(0, ZentAsyncDownload("http://127.0.0.1:1/", nullptr, L"/tmp/x", nullptr, nullptr,
                                 nullptr, nullptr, true));
  ZentAsyncCancel(1);  // nothing to cancel, nothing happens
}

// Missing covers more than null: a body of length 0 and an empty URL also make the synchronous
// calls return null.
TEST(NullArguments, GettersAndSynchronousCallsAnswerNull) {
  EXPECT_EQ(nullptr, ZentSyncGet(nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr,
            ZentSyncPost("http://127.0.0.1:1/", nullptr, "x", 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, ZentSyncPostForm("", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, ZentGetHttpCode(nullptr));
  EXPECT_EQ(0, ZentIsSuccess(nullptr));
  EXPECT_EQ(0, ZentGetErrorCode(nullptr));
  EXPECT_EQ(nullptr, ZentGetHttpHeader(nullptr, "a"));
  EXPECT_EQ(nullptr, ZentGetHttpBody(nullptr));
  EXPECT_EQ(nullptr, ZentGetHttpFilename(nullptr));
  EXPECT_EQ(0, ZentGetTransferElapse(nullptr));
}

// Feeds 2000 texts to the parser. The fixed seed makes a failing round repeat exactly, and the
// unsigned arithmetic wraps by definition.
TEST(HeaderStore, DamagedHeaderTextIsStoredAndSearchedSafely) {
  // Made of the characters and words of real headers, so that random picks often come close to
  // valid lines. The index below leaves out the terminating null.
  const char alphabet[] = "\r\n:/ \t-0123456789HTTP/Content-LengthRange;bytes*\xff";
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t n = next() % 300;
    for (size_t i = 0; i < n; ++i) text += alphabet[next() % (sizeof(alphabet) - 1)];
    // Every third round ends in a range total too large for 64 bits, next to a readable length, to
    // reach the number parsing that random text seldom reaches.
    if (round % 3 == 0)
      text += "\r\nContent-Range: bytes 0-1/99999999999999999999999\r\ncontent-length: 1";
    HeaderStore store;
    store.Add(text);
    int64_t total = 0, value = 0;
    ExpectedTotal(store, round % 2 ? 206 : 200, round, &total);
    store.FindInteger("content-length", &value);
    if (const char* v = store.Find("content-range")) {
      EXPECT_NE('\0', *v);
    }
    EXPECT_GE(total, 0);
  }
}

namespace {

// Holds -1 until the write has been tried, then 0 for a write that succeeded or its errno. It is
// atomic because the worker sets it while the test polls it.
std::atomic<int> g_brokenPipeErrno{-1};

// Runs on the worker's thread while it prepares a handle: a write into a pipe nobody reads, as a
// TLS write to a peer that has gone is.
void WriteIntoABrokenPipe(CURL* easy) {
  // This function takes the place of the usual handle setup, so it has to apply the defaults
  // itself.
  Http::Base::SetNormalEasyDefaults(easy);
  if (g_brokenPipeErrno.load() != -1) return;
  int fds[2];
  if (pipe(fds) != 0) return;
  // With the read end closed, the write raises SIGPIPE in this thread and, if that does not end
  // the process, fails with EPIPE.
  close(fds[0]);
  const ssize_t n = write(fds[1], "x", 1);
  // Saved before the next close, which may change errno.
  const int error = n < 0 ? errno : 0;
  close(fds[1]);
  g_brokenPipeErrno = error;
}

}  // namespace

// With SIGPIPE at its default action a broken pipe on a worker's thread would end the process:
// the worker fails the write instead, and goes on.
TEST(Workers, ABrokenPipeOnAWorkerFailsTheWriteInsteadOfEndingTheProcess) {
  // The default action is set explicitly, so the test cannot pass just because something else in
  // the process ignores the signal.
  signal(SIGPIPE, SIG_DFL);
  {
    Http::Base::HttpService service(&WriteIntoABrokenPipe);
    // The request serves to make a worker prepare a handle; its outcome is not checked.
    service.PushBack(std::unique_ptr<Http::Base::HttpRequest>(
        new Http::Data::DataRequest("http://127.0.0.1:1/", nullptr, Http::Base::Callbacks())));
    // The deadline turns a worker that never gets there into a failed comparison with -1 instead
    // of an endless wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_brokenPipeErrno.load() == -1 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    service.Stop();
  }
  EXPECT_EQ(EPIPE, g_brokenPipeErrno.load());
}
