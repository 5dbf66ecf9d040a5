#pragma once
// Folder and file pickers: the desktop's own dialogs when the Qt backend is installed, and a
// small toolkit window otherwise, which tests answer through the modal script hook.
//
//   std::wstring path;
//   if (veld::PickFolder(owner, L"选择本地同步目录", L"/home/u", &path)) ...  // 1 chosen, 0 not
//
// The toolkit window is "FolderPicker" (folders) or "FilePicker" (files and folders): an edit
// "PathEdit" for the answer (the picker's folder is in "FolderEdit"), "OKBtn" and "CancelBtn".
//
//   veld::testing::SetModalScript(L"FolderPicker", L"type PathEdit /tmp/x; click OKBtn");
//
// A file picker's answer is one name or several names in double quotes ("a.txt" "b"), each
// relative to the folder unless it starts with '/'.  A script registered for the window's name
// is used even when the Qt backend is installed, so drawn tests never block on a real dialog.
// Without a script and without a backend no one can answer: the pick is cancelled (0).
#include <functional>
#include <string>
#include <vector>

#include "platform/win/message_queue.h"

namespace veld {

enum class PickKind { kFolder, kFiles, kFoldersOnly };

struct PickRequest {
  HWND owner = nullptr;
  PickKind kind = PickKind::kFolder;
  std::wstring title;
  std::wstring initial;  // the folder shown first ("" the default place)
};

struct PickResult {
  std::wstring path;                 // a folder pick: the folder
  std::wstring folder;               // a file pick: the folder of the names
  std::vector<std::wstring> names;   // a file pick: the names, relative to folder
};

// The desktop dialogs (the Qt backend installs one); null removes it.
typedef std::function<int(const PickRequest&, PickResult*)> PickerBackend;
void SetPickerBackend(PickerBackend backend);

int PickFolder(HWND owner, const std::wstring& title, const std::wstring& initial,
               std::wstring* chosen);
int Pick(const PickRequest& request, PickResult* result);

// Splits a file picker's answer: quoted names, or the whole text as one name.
std::vector<std::wstring> SplitPickedNames(const std::wstring& text);

}  // namespace veld
