#pragma once
// Process-wide instances of the SDK classes.  The first sharedInstance() call builds the
// object (thread-safe); it lives until static destruction at exit, so an SDK's own threads
// are stopped by its destructor before the process ends.
//
//   OrbiSingleton<OrbiTavlenSDK>::sharedInstance()->createDir(parentKey, name, done);
//   OrbiUploadSingleton<OrbiRESTfulSDK>::sharedInstance()->startTask(taskId);
//
// The upload and download singletons are separate families: each keeps its own instance even
// for the same class.  A class with a private constructor befriends the singleton it uses.
// The storage has default visibility, so every library of the process sees one instance.

template <class T, class Family>
class __attribute__((visibility("default"))) OrbiSingletonOf {
 public:
  static T* sharedInstance() {
    static T instance;
    return &instance;
  }

  OrbiSingletonOf() = delete;
};

struct OrbiMetadataFamily {};
struct OrbiUploadFamily {};
struct OrbiDownloadFamily {};

// The drive metadata SDK (and any other process-wide SDK object).
template <class T>
using OrbiSingleton = OrbiSingletonOf<T, OrbiMetadataFamily>;
// The upload SDK.
template <class T>
using OrbiUploadSingleton = OrbiSingletonOf<T, OrbiUploadFamily>;
// The download SDK.
template <class T>
using OrbiDownloadSingleton = OrbiSingletonOf<T, OrbiDownloadFamily>;
