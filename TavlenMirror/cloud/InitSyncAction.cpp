// The initial listing job: its stages joined with concat, and its cancellation.
#include "cloud/CloudCodes.h"
#include "cloud/ServerRepoAction.h"

namespace ServerRepoAction {

InitSyncAction::InitSyncAction(std::string dirKey, bool fetchChange)
    : dirKey(std::move(dirKey)), fetchChange(fetchChange) {}

// The code is stored before the error goes out, so a handler of that error can already read it
// from the job.
void InitSyncAction::fail(const rx::subscriber<Void>& s, int code) {
  errorCode.store(code);
  s.on_error(rx::make_coded_error(code));
}

// concat subscribes to a stage only once the one before it completed, so an error in any stage
// skips the rest. The stages capture a plain pointer, so the job must outlive the stream; the
// queue's end hooks hold it meanwhile.
rx::observable<Void> InitSyncAction::run() {
  rx::observable<Void> chain = startCheck();
  if (fetchChange) chain = chain.concat(changeStage());
  chain = chain.concat(countStage()).concat(listStage());
  InitSyncAction* self = this;
  auto clear = [self] { self->fetchRunning.exchange(false); };
  return chain.tap(
      nullptr, [clear](std::exception_ptr) { clear(); }, clear);
}

// Reaches the SDK only while the stages run. An earlier cancellation is seen through the cancelled
// flag, which requestCancel sets before it calls this.
void InitSyncAction::cancel() {
  if (fetchRunning.load()) cloudSdk().cancelRecursive();
}

rx::observable<Void> InitSyncAction::startCheck() {
  InitSyncAction* self = this;
  return rx::observable<>::create<Void>([self](rx::subscriber<Void> s) {
    if (self->cancelled.load()) {
      // errorCode stays: the requester reports the code the job had.
      s.on_error(rx::make_coded_error(cloudcode::kInitCancelledAtStart));
      return;
    }
    // A cancellation landing between the check above and this line finds the flag still false and
    // sends nothing; the cancelled checks after the count and list calls catch it.
    self->fetchRunning.exchange(true);
    s.on_completed();
  });
}

rx::observable<Void> InitSyncAction::changeStage() {
  InitSyncAction* self = this;
  return rx::observable<>::create<Void>([self](rx::subscriber<Void> s) {
    // The key sets are ignored here, as only the code decides how the stage ends.
    cloudSdk().fetchCloudDirChange(
        [self, s, alive = self->keepAlive()](OrbiTavlenSDK::KeySet, bool, int code,
                                             OrbiTavlenSDK::KeySet) {
          if (!s.is_subscribed()) return;  // an answer after the stage's end changes nothing
          if (code != 0) {
            self->fail(s, code);
            return;
          }
          s.on_completed();
        });
  });
}

rx::observable<Void> InitSyncAction::countStage() {
  InitSyncAction* self = this;
  return rx::observable<>::create<Void>([self](rx::subscriber<Void> s) {
    cloudSdk().fetchDirNumberRecursively(
        self->dirKey, [self, s, alive = self->keepAlive()](int64_t count, const std::string& path,
                                                           bool finished, int code) {
          // A report after the stage's end (the final one after a failing one) changes nothing.
          if (!s.is_subscribed()) return;
          if (code != 0) {
            self->fail(s, code);
            return;
          }
          // Each report replaces the total instead of adding to it: reports of 10 and then 25
          // leave 25.
          self->status.total = count;
          self->status.path = path;
          if (self->progress) self->progress(self->status);
          if (finished) s.on_completed();
        });
    // A cancellation that came while the call was being made.
    if (self->cancelled.load()) cloudSdk().cancelRecursive();
  });
}

rx::observable<Void> InitSyncAction::listStage() {
  InitSyncAction* self = this;
  return rx::observable<>::create<Void>([self](rx::subscriber<Void> s) {
    cloudSdk().fetchDirFileListRecursively(
        self->dirKey, [self, s, alive = self->keepAlive()](const std::string& path, bool finished,
                                                           OrbiTavlenDataFrom from, int code) {
          if (!s.is_subscribed()) return;  // a report after the stage's end changes nothing
          // Only a successful server report that names a path counts as listed; the final report
          // counts too if it meets this.
          if (!path.empty() && from == OrbiTavlenDataFromServer && code == 0) {
            ++self->status.listed;
            self->status.path = path;
            if (self->progress) self->progress(self->status);
          }
          // Unlike in countStage, a failing code ends this stage only on the finished report; an
          // earlier one is just left uncounted.
          if (!finished) return;
          if (code != 0) {
            self->fail(s, code);
            return;
          }
          s.on_completed();
        });
    if (self->cancelled.load()) cloudSdk().cancelRecursive();
  });
}

}  // namespace ServerRepoAction
