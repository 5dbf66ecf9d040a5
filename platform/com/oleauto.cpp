// BSTR allocation, VARIANT copy and clear, and the owning Variant.
#include "platform/com/oleauto.h"

#include <cstdlib>
#include <cstring>

namespace {

// Layout: a 32-bit byte count, then the text and a NUL; the BSTR points at the text.
struct BstrHeader {
  uint32_t bytes;
};

BstrHeader* HeaderOf(BSTR text) {
  return reinterpret_cast<BstrHeader*>(reinterpret_cast<char*>(text) - sizeof(BstrHeader));
}

}  // namespace

BSTR SysAllocStringLen(const wchar_t* text, UINT length) {
  // Keeps header, text and terminator together within 0x7FFFFFFF bytes, so the sums below cannot
  // overflow. With a 4-byte wchar_t the longest accepted length is 536870909, which makes a block
  // of 2147483644 bytes.
  if (length > (0x7FFFFFFFu - sizeof(BstrHeader)) / sizeof(wchar_t) - 1) return nullptr;
  size_t bytes = static_cast<size_t>(length) * sizeof(wchar_t);
  char* block = static_cast<char*>(std::malloc(sizeof(BstrHeader) + bytes + sizeof(wchar_t)));
  if (!block) return nullptr;
  reinterpret_cast<BstrHeader*>(block)->bytes = static_cast<uint32_t>(bytes);
  BSTR result = reinterpret_cast<BSTR>(block + sizeof(BstrHeader));
  // The copy goes by length, not up to a NUL, so embedded NULs survive and the source must hold
  // that many characters. A null source gives a zeroed buffer for the caller to fill.
  if (text) {
    std::memcpy(result, text, bytes);
  } else {
    std::memset(result, 0, bytes);
  }
  result[length] = L'\0';
  return result;
}

BSTR SysAllocString(const wchar_t* text) {
  // Null stays null, whereas L"" yields an allocated BSTR of length zero that must be freed.
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
  // The allocation starts at the header, so that address goes to free; only pointers made by
  // SysAllocStringLen fit here.
  if (text) std::free(HeaderOf(text));
}

// The length is read from the header without scanning: three 4-byte characters store 12 and give
// 3. A null BSTR counts as empty.
UINT SysStringLen(BSTR text) { return text ? HeaderOf(text)->bytes / sizeof(wchar_t) : 0; }
UINT SysStringByteLen(BSTR text) { return text ? HeaderOf(text)->bytes : 0; }

// Releases nothing, so it suits raw memory or a value whose ownership has already moved elsewhere.
void VariantInit(VARIANT* value) {
  std::memset(value, 0, sizeof(*value));
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  switch (value->vt) {
    case VT_BSTR: SysFreeString(value->bstrVal); break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // Both kinds can be released through punkVal because IDispatch derives from IUnknown and the
      // pointers share the union's storage.
      if (value->punkVal) value->punkVal->Release();
      break;
    default: break;
  }
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
  if (!destination || !source) return E_INVALIDARG;
  if (destination == source) return S_OK;
  // The old content is released first, so the destination must already be initialised; stray bytes
  // could be taken for a pointer to free.
  VariantClear(destination);
  *destination = *source;
  // The plain assignment has only duplicated the pointers. From here the destination gets its own
  // text or its own reference, so that clearing one variant leaves the other intact.
  switch (source->vt) {
    case VT_BSTR:
      destination->bstrVal = source->bstrVal
                                 ? SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal))
                                 : nullptr;
      // Only a failed allocation gets here, as a null source text is copied as null. The
      // destination becomes VT_EMPTY rather than a text that lost its content.
      if (source->bstrVal && !destination->bstrVal) {
        VariantInit(destination);
        return E_OUTOFMEMORY;
      }
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (destination->punkVal) destination->punkVal->AddRef();
      break;
    default: break;
  }
  return S_OK;
}

namespace com {

const IID& NullId() {
  static const GUID zero{};
  return zero;
}

// A null text becomes a VT_BSTR of length zero, not VT_EMPTY.
Variant::Variant(const wchar_t* text) : Variant(std::wstring(text ? text : L"")) {}

Variant::Variant(const std::wstring& text) {
  VariantInit(&m_value);
  m_value.vt = VT_BSTR;
  m_value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

Variant::Variant(bool value) {
  VariantInit(&m_value);
  m_value.vt = VT_BOOL;
  m_value.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

Variant::Variant(int32_t value) {
  VariantInit(&m_value);
  m_value.vt = VT_I4;
  m_value.lVal = value;
}

Variant::Variant(uint32_t value) {
  VariantInit(&m_value);
  m_value.vt = VT_UI4;
  m_value.ulVal = value;
}

Variant::Variant(int64_t value) {
  VariantInit(&m_value);
  m_value.vt = VT_I8;
  m_value.llVal = value;
}

Variant::Variant(double value) {
  VariantInit(&m_value);
  m_value.vt = VT_R8;
  m_value.dblVal = value;
}

Variant::Variant(IUnknown* object) {
  VariantInit(&m_value);
  m_value.vt = VT_UNKNOWN;
  m_value.punkVal = object;
  // This reference is the variant's own; VariantClear gives it back.
  if (object) object->AddRef();
}

Variant::Variant(IDispatch* object) {
  VariantInit(&m_value);
  m_value.vt = VT_DISPATCH;
  m_value.pdispVal = object;
  if (object) object->AddRef();
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) VariantCopy(&m_value, &other.m_value);
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    VariantClear(&m_value);
    m_value = other.m_value;
    // The pointer moved without a new reference or copy, so the source must forget it or both
    // destructors would release it.
    VariantInit(&other.m_value);
  }
  return *this;
}

bool Variant::GetText(std::wstring* text) const {
  if (m_value.vt != VT_BSTR) return false;
  // Passing the stored length keeps embedded NULs, and a null BSTR reads as empty text.
  text->assign(m_value.bstrVal ? m_value.bstrVal : L"", SysStringLen(m_value.bstrVal));
  return true;
}

bool Variant::GetBool(bool* value) const {
  if (m_value.vt != VT_BOOL) return false;
  *value = m_value.boolVal != VARIANT_FALSE;
  return true;
}

// Only integer kinds are accepted; for booleans, doubles and texts the output stays untouched.
bool Variant::GetInt64(int64_t* value) const {
  switch (m_value.vt) {
    case VT_I2: *value = m_value.iVal; return true;
    case VT_I4:
    case VT_INT: *value = m_value.lVal; return true;
    case VT_UI4:
    case VT_UINT: *value = m_value.ulVal; return true;
    case VT_I8: *value = m_value.llVal; return true;
    case VT_UI8: *value = static_cast<int64_t>(m_value.ullVal); return true;
    default: return false;
  }
}

void Variant::Detach(VARIANT* destination) {
  // Whatever the destination held is released first, so it must be initialised. Ownership then
  // moves over and this variant ends up VT_EMPTY.
  VariantClear(destination);
  *destination = m_value;
  VariantInit(&m_value);
}

}  // namespace com
