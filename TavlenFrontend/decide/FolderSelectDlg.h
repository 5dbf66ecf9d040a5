#pragma once
// The pickers of the UI: CFolderSelectDlg (one folder) and CFileSelectDlg (several files and
// folders at once, names relative to one folder), over the toolkit's pickers (VeldPicker.h:
// the desktop's dialogs, or a scripted window in tests).  Both run modally on the UI thread.
//
//   CFolderSelectDlg dlg;
//   if (dlg.OpenDlg(owner, L"选择本地同步目录", L"/home/u")) use(dlg.GetSelectedPath());
//
// Which folders may hold the sync folder is the callers' rule: IsAcceptableSyncFolder; whether
// the chosen one is the folder stored, SameFolder.
#include <map>
#include <string>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "platform/win/message_queue.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CFolderSelectDlg {
 public:
  // 1 with the chosen folder stored, 0 when cancelled (the stored path stays).
  int OpenDlg(HWND owner, const wchar_t* title, const wchar_t* initial);
  CZentStringW GetSelectedPath() const { return m_path; }

 private:
  CZentStringW m_path;
};

class TAVLEN_FRONTEND_EXPORT CFileSelectDlg {
 public:
  // All files (and, with allowFolders, folders).
  int OpenDlg(HWND owner, const wchar_t* initialDir, const wchar_t* title, int allowFolders);
  // Folders only.
  int OpenFolderDlg(HWND owner, const wchar_t* initialDir, const wchar_t* title, int allowFolders);
  void DirectoryList(const CZentStringW&) {}

  int m_accepted = 0;
  CZentStringW m_folder;
  std::vector<CZentStringW> m_names;
  int m_allowFolders = 1;

 private:
  int Open(HWND owner, const wchar_t* initialDir, const wchar_t* title, int allowFolders,
           bool foldersOnly);
  // Whether a chosen name (relative to the folder, or absolute) may be returned.
  bool CheckFile(const std::wstring& folder, const std::wstring& name);
};

// A folder that may hold the sync folder: an absolute path of an existing folder, not the
// file-system root.
TAVLEN_FRONTEND_EXPORT bool IsAcceptableSyncFolder(const std::wstring& path);
// Whether a chosen folder is the stored sync folder, as the file system sees them: the same
// text, or the same directory reached another way.  Names that differ in letter case alone are
// two folders unless the file system makes them one.
TAVLEN_FRONTEND_EXPORT bool SameFolder(const std::wstring& chosen, const std::wstring& stored);

}  // namespace GUI
}  // namespace VurUrar
