#include "shell/nautilus/ClashAsk.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>

namespace VurUrar {
namespace ShellExt {

struct ClashRequest::State {
  std::string existing;
  bool folder = false;
  ClashPresenter presenter;
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  int answer = kTavlenClashKeepBoth;
};

const std::string& ClashRequest::Existing() const { return state_->existing; }
bool ClashRequest::Folder() const { return state_->folder; }

void ClashRequest::Answer(int answer) const {
  {
    std::lock_guard<std::mutex> g(state_->lock);
    if (state_->done) return;
    state_->done = true;
    state_->answer = answer;
  }
  state_->answered.notify_all();
}

int AnswerFromResponse(int response) {
  switch (response) {
    case kTavlenClashReplace:
    case kTavlenClashKeepBoth:
    case kTavlenClashSkip: return response;
    default: return kTavlenClashSkip;
  }
}

namespace {

// On the main context: shows the question, or keeps both when it cannot be shown.
gboolean Present(gpointer data) {
  auto* held = static_cast<std::shared_ptr<ClashRequest::State>*>(data);
  ClashRequest request(*held);
  bool shown = false;
  if ((*held)->presenter) shown = (*held)->presenter(request);
  if (!shown) request.Answer(kTavlenClashKeepBoth);
  return G_SOURCE_REMOVE;
}

void Release(gpointer data) { delete static_cast<std::shared_ptr<ClashRequest::State>*>(data); }

}  // namespace

ClashAsker::ClashAsker(ClashPresenter presenter, std::chrono::milliseconds bound)
    : presenter_(std::move(presenter)), bound_(bound) {}

int ClashAsker::Ask(const std::string& existing, bool folder) const {
  if (!presenter_) return kTavlenClashKeepBoth;
  auto state = std::make_shared<ClashRequest::State>();
  state->existing = existing;
  state->folder = folder;
  state->presenter = presenter_;
  // Always through a source of the default context, so that the question is shown on the
  // thread that runs it even when no one runs it right now.
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, Present, new std::shared_ptr<ClashRequest::State>(state),
                        Release);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  std::unique_lock<std::mutex> g(state->lock);
  if (!state->answered.wait_for(g, bound_, [&] { return state->done; })) {
    state->done = true;  // a late answer changes nothing
    return kTavlenClashKeepBoth;
  }
  return state->answer;
}

int ClashAsker::Question(const char* existing, int folder, void* context) {
  const ClashAsker* asker = static_cast<const ClashAsker*>(context);
  if (!asker || !existing) return kTavlenClashKeepBoth;
  return asker->Ask(existing, folder != 0);
}

}  // namespace ShellExt
}  // namespace VurUrar
