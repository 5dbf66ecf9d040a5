#pragma once
// The client's folder in the places column of the file dialogs: the per-user policy key
// "...\comdlg32\Placesbar" with the values Place0..Place4 (a special-folder number or a path).
#include <string>
#include <vector>

#include "setup/UserRegistry.h"

namespace setup {

struct PlaceEntry {
  DWORD type = 0;
  DWORD number = 0;
  std::vector<BYTE> data;  // at most 1024 bytes
  DWORD size = 0;
  std::wstring name;
};

extern const wchar_t kPlacesBarKey[];
extern const wchar_t kClientPlace[];  // the client's folder entry

// 1 when a value was written.
int ApplyPlacesBarFolder(CSysRegIOCtrlBase& reg);
int ApplyPlacesBarFolder();

}  // namespace setup
