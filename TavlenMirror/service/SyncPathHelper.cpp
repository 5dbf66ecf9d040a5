/*
 * Lists cloud folders through the path SDK and compares them with a locally stored record of
 * subfolder names, which yields the files, new folders and rules of the selective sync. A path is
 * first resolved to a folder item, whose key then fetches the contents; these are passed on in
 * batches or collected while the caller waits. Init must run before a listing, and a resolved item
 * is dropped if the helper was uninitialised meanwhile. The record methods depend on the store
 * singleton instead of that flag.
 */
#include "service/SyncPathHelper.h"

#include <algorithm>
#include <cwctype>
#include <future>
#include <list>

#include "base/DiskUtilPath.h"
#include "base/DiskUtilString.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "common/FilterPathDb.h"
#include "platform/drivesdk/OrbiTavlenPathSDK.h"
#include "platform/orbicore/OrbiSingleton.h"
#include "platform/win/special_folders.h"
#include "service/SyncPathRule.h"
#include "service/TavlenContext.h"

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"TavlenMirror";

OrbiTavlenPathSDK* PathSdk() { return OrbiSingleton<OrbiTavlenPathSDK>::sharedInstance(); }

std::string Utf8(const kalder::FilePath& path) { return DiskUtil::Utf8FromWS(path.wstring()); }

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// -1, 0 or 1: digit runs compare by value (then by length, so "01" follows "1"), everything
// else character by character without regard to case.
int CompareLogical(const std::wstring& a, const std::wstring& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // Leading zeros are skipped but the last digit is kept, so a run made of zeros still has one
      // digit to compare.
      size_t zi = i, zj = j;
      while (zi + 1 < ei && a[zi] == L'0') ++zi;
      while (zj + 1 < ej && b[zj] == L'0') ++zj;
      // With the zeros gone the longer run is the larger number. Nothing is converted, so long
      // runs cannot overflow: "img2" sorts before "img10" because one digit stands against two.
      if (ei - zi != ej - zj) return ei - zi < ej - zj ? -1 : 1;
      const int c = a.compare(zi, ei - zi, b, zj, ej - zj);
      if (c != 0) return c < 0 ? -1 : 1;
      // Equal values with different padding are decided here, before the text behind them is
      // looked at, so "a01b" follows "a1c".
      if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const wint_t ca = std::towlower(a[i]), cb = std::towlower(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // One name has run out and matched so far, so the shorter one comes first: "doc" before "doc1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// The relative path's components in UTF-8, root first.
std::list<std::string> Components(const kalder::FilePath& path) {
  // Separators and empty pieces met while iterating are left out: "a/b" gives "a" and "b", and an
  // empty path gives an empty list.
  std::list<std::string> parts;
  for (const std::wstring& part : path)
    if (!part.empty() && part != L"/") parts.push_back(DiskUtil::Utf8FromWS(part));
  return parts;
}

// The text stays empty when the config center does not exist, so callers must still pass the code
// along.
std::string ErrorText(int code) {
  std::wstring text;
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr()) config->GetErrCodeInfo(code, text);
  return DiskUtil::Utf8FromWS(text);
}

}  // namespace

const char CSyncPathHelper::kInvalidPathText[] = "请求的路径无效";

void CPathFilterHelper::QueryDirItem(const kalder::FilePath& path, const DirItemCallback& done) {
  // The key of the main folder is already known, so its item is built here and the callback runs
  // before this call returns. Other paths are looked up by name, starting from the main folder.
  if (path.empty() && !m_mainDirKey.empty()) {
    auto root = std::make_shared<tavlen::lite::DirItem>();
    root->set_dir_key(m_mainDirKey);
    done(root);
    return;
  }
  PathSdk()->queryDirAtPath(m_mainDirKey, Components(path), done);
}

CSyncPathHelper::CSyncPathHelper(const std::shared_ptr<CMessageLoop>& loop)
    : m_context(std::make_shared<TavlenContext>(loop)) {}

// The SDK is reset before the context registered with it is released. m_ownedStore is empty when
// Init found an existing store, and that store is then left open.
CSyncPathHelper::~CSyncPathHelper() {
  PathSdk()->reset();
  *m_isInit = false;
  std::atomic_store(&m_filterHelper, std::shared_ptr<CPathFilterHelper>());
  m_context.reset();
  if (m_ownedStore) m_ownedStore->Uninit();
  m_ownedStore.reset();
}

void CSyncPathHelper::Init(const std::string& mainDirKey, uint64_t uin) {
  // Swapped atomically: a listing that already took the previous helper keeps it alive through its
  // own reference.
  std::atomic_store(&m_filterHelper, std::make_shared<CPathFilterHelper>(mainDirKey));
  const std::string dataFolder = DiskUtil::Utf8FromWS(GetDataBasePathAndCreate(uin));
  // An existing store is used as it is; one is created here when there is none, and the destructor
  // then has to close it.
  if (!CFilterHelperDB::GetSingletonPtr()) {
    m_ownedStore.reset(new CFilterHelperDB);
    m_ownedStore->Init(uin);
  }
  m_context->setWorkPath(dataFolder);
  // The previous registration is dropped before the context goes in with its work path already
  // set. The flag is raised last, so on a first Init no listing passes its check before the SDK
  // has a context.
  PathSdk()->reset();
  PathSdk()->registerContext(m_context);
  *m_isInit = true;
}

// Leaves the filter helper, the context and the store in place, so the record stays readable and
// Init can be called again.
void CSyncPathHelper::UnInit() {
  PathSdk()->reset();
  *m_isInit = false;
}

// Goes further than UnInit by stopping the context's thread; the context object itself is kept
// until destruction.
void CSyncPathHelper::ShutDown() {
  PathSdk()->reset();
  *m_isInit = false;
  if (m_context) m_context->StopThread();
}

// Returns the account's data folder, named by uin in decimal, after making sure it exists. The
// result is empty when the base folder cannot be found or the folder cannot be created, so callers
// have to check for that.
std::wstring CSyncPathHelper::GetDataBasePathAndCreate(uint64_t uin) {
  wchar_t appData[4096] = {0};
  if (!SHGetSpecialFolderPathW(nullptr, appData, 26, FALSE)) return std::wstring();
  std::wstring base(appData);
  if (!base.empty() && base.back() == L'/') base.pop_back();
  const std::wstring folder =
      base + L"/Zenvoro/TavlenDesk/" +
      DiskUtil::Utf8ToWS(DiskUtil::format("%llu", static_cast<unsigned long long>(uin)));
  if (!DiskUtil::CreateAllDirectory(folder)) return std::wstring();
  return folder;
}

// Names that compare equal, such as "A" and "a", keep the order they came in, which is why the
// sort has to be stable.
void CSyncPathHelper::SortLogically(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return CompareLogical(DiskUtil::Utf8ToWS(a), DiskUtil::Utf8ToWS(b)) == -1;
  });
}

// The callback gets the path, folder names, a finished flag, the file count, a code and its
// message, and it can run several times for one request. It is not called at all when the helper
// is not initialised.
void CSyncPathHelper::ListDirInBatchs(const kalder::FilePath& path, kalder::Error&,
                                      const BatchCallback& callback) {
  if (!*m_isInit) return;
  std::shared_ptr<CPathFilterHelper> filter = FilterHelper();
  if (!filter) return;
  const std::string utf8 = Utf8(path);
  TAVLOG(1, kModule, L"CSyncPathHelper::ListDirInBatchs - path:%s", utf8.c_str());
  // The lambda holds copies and the shared flag instead of this, so an answer that arrives late
  // does not touch the helper object.
  filter->QueryDirItem(
      path, [isInit = m_isInit, utf8, callback](std::shared_ptr<tavlen::lite::DirItem> item) {
        if (!item) {
          TAVLOG(1, kModule, L"CSyncPathHelper::ListDirInBatchs dir(%s) failed,err(%d)!",
                 utf8.c_str(), kInvalidPathCode);
          // An unresolved path is reported as one empty, finished batch, which lets a caller
          // waiting for the end stop waiting.
          callback(utf8, std::vector<std::string>(), true, 0, kInvalidPathCode, kInvalidPathText);
          return;
        }
        if (!*isInit) return;
        PathSdk()->fetchDirFileList(
            item->dir_key(),
            [utf8, callback](OrbiTavlenSDK::DirList dirs, OrbiTavlenSDK::FileList files,
                             bool finished, OrbiTavlenDataFrom, int code) {
              TAVLOG(1, kModule, L"CSyncPathHelper::ListFiles - errorcode:%d", code);
              std::vector<std::string> names;
              int fileCount = 0;
              std::string message;
              if (code != 0) {
                message = ErrorText(code);
                TAVLOG(1, kModule, L"CSyncPathHelper::ListDirInBatchs dir(%s) failed,err(%d)!",
                       utf8.c_str(), code);
              } else {
                if (dirs) {
                  for (const auto& dir : *dirs) {
                    if (!dir) continue;
                    TAVLOG(1, kModule, L"CSyncPathHelper::ListSubFolders - path:%s,subPath:%s,%d",
                           utf8.c_str(), dir->dir_name().c_str(), 0);
                    names.push_back(dir->dir_name());
                  }
                }
                // Sorting covers this batch alone; a caller that joins several batches has to
                // order the joined list itself. Files are passed on as a count, without their
                // names.
                SortLogically(names);
                fileCount = files ? static_cast<int>(files->size()) : 0;
                TAVLOG(1, kModule, L"CSyncPathHelper::ListFiles - path:%s,%d", utf8.c_str(), 0);
              }
              callback(utf8, names, finished, fileCount, code, message);
            });
      });
}

void CSyncPathHelper::ListDirOfMainKeyInBatchs(kalder::Error& error,
                                               const BatchCallback& callback) {
  ListDirInBatchs(kalder::FilePath(), error, callback);
}

// Turns the SDK's callbacks into a blocking call. Results are appended to dirs and files as paths
// below the given one, and whatever the lists held before stays; a failed listing appends nothing.
void CSyncPathHelper::ListDir(const kalder::FilePath& path, std::vector<kalder::FilePath>& dirs,
                              std::vector<kalder::FilePath>& files, kalder::Error&) {
  if (!*m_isInit) return;
  std::shared_ptr<CPathFilterHelper> filter = FilterHelper();
  if (!filter) return;
  TAVLOG(1, kModule, L"CSyncPathHelper::ListDir - path:%s", Utf8(path).c_str());
  // The listing fills its own lists; they are handed over once the final call has come.
  struct Outcome {
    std::promise<bool> done;
    std::vector<kalder::FilePath> dirs, files;
  };
  // Shared between this function and the callbacks, because the wait can end while set_value is
  // still returning on another thread; the callback's reference keeps the promise alive until
  // then.
  auto outcome = std::make_shared<Outcome>();
  std::future<bool> finished = outcome->done.get_future();
  filter->QueryDirItem(path, [isInit = m_isInit, path,
                              outcome](std::shared_ptr<tavlen::lite::DirItem> item) {
    // An item that does not resolve, or a helper uninitialised meanwhile, releases the caller.
    if (!item || !*isInit) {
      outcome->done.set_value(false);
      return;
    }
    PathSdk()->fetchDirFileList(item->dir_key(), [path, outcome](OrbiTavlenSDK::DirList dirList,
                                                                 OrbiTavlenSDK::FileList fileList,
                                                                 bool last, OrbiTavlenDataFrom,
                                                                 int code) {
      // A promise accepts one value and a second set_value would throw, so earlier calls leave
      // here. The result is therefore made of the lists that come with the last call.
      if (!last) return;
      TAVLOG(1, kModule, L"CSyncPathHelper::ListFiles - errorcode:%d", code);
      if (code != 0) {
        TAVLOG(1, kModule, L"CSyncPathHelper::ListFiles - path:%s,%d", Utf8(path).c_str(), code);
        outcome->done.set_value(false);
        return;
      }
      if (dirList)
        for (const auto& dir : *dirList)
          if (dir)
            outcome->dirs.push_back(path / kalder::FilePath(DiskUtil::Utf8ToWS(dir->dir_name())));
      if (fileList)
        for (const auto& file : *fileList)
          if (file)
            outcome->files.push_back(path / kalder::FilePath(DiskUtil::Utf8ToWS(file->filename())));
      outcome->done.set_value(true);
    });
  });
  // There is no timeout, so every path through the callbacks has to set the promise or the caller
  // stays blocked. The lists are read after the wait, so they need no lock.
  finished.wait();
  dirs.insert(dirs.end(), outcome->dirs.begin(), outcome->dirs.end());
  files.insert(files.end(), outcome->files.begin(), outcome->files.end());
}

void CSyncPathHelper::ListDirOfMainKey(std::vector<kalder::FilePath>& dirs,
                                       std::vector<kalder::FilePath>& files, kalder::Error& error) {
  ListDir(kalder::FilePath(), dirs, files, error);
}

// Appends the subfolder names recorded for the folder and returns 1. A missing store, a failed
// select and an empty record all return 0 and leave names untouched, so the result does not tell
// them apart.
int CSyncPathHelper::ListBackupDir(const std::string& folder, std::vector<std::string>& names) {
  CFilterHelperDB* store = CFilterHelperDB::GetSingletonPtr();
  if (!store) return 0;
  TAVLOG(1, kModule, L"CSyncPathHelper::ListBackupDir,Path(%s)", folder.c_str());
  std::vector<std::wstring> rows;
  if (store->select(DiskUtil::Utf8ToWS(folder), rows) == 1 && !rows.empty()) {
    for (const std::wstring& row : rows) {
      names.push_back(DiskUtil::Utf8FromWS(row));
      TAVLOG(1, kModule, L"CSyncPathHelper::ListBackupDir,subPathName(%s)", names.back().c_str());
    }
    return 1;
  }
  TAVLOG(1, kModule, L"List backup dir(%s) failed!", folder.c_str());
  return 0;
}

// Works as ListBackupDir does, but joins each recorded name to the folder: folder "A" with the
// record "x" gives "A/x".
int CSyncPathHelper::ListBackupFullDir(const std::string& folder,
                                       std::vector<std::wstring>& paths) {
  CFilterHelperDB* store = CFilterHelperDB::GetSingletonPtr();
  if (!store) return 0;
  TAVLOG(1, kModule, L"CSyncPathHelper::ListBackupFullDir,Path(%s)", folder.c_str());
  const kalder::FilePath base(DiskUtil::Utf8ToWS(folder));
  std::vector<std::wstring> rows;
  if (store->select(base.wstring(), rows) == 1 && !rows.empty()) {
    for (const std::wstring& row : rows) {
      paths.push_back((base / kalder::FilePath(row)).wstring());
      TAVLOG(1, kModule, L"CSyncPathHelper::ListBackupFullDir,subPathName(%ls)",
             paths.back().c_str());
    }
    return 1;
  }
  TAVLOG(1, kModule, L"List backup dir(%s) failed!", folder.c_str());
  return 0;
}

// Returns the store's own result, or 0 when there is no store.
int CSyncPathHelper::UpdateBackupDir(const std::string& folder,
                                     const std::vector<std::string>& names) {
  CFilterHelperDB* store = CFilterHelperDB::GetSingletonPtr();
  if (!store) return 0;
  std::vector<std::wstring> wide;
  for (const std::string& name : names) wide.push_back(DiskUtil::Utf8ToWS(name));
  return store->update(DiskUtil::Utf8ToWS(folder), wide);
}

// Appends the names that the folder's record lacks: with "b" recorded, "a", "b", "c" give "a" and
// "c". Without a record all the names count as extra, which is why the result of ListBackupDir is
// not needed.
void CSyncPathHelper::GetExtraPath(const std::string& folder, const std::vector<std::string>& names,
                                   std::vector<std::string>& extra) {
  std::vector<std::string> record;
  ListBackupDir(folder, record);
  for (const std::string& name : names)
    if (std::find(record.begin(), record.end(), name) == record.end()) extra.push_back(name);
}

// Builds one rule per folder from its recorded subfolders as full paths. A folder without a record
// still gets a rule, with an empty list.
void CSyncPathHelper::FilterFilesofDirx(const std::vector<std::string>& folders,
                                        std::vector<CFilterDirectoryX>& rules) {
  for (const std::string& folder : folders) {
    std::vector<std::wstring> subs;
    ListBackupFullDir(folder, subs);
    rules.emplace_back(DiskUtil::Utf8ToWS(folder), subs);
  }
}

// Its name differs from the method above in one letter's case, but this one asks the cloud and
// blocks for one folder after another. For folder "A" with "x" recorded and "x", "y" and "f.txt"
// in the cloud, files receives "A/f.txt" and newFolders receives "A/y".
void CSyncPathHelper::FilterFilesOfDirx(const std::vector<std::string>& folders,
                                        std::vector<std::string>& files,
                                        std::vector<std::string>& newFolders) {
  for (const std::string& folder : folders) {
    std::vector<std::string> record;
    ListBackupDir(folder, record);
    std::vector<kalder::FilePath> dirs, listed;
    kalder::Error error;
    ListDir(kalder::FilePath(DiskUtil::Utf8ToWS(folder)), dirs, listed, error);
    if (error.code() != 0)
      TAVLOG(1, kModule, L"CSyncPathHelper::FilterFilesOfDirx,ListDir(%s),err(%d)", folder.c_str(),
             error.code());
    for (const kalder::FilePath& file : listed) files.push_back(Utf8(file));
    for (const kalder::FilePath& dir : dirs) {
      // The record holds bare names while the listing gives full paths, so the last component is
      // what gets compared. The match is exact, letter case included.
      const std::string name = Utf8(dir.fileName());
      if (std::find(record.begin(), record.end(), name) != record.end()) {
        TAVLOG(1, kModule, L"CSyncPathHelper::FilterFilesOfDirs,ListDir(%s) in backup(%s)",
               Utf8(dir).c_str(), folder.c_str());
      } else {
        newFolders.push_back(Utf8(dir));
        TAVLOG(1, kModule, L"CSyncPathHelper::FilterFilesOfDirx,ListDir(%s) not in backup(%s)",
               Utf8(dir).c_str(), folder.c_str());
      }
    }
  }
}

}  // namespace VurUrar
