#pragma once
// The wizard pages over the skin window: the welcome page with its licence and options views,
// the options page, the install page with its progress and pictures, the finish page; and the
// choices the script reads back.
#include <string>

#include "platform/win/message_queue.h"

namespace setup {

// What a user does on the wizard: a click on a control by id (buttons, texts, check boxes).
void ClickControl(int id);
// The timer procedure of the install page (timers 2 pictures, 4 progress and abort watch).
void InstallPageTimerProc(HWND hwnd, UINT message, UINT_PTR id, DWORD time);
// The picture shown last by timer 2 (index from 0), -1 before any.
int ShownPictureIndex();
std::wstring InstallPath();
// Drops the listeners of the skin window (before it is destroyed or replaced).
void ForgetPageListeners();
// The folder chooser of the browse button (null: none chosen).
void SetFolderChooserForTesting(std::wstring (*choose)(const std::wstring& title));

}  // namespace setup
