// The cloud scan: the diff walk's hooks for the cloud side.  Entries are read through the path
// helper; a folder is listed with one drive SDK listing, which the scan thread waits for.
//
// Name rules of the cloud side: office owner files ("~$x.docx" and kin) and desktop.ini /
// thumbs.db are absent, whatever their kind when read by path, files only in a listing; a file
// named as a FUSE file system names a file held open after its removal (".fuse_hidden" and hex
// digits, which an older version uploaded) is absent too, read by path or listed, and one the
// baseline knows stays known, neither carried nor removed; of
// two listed names equal without regard to case the first stays, folders being taken before
// files.  A listed name that cannot be a path component (empty, ".", "..", a separator or a
// NUL) ends the listing with error 12000000: it is never joined into a path.
#include <future>
#include <memory>

#include "cloud/CloudCodes.h"
#include "cloud/CloudSdk.h"
#include "cloud/ServerRepo.h"
#include "kalderCore/public/common/DiffWalk.h"
#include "kalderCore/public/common/FileSystem.h"
#include "platform/orbicore/Logger.h"
#include "platform/win/codepage.h"

using kalder::FilePath;
using MetaPtr = std::shared_ptr<ServerMeta>;

namespace {

std::wstring lowerAscii(std::wstring s) {
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

bool isFuseHiddenFileName(const FilePath& path) {
  const FilePath name = path.fileName();
  return kalder::isFuseHiddenName(name.c_str(), name.length());
}

}  // namespace

bool isCloudOfficeOwnerFile(const FilePath& path) {
  const std::wstring name = path.fileName().wstring();
  if (name.size() < 2 || name[0] != L'~' || name[1] != L'$') return false;
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) return false;
  const std::wstring ext = lowerAscii(name.substr(dot));
  return ext == L".pptx" || ext == L".xlsx" || ext == L".docx" || ext == L".ppt" ||
         ext == L".xls" || ext == L".doc";
}

bool isCloudShellSystemFile(const FilePath& path) {
  const std::wstring name = lowerAscii(path.fileName().wstring());
  return name == L"desktop.ini" || name == L"thumbs.db";
}

class ServerDiffHelper : public kalder::DiffHelper<MetaPtr> {
 public:
  ServerDiffHelper(std::shared_ptr<ServerPathHelper> helper, kalder::DiffPromise& promise,
                   const std::vector<kalder::RecursiveFilePath>* paths, kalder::FileView* view,
                   const kalder::PathFilter* filter)
      : kalder::DiffHelper<MetaPtr>(paths, view, filter),
        promise_(&promise),
        helper_(std::move(helper)) {
    registerCancel(promise);
  }
  ~ServerDiffHelper() { disarmCancel(); }

 protected:
  kalder::FileInfoPtr makeInfo(const FilePath& path, const MetaPtr& present,
                               kalder::Error&) override {
    return serverFileInfo(path, present.get());
  }
  MetaPtr statusOf(const FilePath& path, kalder::Error&) override {
    if (isCloudOfficeOwnerFile(path) || isCloudShellSystemFile(path)) return nullptr;
    if (auto dir = helper_->queryDirAtPath(path))
      return std::make_shared<ServerMeta>(ServerMeta::kDir, dir);
    if (isFuseHiddenFileName(path)) return nullptr;
    if (auto file = helper_->queryFileAtPath(path))
      return std::make_shared<ServerMeta>(ServerMeta::kFile, file);
    return nullptr;
  }
  bool matches(const FilePath&, const kalder::FileInfoPtr& origin,
               const MetaPtr& present) override {
    return sameServerMeta(origin != nullptr, origin ? origin->meta() : nullptr, present.get());
  }
  void list(const FilePath& path, ChildMap& children, kalder::Error& error,
            std::wstring& failedPath) override;
  bool isFolder(const MetaPtr& present) override {
    return present && present->kind == ServerMeta::kDir;
  }
  int32_t typeOf(const MetaPtr& present) override { return present ? present->typeChar() : '?'; }
  bool isRemoteSide() override { return true; }
  void report(const kalder::_diff_status& status) override { promise_->setStatus(status); }
  // A file the baseline knows under a FUSE file system's hidden name, where no folder stands
  // now: the folders that hold it keep their check digests true while it stays on the drive.
  bool excluded(const FilePath& path) override {
    if (!isFuseHiddenFileName(path)) return false;
    const kalder::FileInfoPtr known = view()->find(path);
    return known && known->type() == kalder::kTypeFile && !helper_->queryDirAtPath(path);
  }

 private:
  kalder::DiffPromise* promise_;
  std::shared_ptr<ServerPathHelper> helper_;
};

namespace {

// What one listing leaves for the scan thread; written by the SDK's callback before it
// completes the wait.
struct Listing {
  std::promise<bool> done;
  bool finished = false;
  int code = 0;
  bool refused = false;
  std::string badName;
  std::vector<std::pair<std::string, MetaPtr>> entries;  // folders first, in listed order
};

}  // namespace

void ServerDiffHelper::list(const FilePath& path, ChildMap& children, kalder::Error& error,
                            std::wstring& failedPath) {
  Logger() << "ServerDiffHelper::listDir - "
           << "path:" << quotedLogPath(path) << Logger::endl;
  auto dir = helper_->queryDirAtPath(path);
  if (!dir) {
    error.set(cloudcode::kRecordNotFound, L"Dir will be listed not found.");
    failedPath = path.wstring();
    return;
  }
  auto listing = std::make_shared<Listing>();
  std::future<bool> wait = listing->done.get_future();
  cloudSdk().fetchDirFileList(
      dir->dir_key(),
      [listing](OrbiTavlenSDK::DirList dirs, OrbiTavlenSDK::FileList files, bool finished,
                OrbiTavlenDataFrom, int code) {
        if (!finished || listing->finished) return;
        listing->finished = true;
        Logger() << "ServerDiffHelper::listDir - "
                 << "errorcode:" << code << Logger::endl;
        listing->code = code;
        if (code == 0) {
          for (const auto& d : dirs ? *dirs : std::list<OrbiTavlenSDK::DirItemPtr>()) {
            if (!d) continue;
            if (!ServerPathHelper::isSafeName(d->dir_name())) {
              listing->refused = true;
              listing->badName = d->dir_name();
              break;
            }
            listing->entries.emplace_back(d->dir_name(),
                                          std::make_shared<ServerMeta>(ServerMeta::kDir, d));
          }
          for (const auto& f : files ? *files : std::list<OrbiTavlenSDK::FileItemPtr>()) {
            if (!f || listing->refused) continue;
            if (!ServerPathHelper::isSafeName(f->filename())) {
              listing->refused = true;
              listing->badName = f->filename();
              break;
            }
            listing->entries.emplace_back(f->filename(),
                                          std::make_shared<ServerMeta>(ServerMeta::kFile, f));
          }
        }
        listing->done.set_value(code == 0);
      },
      false);
  wait.wait();
  if (listing->code != 0) {
    error.set(cloudcode::kJobFailedBase + listing->code, L"");
    failedPath = path.wstring();
    return;
  }
  if (listing->refused) {
    ServerPathHelper::refuseName(listing->badName, error);
    failedPath = path.wstring();
    Logger() << "ServerDiffHelper::listDir - "
             << "refused name in:" << quotedLogPath(path) << Logger::endl;
    return;
  }
  for (const auto& e : listing->entries) {
    const FilePath child = path / FilePath(winplat::Utf8ToWide(e.first));
    if (e.second->kind == ServerMeta::kFile &&
        (isCloudOfficeOwnerFile(child) || isCloudShellSystemFile(child) ||
         isFuseHiddenFileName(child)))
      continue;
    children.emplace(child, e.second);  // an equal name already there stays
  }
  Logger() << "ServerDiffHelper::listDir - "
           << "path:" << quotedLogPath(path) << ",item number:" << children.size() << Logger::endl;
}

void ServerRepo::doScan(kalder::DiffPromise& promise,
                        const std::vector<kalder::RecursiveFilePath>& paths, kalder::FileView* view,
                        const kalder::PathFilter* filter) {
  auto result = std::make_shared<kalder::_diff_result>();
  {
    ServerDiffHelper helper(pathHelper, promise, &paths, view, filter);
    helper.scan(result->diffs, result->filtered, result->failures, result->error);
    promise.setResult(*result);
  }
}
