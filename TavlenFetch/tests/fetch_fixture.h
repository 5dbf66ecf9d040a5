#pragma once
// Helpers of the library's tests: a delivery thread that runs a task loop and starts the library
// on it, callback objects that record what they receive, and a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TavlenFetch/FileSystem.h"
#include "TavlenFetch/TavlenFetch.h"
#include "base/Thread.h"

namespace fetchtest {

const std::chrono::seconds kWait(30);

// What a completion object saw of its result, copied while the result was valid.
struct Outcome {
  int32_t taskId = 0;
  int32_t status = 0;
  bool success = false;
  int32_t errorCode = 0;
  int32_t transferCode = 0;
  int32_t subError = 0;
  std::string body;
  bool hasBody = false;
  std::wstring fileName;
  bool hasFileName = false;
  std::string contentRange;
  std::thread::id thread;
};

inline Outcome Read(int32_t id, ZENTHTTPRESPONSE r) {
  Outcome o;
  o.taskId = id;
  o.status = ZentGetHttpCode(r);
  o.success = ZentIsSuccess(r) != 0;
  o.errorCode = ZentGetErrorCode(r);
  o.transferCode = ZentGetPrivateErrorCode(r);
  o.subError = ZentGetSubErrorCode(r);
  if (const char* body = ZentGetHttpBody(r)) {
    o.hasBody = true;
    o.body.assign(body, ZentGetHttpBodyLen(r));
  }
  if (const wchar_t* name = ZentGetHttpFilename(r)) {
    o.hasFileName = true;
    o.fileName = name;
  }
  if (const char* range = ZentGetHttpHeader(r, "content-range")) o.contentRange = range;
  o.thread = std::this_thread::get_id();
  return o;
}

typedef MethodDetail::MethodObjectFn<int32_t, ZENTHTTPRESPONSE> CompletionFn;
typedef MethodDetail::MethodObjectFn<int32_t, double, double, double, double, double, double>
    ProgressFn;
typedef MethodDetail::MethodObjectFn<int32_t, const wchar_t*> FileNameFn;
typedef MethodDetail::MethodObjectFn<int32_t, int64_t, int64_t> SizeFn;

// A completion object whose outcome the test waits for.
struct Completion {
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  // A new object with its one reference, to hand to a call.
  ZentMethod* Object() {
    auto p = promise;
    return new CompletionFn([p](int32_t id, ZENTHTTPRESPONSE r) { p->set_value(Read(id, r)); });
  }
  Outcome Wait() {
    EXPECT_EQ(std::future_status::ready, future.wait_for(kWait));
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? future.get()
                                                                                 : Outcome();
  }
};

// Everything the event objects of tasks report, in order, as text.
struct EventLog {
  std::mutex m;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
};

// The delivery thread: a task loop on which the library is started and cleaned up.
class DeliveryThread {
 public:
  DeliveryThread() : m_thread("fetch-delivery") {
    m_thread.StartThread();
    Run([] { TavlenFetchStartup(); });
    m_id = RunFor<std::thread::id>([] { return std::this_thread::get_id(); });
  }
  ~DeliveryThread() {
    Run([] { TavlenFetchCleanup(); });
    m_thread.StopThread();
  }
  std::thread::id Id() const { return m_id; }

  // Runs fn on the loop and waits for it.
  void Run(std::function<void()> fn) {
    RunFor<int>([&fn] {
      fn();
      return 0;
    });
  }
  template <typename T>
  T RunFor(std::function<T()> fn) {
    auto p = std::make_shared<std::promise<T>>();
    std::future<T> f = p->get_future();
    m_thread.GetMsgLoop()->PostTask(new Task([p, fn] { p->set_value(fn()); }));
    EXPECT_EQ(std::future_status::ready, f.wait_for(kWait));
    return f.get();
  }

 private:
  class Task : public VurUrar::CTask {
   public:
    explicit Task(std::function<void()> fn) : m_fn(std::move(fn)) {}
    void Run() override { m_fn(); }

   private:
    std::function<void()> m_fn;
  };
  VurUrar::CThreadDefault m_thread;
  std::thread::id m_id;
};

// A temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/fetch-test-XXXXXX";
    m_path = mkdtemp(templ);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  std::string Path(const std::string& name) const { return m_path + "/" + name; }
  std::wstring WPath(const std::string& name) const { return Http::Fs::Widen(Path(name)); }

 private:
  std::string m_path;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A body of n bytes whose every byte tells its position.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

}  // namespace fetchtest
