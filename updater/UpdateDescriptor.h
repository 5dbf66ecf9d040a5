#pragma once
// The update descriptor: the file "TavlenDeskUpdate.conf" that the UI writes just before it
// starts the updater, read once into CUpdateDescriptor and deleted.
//
//   <root>
//   <version>688</version><vername>3.0.0.688</vername><dlprotocol>0</dlprotocol>
//   <updatetype>1</updatetype><forcekill>0</forcekill><procname></procname>
//   <url>https://host/path/TavlenDesk_3.0.0.688.deb</url><filename>..</filename>
//   <filesize>0</filesize><filemd5>32 hex digits</filemd5><silence>0</silence>
//   <showprogress>1</showprogress><description>release notes</description>
//   </root>
//
// Children are looked up in that order, each searching forward from the last one found.  The
// package is kept in the cache folder under the last segment of the url's path (query and
// fragment left out); a segment that is empty, "." or "..", or holds a backslash, names no
// package and leaves the local package path empty, so nothing is downloaded.
#include <cstdint>
#include <string>

#include "updater/UpdaterConfig.h"

namespace VurUrar {
namespace Update {

// Read results.
constexpr uint32_t kDescLoadFailed = 0x80200000;
constexpr uint32_t kDescNoRoot = 0x80200001;
constexpr uint32_t kDescTooLong = 0x80200002;
constexpr uint32_t kDescNoUrl = 0x80200003;
constexpr uint32_t kDescUrlWithoutSlash = 0x80200004;
constexpr uint32_t kDescNoForceKill = 0x80200007;
constexpr uint32_t kDescNoProcName = 0x80200008;
constexpr uint32_t kDescNoDescription = 0x80200009;
constexpr uint32_t kDescNoVerName = 0x8020000a;

// A larger descriptor file is not read (the UI writes a few kilobytes).
constexpr long long kMaxDescriptorBytes = 1024 * 1024;
// Longest text of a checked field, in UTF-16 units; the digest text is at most 32.
constexpr size_t kMaxFieldText = 260;
constexpr size_t kMaxDigestText = 32;

// Update types.
constexpr uint32_t kNoUpdate = 0;
constexpr uint32_t kOptionalUpdate = 1;
constexpr uint32_t kForcedUpdate = 2;

class CUpdateDescriptor {
 public:
  // Reads and deletes the descriptor file; fields read before a failure keep their values.
  uint32_t Read(const UpdaterConfig& config);

  uint32_t version = 0;
  uint32_t downloadProtocol = 0;
  uint32_t updateType = 0;
  bool forceKill = false;
  std::wstring processName;
  std::wstring url;
  std::wstring fileName;  // the package's name in the cache folder ("" when the url names none)
  std::wstring versionName;
  uint8_t expectedDigest[16] = {0};
  uint32_t fileSize = 0;
  bool silence = false;
  bool showProgress = false;
  std::wstring description;
  std::string localPackagePath;  // UTF-8; empty when there is no safe package name
};

// The package name of a url: the last segment of its path, without query or fragment; "" when
// that segment is empty, ".", "..", or holds a backslash.
std::wstring PackageNameOfUrl(const std::wstring& url);
// The url with its query and fragment left out, for log lines.
std::wstring UrlForLog(const std::wstring& url);
// Length in UTF-16 code units.
size_t Utf16Length(const std::wstring& text);

}  // namespace Update
}  // namespace VurUrar
