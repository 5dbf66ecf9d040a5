/*
 * Puts the toolkit's folder and file pickers behind two dialog classes and checks what comes back.
 * A starting folder that does not exist is replaced by an empty one before the picker opens. A
 * selection of files is taken whole or not at all: Open tests each name on disk, and one refused
 * name empties m_names. IsAcceptableSyncFolder and SameFolder are separate tests for callers that
 * choose a sync folder.
 */
#include "TavlenFrontend/decide/FolderSelectDlg.h"

#include <sys/stat.h>

#include <set>

#include "TavlenFrontend/helpers/TkLog.h"
#include "common/SyncFolderList.h"
#include "platform/veld/VeldPicker.h"
#include "platform/zentcommon/ZentText.h"

using Util::Convert::Utf8FromWS;

namespace VurUrar {
namespace GUI {

namespace {

bool IsFolder(const std::wstring& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a folder; a path that stat cannot
  // reach counts as none.
  return !path.empty() && stat(Utf8FromWS(path).GetString(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Owners that have a file picker open now.
std::set<HWND>& OpenOwners() {
  static std::set<HWND> owners;
  return owners;
}

}  // namespace

bool IsAcceptableSyncFolder(const std::wstring& path) {
  if (path.empty() || path[0] != L'/') return false;
  if (path.find_first_not_of(L'/') == std::wstring::npos) return false;  // "/", "//"
  return IsFolder(path);
}

bool SameFolder(const std::wstring& chosen, const std::wstring& stored) {
  if (chosen == stored) return true;
  // Equal texts were settled above without asking the file system, so two empty paths are the
  // same, while one empty path matches nothing.
  if (chosen.empty() || stored.empty()) return false;
  return PlaceOfFolder(Utf8FromWS(chosen).Std(), Utf8FromWS(stored).Std()) == FolderPlace::kSame;
}

int CFolderSelectDlg::OpenDlg(HWND owner, const wchar_t* title, const wchar_t* initial) {
  std::wstring start = initial ? initial : L"";
  if (!IsFolder(start)) start.clear();
  std::wstring chosen;
  Tavkit::FrontendLog(1, L"FolderSelectDlg", L"OpenDlg", L"the folder picker opens in \"%ls\"",
                      start.c_str());
  if (!veld::PickFolder(owner, title ? title : L"", start, &chosen) || chosen.empty()) return 0;
  m_path = CZentStringW(chosen);
  return 1;
}

int CFileSelectDlg::OpenDlg(HWND owner, const wchar_t* initialDir, const wchar_t* title,
                            int allowFolders) {
  return Open(owner, initialDir, title, allowFolders, false);
}

// `allowFolders` must be nonzero here too, since Open refuses a picked folder without it.
int CFileSelectDlg::OpenFolderDlg(HWND owner, const wchar_t* initialDir, const wchar_t* title,
                                  int allowFolders) {
  return Open(owner, initialDir, title, allowFolders, true);
}

bool CFileSelectDlg::CheckFile(const std::wstring& folder, const std::wstring& name) {
  std::wstring candidate = name;
  // Backslashes are turned before the test for an absolute path: "sub\a.txt" in "/home/u" is
  // looked up as "/home/u/sub/a.txt". This affects the lookup alone; the caller gets the name as
  // it was picked.
  for (wchar_t& c : candidate)
    if (c == L'\\') c = L'/';
  if (candidate.empty() || candidate[0] != L'/') candidate = folder + L"/" + candidate;
  Tavkit::FrontendLog(2, L"OFN", L"", L"before check file:%ls, folder:%ls", name.c_str(),
                      folder.c_str());
  struct stat st;
  return stat(Utf8FromWS(candidate).GetString(), &st) == 0;
}

int CFileSelectDlg::Open(HWND owner, const wchar_t* initialDir, const wchar_t* title,
                         int allowFolders, bool foldersOnly) {
  // While a modal picker runs, its owner may ask for another; that second call returns 0 and
  // leaves the members alone. Calls with a null owner share one entry and so exclude each other.
  if (OpenOwners().count(owner)) return 0;
  OpenOwners().insert(owner);
  m_allowFolders = allowFolders;
  m_names.clear();
  veld::PickRequest request;
  request.owner = owner;
  request.kind = foldersOnly ? veld::PickKind::kFoldersOnly : veld::PickKind::kFiles;
  request.title = title ? title : L"";
  request.initial = initialDir && IsFolder(initialDir) ? initialDir : L"";
  veld::PickResult result;
  const int picked = veld::Pick(request, &result);
  // The owner is released before any of the returns below; otherwise a cancelled picker would
  // block that owner's next one.
  OpenOwners().erase(owner);
  if (!picked) return 0;
  // Trailing slashes go, so that joining a name adds just one: "/home/u/" becomes "/home/u". A
  // lone "/" is kept.
  std::wstring folder = result.folder;
  while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
  m_accepted = 1;
  for (const std::wstring& name : result.names) {
    const bool folderName = IsFolder(name[0] == L'/' ? name : folder + L"/" + name);
    if (!CheckFile(folder, name) || (folderName && !allowFolders)) {
      m_names.clear();
      m_accepted = 0;
      return 0;
    }
    m_names.push_back(CZentStringW(name));
  }
  // The folder is stored only once all names have passed, so after a refusal it still holds its
  // earlier value.
  m_folder = CZentStringW(folder);
  return 1;
}

}  // namespace GUI
}  // namespace VurUrar
