#pragma once
// Automation types: BSTR texts, VARIANT values, DISPPARAMS argument lists and IDispatch, the
// shape of a call from a web page's script into the control that hosts it.  Script arguments
// arrive in DISPPARAMS in reverse order: the last script argument is rgvarg[0].
//
// A BSTR is a wide text whose length (in wchar_t) is kept in front of it; it may hold NULs.
// Variant is the owning C++ form of a VARIANT (copies, clears and frees what it holds).
#include <cstdint>
#include <string>

#include "platform/com/unknown.h"

typedef wchar_t* BSTR;
typedef int16_t VARIANT_BOOL;
typedef uint16_t VARTYPE;
typedef LONG DISPID;
typedef DWORD LCID;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I8 = 20,
  VT_UI4 = 19,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
};

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;

struct IDispatch;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    int16_t iVal;
    ULONG ulVal;
    LONGLONG llVal;
    ULONGLONG ullVal;
    int32_t intVal;
    uint32_t uintVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
};
typedef VARIANT VARIANTARG;

struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO;  // never filled here; callers pass null

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, void** typeInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, const wchar_t** names, UINT count, LCID lcid,
                                DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* exception, UINT* argError) = 0;
};
ZENT_DECLARE_IID(IDispatch, IUnknown, "{00020400-0000-0000-C000-000000000046}")
#define IID_NULL (::com::NullId())

BSTR SysAllocString(const wchar_t* text);
BSTR SysAllocStringLen(const wchar_t* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

void VariantInit(VARIANT* value);
// Frees what the variant owns (BSTR, interface reference) and makes it VT_EMPTY.
HRESULT VariantClear(VARIANT* value);
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);

namespace com {

const IID& NullId();

class Variant {
 public:
  Variant() { VariantInit(&m_value); }
  Variant(const Variant& other) {
    VariantInit(&m_value);
    VariantCopy(&m_value, &other.m_value);
  }
  Variant(Variant&& other) noexcept : m_value(other.m_value) { VariantInit(&other.m_value); }
  explicit Variant(const VARIANT& value) {
    VariantInit(&m_value);
    VariantCopy(&m_value, &value);
  }
  Variant(const wchar_t* text);
  Variant(const std::wstring& text);
  Variant(bool value);
  Variant(int32_t value);
  Variant(uint32_t value);
  Variant(int64_t value);
  Variant(double value);
  Variant(IUnknown* object);
  Variant(IDispatch* object);
  ~Variant() { VariantClear(&m_value); }
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;

  VARTYPE Type() const { return m_value.vt; }
  bool IsEmpty() const { return m_value.vt == VT_EMPTY; }
  // Readers that convert where the meaning is plain; false when the value is of another kind.
  bool GetText(std::wstring* text) const;
  bool GetBool(bool* value) const;
  bool GetInt64(int64_t* value) const;

  VARIANT* Get() { return &m_value; }
  const VARIANT* Get() const { return &m_value; }
  // Hands the raw value to a VARIANT that the caller owns (the result argument of a call).
  void Detach(VARIANT* destination);
  void Clear() { VariantClear(&m_value); }

 private:
  VARIANT m_value;
};

// The arguments of a script call in the order the script wrote them (DISPPARAMS reversed).
inline const VARIANT* ScriptArgument(const DISPPARAMS* params, UINT index) {
  if (!params || index >= params->cArgs) return nullptr;
  return &params->rgvarg[params->cArgs - 1 - index];
}

}  // namespace com
