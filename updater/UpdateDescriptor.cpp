/*
 * Turns the downloaded XML descriptor into the fields of CUpdateDescriptor and derives the
 * package's file name and local path from its URL. Read walks the children of the root element in
 * a fixed order through ChildReader and stops with a distinct code at the first missing required
 * field or overlong text. Fields read before a failure stay set, so the result counts only when
 * Read returns 0.
 */
#include "updater/UpdateDescriptor.h"

#include <cwchar>
#include <system_error>
#include <filesystem>

#include "base/DiskUtilString.h"
#include "platform/markup/Markup.h"

namespace VurUrar {
namespace Update {

namespace {

// The C library's base-10 unsigned conversion: blanks skipped, stops at the first non-digit.
uint32_t ParseUnsigned(const std::wstring& text) {
  // Text without leading digits gives 0, and "12abc" gives 12.
  return static_cast<uint32_t>(std::wcstoul(text.c_str(), nullptr, 10));
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Decoding stops at the first character that is no hexadecimal digit, keeping what came before.
void DecodeDigest(const std::wstring& text, uint8_t digest[16]) {
  // Any other length leaves digest as it was. Each pair of digits makes one byte: "4f" gives 4 *
  // 16 + 15 = 79.
  if (text.size() != 32) return;
  for (size_t i = 0; i < 16; ++i) {
    int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return;
    digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
}

// Deletes the descriptor when Read returns, whatever the result.
struct DeleteOnReturn {
  std::string path;
  ~DeleteOnReturn() {
    // The error_code overload keeps remove from throwing inside a destructor; a file that is
    // already gone is no problem.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Looks up children on the CMarkup object it shares with Read. FindElem searches forward from the
// current element, so the order of the Find calls has to match the order of the elements in the
// file.
class ChildReader {
 public:
  explicit ChildReader(CMarkup& xml) : m_xml(xml) {}
  // false when the child is missing; *tooLong when its text exceeds the limit.
  bool Find(const wchar_t* name, size_t limit, std::wstring* text, bool* tooLong) {
    *tooLong = false;
    if (!m_xml.FindElem(name)) return false;
    *text = m_xml.GetData();
    *tooLong = limit && Utf16Length(*text) > limit;
    // An overlong text still counts as found, so callers test tooLong separately; a limit of 0
    // switches the length test off.
    return true;
  }

 private:
  CMarkup& m_xml;
};

}  // namespace

// Counts a character above 0xFFFF as two units, as a surrogate pair would: "a" followed by U+1F600
// gives 3.
size_t Utf16Length(const std::wstring& text) {
  size_t n = 0;
  for (wchar_t c : text) n += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
  return n;
}

std::wstring PackageNameOfUrl(const std::wstring& url) {
  // Query and fragment go first, so that a slash inside them is not taken for a path separator:
  // "/pkg/setup.run?from=a/b" gives "setup.run".
  std::wstring path = url.substr(0, url.find_first_of(L"?#"));
  size_t slash = path.rfind(L'/');
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  // The name is later appended to the cache folder, so names that could lead elsewhere or name a
  // folder become empty.
  if (name.empty() || name == L"." || name == L".." || name.find(L'\\') != std::wstring::npos)
    return std::wstring();
  return name;
}

std::wstring UrlForLog(const std::wstring& url) { return url.substr(0, url.find_first_of(L"?#")); }

uint32_t CUpdateDescriptor::Read(const UpdaterConfig& config) {
  // Declared before the first return, so the descriptor is also deleted when loading fails.
  DeleteOnReturn cleanup{config.DescriptorPath()};
  std::error_code ec;
  auto bytes = std::filesystem::file_size(config.DescriptorPath(), ec);
  // The size is tested before parsing, so that an oversized file is never loaded.
  if (ec || bytes > static_cast<unsigned long long>(kMaxDescriptorBytes)) return kDescLoadFailed;
  CMarkup xml;
  if (!xml.Load(DiskUtil::Utf8ToWS(config.DescriptorPath()))) return kDescLoadFailed;
  if (!xml.FindElem(L"root")) return kDescNoRoot;
  xml.IntoElem();
  ChildReader child(xml);
  std::wstring text;
  bool tooLong = false;

  // An optional child that is missing leaves its member at the value it had.
  if (child.Find(L"version", kMaxFieldText, &text, &tooLong)) {
    if (tooLong) return kDescTooLong;
    version = ParseUnsigned(text);
  }
  if (!child.Find(L"vername", kMaxFieldText, &text, &tooLong)) return kDescNoVerName;
  if (tooLong) return kDescTooLong;
  versionName = text;
  if (child.Find(L"dlprotocol", kMaxFieldText, &text, &tooLong)) {
    if (tooLong) return kDescTooLong;
    downloadProtocol = ParseUnsigned(text);
  }
  if (child.Find(L"updatetype", kMaxFieldText, &text, &tooLong)) {
    if (tooLong) return kDescTooLong;
    updateType = ParseUnsigned(text);
  }
  if (!child.Find(L"forcekill", kMaxFieldText, &text, &tooLong)) return kDescNoForceKill;
  if (tooLong) return kDescTooLong;
  // Only the exact text "0" means no; an empty text or "00" counts as yes. The same holds for
  // silence and showprogress.
  forceKill = text != L"0";
  processName.clear();
  // procname is required only when a process is to be ended; otherwise processName stays empty.
  if (forceKill) {
    if (!child.Find(L"procname", kMaxFieldText, &text, &tooLong)) return kDescNoProcName;
    if (tooLong) return kDescTooLong;
    processName = text;
  }
  if (!child.Find(L"url", kMaxFieldText, &text, &tooLong)) return kDescNoUrl;
  if (tooLong) return kDescTooLong;
  url = text;
  if (url.find(L'/') == std::wstring::npos) return kDescUrlWithoutSlash;
  // May be empty, as for a URL ending in a slash; Read still succeeds then, but localPackagePath
  // stays empty.
  fileName = PackageNameOfUrl(url);
  if (child.Find(L"filesize", kMaxFieldText, &text, &tooLong)) {
    if (tooLong) return kDescTooLong;
    fileSize = ParseUnsigned(text);
  }
  if (child.Find(L"filemd5", kMaxDigestText, &text, &tooLong)) {
    if (tooLong) return kDescTooLong;
    DecodeDigest(text, expectedDigest);
  }
  localPackagePath.clear();
  if (!fileName.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config.CacheFolder(), ec);
    // No separator is added, so CacheFolder() has to end with one.
    localPackagePath = config.CacheFolder() + DiskUtil::Utf8FromWS(fileName);
  }
  if (child.Find(L"silence", kMaxFieldText, &text, &tooLong)) {
    if (tooLong) return kDescTooLong;
    silence = text != L"0";
  }
  if (child.Find(L"showprogress", kMaxFieldText, &text, &tooLong)) {
    if (tooLong) return kDescTooLong;
    showProgress = text != L"0";
  }
  // The element must exist, but an empty one keeps the description already set.
  if (!child.Find(L"description", 0, &text, &tooLong)) return kDescNoDescription;
  if (!text.empty()) description = text;
  return 0;
}

}  // namespace Update
}  // namespace VurUrar
