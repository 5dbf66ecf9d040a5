// The data bag, list and byte block objects.
#include "platform/zentcommon/ZentData.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/object.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace {

// One stored value, where kind says which field counts. The three numeric kinds share number, and
// object holds a reference that follows the copies and moves of the value. A default value is
// empty text.
struct Value {
  enum Kind { kText, kInt32, kInt64, kBool, kObject } kind = kText;
  std::wstring text;
  int64_t number = 0;
  CZentComPtr<IUnknown> object;
};

HRESULT TextOut(const Value& v, BSTR* out) {
  if (v.kind != Value::kText) return DISP_E_TYPEMISMATCH;
  *out = SysAllocStringLen(v.text.data(), static_cast<UINT>(v.text.size()));
  return S_OK;
}

// Reads the three numeric kinds alike and leaves any narrowing to the caller, as GetInt does.
HRESULT NumberOut(const Value& v, int64_t* out) {
  if (v.kind != Value::kInt32 && v.kind != Value::kInt64 && v.kind != Value::kBool)
    return DISP_E_TYPEMISMATCH;
  *out = v.number;
  return S_OK;
}

HRESULT ObjectOut(const Value& v, REFIID iid, void** out) {
  if (v.kind != Value::kObject) return DISP_E_TYPEMISMATCH;
  // A null interface can be stored: its key exists and its kind matches, but there is nothing to
  // query.
  if (!v.object) return E_NOINTERFACE;
  return v.object->QueryInterface(iid, out);
}

Value Text(const wchar_t* s) {
  Value v;
  // Null is stored as empty text, so it reads back as an empty string and not as a missing key.
  v.text = s ? s : L"";
  return v;
}

Value Number(Value::Kind kind, int64_t n) {
  Value v;
  v.kind = kind;
  v.number = n;
  return v;
}

Value Object(IUnknown* o) {
  Value v;
  v.kind = Value::kObject;
  v.object = o;
  return v;
}

// A sorted map behind one non-recursive mutex. Methods that drop a value move it into a local
// declared before the guard, so it is destroyed after unlocking: releasing a held object may run
// code that calls this bag again, which would deadlock under the lock.
class CZentData : public com::TComObject<CZentData, IZentData> {
 public:
  HRESULT PutString(const wchar_t* key, const wchar_t* value) override {
    return Put(key, Text(value));
  }
  HRESULT GetString(const wchar_t* key, BSTR* value) override {
    if (!value) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    const Value* v = Find(key);
    return v ? TextOut(*v, value) : S_FALSE;
  }
  HRESULT PutInt(const wchar_t* key, int32_t value) override {
    return Put(key, Number(Value::kInt32, value));
  }
  HRESULT GetInt(const wchar_t* key, int32_t* value) override {
    int64_t wide = 0;
    // A null output is reported before the key is looked up. Reading into a local first means that
    // a failed read cannot disturb the caller's value.
    HRESULT hr = GetInt64Checked(key, &wide, value != nullptr);
    // Compared with S_OK and not tested with FAILED, because the S_FALSE of a missing key is a
    // success code and must also return here.
    if (hr != S_OK) return hr;
    if (wide < INT32_MIN || wide > INT32_MAX) {
      // A stored 4294967295 reads back as -1, the same 32 bits. 4294967296 and -2147483649 fit
      // neither reading and are a type mismatch.
      if (wide > INT32_MAX && wide <= UINT32_MAX) {
        *value = static_cast<int32_t>(static_cast<uint32_t>(wide));  // a DWORD kept in 64 bits
        return S_OK;
      }
      return DISP_E_TYPEMISMATCH;
    }
    *value = static_cast<int32_t>(wide);
    return S_OK;
  }
  HRESULT PutInt64(const wchar_t* key, int64_t value) override {
    return Put(key, Number(Value::kInt64, value));
  }
  HRESULT GetInt64(const wchar_t* key, int64_t* value) override {
    int64_t wide = 0;
    HRESULT hr = GetInt64Checked(key, &wide, value != nullptr);
    if (hr == S_OK) *value = wide;
    return hr;
  }
  HRESULT PutBool(const wchar_t* key, BOOL value) override {
    // Any nonzero BOOL is stored as 1, so reading it as an integer gives just 0 or 1.
    return Put(key, Number(Value::kBool, value ? 1 : 0));
  }
  HRESULT GetBool(const wchar_t* key, BOOL* value) override {
    int64_t wide = 0;
    HRESULT hr = GetInt64Checked(key, &wide, value != nullptr);
    if (hr == S_OK) *value = wide != 0 ? TRUE : FALSE;
    return hr;
  }
  HRESULT PutInterface(const wchar_t* key, IUnknown* value) override {
    return Put(key, Object(value));
  }
  HRESULT GetInterface(const wchar_t* key, REFIID iid, void** value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    CZentComPtr<IUnknown> held;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      const Value* v = Find(key);
      if (!v) return S_FALSE;
      if (v->kind != Value::kObject) return DISP_E_TYPEMISMATCH;
      // Takes a reference under the lock, so the object outlives a Remove or replacement on
      // another thread.
      held = v->object;
    }
    // Asked outside the lock: the held object may be this bag's own caller.
    Value copy = Object(held);
    return ObjectOut(copy, iid, value);
  }
  BOOL HasKey(const wchar_t* key) override {
    std::lock_guard<std::mutex> guard(m_lock);
    return Find(key) ? TRUE : FALSE;
  }
  HRESULT Remove(const wchar_t* key) override {
    Value dropped;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_values.find(key ? key : L"");
    if (it == m_values.end()) return S_FALSE;
    dropped = std::move(it->second);
    m_values.erase(it);
    return S_OK;
  }
  HRESULT Clear() override {
    std::map<std::wstring, Value> dropped;
    std::lock_guard<std::mutex> guard(m_lock);
    // The swap empties the bag in one step under the lock; the old values are destroyed once it is
    // released.
    dropped.swap(m_values);
    return S_OK;
  }
  ULONG GetCount() override {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<ULONG>(m_values.size());
  }
  HRESULT GetKeyAt(ULONG index, BSTR* key) override {
    if (!key) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    if (index >= m_values.size()) return S_FALSE;
    auto it = m_values.begin();
    // Map iterators move one step at a time, so a read costs more the higher the index. Positions
    // shift when keys are added or removed between calls, so a loop over the indexes can then skip
    // or repeat a key.
    std::advance(it, index);
    *key = SysAllocStringLen(it->first.data(), static_cast<UINT>(it->first.size()));
    return S_OK;
  }

 private:
  HRESULT Put(const wchar_t* key, Value value) {
    // Storing needs a real key, although the lookups accept null.
    if (!key) return E_INVALIDARG;
    Value replaced;
    std::lock_guard<std::mutex> guard(m_lock);
    // For a new key this creates a default slot, so replaced then holds just empty text. For an
    // existing key it holds the old value.
    Value& slot = m_values[key];
    replaced = std::move(slot);  // released after the lock: it may be a bag that locks too
    slot = std::move(value);
    return S_OK;
  }
  // The caller must hold m_lock, and the pointer is good only while it does, since it points into
  // the map. A null key is looked up as the empty key.
  const Value* Find(const wchar_t* key) const {
    auto it = m_values.find(key ? key : L"");
    return it == m_values.end() ? nullptr : &it->second;
  }
  // Holds the lock only for the lookup and the copy of the number; the typed getters convert the
  // result afterwards.
  HRESULT GetInt64Checked(const wchar_t* key, int64_t* out, bool valid) {
    if (!valid) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    const Value* v = Find(key);
    return v ? NumberOut(*v, out) : S_FALSE;
  }

  std::mutex m_lock;
  std::map<std::wstring, Value> m_values;
};

// Follows the locking pattern of the bag, with positions for keys. An index past the end is the
// error E_INVALIDARG here, where the bag answers S_FALSE for a missing key.
class CZentArray : public com::TComObject<CZentArray, IZentArray> {
 public:
  ULONG GetCount() override {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<ULONG>(m_items.size());
  }
  HRESULT AddString(const wchar_t* value) override { return Add(Text(value)); }
  HRESULT AddInt64(int64_t value) override { return Add(Number(Value::kInt64, value)); }
  HRESULT AddInterface(IUnknown* value) override { return Add(Object(value)); }
  HRESULT GetString(ULONG index, BSTR* value) override {
    if (!value) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    if (index >= m_items.size()) return E_INVALIDARG;
    return TextOut(m_items[index], value);
  }
  HRESULT GetInt64(ULONG index, int64_t* value) override {
    if (!value) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    if (index >= m_items.size()) return E_INVALIDARG;
    return NumberOut(m_items[index], value);
  }
  HRESULT GetInterface(ULONG index, REFIID iid, void** value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    Value copy;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (index >= m_items.size()) return E_INVALIDARG;
      // The copy adds a reference under the lock, so QueryInterface can run after unlocking even
      // if the item has been removed meanwhile.
      copy = m_items[index];
    }
    return ObjectOut(copy, iid, value);
  }
  HRESULT RemoveAt(ULONG index) override {
    Value dropped;
    std::lock_guard<std::mutex> guard(m_lock);
    if (index >= m_items.size()) return E_INVALIDARG;
    // Moving the item out first leaves only an emptied value for erase to destroy under the lock.
    // Later items then move down by one: after removing index 1, the old index 2 is the new 1.
    dropped = std::move(m_items[index]);
    m_items.erase(m_items.begin() + index);
    return S_OK;
  }
  HRESULT Clear() override {
    std::vector<Value> dropped;
    std::lock_guard<std::mutex> guard(m_lock);
    dropped.swap(m_items);
    return S_OK;
  }

 private:
  HRESULT Add(Value value) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Nothing is replaced, so there is no old value to release outside the lock.
    m_items.push_back(std::move(value));
    return S_OK;
  }

  std::mutex m_lock;
  std::vector<Value> m_items;
};

// GetData hands out a pointer into the vector itself, not a copy, so it is good only until the
// next SetData or the object's end.
class CZentBuffer : public com::TComObject<CZentBuffer, IZentBuffer> {
 public:
  const BYTE* GetData() override { return m_bytes.data(); }
  DWORD GetLength() override { return static_cast<DWORD>(m_bytes.size()); }
  HRESULT SetData(const void* data, DWORD length) override {
    // Null is accepted with a length of 0, which empties the block.
    if (!data && length) return E_POINTER;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    m_bytes.assign(bytes, bytes + length);
    return S_OK;
  }

 private:
  std::vector<BYTE> m_bytes;
};

}  // namespace

namespace Util {
namespace Data {

IZentData* CreateZentData() { return new CZentData; }
IZentArray* CreateZentArray() { return new CZentArray; }
IZentBuffer* CreateZentBuffer() { return new CZentBuffer; }

// The reference from creation passes straight to the caller. The old content of the output is
// overwritten without a release, so it must not own anything.
HRESULT CreateZentData(IZentData** data) {
  if (!data) return E_POINTER;
  *data = CreateZentData();
  return S_OK;
}

HRESULT CreateZentArray(IZentArray** array) {
  if (!array) return E_POINTER;
  *array = CreateZentArray();
  return S_OK;
}

HRESULT CreateZentBuffer(IZentBuffer** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = CreateZentBuffer();
  return S_OK;
}

}  // namespace Data
}  // namespace Util
