/*
 * The base class hands its calls to the drive it holds and adds nothing, so a test subclass
 * overrides just what it wants to observe. The counting subclass wraps the reply callback of
 * change-feed requests: the answer goes to the caller first, then a counter rises under a mutex
 * and waiting threads wake. It also declines the feed on the synchronous path, which pushes
 * callers to the asynchronous one where the counting happens.
 */
#pragma once
// Test support: a drive service passed through as it is, for tests that hook only the calls
// they watch, and one that counts the change-feed (2223) answers it delivered, so that a test
// knows a held change fetch had its first answer before it changes the drive.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/drivesvc/DriveService.h"

namespace drivetest {

class ForwardingDrive : public drivesvc::DriveService {
 public:
  // `inner` must not be null: the forwarding methods dereference it without a check.
  explicit ForwardingDrive(std::shared_ptr<drivesvc::DriveService> inner)
      : inner_(std::move(inner)) {}

  std::vector<drivesvc::Account> accounts() override { return inner_->accounts(); }
  void signIn(const std::map<std::string, std::string>& info,
              std::function<void(int32_t, const drivesvc::Account&)> done) override {
    inner_->signIn(info, std::move(done));
  }
  drivesvc::RequestId sendRequest(uint64_t uin, uint32_t cmd, const std::string& body,
                                  drivesvc::ReplyCallback done) override {
    return inner_->sendRequest(uin, cmd, body, std::move(done));
  }
  // Goes straight to the inner drive and not through sendRequest, so a subclass that hooks only
  // sendRequest does not see commands answered here.
  bool sendRequestHere(uint64_t uin, uint32_t cmd, const std::string& body,
                       drivesvc::Reply* reply) override {
    return inner_->sendRequestHere(uin, cmd, body, reply);
  }
  bool cancelRequest(drivesvc::RequestId id) override { return inner_->cancelRequest(id); }
  drivesvc::SubscriptionId subscribePush(uint64_t uin, drivesvc::PushCallback cb) override {
    return inner_->subscribePush(uin, std::move(cb));
  }
  void unsubscribePush(drivesvc::SubscriptionId id) override { inner_->unsubscribePush(id); }
  drivesvc::ChangeWatchId watchChanges(std::function<void()> onChange) override {
    return inner_->watchChanges(std::move(onChange));
  }
  void unwatchChanges(drivesvc::ChangeWatchId id) override { inner_->unwatchChanges(id); }
  void openUpload(uint64_t uin, const std::string& key,
                  std::function<void(int32_t, std::shared_ptr<drivesvc::UploadStream>)> done)
      override {
    inner_->openUpload(uin, key, std::move(done));
  }
  bool openUploadHere(uint64_t uin, const std::string& key, int32_t* code,
                      std::shared_ptr<drivesvc::UploadStream>* stream) override {
    return inner_->openUploadHere(uin, key, code, stream);
  }
  void openDownload(uint64_t uin, const std::string& id, const std::string& sha,
                    std::function<void(int32_t, std::shared_ptr<drivesvc::DownloadStream>)> done)
      override {
    inner_->openDownload(uin, id, sha, std::move(done));
  }
  bool openDownloadHere(uint64_t uin, const std::string& id, const std::string& sha,
                        int32_t* code, std::shared_ptr<drivesvc::DownloadStream>* stream) override {
    return inner_->openDownloadHere(uin, id, sha, code, stream);
  }

 protected:
  std::shared_ptr<drivesvc::DriveService> inner_;
};

// The wrapped callbacks hold a plain `this`, so this object must outlive the feed requests still
// waiting for an answer.
class FeedCountingDrive : public ForwardingDrive {
 public:
  using ForwardingDrive::ForwardingDrive;

  int feedAnswers() {
    std::lock_guard<std::mutex> g(mutex_);
    return feedAnswers_;
  }
  // Waits (up to `within`) until `n` change-feed answers were delivered; true when so.
  bool waitForFeedAnswers(int n, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> g(mutex_);
    // The count runs from construction and is never reset: after one answer was seen, wait for 2
    // to catch the next. An `n` already reached returns true at once.
    return answered_.wait_for(g, within, [&] { return feedAnswers_ >= n; });
  }
  drivesvc::RequestId sendRequest(uint64_t uin, uint32_t cmd, const std::string& body,
                                  drivesvc::ReplyCallback done) override {
    if (cmd != drivesvc::kCmdDirChanges) return inner_->sendRequest(uin, cmd, body, done);
    return inner_->sendRequest(uin, cmd, body, [this, done](const drivesvc::Reply& reply) {
      // The caller's callback runs before the count and outside the lock. A counted answer has
      // therefore been fully handled, and the callback may itself call feedAnswers() or send
      // another feed request without deadlock.
      done(reply);
      std::lock_guard<std::mutex> g(mutex_);
      ++feedAnswers_;
      answered_.notify_all();
    });
  }
  // The feed is always asked through sendRequest, where it is counted.
  bool sendRequestHere(uint64_t uin, uint32_t cmd, const std::string& body,
                       drivesvc::Reply* reply) override {
    // For the feed command the && stops before the inner drive is asked: the result is false and
    // `reply` stays untouched.
    return cmd != drivesvc::kCmdDirChanges && inner_->sendRequestHere(uin, cmd, body, reply);
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  int feedAnswers_ = 0;
};

}  // namespace drivetest
