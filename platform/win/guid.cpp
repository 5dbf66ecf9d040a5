#include "platform/win/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_INVALIDARG;
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t r = getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    got += static_cast<size_t>(r);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  guid->Data1 = (static_cast<uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  guid->Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  guid->Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = b[8 + i];
  return S_OK;
}

int StringFromGUID2(const GUID& guid, wchar_t* buffer, int size) {
  if (buffer == nullptr || size < 39) return 0;
  std::wstring s = winplat::GuidToString(guid);
  std::wmemcpy(buffer, s.c_str(), s.size() + 1);
  return 39;
}

HRESULT CLSIDFromString(const wchar_t* text, CLSID* clsid) {
  if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
  return winplat::GuidFromString(text, clsid) ? S_OK : E_INVALIDARG;
}

HRESULT IIDFromString(const wchar_t* text, IID* iid) { return CLSIDFromString(text, iid); }

namespace winplat {

std::string GuidToStringA(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::wstring GuidToString(const GUID& guid) {
  std::string a = GuidToStringA(guid);
  return std::wstring(a.begin(), a.end());
}

bool GuidFromString(const std::wstring& t, GUID* guid) {
  if (t.size() != 38 || t[0] != L'{' || t[37] != L'}') return false;
  uint8_t bytes[16];
  int n = 0;
  for (size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (t[i] != L'-') return false;
      ++i;
      continue;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      wchar_t c = t[i];
      int d;
      if (c >= L'0' && c <= L'9')
        d = c - L'0';
      else if (c >= L'a' && c <= L'f')
        d = c - L'a' + 10;
      else if (c >= L'A' && c <= L'F')
        d = c - L'A' + 10;
      else
        return false;
      v = v * 16 + d;
    }
    bytes[n++] = static_cast<uint8_t>(v);
  }
  if (n != 16) return false;
  guid->Data1 =
      (static_cast<uint32_t>(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
  guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  return true;
}

std::wstring NewGuidString() {
  GUID g;
  if (CoCreateGuid(&g) != S_OK) return std::wstring();
  return GuidToString(g);
}

}  // namespace winplat
