#pragma once
// Data bags: the records that travel with toolkit events, view calls and callbacks.
//
//   IZentData   named values: texts, 32- and 64-bit integers, bools, interfaces (nested bags)
//   IZentArray  a counted list of values (texts, integers, bags)
//   IZentBuffer a block of bytes
//
// Creation never fails (allocation failure ends the process as any other would); each object
// comes with one reference, the caller's.  A read of a missing key answers S_FALSE and leaves
// the output as it was, so a caller's default stays in place; a value of another kind answers
// DISP_E_TYPEMISMATCH, except that integers read across 32 and 64 bits when they fit and a
// bool reads as an integer 0 or 1.  Keys compare exactly.  Every call locks the object.
#include <cstdint>

#include "platform/com/oleauto.h"
#include "platform/com/unknown.h"
#include "platform/zentcommon/ZentString.h"

struct IZentData : IUnknown {
  virtual HRESULT PutString(const wchar_t* key, const wchar_t* value) = 0;
  virtual HRESULT GetString(const wchar_t* key, BSTR* value) = 0;
  virtual HRESULT PutInt(const wchar_t* key, int32_t value) = 0;
  virtual HRESULT GetInt(const wchar_t* key, int32_t* value) = 0;
  virtual HRESULT PutInt64(const wchar_t* key, int64_t value) = 0;
  virtual HRESULT GetInt64(const wchar_t* key, int64_t* value) = 0;
  virtual HRESULT PutBool(const wchar_t* key, BOOL value) = 0;
  virtual HRESULT GetBool(const wchar_t* key, BOOL* value) = 0;
  // Holds a reference until the key is replaced or removed or the bag goes.
  virtual HRESULT PutInterface(const wchar_t* key, IUnknown* value) = 0;
  virtual HRESULT GetInterface(const wchar_t* key, REFIID iid, void** value) = 0;
  virtual BOOL HasKey(const wchar_t* key) = 0;
  virtual HRESULT Remove(const wchar_t* key) = 0;
  virtual HRESULT Clear() = 0;
  virtual ULONG GetCount() = 0;
  // The keys in their order (ordinal); S_FALSE past the end.
  virtual HRESULT GetKeyAt(ULONG index, BSTR* key) = 0;

  // Conveniences over the calls above.
  CZentStringW GetStringOr(const wchar_t* key, const wchar_t* fallback = L"") {
    BSTR value = nullptr;
    CZentStringW result(fallback);
    if (GetString(key, &value) == S_OK)
      result = CZentStringW(value, static_cast<int>(SysStringLen(value)));
    SysFreeString(value);
    return result;
  }
  int32_t GetIntOr(const wchar_t* key, int32_t fallback = 0) {
    int32_t value = fallback;
    return GetInt(key, &value) == S_OK ? value : fallback;
  }
};
ZENT_DECLARE_IID(IZentData, IUnknown, "{4A2D6E2B-7C1F-4B54-9E0C-5B7A3F1D2C11}")

struct IZentArray : IUnknown {
  virtual ULONG GetCount() = 0;
  virtual HRESULT AddString(const wchar_t* value) = 0;
  virtual HRESULT AddInt64(int64_t value) = 0;
  virtual HRESULT AddInterface(IUnknown* value) = 0;  // a bag, usually
  // E_INVALIDARG past the end; DISP_E_TYPEMISMATCH for an item of another kind.
  virtual HRESULT GetString(ULONG index, BSTR* value) = 0;
  virtual HRESULT GetInt64(ULONG index, int64_t* value) = 0;
  virtual HRESULT GetInterface(ULONG index, REFIID iid, void** value) = 0;
  virtual HRESULT RemoveAt(ULONG index) = 0;
  virtual HRESULT Clear() = 0;

  HRESULT AddData(IZentData* value) { return AddInterface(value); }
  HRESULT GetData(ULONG index, IZentData** value) {
    return GetInterface(index, __uuidof(IZentData), reinterpret_cast<void**>(value));
  }
};
ZENT_DECLARE_IID(IZentArray, IUnknown, "{9C3B1E5A-2F4D-4C8E-A1B7-6D0E2F3A4B22}")

struct IZentBuffer : IUnknown {
  virtual const BYTE* GetData() = 0;
  virtual DWORD GetLength() = 0;
  // Replaces the bytes with a copy of these.
  virtual HRESULT SetData(const void* data, DWORD length) = 0;
};
ZENT_DECLARE_IID(IZentBuffer, IUnknown, "{1E7F9A3C-5B2D-4E6F-8C0A-7D1B3E5F6A33}")

namespace Util {
namespace Data {
IZentData* CreateZentData();
IZentArray* CreateZentArray();
IZentBuffer* CreateZentBuffer();
HRESULT CreateZentData(IZentData** data);
HRESULT CreateZentArray(IZentArray** array);
HRESULT CreateZentBuffer(IZentBuffer** buffer);
}  // namespace Data
}  // namespace Util
