// The notification-area model: one record per icon, the calls that change it, and the user's
// actions on it turned into the icon window's callback message.
#include "platform/veld/VeldTray.h"

#include <algorithm>
#include <map>
#include <memory>

#include "platform/win/error_codes.h"

namespace veld {
namespace tray {
namespace {

// Models the tray as an ordered list of icon records in one process-wide state. Shell_NotifyIconW
// checks the request, uses up any injected failure, then adds, changes or deletes a record and
// tells the backend, if one is set. User actions go the other way: SendToFirst sends the first
// record's callback message to its window. LoadTrayIcon and IconIdOf map between resource numbers
// and handles, so that a record can name its picture.
struct TrayState {
  std::vector<IconRecord> icons;
  DWORD failError = 0;
  int failCount = 0;
  POINT cursor{0, 0};
  ITrayBackend* backend = nullptr;
};

TrayState& State() {
  static TrayState* state = new TrayState;  // lives to the process's end, as the shell does
  return *state;
}

// The handles of LoadTrayIcon: small records whose address is the handle.
struct IconHandle {
  int id;
};
std::map<int, std::unique_ptr<IconHandle>>& Handles() {
  static auto* handles = new std::map<int, std::unique_ptr<IconHandle>>;
  return *handles;
}

std::wstring Cut(const wchar_t* text, size_t units) {
  std::wstring s;
  // Stops at the terminator or the limit, whichever comes first. The limits passed are one less
  // than the arrays' sizes, so a tip with no terminator is read for 127 units and no further.
  for (size_t i = 0; i < units && text[i]; ++i) s.push_back(text[i]);
  return s;
}

std::wstring PathOf(int id) { return L"platformtheme:tray/" + std::to_wstring(id) + L".png"; }

std::vector<IconRecord>::iterator Find(HWND hwnd, UINT id) {
  auto& icons = State().icons;
  return std::find_if(icons.begin(), icons.end(),
                      [&](const IconRecord& r) { return r.hwnd == hwnd && r.id == id; });
}

// Fields without their flag keep their value, which on an add is the record's default.
// *balloonAsked is only ever set to true, so the caller must start it at false.
void Apply(IconRecord& record, const NOTIFYICONDATAW& data, bool* balloonAsked) {
  if (data.uFlags & NIF_MESSAGE) record.callbackMessage = data.uCallbackMessage;
  if (data.uFlags & NIF_ICON) {
    record.iconId = IconIdOf(data.hIcon);
    // A null or unknown handle gives id 0 and clears the path, which removes the picture from the
    // record.
    record.iconPath = record.iconId ? PathOf(record.iconId) : std::wstring();
  }
  // The shell keeps 127 units of a tip, 63 of a balloon title and 255 of its text.
  if (data.uFlags & NIF_TIP) record.tip = Cut(data.szTip, 127);
  if (data.uFlags & NIF_INFO) {
    record.balloonTitle = Cut(data.szInfoTitle, 63);
    record.balloonText = Cut(data.szInfo, 255);
    record.balloonTimeout = data.uTimeout;
    ++record.balloonCount;
    *balloonAsked = true;
  }
}

bool SendToFirst(UINT mouseMessage) {
  auto& icons = State().icons;
  if (icons.empty()) return false;
  const IconRecord icon = icons.front();  // the handler may change the list
  SendMessageW(icon.hwnd, icon.callbackMessage, icon.id, mouseMessage);
  return true;
}

}  // namespace

std::vector<IconRecord> Icons() { return State().icons; }

bool FirstIcon(IconRecord* record) {
  if (State().icons.empty()) return false;
  if (record) *record = State().icons.front();
  return true;
}

int IconIdOf(HICON icon) {
  if (!icon) return 0;
  for (const auto& h : Handles())
    if (reinterpret_cast<HICON>(h.second.get()) == icon) return h.first;
  return 0;
}

void FailNextCalls(DWORD error, int count) {
  State().failError = error;
  State().failCount = count > 0 ? count : 0;
}

void ResetForTesting() {
  // The backend stays installed and handles already given out remain valid.
  TrayState& s = State();
  s.icons.clear();
  s.failError = 0;
  s.failCount = 0;
  s.cursor = POINT{0, 0};
}

bool UserLeftPress() { return SendToFirst(WM_LBUTTONDOWN); }

bool UserRightClick(POINT at) {
  if (State().icons.empty()) return false;
  // Stored before the messages go out, so that a handler calling GetCursorPos, say to place a
  // menu, gets the click's point.
  State().cursor = at;
  SendToFirst(WM_RBUTTONDOWN);
  // The list is looked up again for the release: if the press handler removed the last icon,
  // nothing is sent and the result is false.
  return SendToFirst(WM_RBUTTONUP);
}

bool UserBalloonClick() { return SendToFirst(NIN_BALLOONUSERCLICK); }

void TrayHostRestarted() {
  TrayState& s = State();
  std::vector<IconRecord> gone;
  // The list must be empty before the broadcast, since a window adding its icon again would be
  // refused as a duplicate. The swap also keeps the old records for telling the backend.
  gone.swap(s.icons);
  if (s.backend)
    for (const IconRecord& r : gone) s.backend->OnIconRemoved(r.hwnd, r.id);
  SendMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
}

void SetTrayBackend(ITrayBackend* backend) { State().backend = backend; }

}  // namespace tray
}  // namespace veld

using namespace veld::tray;

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
  TrayState& s = State();
  if (!data || !data->hWnd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Comes after the parameter check, so invalid calls use up no failure, and before the lookup, so
  // a failed call changes nothing. After FailNextCalls(1460, 2) two valid calls fail and the third
  // goes through.
  if (s.failCount > 0) {
    --s.failCount;
    SetLastError(s.failError);
    return FALSE;
  }
  auto it = Find(data->hWnd, data->uID);
  bool balloon = false;
  switch (message) {
    case NIM_ADD: {
      if (it != s.icons.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);  // the shell refuses a second add
        return FALSE;
      }
      IconRecord record;
      record.hwnd = data->hWnd;
      record.id = data->uID;
      Apply(record, *data, &balloon);
      s.icons.push_back(record);
      if (s.backend) s.backend->OnIconChanged(record, balloon);
      return TRUE;
    }
    case NIM_MODIFY:
      if (it == s.icons.end()) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
      }
      Apply(*it, *data, &balloon);
      if (s.backend) s.backend->OnIconChanged(*it, balloon);
      return TRUE;
    case NIM_DELETE:
      if (it == s.icons.end()) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
      }
      s.icons.erase(it);
      // The record is already gone here, so the window and id come from the request.
      if (s.backend) s.backend->OnIconRemoved(data->hWnd, data->uID);
      return TRUE;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

HICON LoadTrayIcon(int resourceId) {
  auto& handles = Handles();
  auto it = handles.find(resourceId);
  // Created once per number and kept in the map. The record is allocated separately, so its
  // address, which is the handle, does not move as more are added.
  if (it == handles.end())
    it = handles.emplace(resourceId, std::unique_ptr<IconHandle>(new IconHandle{resourceId})).first;
  return reinterpret_cast<HICON>(it->second.get());
}

BOOL GetCursorPos(POINT* point) {
  if (!point) return FALSE;
  *point = State().cursor;
  return TRUE;
}
