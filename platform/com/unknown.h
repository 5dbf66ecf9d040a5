#pragma once
// The object model every component of the UI process speaks: HRESULT results, interface and
// class ids, IUnknown with reference counting and QueryInterface by interface id, and the class
// factory.  Interfaces are plain C++ classes of pure virtual functions; an interface names its
// id and its base once, next to its declaration:
//
//   struct IZentThing : IUnknown { virtual HRESULT Poke(int n) = 0; };
//   ZENT_DECLARE_IID(IZentThing, IUnknown, "{0D3B...}")
//
// and code asks for it by type: __uuidof(IZentThing), CZentComPtr<IZentThing>.
#include <atomic>
#include <string>
#include <type_traits>

#include "platform/win/error_codes.h"  // HRESULT_FROM_WIN32
#include "platform/win/guid.h"
#include "platform/win/win_types.h"

typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const GUID& REFGUID;

// Results beyond the basic ones of win_types.h, with their Win32 values.
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);

// Class contexts (only in-process servers exist here; the others are accepted and mean the same).
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_ALL = 0x17;

namespace com {

// Parses a braced GUID text once; an ill-formed text is a programming error and gives the zero id.
const GUID& GuidConstant(const char* text, GUID* storage, std::atomic<bool>* parsed);

}  // namespace com

// Names the id of an interface type and the interface it derives from (IUnknown for a
// first-level interface), so that QueryInterface finds every interface along the chain.  Use it
// in the namespace of the interface: the two functions are found by argument-dependent lookup.
#define ZENT_DECLARE_IID(Interface, BaseInterface, text) \
  inline const IID& ZentInterfaceId(Interface*) {        \
    static GUID storage;                                 \
    static std::atomic<bool> parsed{false};              \
    return ::com::GuidConstant(text, &storage, &parsed); \
  }                                                      \
  inline BaseInterface* ZentInterfaceBase(Interface*) { return nullptr; }

namespace com {

template <class I>
const IID& IidOf() {
  return ZentInterfaceId(static_cast<I*>(nullptr));
}
template <class I>
using BaseOf =
    typename std::remove_pointer<decltype(ZentInterfaceBase(static_cast<I*>(nullptr)))>::type;

}  // namespace com

#ifndef __uuidof
#define __uuidof(Interface) (::com::IidOf<Interface>())
#endif

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Objects go by Release, never by delete through an interface.
  ~IUnknown() = default;
};

ZENT_DECLARE_IID(IUnknown, IUnknown, "{00000000-0000-0000-C000-000000000046}")
#define IID_IUnknown __uuidof(IUnknown)

struct IClassFactory : IUnknown {
  // outer: the controlling unknown when the new object is aggregated (then iid must be IUnknown).
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};
ZENT_DECLARE_IID(IClassFactory, IUnknown, "{00000001-0000-0000-C000-000000000046}")
#define IID_IClassFactory __uuidof(IClassFactory)

namespace com {

// Braced upper-case text of an id, the key of every class and service table.
std::string IdText(const GUID& id);
// Parses "{...}" in either case; false when the text is not a GUID.
bool IdFromText(const std::string& text, GUID* id);
// The same text in the table's normal form (upper case, braces); empty when not a GUID.
std::string NormalIdText(const std::string& text);

}  // namespace com
