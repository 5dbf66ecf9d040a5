#pragma once
// The value objects of the sign-in control and the QR platform: records of typed values under
// string keys, byte buffers, and lists (a record used as a list of records or of strings).
//
//   IZentSSOData* d = gatewise::CreateData();
//   d->PutDWord(L"dwSSO_Account_dwAccountUin", 10001);
//   DWORD uin = 0;
//   d->GetDWord(L"dwSSO_Account_dwAccountUin", &uin);   // S_OK
//   d->Release();
//
// A read of a missing key answers E_FAIL and leaves the output as it was; a value of another
// type answers DISP_E_TYPEMISMATCH.  A record can be handed where a dispatch object is expected
// (an event's argument): its IDispatch calls answer E_NOTIMPL, and QueryInterface gives the
// record back.
//
// Records travel between processes and through window messages as bytes (SaveToBytes,
// LoadFromBytes).  The reader is bounded: at most kMaxRecordBytes in all, nesting 8 deep, 4096
// values a record or list, keys of 256 bytes, texts of 64 KiB, buffers of 4 MiB; anything
// else, or a byte that does not fit the layout, fails the whole load and leaves the record empty.
//
//   record := "GWR1" body            body := u32 count, count x (u16 key length, key (UTF-8),
//   value)   value := u8 type, then  1 bool u8 | 2 byte u8 | 3 word u16 | 4 dword u32 | 5 int
//   i32 | 6 text u32 length + UTF-8 | 7 buffer u32 length + bytes | 8 record body | 9 list u32
//   count, count x value          (all little-endian)
#include <cstdint>
#include <string>

#include "platform/com/oleauto.h"
#include "platform/com/unknown.h"

struct IZentSSOBuffer : IUnknown {
  // Null when empty.
  virtual const BYTE* GetBuffer() = 0;
  virtual DWORD GetLength() = 0;
  // Replaces the bytes with a copy of these (at most 4 MiB).
  virtual HRESULT SetBuffer(const void* data, DWORD length) = 0;
  // Copies the bytes out: S_OK with the length, E_FAIL when `capacity` is too small.
  virtual HRESULT GetNativeBuf(BYTE* out, DWORD capacity, DWORD* length) = 0;
};
ZENT_DECLARE_IID(IZentSSOBuffer, IUnknown, "{5C0D8E61-2B47-4F3A-9D15-7E2A4B6C8D01}")

struct IZentSSOData : IDispatch {
  // ----- values by key -----
  virtual HRESULT PutBool(const wchar_t* key, BOOL value) = 0;
  virtual HRESULT GetBool(const wchar_t* key, BOOL* value) = 0;
  virtual HRESULT PutByte(const wchar_t* key, BYTE value) = 0;
  virtual HRESULT GetByte(const wchar_t* key, BYTE* value) = 0;
  virtual HRESULT PutWord(const wchar_t* key, WORD value) = 0;
  virtual HRESULT GetWord(const wchar_t* key, WORD* value) = 0;
  virtual HRESULT PutDWord(const wchar_t* key, DWORD value) = 0;
  virtual HRESULT GetDWord(const wchar_t* key, DWORD* value) = 0;
  virtual HRESULT PutInt(const wchar_t* key, int32_t value) = 0;
  virtual HRESULT GetInt(const wchar_t* key, int32_t* value) = 0;
  // A null key reads the first string of a list of strings.
  virtual HRESULT PutString(const wchar_t* key, const wchar_t* value) = 0;
  virtual HRESULT GetString(const wchar_t* key, BSTR* value) = 0;
  // Records, lists and buffers are held by reference.
  virtual HRESULT PutBuffer(const wchar_t* key, IZentSSOBuffer* value) = 0;
  virtual HRESULT GetBuffer(const wchar_t* key, IZentSSOBuffer** value) = 0;
  virtual HRESULT PutData(const wchar_t* key, IZentSSOData* value) = 0;
  virtual HRESULT GetData(const wchar_t* key, IZentSSOData** value) = 0;
  virtual BOOL HasKey(const wchar_t* key) = 0;
  virtual HRESULT RemoveKey(const wchar_t* key) = 0;

  // ----- as a list -----
  virtual DWORD GetCount() = 0;
  // E_INVALIDARG past the end; DISP_E_TYPEMISMATCH for a string element.
  virtual HRESULT GetAt(DWORD index, IZentSSOData** value) = 0;
  virtual HRESULT GetStringAt(DWORD index, BSTR* value) = 0;
  // index at or past the end appends.
  virtual HRESULT InsertAt(DWORD index, IZentSSOData* value) = 0;
  virtual HRESULT InsertStringAt(DWORD index, const wchar_t* value) = 0;
  virtual HRESULT RemoveAt(DWORD index) = 0;

  // ----- as bytes -----
  virtual HRESULT SaveToBytes(IZentSSOBuffer* out) = 0;
  virtual HRESULT LoadFromBytes(const BYTE* data, DWORD length) = 0;
};
ZENT_DECLARE_IID(IZentSSOData, IDispatch, "{DCE82D4D-D85A-473B-8E9A-A93D89EDAD72}")

namespace gatewise {

constexpr DWORD kMaxRecordBytes = 8u << 20;
constexpr DWORD kMaxBufferBytes = 4u << 20;

// Each with one reference, the caller's.
IZentSSOData* CreateData();
IZentSSOBuffer* CreateBuffer(const void* data = nullptr, DWORD length = 0);

// Conveniences for the stand-ins and their tests.
std::wstring ReadString(IZentSSOData* data, const wchar_t* key);
DWORD ReadDWord(IZentSSOData* data, const wchar_t* key, DWORD fallback = 0);
std::string ReadBytes(IZentSSOData* data, const wchar_t* key);
HRESULT PutBytes(IZentSSOData* data, const wchar_t* key, const std::string& bytes);

}  // namespace gatewise
