#pragma once
// The path SDK: resolves folder paths and lists folders for the sync-path helper, which picks
// folders to sync before any sync runs.  Unlike OrbiTavlenSDK's synchronous queries it answers
// a path it has not seen by listing the folders on the way, so a path query may wait for the
// drive service.  It keeps a tree of its own, separate from OrbiTavlenSDK's.
//
//   auto* paths = OrbiSingleton<OrbiTavlenPathSDK>::sharedInstance();
//   paths->registerContext(context);
//   paths->queryDirAtPath(mainKey, {"Docs", "2024"}, [](auto dir) { /* empty: no such folder */ });
//
// Callbacks run on the SDK's callback thread, never inline, exactly once for a path query and
// one or more times for a listing, whose last call alone has `finished` set.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "platform/drivesdk/OrbiTavlenSDK.h"

class OrbiTavlenPathSDK {
 public:
  using DirCallback = std::function<void(OrbiTavlenSDK::DirItemPtr dir)>;

  OrbiTavlenPathSDK();
  ~OrbiTavlenPathSDK();
  OrbiTavlenPathSDK(const OrbiTavlenPathSDK&) = delete;
  OrbiTavlenPathSDK& operator=(const OrbiTavlenPathSDK&) = delete;

  void reset();
  void registerContext(std::shared_ptr<OrbiTavlenSDKContext> context);
  // The folder at the path below rootKey (components root first), or empty when the path does
  // not resolve or a listing on the way fails.
  void queryDirAtPath(const std::string& rootKey, const std::list<std::string>& components,
                      DirCallback done);
  // The direct children of a folder, always from the service.
  void fetchDirFileList(const std::string& dirKey, OrbiTavlenSDK::ListCallback done);

  // Settings of the stand-in, as OrbiTavlenSDK's.
  void setService(std::shared_ptr<drivesvc::DriveService> service);
  void setRequestTimeout(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<OrbiTavlenSDK> tree_;
};
