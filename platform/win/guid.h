#pragma once
// GUIDs: random (version 4) generation and the braced upper-case text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#include <cstring>
#include <string>

#include "platform/win/win_types.h"

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;

inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline BOOL IsEqualGUID(const GUID& a, const GUID& b) { return a == b ? TRUE : FALSE; }

HRESULT CoCreateGuid(GUID* guid);
// Writes the braced form (38 characters and a NUL); the result is 39, or 0 when size < 39.
int StringFromGUID2(const GUID& guid, wchar_t* buffer, int size);
// Parses the braced form (either case); E_INVALIDARG when the text is not one.
HRESULT CLSIDFromString(const wchar_t* text, CLSID* clsid);
HRESULT IIDFromString(const wchar_t* text, IID* iid);

namespace winplat {

std::wstring GuidToString(const GUID& guid);
std::string GuidToStringA(const GUID& guid);
bool GuidFromString(const std::wstring& text, GUID* guid);
// A fresh GUID in the braced upper-case form.
std::wstring NewGuidString();

}  // namespace winplat
