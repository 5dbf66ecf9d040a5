// Reference counts, QueryInterface along interface chains, aggregation, in-process factories,
// and the automation values of a script call.
#include <gtest/gtest.h>

#include "platform/com/module.h"
#include "platform/com/oleauto.h"
#include "platform/com/registry.h"

namespace {

// Checks the object model from the caller's side: square objects are queried, aggregated and
// refused by factories, then strings, variants and a script call are tried. The tests follow
// lifetimes through two counters, the reference count an object reports and g_destroyed, which the
// square's destructor raises. Tests that read g_destroyed set it to zero first, so they do not
// depend on each other's order. The tile creates its square by class id, so a factory must be
// registered under that id before a tile is made.
struct IShape : IUnknown {
  virtual int Sides() = 0;
};
ZENT_DECLARE_IID(IShape, IUnknown, "{A0000001-0000-4000-8000-000000000001}")

struct ISquare : IShape {
  virtual int Side() = 0;
};
// Naming IShape as the base lets a query for IShape succeed on an object that lists only ISquare.
ZENT_DECLARE_IID(ISquare, IShape, "{A0000002-0000-4000-8000-000000000002}")

struct IColour : IUnknown {
  virtual int Rgb() = 0;
};
ZENT_DECLARE_IID(IColour, IUnknown, "{A0000003-0000-4000-8000-000000000003}")

int g_destroyed = 0;

class CSquare : public com::TComObject<CSquare, ISquare, IColour> {
 public:
  explicit CSquare(IUnknown* outer = nullptr) : TComObject(outer) {}
  ~CSquare() override { ++g_destroyed; }
  int Sides() override { return 4; }
  int Side() override { return 3; }
  int Rgb() override { return 0xFF0000; }
};

// Overrides Sides and passes every other interface to the square it aggregates.
class CTile : public com::TComObject<CTile, IShape> {
 public:
  CTile() {
    CLSID id;
    com::IdFromText("{A00000FF-0000-4000-8000-0000000000FF}", &id);
    // Passing itself as the outer object obliges the tile to ask for IUnknown, the one interface a
    // factory grants an aggregated object. That pointer controls the square's own life, while the
    // square's other interfaces count on the tile.
    CoCreateInstance(id, static_cast<IShape*>(this), CLSCTX_ALL, IID_IUnknown,
                     reinterpret_cast<void**>(&m_inner));
  }
  ~CTile() override {
    if (m_inner) m_inner->Release();
  }
  int Sides() override { return 6; }

 protected:
  void* QueryExtra(REFIID iid) override { return QueryAggregated(m_inner, iid); }

 private:
  IUnknown* m_inner = nullptr;
};

TEST(ObjectTest, QueryInterfaceFindsListedInterfacesTheirBasesAndCountsReferences) {
  g_destroyed = 0;
  CSquare* square = new CSquare;  // one reference, the creator's
  IShape* shape = nullptr;
  ASSERT_EQ(S_OK, square->QueryInterface(__uuidof(IShape), reinterpret_cast<void**>(&shape)));
  EXPECT_EQ(4, shape->Sides());
  IColour* colour = nullptr;
  ASSERT_EQ(S_OK, shape->QueryInterface(__uuidof(IColour), reinterpret_cast<void**>(&colour)));
  EXPECT_EQ(0xFF0000, colour->Rgb());
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  ASSERT_EQ(S_OK, shape->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)));
  ASSERT_EQ(S_OK, colour->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)));
  EXPECT_EQ(a, b) << "IUnknown is the object's identity";
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, square->QueryInterface(__uuidof(IDispatch), &none));
  EXPECT_EQ(nullptr, none);
  // The creator's reference plus shape, colour, a and b make five; the failed query adds none.
  EXPECT_EQ(5u, square->RefCountForTesting());

  a->Release();
  b->Release();
  colour->Release();
  shape->Release();
  EXPECT_EQ(0, g_destroyed);
  square->Release();
  EXPECT_EQ(1, g_destroyed);
}

TEST(ObjectTest, AnAggregatedObjectLivesAndAnswersThroughItsOuterObject) {
  CLSID inner;
  ASSERT_TRUE(com::IdFromText("{A00000FF-0000-4000-8000-0000000000FF}", &inner));
  IClassFactory* factory = com::CreateFactory<CSquare>();
  ASSERT_EQ(S_OK, com::RegisterClassFactory(inner, factory));
  // The tile is created after this release, so the registration must hold its own reference to the
  // factory.
  factory->Release();

  g_destroyed = 0;
  {
    CTile* tile = new CTile;
    ISquare* square = nullptr;
    // The tile does not list ISquare, so the query goes through QueryExtra to the inner square and
    // returns its interface.
    ASSERT_EQ(S_OK, tile->QueryInterface(__uuidof(ISquare), reinterpret_cast<void**>(&square)));
    EXPECT_EQ(3, square->Side());
    // IShape is the outer object's own override, even when asked through the inner object.
    IShape* shape = nullptr;
    ASSERT_EQ(S_OK, square->QueryInterface(__uuidof(IShape), reinterpret_cast<void**>(&shape)));
    EXPECT_EQ(6, shape->Sides());
    // One reference is the creator's, one is square's and one is shape's; the tile's own hold on
    // the inner object is not among them.
    EXPECT_EQ(3u, tile->RefCountForTesting())
        << "references through the inner object count on the outer";
    shape->Release();
    square->Release();
    EXPECT_EQ(0, g_destroyed);
    tile->Release();
    EXPECT_EQ(1, g_destroyed) << "the inner object goes with its outer object";
  }
  EXPECT_EQ(S_OK, com::RevokeClassFactory(inner));
}

TEST(ObjectTest, AFactoryRefusesAggregationForAnyInterfaceButIUnknown) {
  IClassFactory* factory = com::CreateFactory<CSquare>();
  CSquare outer;  // stands for an outer object; never released here
  void* object = reinterpret_cast<void*>(1);
  // This factory allows aggregation, but the request is for IShape, and an outer object may only
  // be given the inner object's IUnknown.
  EXPECT_EQ(CLASS_E_NOAGGREGATION,
            factory->CreateInstance(static_cast<ISquare*>(&outer), __uuidof(IShape), &object));
  EXPECT_EQ(nullptr, object);
  // With false as its second argument the factory refuses an outer object even when IUnknown is
  // asked for.
  IClassFactory* plain = com::CreateFactory<CSquare, false>();
  EXPECT_EQ(CLASS_E_NOAGGREGATION,
            plain->CreateInstance(static_cast<ISquare*>(&outer), IID_IUnknown, &object));
  plain->Release();
  factory->Release();
}

TEST(ObjectTest, BstrsKeepTheirLengthAndVariantsOwnWhatTheyHold) {
  const wchar_t text[] = {L'a', L'\0', L'b'};
  BSTR s = SysAllocStringLen(text, 3);
  EXPECT_EQ(3u, SysStringLen(s));
  EXPECT_EQ(3u * sizeof(wchar_t), SysStringByteLen(s));
  SysFreeString(s);
  EXPECT_EQ(0u, SysStringLen(nullptr));

  g_destroyed = 0;
  CSquare* square = new CSquare;
  {
    // CSquare reaches IUnknown along two paths, through ISquare and through IColour, so the cast
    // must pick one first.
    com::Variant held(static_cast<IUnknown*>(static_cast<ISquare*>(square)));
    com::Variant copy = held;
    EXPECT_EQ(3u, square->RefCountForTesting());
  }
  EXPECT_EQ(1u, square->RefCountForTesting());
  square->Release();
  EXPECT_EQ(1, g_destroyed);

  com::Variant word(std::wstring(L"héllo"));
  std::wstring read;
  ASSERT_TRUE(word.GetText(&read));
  EXPECT_EQ(L"héllo", read);
  bool flag = false;
  EXPECT_FALSE(word.GetBool(&flag));
  VARIANT raw;
  VariantInit(&raw);
  com::Variant(true).Detach(&raw);
  EXPECT_EQ(VT_BOOL, raw.vt);
  EXPECT_EQ(VARIANT_TRUE, raw.boolVal);
  VariantClear(&raw);
}

// A page function call: names resolve to ids, arguments come last-first.
class CScriptTarget : public com::TComObject<CScriptTarget, IDispatch> {
 public:
  explicit CScriptTarget(IUnknown* outer = nullptr) : TComObject(outer) {}
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const wchar_t** names, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; i < count; ++i)
      ids[i] = std::wstring(names[i]) == L"Join" ? 7 : DISPID_UNKNOWN;
    return ids[0] == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    if (id != 7) return DISP_E_MEMBERNOTFOUND;
    std::wstring joined;
    for (UINT i = 0; i < params->cArgs; ++i) {
      std::wstring part;
      // Index 0 is the script's first argument: with the three arguments of the test below it is
      // "a", held in rgvarg[2].
      if (!com::Variant(*com::ScriptArgument(params, i)).GetText(&part)) return DISP_E_TYPEMISMATCH;
      joined += part;
    }
    com::Variant(joined).Detach(result);
    return S_OK;
  }
};

TEST(ObjectTest, AScriptCallReachesItsTargetWithArgumentsInScriptOrder) {
  CScriptTarget* target = new CScriptTarget;
  const wchar_t* name = L"Join";
  DISPID id = 0;
  ASSERT_EQ(S_OK, target->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
  const wchar_t* missing = L"Nope";
  EXPECT_EQ(DISP_E_UNKNOWNNAME, target->GetIDsOfNames(IID_NULL, &missing, 1, 0, &id));
  // The failed lookup above wrote DISPID_UNKNOWN over the id, so the one for Join is put back.
  id = 7;

  // The script called Join("a", "b", "c"): rgvarg holds them reversed.
  com::Variant args[3] = {com::Variant(L"c"), com::Variant(L"b"), com::Variant(L"a")};
  VARIANT raw[3];
  // These are plain struct copies that share what args own, so args must outlive the call and raw
  // is never cleared.
  for (int i = 0; i < 3; ++i) raw[i] = *args[i].Get();
  DISPPARAMS params{raw, nullptr, 3, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(S_OK,
            target->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
  // owned takes its own copy of the text, which is why it can still be read after result is
  // cleared.
  com::Variant owned(result);
  VariantClear(&result);
  std::wstring text;
  ASSERT_TRUE(owned.GetText(&text));
  EXPECT_EQ(L"abc", text);
  target->Release();
}

}  // namespace
