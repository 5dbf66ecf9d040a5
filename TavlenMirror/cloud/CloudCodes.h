#pragma once
// Result codes of the cloud repository, carried in the engine's kalder::Error.
namespace cloudcode {

constexpr int kRecordNotFound =
    81000100;                           // an entry or parent folder missing from the cloud metadata
constexpr int kIsolatedDir = 81000101;  // a folder key outside the sync root
constexpr int kDigestUnreadable = 81000200;  // local content cannot be read for its digest
constexpr int kDownloadDigestDiffers = 81000201;
constexpr int kDownloadSizeDiffers = 81000202;
constexpr int kCancelled = 81000300;    // a transfer or a job cancelled before it ran
constexpr int kBadFileSize = 81000400;  // a download answer with a negative size
// A name from the service that cannot be a path component (empty, ".", "..", a separator or a
// NUL inside): the entry is refused, never joined into a path.  The engine's invalid-path code.
constexpr int kUnsafeName = 12000000;
constexpr int kJobFailedBase = 83000000;  // + the drive metadata SDK's (or the retry record's) code
// The drive's answer to a request that would give an item a name a sibling already has
// (compared without regard to case): a job's code, and an upload's.
constexpr int kDriveNameTaken = 190042;
constexpr int kUploadFailedBase = 85000000;    // + the upload SDK's code
constexpr int kDownloadFailedBase = 87000000;  // + the download SDK's code

// The code a job keeps when it failed without an SDK code (an exception out of the SDK
// call): never 0, so that neither the retry record nor a reader can take it for success.
constexpr int kJobFailedWithoutCode = -1;
// The code of the initial listing job that finds itself cancelled at its start.
constexpr int kInitCancelledAtStart = -7;

}  // namespace cloudcode
