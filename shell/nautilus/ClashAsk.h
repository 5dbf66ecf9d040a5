#pragma once
// The copy thread's question to the person at the file manager, when an item it copies into the
// sync folder meets a name already taken there.  The question is shown on the file manager's
// main thread (an idle source of the default main context); the copy thread waits for the
// answer a bounded time.
// Nobody to ask (no display), no answer in time, or a dialog that cannot be made: both items
// are kept.  The answers are the TavlenClashAnswer values of shell/include/ShellExtApi.h.
//
//   ClashAsker asker(&PresentClashDialog, std::chrono::minutes(10));
//   int answer = asker.Ask("/home/bob/Sync/a.txt", false);   // on the copy thread
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/include/ShellExtApi.h"

namespace VurUrar {
namespace ShellExt {

// One question on its way: the presenter, on the main thread, answers it (at most once counts).
class ClashRequest {
 public:
  struct State;
  explicit ClashRequest(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::string& Existing() const;
  bool Folder() const;
  // The person's answer; later answers, and answers after the asker gave up, are ignored.
  void Answer(int answer) const;

 private:
  std::shared_ptr<State> state_;
};

// Shows the question on the main thread; returns false when it cannot (no display): the asker
// keeps both at once.  It must call request.Answer once the person decides.
typedef std::function<bool(const ClashRequest& request)> ClashPresenter;

// The answer a dialog's response gives: its own buttons answer with their value, closing the
// dialog (any other response) skips the item.
int AnswerFromResponse(int response);

class ClashAsker {
 public:
  ClashAsker(ClashPresenter presenter, std::chrono::milliseconds bound);
  // On the copy thread (never the main thread: that would wait for itself).
  int Ask(const std::string& existing, bool folder) const;
  // The entry point the context-menu library calls (context: a ClashAsker).
  static int Question(const char* existing, int folder, void* context);

 private:
  ClashPresenter presenter_;
  std::chrono::milliseconds bound_;
};

}  // namespace ShellExt
}  // namespace VurUrar
