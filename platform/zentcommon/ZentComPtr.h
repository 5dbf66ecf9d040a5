/*
 * Ties COM references and BSTR storage to the lifetime of a holder: copies add a reference or
 * duplicate the text, moves take the pointer and leave the source null, and destructors give back
 * what is held. A pointer that already carries a reference goes in through Attach, which adds
 * none, while the raw pointer constructor and assignment add one. Taking a holder's address
 * empties it first, so a callee can write a new owned value into the slot.
 */
#pragma once
// Owning holders of COM things: CZentComPtr<I> holds one reference to an interface,
// CZentBSTR owns one BSTR.
//
//   CZentComPtr<IZentData> data;
//   Util::Data::CreateZentData(&data);        // operator& hands out the empty slot
//   CZentComPtr<IZentArray> list = data;       // no: types differ; use QueryInterface
#include <memory>
#include <utility>

#include "platform/com/oleauto.h"
#include "platform/com/registry.h"
#include "platform/com/unknown.h"

template <class T>
class CZentComPtr {
 public:
  CZentComPtr() = default;
  CZentComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  CZentComPtr(const CZentComPtr& other) : CZentComPtr(other.p_) {}
  CZentComPtr(CZentComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~CZentComPtr() { Release(); }
  CZentComPtr& operator=(T* p) {
    // Adding before releasing makes self-assignment work: a count of 1 goes to 2 and back to 1,
    // never through 0.
    if (p) p->AddRef();
    Release();
    p_ = p;
    return *this;
  }
  CZentComPtr& operator=(const CZentComPtr& other) { return *this = other.p_; }
  CZentComPtr& operator=(CZentComPtr&& other) noexcept {
    if (this != std::addressof(other)) {
      // Leaves p_ null, so the swap below also empties the other holder.
      Release();
      std::swap(p_, other.p_);
    }
    return *this;
  }

  T* operator->() const { return p_; }
  operator T*() const { return p_; }
  T& operator*() const { return *p_; }
  // The slot for an out parameter; must be empty (a held reference would leak).
  T** operator&() {
    Release();
    return &p_;
  }
  bool operator!() const { return p_ == nullptr; }
  T* p() const { return p_; }

  void Release() {
    // The member is cleared before the call, so if the object's destruction leads back to this
    // holder, it finds null and does not release twice.
    T* held = p_;
    p_ = nullptr;
    if (held) held->Release();
  }
  void Attach(T* p) {
    Release();
    p_ = p;
  }
  T* Detach() {
    T* held = p_;
    p_ = nullptr;
    return held;
  }
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }
  template <class Q>
  HRESULT QueryInterface(Q** out) const {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!p_) return E_POINTER;
    return p_->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(out));
  }
  HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) {
    Release();
    return ::CoCreateInstance(clsid, outer, context, __uuidof(T), reinterpret_cast<void**>(&p_));
  }

 private:
  T* p_ = nullptr;
};

class CZentBSTR {
 public:
  CZentBSTR() = default;
  CZentBSTR(const wchar_t* text) : m_str(SysAllocString(text)) {}
  CZentBSTR(const wchar_t* text, UINT length) : m_str(SysAllocStringLen(text, length)) {}
  CZentBSTR(const CZentBSTR& other) : m_str(other.Copy()) {}
  CZentBSTR(CZentBSTR&& other) noexcept : m_str(other.m_str) { other.m_str = nullptr; }
  ~CZentBSTR() { SysFreeString(m_str); }
  CZentBSTR& operator=(const CZentBSTR& other) {
    if (this != &other) {
      BSTR copy = other.Copy();
      SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }
  CZentBSTR& operator=(const wchar_t* text) {
    // The text may point into the string held here, so it is copied before that storage is freed.
    BSTR copy = SysAllocString(text);
    SysFreeString(m_str);
    m_str = copy;
    return *this;
  }

  operator BSTR() const { return m_str; }
  BSTR* operator&() {
    Empty();
    return &m_str;
  }
  // wchar_t elements held (a BSTR is storage; see CZentStringW for UTF-16 lengths).
  UINT Length() const { return SysStringLen(m_str); }
  bool IsEmpty() const { return Length() == 0; }
  // Copies by stored length, so characters after an embedded null survive; null stays null.
  BSTR Copy() const { return m_str ? SysAllocStringLen(m_str, SysStringLen(m_str)) : nullptr; }
  void Attach(BSTR s) {
    SysFreeString(m_str);
    m_str = s;
  }
  BSTR Detach() {
    BSTR s = m_str;
    m_str = nullptr;
    return s;
  }
  void Empty() {
    SysFreeString(m_str);
    m_str = nullptr;
  }
  // Exact comparison (the page bridge's table of function names).
  friend bool operator<(const CZentBSTR& a, const CZentBSTR& b) {
    // A null BSTR compares as empty text, so null and zero-length strings are the same key in an
    // ordered table.
    return std::wstring(a.m_str ? a.m_str : L"", a.Length()) <
           std::wstring(b.m_str ? b.m_str : L"", b.Length());
  }
  friend bool operator==(const CZentBSTR& a, const CZentBSTR& b) { return !(a < b) && !(b < a); }

 private:
  BSTR m_str = nullptr;
};
