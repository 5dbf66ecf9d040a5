// The copy thread's question on a taken name: shown through the default main context on the
// thread that runs it, the person's answer handed back to the copy, and both items kept when
// nobody can be asked or nobody answers in time.  Headless: the presenter is the test's own.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/nautilus/ClashAsk.h"

using VurUrar::ShellExt::ClashAsker;
using VurUrar::ShellExt::ClashRequest;

namespace {

// Runs the default main context on this thread until the future is ready.
template <class T>
T RunUntil(std::future<T>& f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Blocks in the context until a source is ready or the answer came (checked each turn).
  while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) f.wait_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::milliseconds(0)));
  return f.get();
}

}  // namespace

TEST(ClashQuestion, TheDialogsResponsesBecomeAnswers) {
  const struct {
    int response;
    int answer;
  } cases[] = {
      {kTavlenClashReplace, kTavlenClashReplace},
      {kTavlenClashKeepBoth, kTavlenClashKeepBoth},
      {kTavlenClashSkip, kTavlenClashSkip},
      {-4, kTavlenClashSkip},  // the dialog closed: nothing replaced, no copy
      {-1, kTavlenClashSkip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    EXPECT_EQ(c.answer, VurUrar::ShellExt::AnswerFromResponse(c.response));
  }
}

TEST(ClashQuestion, IsShownOnTheMainContextsThreadAndItsAnswerReachesTheCopy) {
  for (int answer : {kTavlenClashReplace, kTavlenClashKeepBoth, kTavlenClashSkip}) {
    SCOPED_TRACE(answer);
    std::thread::id shownOn;
    std::string existing;
    bool folder = false;
    ClashAsker asker(
        [&](const ClashRequest& r) {
          shownOn = std::this_thread::get_id();
          existing = r.Existing();
          folder = r.Folder();
          r.Answer(answer);
          r.Answer(kTavlenClashKeepBoth);  // a second answer changes nothing
          return true;
        },
        std::chrono::seconds(60));
    std::future<int> asked = std::async(std::launch::async, [&] {
      return ClashAsker::Question("/sync/Box", 1, &asker);
    });
    EXPECT_EQ(answer, RunUntil(asked));
    EXPECT_EQ(std::this_thread::get_id(), shownOn);
    EXPECT_EQ("/sync/Box", existing);
    EXPECT_TRUE(folder);
  }
}

TEST(ClashQuestion, BothAreKeptWhenNobodyCanBeAskedOrNobodyAnswersInTime) {
  // No display: the presenter shows nothing.
  ClashAsker noDisplay([](const ClashRequest&) { return false; }, std::chrono::seconds(60));
  std::future<int> asked = std::async(std::launch::async, [&] { return noDisplay.Ask("/s/a", false); });
  EXPECT_EQ(kTavlenClashKeepBoth, RunUntil(asked));

  // No presenter at all, and no asker: nothing is posted.
  EXPECT_EQ(kTavlenClashKeepBoth, ClashAsker(nullptr, std::chrono::seconds(60)).Ask("/s/a", false));
  EXPECT_EQ(kTavlenClashKeepBoth, ClashAsker::Question("/s/a", 0, nullptr));

  // Shown, but the bound passes first (a bound of nothing): both kept, the late answer ignored.
  std::vector<ClashRequest> shown;
  ClashAsker slow(
      [&](const ClashRequest& r) {
        shown.push_back(r);
        return true;
      },
      std::chrono::milliseconds(0));
  EXPECT_EQ(kTavlenClashKeepBoth, slow.Ask("/s/a", false));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_EQ(1u, shown.size());
  shown[0].Answer(kTavlenClashReplace);
}
