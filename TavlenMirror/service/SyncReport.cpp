/*
 * Reports how sync runs ended, as URL-encoded event texts and as a status structure, through
 * replaceable senders. ReportSyncResult asks the filter whether the run's codes are wanted, drops
 * a run whose failures repeat the last ones compared, then sends. ReportVipSyncResult goes by the
 * account list and uses neither check. The first-scan report stands apart: CheckFirstScan and
 * SetStartClock prepare it, and ReportFirstScan sends it when the scan kind goes from 0 to 1. One
 * recursive mutex guards the manager's state and is held while the senders run; the filter locks
 * its rates itself.
 */
#include "service/SyncReport.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>

#include <json/reader.h>

#include "TavlenKernel/TavlenKernel.h"
#include "TavlenWire/OmbrixNetMgr.h"
#include "base/DiskUtilRegistry.h"
#include "base/DiskUtilString.h"
#include "cloud/ServerMeta.h"
#include "common/DiskLog.h"
#include "common/SyncPathRegistry.h"
#include "kalderCore/public/sync/Patch.h"
#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "platform/orbicore/OrbiSingleton.h"
#include "platform/orbicore/OrbiToolkit.h"
#include "platform/win/clock.h"
#include "service/Notifications.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"CReportFilter";

// A number read as C's strtol/strtoll do: leading blanks, a sign and the digits up to the first
// other character; false when there is no digit or the value is out of range.
bool ReadLeadingNumber(const std::string& text, long long low, long long high, long long& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < low || value > high) return false;
  out = value;
  return true;
}

bool Parse(const std::string& text, Json::Value& value, std::string& error) {
  Json::CharReaderBuilder builder;
  // Strict mode takes only an object or array as the root and refuses comments, duplicate keys and
  // trailing text.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &value, &error);
}

std::string StageName(int32_t stage) {
  switch (stage) {
    case 0: return "IDLE";
    case 10: return "SCAN";
    case 20: return "RESOLVE";
    case 30: return "APPLY";
    default: return "NONE";
  }
}

std::string FileTypeName(int type) {
  switch (type) {
    case 'D': return "Dir";
    case 'R': return "File";
    case '?': return "Unknown";
    default: return "None";
  }
}

// The cloud id and parent key of a patch's item, from its cloud-side slots in order.
void CloudIdsOf(const kalder::PatchPtr& patch, std::string& id, std::string& parent) {
  id.clear();
  parent.clear();
  if (!patch) return;
  // The present slot goes first and the origin slot is the fallback: an item with no present cloud
  // side still gets its id from the origin. The loop ends at the first slot that yields a
  // non-empty id.
  for (const kalder::FileInfoPtr& slot : {patch->rightPresent, patch->rightOrigin}) {
    const ServerMeta* meta = slot ? serverMetaOf(slot) : nullptr;
    if (!meta) continue;
    if (patch->type() == 'D') {
      if (auto dir = meta->dirItem()) {
        // Directory keys are raw bytes and are turned into hex for the JSON text; a file's id is
        // used as it stands.
        id = OrbiToolkit::bin2hex(dir->dir_key());
        parent = OrbiToolkit::bin2hex(dir->pdir_key());
      }
    } else if (auto file = meta->fileItem()) {
      id = file->file_id();
      parent = OrbiToolkit::bin2hex(file->pdir_key());
    }
    if (!id.empty()) return;
  }
}

void WriteJsonString(const std::string& text, std::string& out) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    // The byte must be unsigned: as a signed char, 0xe2 would be negative and would pass the
    // control-character test below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c <= 0x1f) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else if (c == 0xe2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
          // The bytes e2 80 a8 and e2 80 a9 are U+2028 and U+2029, which JSON allows raw but older
          // JavaScript treats as line ends. The loop's own step consumes the first byte, so only
          // two more are skipped.
          out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void WriteJson(const Json::Value& value, std::string& out) {
  switch (value.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
    case Json::intValue: out += std::to_string(value.asLargestInt()); break;
    case Json::uintValue: out += std::to_string(value.asLargestUInt()); break;
    case Json::realValue: {
      char buffer[32];
      // Seventeen significant digits bring any finite double back unchanged, at the price of forms
      // such as 0.10000000000000001 for 0.1. The longest such text has 24 characters, so the
      // buffer holds it.
      std::snprintf(buffer, sizeof buffer, "%.17g", value.asDouble());
      out += buffer;
      break;
    }
    case Json::stringValue: WriteJsonString(value.asString(), out); break;
    case Json::arrayValue: {
      out += '[';
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        WriteJson(value[i], out);
      }
      out += ']';
      break;
    }
    case Json::objectValue: {
      // JsonCpp keeps an object's members ordered by key, as json11 writes them.
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        WriteJsonString(it.name(), out);
        out += ": ";
        WriteJson(*it, out);
      }
      out += '}';
      break;
    }
  }
}

std::string ReportToken() {
  // A token stored under the user's registry key takes precedence over the built-in one.
  const std::wstring stored = CRegHelper().ReadHKCUString(regkeys::kProductKey, L"ReportToken");
  return stored.empty() ? std::string(CSyncInfoReportMgr::kDefaultToken)
                        : DiskUtil::Utf8FromWS(stored);
}

uint64_t AccountNumber() {
  OmbrixNet::COmbrixNetMgr* net = OmbrixNet::COmbrixNetMgr::GetSingletonPtr();
  return net ? net->GetUserUin() : 0;
}

}  // namespace

const char CSyncInfoReportMgr::kChannelId[] = "TVDSYNCRPT1";
const char CSyncInfoReportMgr::kDefaultToken[] = "7302415968";

// ----- the filter -----

void CReportFilter::SetReportFilterCondition(const std::string& condition) {
  Json::Value value;
  std::string error;
  if (!Parse(condition, value, error)) {
    TAVLOG(1, kModule, L"Parese filter err(%s)", error.c_str());
    return;
  }
  if (!value.isObject()) {
    TAVLOG(1, kModule, L"Parese filter is not object");
    return;
  }
  std::lock_guard<std::mutex> g(lock);
  for (const std::string& name : value.getMemberNames()) {
    long long code = 0;
    // A name that is no number, or one beyond 32 bits, names no code and is left out.
    if (!ReadLeadingNumber(name, INT32_MIN, INT32_MAX, code)) continue;
    // Only the member name counts: its value is not read, and the code gets the full rate. Codes
    // from earlier conditions stay, so repeated calls add up.
    rates[static_cast<int32_t>(code)] = 1.0f;
  }
}

bool CReportFilter::IsThisSyncResultNeedReport(const kalder::SyncInfoPtr& run) {
  if (!run) return false;
  const kalder::Error result = run->getResult();
  // The codes of the failed results, read in place: a run's results are many, their codes few.
  std::set<int32_t> codes;
  if (result.code() != 0) {
    run->withPatchResults([&codes](const kalder::PatchResultMap& results) {
      for (const auto& entry : results) codes.insert(entry.second.error.code());
    });
  }
  float rate = 0.0f;
  {
    std::lock_guard<std::mutex> g(lock);
    auto lookup = [this](int32_t code, float& out) {
      auto it = rates.find(code);
      if (it == rates.end()) return false;
      out = it->second;
      return true;
    };
    // The rate for code 0 is the base, and it stays at 0 when that code is not listed. On a failed
    // run the run's own code replaces it, even with a lower rate, and the codes of the results can
    // then only raise it. With rates 0.1 for code 0, 0.5 for 5 and 1 for 7, a run ending in 5 with
    // a result of 7 goes 0.1, 0.5, 1.
    lookup(0, rate);
    if (result.code() != 0) {
      lookup(result.code(), rate);
      for (const int32_t code : codes) {
        float candidate = 0.0f;
        if (lookup(code, candidate) && candidate > rate) rate = candidate;
      }
    }
  }
  TAVLOG(1, kModule, L"Parese Report max rate is %f", static_cast<double>(rate));
  // Rates of about 1 and about 0 are certain answers and need no random draw; the tolerance allows
  // for float rounding.
  if (std::fabs(rate - 1.0) <= static_cast<double>(1e-5f)) return true;
  if (std::fabs(static_cast<double>(rate)) <= static_cast<double>(1e-5f)) return false;
  std::srand(static_cast<unsigned>(std::clock()));
  return static_cast<int>(std::ceil(rate * 100.0)) >= std::rand() % 100;
}

// ----- the manager -----

CSyncInfoReportMgr::CSyncInfoReportMgr() : filter(std::make_shared<CReportFilter>()) {
  sendTexts = [](const std::vector<std::string>& texts) {
    ipc::CNotifyPlumaReportReq req;
    req.report_content = texts;
    notify::Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifyPlumaReport, req);
  };
  sendStatus = [](const NetAPI::CSyncBoxStatusReportReq& report) {
    CTavlenKernel* kernel = CTavlenKernel::GetSingletonPtr();
    // The false answer matters to ReportFirstScan, which then keeps its report pending.
    if (!kernel) return false;
    kernel->ReportSyncInfo(report);
    return true;
  };
  // Milliseconds since the system started; the value given to SetStartClock must come from the
  // same clock for the scan time to mean anything.
  clock = [] { return static_cast<int64_t>(GetTickCount64()); };
  cloudCounter = [](uint64_t& dirs, uint64_t& files) {
    OrbiTavlenSDK* sdk = OrbiSingleton<OrbiTavlenSDK>::sharedInstance();
    dirs = sdk->memoryDirCount();
    files = sdk->memoryFileCount();
  };
}

CSyncInfoReportMgr::~CSyncInfoReportMgr() = default;

void CSyncInfoReportMgr::SetSenders(TextSender texts, StatusSender status) {
  std::lock_guard<std::recursive_mutex> g(lock);
  sendTexts = std::move(texts);
  sendStatus = std::move(status);
}

void CSyncInfoReportMgr::SetClock(std::function<int64_t()> source) {
  std::lock_guard<std::recursive_mutex> g(lock);
  clock = std::move(source);
}

void CSyncInfoReportMgr::SetCloudCounter(std::function<void(uint64_t&, uint64_t&)> counter) {
  std::lock_guard<std::recursive_mutex> g(lock);
  cloudCounter = std::move(counter);
}

bool CSyncInfoReportMgr::FirstScanPending() {
  std::lock_guard<std::recursive_mutex> g(lock);
  return firstScanPending;
}

void CSyncInfoReportMgr::SetReportFilterCondition(const std::string& condition) {
  std::shared_ptr<IReportFilter> current;
  {
    std::lock_guard<std::recursive_mutex> g(lock);
    // The pointer is copied under the lock and used after it, so parsing the condition does not
    // hold up the manager's other calls.
    current = filter;
  }
  if (current) current->SetReportFilterCondition(condition);
}

void CSyncInfoReportMgr::SetVipUins(const std::string& text) {
  if (text.empty()) return;
  Json::Value value;
  std::string error;
  if (!Parse(text, value, error) || !value.isArray()) {
    TAVLOG(1, kModule, L"SetVipUins parse failed (%s)", text.c_str());
    return;
  }
  std::lock_guard<std::recursive_mutex> g(lock);
  for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
    // Account numbers must be JSON strings. Any other element becomes empty text, which fails to
    // parse and ends the reading, while the numbers before it stay: ["12", 34, "56"] adds only 12.
    const std::string element = value[i].isString() ? value[i].asString() : std::string();
    long long uin = 0;
    if (!ReadLeadingNumber(element, LLONG_MIN, LLONG_MAX, uin)) {
      TAVLOG(1, kModule, L"SetVipUins parse uin failed");
      return;
    }
    vipUins.insert(uin);
  }
}

bool CSyncInfoReportMgr::IsVipUin(uint64_t uin) {
  std::lock_guard<std::recursive_mutex> g(lock);
  return vipUins.count(static_cast<int64_t>(uin)) != 0;
}

void CSyncInfoReportMgr::SetStartClock(int64_t clockMs) {
  std::lock_guard<std::recursive_mutex> g(lock);
  startClock = clockMs;
}

// Takes the first scan as still to come unless the user's work folder already holds a
// non-directory whose name starts with "tavlen". A folder that cannot be opened therefore counts
// as pending too.
void CSyncInfoReportMgr::CheckFirstScan(const std::wstring& userWorkDir) {
  bool pending = true;
  const std::string folder = DiskUtil::Utf8FromWS(userWorkDir);
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.compare(0, 6, "tavlen") != 0) continue;
      struct stat st;
      // readdir gives bare names, so the folder is put in front for stat. A directory with the
      // prefix does not count, and the search goes on.
      if (stat((folder + "/" + name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        pending = false;
        break;
      }
    }
    closedir(dir);
  }
  std::lock_guard<std::recursive_mutex> g(lock);
  firstScanPending = pending;
}

void CSyncInfoReportMgr::ReportFirstScan(int kind, kalder::Repository* cloud) {
  std::lock_guard<std::recursive_mutex> g(lock);
  if (!firstScanPending) return;
  // Only the step from kind 0 straight to kind 1 ends the first scan; a repeated 1 or another kind
  // in between does not.
  if (lastScanKind == 0 && kind == 1) {
    endClock = clock();
    if (cloud) {
      NetAPI::CSyncBoxStatusReportReq report;
      report.has_first_scan = true;
      // Milliseconds become whole seconds, rounded down: a start at 2000 and an end at 95500 give
      // 93.
      report.scanning_time = static_cast<int32_t>((endClock - startClock) / 1000);
      uint64_t dirs = 0, files = 0;
      if (cloudCounter) cloudCounter(dirs, files);
      report.total_dir_count = static_cast<int32_t>(dirs);
      report.total_file_count = static_cast<int32_t>(files);
      // Cleared only when the sender reports success. Otherwise the next step from 0 to 1 tries
      // again, with the time still counted from the same start.
      if (sendStatus && sendStatus(report)) firstScanPending = false;
    }
  }
  lastScanKind = kind;
}

// Fills the report with the run's failures grouped by code and tells whether they differ from the
// last ones remembered. Results of 5, 7 and 5 become code 5 with count 2 and code 7 with count 1;
// the same groups in the next run give false. Because it overwrites what it compares with, it must
// run once per run, and only for runs the filter has let through.
bool CSyncInfoReportMgr::ChangeTest(const kalder::SyncInfoPtr& run,
                                    NetAPI::CSyncBoxStatusReportReq& report) {
  bool none = true;
  std::map<int32_t, NetAPI::CPatchResult> groups;
  run->withPatchResults([&none, &groups](const kalder::PatchResultMap& results) {
    none = results.empty();
    for (const auto& entry : results) {
      const int32_t code = entry.second.error.code();
      if (code == 0) continue;
      auto it = groups.find(code);
      if (it == groups.end()) {
        NetAPI::CPatchResult group;
        group.errcode = code;
        group.count = 1;
        // A group keeps the message of the first result met with its code; later ones only raise
        // the count.
        group.msg = DiskUtil::Utf8FromWS(entry.second.error.message());
        groups.emplace(code, group);
      } else {
        ++it->second.count;
      }
    }
  });
  // A run without any results is not reported and leaves the remembered groups alone.
  if (none) return false;
  if (groups.empty()) {
    // A run whose results all succeeded is reported each time. Forgetting the old groups makes the
    // same failures count as new if they return.
    lastPatchResults.clear();
    return true;
  }
  for (const auto& group : groups) report.patch_result_list.push_back(group.second);
  std::stable_sort(report.patch_result_list.begin(), report.patch_result_list.end(),
                   [](const NetAPI::CPatchResult& a, const NetAPI::CPatchResult& b) {
                     return a.errcode < b.errcode;
                   });
  // Both lists are ordered by code, so comparing position by position is enough. Messages are left
  // out: a new text for the same code and count is no change.
  bool same = report.patch_result_list.size() == lastPatchResults.size();
  for (size_t i = 0; same && i < lastPatchResults.size(); ++i)
    same = report.patch_result_list[i].errcode == lastPatchResults[i].errcode &&
           report.patch_result_list[i].count == lastPatchResults[i].count;
  lastPatchResults = report.patch_result_list;
  return !same;
}

std::string CSyncInfoReportMgr::PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // These are the characters a URL may carry unescaped; the rest is written byte by byte, so a
    // space becomes %20 and a two-byte UTF-8 letter becomes two escapes.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CSyncInfoReportMgr::JsonText(const Json::Value& value) {
  std::string out;
  WriteJson(value, out);
  return out;
}

std::string CSyncInfoReportMgr::BaseText() {
  return "plumaid=" + PercentEncode(kChannelId) + "&token=" + PercentEncode(ReportToken()) +
         "&os=WIN&app_version=" + PercentEncode(TAVLEN_VERSION_TEXT) +
         "&uin=" + std::to_string(AccountNumber());
}

std::string CSyncInfoReportMgr::ReportText(const std::string& event, const Json::Value& ext) {
  // The JSON is encoded as a whole, so an & or = inside an error message cannot split the fields:
  // {"id": "x"} is sent as %7B%22id%22%3A%20%22x%22%7D.
  return BaseText() + "&event_id=" + PercentEncode(event) +
         "&event_ext=" + PercentEncode(JsonText(ext));
}

void CSyncInfoReportMgr::ReportSyncResult(const kalder::SyncInfoPtr& run) {
  std::lock_guard<std::recursive_mutex> g(lock);
  if (!run || !filter) return;
  if (!filter->IsThisSyncResultNeedReport(run)) return;
  const kalder::Error result = run->getResult();
  NetAPI::CSyncBoxStatusReportReq report;
  report.has_sync_result = true;
  report.is_manual = run->isForced();
  // Fewer retries left than the full allowance means that at least one has been used.
  report.is_retry = run->getRetryLeft() < CTavlenMirror::kRetryLimit;
  report.sync_errcode = result.code();
  report.sync_stage = run->getPhase();
  report.sync_msg = DiskUtil::Utf8FromWS(result.message());
  if (!ChangeTest(run, report)) {
    TAVLOG(1, kModule, L"Do report but the sync result is same to last result");
    return;
  }
  TAVLOG(1, kModule, L"Do report this sync result");
  Json::Value summary(Json::objectValue);
  summary["sync_code"] = report.sync_errcode;
  summary["sync_manual"] = report.is_manual;
  summary["sync_msg"] = report.sync_msg;
  summary["sync_stage"] = StageName(report.sync_stage);

  // A copy is sorted by falling count, with the lower code first on a tie, so that the limit below
  // keeps the most frequent failures. Counts of 2 for code 5, 9 for code 7 and 2 for code 3 give
  // the order 7, 3, 5. The status report keeps its full list in code order.
  std::vector<NetAPI::CPatchResult> largest = report.patch_result_list;
  std::stable_sort(largest.begin(), largest.end(),
                   [](const NetAPI::CPatchResult& a, const NetAPI::CPatchResult& b) {
                     return a.count != b.count ? a.count > b.count : a.errcode < b.errcode;
                   });
  std::vector<std::string> texts;
  for (size_t i = 0; i < largest.size() && i < kMaxFailureTexts; ++i) {
    Json::Value group(Json::objectValue);
    group["patch_code"] = std::to_string(largest[i].errcode);
    group["patch_count"] = std::to_string(largest[i].count);
    group["patch_msg"] = largest[i].msg;
    texts.push_back(ReportText("tavlen_sync_patch_result", group));
  }
  // The summary follows the failure texts and is sent even when there are none.
  texts.push_back(ReportText("tavlen_sync_result", summary));
  if (sendTexts) sendTexts(texts);
  if (sendStatus) sendStatus(report);
}

void CSyncInfoReportMgr::ReportVipSyncResult(const kalder::SyncInfoPtr& run) {
  std::lock_guard<std::recursive_mutex> g(lock);
  if (!run || run->getResult().code() == 0) return;
  // Without the network manager the account number would read as 0, so that case is ruled out
  // before the list is searched.
  if (!OmbrixNet::COmbrixNetMgr::GetSingletonPtr() ||
      !vipUins.count(static_cast<int64_t>(AccountNumber())))
    return;
  // The first failed results, taken in place; their texts are made once the run is let go.
  std::vector<kalder::_patch_result> failed;
  run->withPatchResults([&failed](const kalder::PatchResultMap& results) {
    for (const auto& entry : results) {
      if (entry.second.error.code() == 0) continue;
      // The limit counts failures only, since successes were skipped above; the rest of the
      // results need not be walked.
      if (failed.size() >= kMaxVipTexts) break;
      failed.push_back(entry.second);
      // A result that carries no patch takes the one it is filed under, so the item's type and ids
      // can still be found.
      if (!failed.back().patch) failed.back().patch = entry.first;
    }
  });
  std::vector<std::string> texts;
  for (const kalder::_patch_result& result : failed) {
    const kalder::PatchPtr& patch = result.patch;
    Json::Value item(Json::objectValue);
    std::string id, parent;
    CloudIdsOf(patch, id, parent);
    item["file_type"] = FileTypeName(patch ? patch->type() : 0);
    item["id"] = id;
    item["patch_code"] = std::to_string(result.error.code());
    item["patch_msg"] = DiskUtil::Utf8FromWS(result.error.message());
    item["pdir_key"] = parent;
    texts.push_back(ReportText("tavlen_sync_vip_result", item));
  }
  if (sendTexts) sendTexts(texts);
}

}  // namespace VurUrar
