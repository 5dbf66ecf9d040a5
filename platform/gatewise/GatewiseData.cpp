/*
 * Implements typed key-value records and byte buffers as COM objects, with a bounded binary form
 * for records. One record object has two stores, keyed values and a list of elements, both behind
 * its own recursive lock. Saving walks nested records recursively and appends to one string;
 * loading parses with a Reader into a temporary and replaces the contents only when the whole
 * input was valid. The getters return a value only under the type it was put with. The free
 * functions at the end wrap this for callers that accept a default instead of an error.
 */
#include "platform/gatewise/GatewiseData.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/com/object.h"
#include "platform/win/codepage.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace gatewise {
namespace {

// Bounds the recursion when saving and when loading. The outermost record is at depth 0, so one at
// depth 8 still passes and one at depth 9 fails. A record that contains itself through another one
// therefore ends in a failed save, not in endless recursion.
constexpr DWORD kMaxDepth = 8;
// Applies to one record's keys or one list's elements, not to the whole tree.
constexpr DWORD kMaxCount = 4096;
constexpr DWORD kMaxKeyBytes = 256;
constexpr DWORD kMaxTextBytes = 64u << 10;
constexpr char kMagic[4] = {'G', 'W', 'R', '1'};

// These values are the tag bytes of the saved form, so renumbering or reordering them makes
// existing bytes unreadable. kList occurs in bytes only: in memory a list is a kRecord value whose
// record has elements.
enum Type : BYTE { kBool = 1, kByte, kWord, kDWord, kInt, kText, kBuf, kRecord, kList };

std::string Utf8(const std::wstring& text) { return winplat::WideToUtf8(text); }
std::wstring Wide(const std::string& text) { return winplat::Utf8ToWide(text); }

class CBuffer : public com::TComObject<CBuffer, IZentSSOBuffer> {
 public:
  // The pointer leads into this object and the lock ends with the call, so it holds only until the
  // next SetBuffer or the last release. An empty buffer gives null.
  const BYTE* GetBuffer() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes.empty() ? nullptr : reinterpret_cast<const BYTE*>(m_bytes.data());
  }
  DWORD GetLength() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<DWORD>(m_bytes.size());
  }
  HRESULT SetBuffer(const void* data, DWORD length) override {
    if (length > kMaxBufferBytes || (length && !data)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytes.assign(static_cast<const char*>(data), length);
    return S_OK;
  }
  HRESULT GetNativeBuf(BYTE* out, DWORD capacity, DWORD* length) override {
    if (!length) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    *length = static_cast<DWORD>(m_bytes.size());
    // The length is already set here, so a caller can pass a null `out` to learn the size, ignore
    // the E_FAIL and call again with enough room.
    if (!out || capacity < m_bytes.size()) return E_FAIL;
    if (!m_bytes.empty()) memcpy(out, m_bytes.data(), m_bytes.size());
    return S_OK;
  }
  ~CBuffer() override {
    // The bytes may be a ticket or a password digest.
    std::fill(m_bytes.begin(), m_bytes.end(), '\0');
  }

 private:
  std::mutex m_mutex;
  std::string m_bytes;
};

// One value of a record or an element of a list.
struct Value {
  // The type decides which of the fields below counts; the others keep their defaults.
  Type type = kDWord;
  uint32_t number = 0;  // bool, byte, word, dword, int (as bits)
  std::wstring text;
  CZentComPtr<IUnknown> object;  // buffer or record
};

// Bounded little-endian reader over a byte range.
class Reader {
 public:
  Reader(const BYTE* data, DWORD size) : m_data(data), m_left(size) {}
  bool Take(void* out, DWORD n) {
    // Compares with what is left instead of advancing the pointer first, so a large n cannot run
    // past the end. A refused read does not move the position.
    if (n > m_left) return false;
    memcpy(out, m_data, n);
    m_data += n;
    m_left -= n;
    return true;
  }
  template <class T>
  bool Number(T* out) {
    BYTE raw[sizeof(T)];
    if (!Take(raw, sizeof(T))) return false;
    T v = 0;
    // The low byte comes first whatever the machine's own order: the bytes 34 12 read as a
    // uint16_t give 0x1234. AppendNumber is the inverse.
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(raw[i]) << (8 * i);
    *out = v;
    return true;
  }
  bool Bytes(DWORD limit, std::string* out) {
    uint32_t n = 0;
    // Both bounds are checked before the assign, so a false length prefix costs no allocation. The
    // prefix itself stays consumed on failure, which is fine because callers then give up the
    // whole load.
    if (!Number(&n) || n > limit || n > m_left) return false;
    out->assign(reinterpret_cast<const char*>(m_data), n);
    m_data += n;
    m_left -= n;
    return true;
  }
  DWORD Left() const { return m_left; }

 private:
  const BYTE* m_data;
  DWORD m_left;
};

template <class T>
void AppendNumber(std::string* out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

class CData : public com::TComObject<CData, IZentSSOData> {
 public:
  // IDispatch: a record is handed as an event's dispatch argument, never called through it.
  HRESULT GetTypeInfoCount(UINT* count) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const wchar_t**, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT PutBool(const wchar_t* key, BOOL v) override { return PutNumber(key, kBool, v ? 1 : 0); }
  HRESULT GetBool(const wchar_t* key, BOOL* v) override { return GetNumber(key, kBool, v); }
  HRESULT PutByte(const wchar_t* key, BYTE v) override { return PutNumber(key, kByte, v); }
  HRESULT GetByte(const wchar_t* key, BYTE* v) override { return GetNumber(key, kByte, v); }
  HRESULT PutWord(const wchar_t* key, WORD v) override { return PutNumber(key, kWord, v); }
  HRESULT GetWord(const wchar_t* key, WORD* v) override { return GetNumber(key, kWord, v); }
  HRESULT PutDWord(const wchar_t* key, DWORD v) override { return PutNumber(key, kDWord, v); }
  HRESULT GetDWord(const wchar_t* key, DWORD* v) override { return GetNumber(key, kDWord, v); }
  HRESULT PutInt(const wchar_t* key, int32_t v) override {
    return PutNumber(key, kInt, static_cast<uint32_t>(v));
  }
  HRESULT GetInt(const wchar_t* key, int32_t* v) override { return GetNumber(key, kInt, v); }

  HRESULT PutString(const wchar_t* key, const wchar_t* v) override {
    if (!key) return E_INVALIDARG;
    Value value;
    value.type = kText;
    value.text = v ? v : L"";
    return Put(key, std::move(value));
  }
  HRESULT GetString(const wchar_t* key, BSTR* v) override {
    if (!v) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Value* found = nullptr;
    // A null key asks for the first text in the list, skipping records before it. With a key, only
    // the keyed values are searched.
    if (!key) {
      for (const Value& e : m_list)
        if (e.type == kText) {
          found = &e;
          break;
        }
    } else {
      found = Find(key);
    }
    if (!found) return E_FAIL;
    if (found->type != kText) return DISP_E_TYPEMISMATCH;
    *v = SysAllocStringLen(found->text.data(), static_cast<UINT>(found->text.size()));
    return S_OK;
  }
  HRESULT PutBuffer(const wchar_t* key, IZentSSOBuffer* v) override {
    return PutObject(key, kBuf, v);
  }
  HRESULT GetBuffer(const wchar_t* key, IZentSSOBuffer** v) override {
    return GetObject(key, kBuf, v);
  }
  HRESULT PutData(const wchar_t* key, IZentSSOData* v) override {
    return PutObject(key, kRecord, v);
  }
  HRESULT GetData(const wchar_t* key, IZentSSOData** v) override {
    return GetObject(key, kRecord, v);
  }
  BOOL HasKey(const wchar_t* key) override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return key && Find(key) != nullptr;
  }
  HRESULT RemoveKey(const wchar_t* key) override {
    if (!key) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
      if (it->first == key) {
        m_values.erase(it);
        return S_OK;
      }
    return S_FALSE;
  }

  DWORD GetCount() override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return static_cast<DWORD>(m_list.size());
  }
  HRESULT GetAt(DWORD index, IZentSSOData** v) override {
    if (!v) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (index >= m_list.size()) return E_INVALIDARG;
    if (m_list[index].type != kRecord) return DISP_E_TYPEMISMATCH;
    return m_list[index].object->QueryInterface(__uuidof(IZentSSOData), reinterpret_cast<void**>(v));
  }
  HRESULT GetStringAt(DWORD index, BSTR* v) override {
    if (!v) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (index >= m_list.size()) return E_INVALIDARG;
    if (m_list[index].type != kText) return DISP_E_TYPEMISMATCH;
    *v = SysAllocStringLen(m_list[index].text.data(), static_cast<UINT>(m_list[index].text.size()));
    return S_OK;
  }
  HRESULT InsertAt(DWORD index, IZentSSOData* v) override {
    if (!v || v == this) return E_INVALIDARG;
    Value value;
    value.type = kRecord;
    value.object = v;
    return Insert(index, std::move(value));
  }
  HRESULT InsertStringAt(DWORD index, const wchar_t* v) override {
    Value value;
    value.type = kText;
    value.text = v ? v : L"";
    return Insert(index, std::move(value));
  }
  HRESULT RemoveAt(DWORD index) override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (index >= m_list.size()) return E_INVALIDARG;
    m_list.erase(m_list.begin() + index);
    return S_OK;
  }

  HRESULT SaveToBytes(IZentSSOBuffer* out) override {
    if (!out) return E_POINTER;
    std::string bytes(kMagic, sizeof(kMagic));
    // As an example, a record with the word 5 under "a" becomes 14 bytes: the magic (4), the count
    // 1 (4), the key length 1 (2), the key (1), the tag 3 (1) and 05 00 (2). The target buffer is
    // not touched unless the whole record was written.
    if (!Write(&bytes, 0) || bytes.size() > kMaxRecordBytes) return E_FAIL;
    return out->SetBuffer(bytes.data(), static_cast<DWORD>(bytes.size()));
  }
  HRESULT LoadFromBytes(const BYTE* data, DWORD length) override {
    if ((!data && length) || length > kMaxRecordBytes) return E_INVALIDARG;
    Reader in(data, length);
    char magic[4];
    if (!in.Take(magic, 4) || memcmp(magic, kMagic, 4) != 0) return E_FAIL;
    std::vector<std::pair<std::wstring, Value>> values;
    // Bytes left over after the body make the input invalid. Since parsing fills a local vector,
    // any failure leaves the record as it was; on success the list is dropped too, because a body
    // carries keyed values only.
    if (!ReadBody(in, 0, &values) || in.Left() != 0) return E_FAIL;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_values = std::move(values);
    m_list.clear();
    return S_OK;
  }

  // A list element or record body written to bytes (under the object's lock).
  bool Write(std::string* out, DWORD depth) {
    if (depth > kMaxDepth) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_list.empty()) return false;  // a list travels as a value of a record, not on its own
    AppendNumber<uint32_t>(out, static_cast<uint32_t>(m_values.size()));
    for (auto& kv : m_values) {
      std::string key = Utf8(kv.first);
      if (key.size() > kMaxKeyBytes) return false;
      AppendNumber<uint16_t>(out, static_cast<uint16_t>(key.size()));
      out->append(key);
      if (!WriteValue(out, kv.second, depth)) return false;
    }
    // Checked for every nested record as well, so an oversized tree stops early instead of being
    // built in full.
    return out->size() <= kMaxRecordBytes;
  }

 private:
  static bool WriteValue(std::string* out, Value& v, DWORD depth) {
    // A record holding list elements is written as a list.
    CData* nested = v.type == kRecord ? dynamic_cast<CData*>(AsData(v.object.p())) : nullptr;
    // An empty list does not come here and is written as a record with no keys. Nothing is lost by
    // that, as it loads as a record whose GetCount is 0.
    if (nested && nested->GetCount() > 0) {
      out->push_back(static_cast<char>(kList));
      return nested->WriteList(out, depth + 1);
    }
    out->push_back(static_cast<char>(v.type));
    switch (v.type) {
      case kBool:
      case kByte: out->push_back(static_cast<char>(v.number)); return true;
      case kWord: AppendNumber<uint16_t>(out, static_cast<uint16_t>(v.number)); return true;
      case kDWord:
      case kInt: AppendNumber<uint32_t>(out, v.number); return true;
      case kText: {
        std::string text = Utf8(v.text);
        if (text.size() > kMaxTextBytes) return false;
        AppendNumber<uint32_t>(out, static_cast<uint32_t>(text.size()));
        out->append(text);
        return true;
      }
      case kBuf: {
        IZentSSOBuffer* buffer = nullptr;
        if (FAILED(v.object->QueryInterface(__uuidof(IZentSSOBuffer),
                                            reinterpret_cast<void**>(&buffer))))
          return false;
        DWORD n = buffer->GetLength();
        AppendNumber<uint32_t>(out, n);
        if (n) out->append(reinterpret_cast<const char*>(buffer->GetBuffer()), n);
        buffer->Release();
        return out->size() <= kMaxRecordBytes;
      }
      // `nested` is null when the object is another class's IZentSSOData, since Write is not part
      // of that interface; the save then fails.
      case kRecord: return nested && nested->Write(out, depth + 1);
      default: return false;
    }
  }
  bool WriteList(std::string* out, DWORD depth) {
    if (depth > kMaxDepth) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    AppendNumber<uint32_t>(out, static_cast<uint32_t>(m_list.size()));
    for (Value& e : m_list)
      if (!WriteValue(out, e, depth)) return false;
    return true;
  }
  // Returns a borrowed pointer: it may be used while the value holds the object, and the caller
  // must not release it.
  static IZentSSOData* AsData(IUnknown* object) {
    IZentSSOData* data = nullptr;
    if (!object || FAILED(object->QueryInterface(__uuidof(IZentSSOData),
                                                 reinterpret_cast<void**>(&data))))
      return nullptr;
    data->Release();  // the value keeps it alive
    return data;
  }

  static bool ReadValue(Reader& in, DWORD depth, Value* v) {
    BYTE type = 0;
    if (!in.Number(&type)) return false;
    v->type = static_cast<Type>(type);
    switch (type) {
      case kBool:
      case kByte: {
        BYTE b = 0;
        if (!in.Number(&b) || (type == kBool && b > 1)) return false;
        v->number = b;
        return true;
      }
      case kWord: {
        uint16_t w = 0;
        if (!in.Number(&w)) return false;
        v->number = w;
        return true;
      }
      case kDWord:
      case kInt: return in.Number(&v->number);
      case kText: {
        std::string text;
        if (!in.Bytes(kMaxTextBytes, &text)) return false;
        v->text = Wide(text);
        return true;
      }
      case kBuf: {
        std::string bytes;
        if (!in.Bytes(kMaxBufferBytes, &bytes)) return false;
        IZentSSOBuffer* b = CreateBuffer(bytes.data(), static_cast<DWORD>(bytes.size()));
        v->object.Attach(b);
        return true;
      }
      case kRecord: {
        // Checked before the nested record is created, with the same limit as Write, so what was
        // saved at the greatest depth can be loaded again.
        if (depth + 1 > kMaxDepth) return false;
        auto* nested = new CData;
        // Attached before its body is read, so that a failure below frees the half-filled record
        // together with the value.
        v->object.Attach(static_cast<IZentSSOData*>(nested));
        return ReadBody(in, depth + 1, &nested->m_values);
      }
      case kList: {
        if (depth + 1 > kMaxDepth) return false;
        uint32_t count = 0;
        // An element takes at least one byte, so a count above the bytes left cannot be true: 4096
        // elements with 10 bytes left fail here, before the loop starts.
        if (!in.Number(&count) || count > kMaxCount || count > in.Left()) return false;
        auto* list = new CData;
        v->type = kRecord;
        v->object.Attach(static_cast<IZentSSOData*>(list));
        for (uint32_t i = 0; i < count; ++i) {
          Value e;
          // Elements are texts or records, as the Insert methods allow. A list inside a list
          // passes too, because ReadValue has already turned its type into kRecord.
          if (!ReadValue(in, depth + 1, &e) || (e.type != kText && e.type != kRecord)) return false;
          list->m_list.push_back(std::move(e));
        }
        return true;
      }
      default: return false;
    }
  }
  static bool ReadBody(Reader& in, DWORD depth, std::vector<std::pair<std::wstring, Value>>* out) {
    uint32_t count = 0;
    if (!in.Number(&count) || count > kMaxCount || count > in.Left()) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t keyLength = 0;
      std::string key;
      if (!in.Number(&keyLength) || keyLength == 0 || keyLength > kMaxKeyBytes) return false;
      key.resize(keyLength);
      if (!in.Take(&key[0], keyLength)) return false;
      Value v;
      if (!ReadValue(in, depth, &v)) return false;
      // Appended without a search for the same key. If the input repeats one, Find returns the
      // first.
      out->emplace_back(Wide(key), std::move(v));
    }
    return true;
  }

  // Call with m_mutex held and use the result before letting go: it points into m_values, and a
  // later put or removal can move or destroy the entry.
  const Value* Find(const wchar_t* key) const {
    for (const auto& kv : m_values)
      if (kv.first == key) return &kv.second;
    return nullptr;
  }
  HRESULT Put(const wchar_t* key, Value value) {
    if (!key || !*key) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // An existing key is replaced in place, type included, so it keeps its position in the saved
    // order and works even when the record is full.
    for (auto& kv : m_values)
      if (kv.first == key) {
        kv.second = std::move(value);
        return S_OK;
      }
    if (m_values.size() >= kMaxCount) return E_OUTOFMEMORY;
    m_values.emplace_back(key, std::move(value));
    return S_OK;
  }
  HRESULT Insert(DWORD index, Value value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_list.size() >= kMaxCount) return E_OUTOFMEMORY;
    // An index past the end appends: 99 on a list of three inserts at 3.
    m_list.insert(m_list.begin() + std::min<size_t>(index, m_list.size()), std::move(value));
    return S_OK;
  }
  template <class T>
  HRESULT PutNumber(const wchar_t* key, Type type, T v) {
    Value value;
    value.type = type;
    value.number = static_cast<uint32_t>(v);
    return Put(key, std::move(value));
  }
  template <class T>
  HRESULT GetNumber(const wchar_t* key, Type type, T* v) {
    if (!key || !v) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Value* found = Find(key);
    if (!found) return E_FAIL;
    // No conversion between number types: a value put with PutWord and read with GetDWord gives
    // DISP_E_TYPEMISMATCH, even though it would fit.
    if (found->type != type) return DISP_E_TYPEMISMATCH;
    *v = static_cast<T>(found->number);
    return S_OK;
  }
  HRESULT PutObject(const wchar_t* key, Type type, IUnknown* object) {
    // Refuses only a record put directly into itself. A loop through a second record is accepted
    // here, and saving it then fails at kMaxDepth.
    if (!object || object == static_cast<IZentSSOData*>(this)) return E_INVALIDARG;
    Value value;
    value.type = type;
    value.object = object;
    return Put(key, std::move(value));
  }
  template <class I>
  HRESULT GetObject(const wchar_t* key, Type type, I** out) {
    if (!key || !out) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Value* found = Find(key);
    if (!found) return E_FAIL;
    if (found->type != type) return DISP_E_TYPEMISMATCH;
    // QueryInterface gives the caller a reference of its own, so the object stays valid even if
    // the key is replaced after the lock is gone.
    return found->object->QueryInterface(__uuidof(I), reinterpret_cast<void**>(out));
  }

  std::recursive_mutex m_mutex;  // a record may hold itself further down
  std::vector<std::pair<std::wstring, Value>> m_values;  // in the order put
  std::vector<Value> m_list;
};

}  // namespace

IZentSSOData* CreateData() { return new CData; }

IZentSSOBuffer* CreateBuffer(const void* data, DWORD length) {
  auto* b = new CBuffer;
  if (length) b->SetBuffer(data, length);
  return b;
}

std::wstring ReadString(IZentSSOData* data, const wchar_t* key) {
  BSTR text = nullptr;
  std::wstring result;
  // A null record, a missing key and a value of another type all end as an empty string.
  // SysStringLen is used because a BSTR may contain null characters, and SysFreeString accepts the
  // null left by a failed read.
  if (data && data->GetString(key, &text) == S_OK && text) result.assign(text, SysStringLen(text));
  SysFreeString(text);
  return result;
}

DWORD ReadDWord(IZentSSOData* data, const wchar_t* key, DWORD fallback) {
  DWORD value = fallback;
  // The fallback also covers a number stored under another type, such as a word.
  return data && data->GetDWord(key, &value) == S_OK ? value : fallback;
}

std::string ReadBytes(IZentSSOData* data, const wchar_t* key) {
  IZentSSOBuffer* buffer = nullptr;
  std::string bytes;
  if (data && data->GetBuffer(key, &buffer) == S_OK && buffer) {
    // The bytes are copied out before the release below, since the pointer belongs to the buffer
    // object.
    if (buffer->GetLength())
      bytes.assign(reinterpret_cast<const char*>(buffer->GetBuffer()), buffer->GetLength());
    buffer->Release();
  }
  return bytes;
}

HRESULT PutBytes(IZentSSOData* data, const wchar_t* key, const std::string& bytes) {
  if (!data) return E_POINTER;
  // Empty input still stores a buffer, so HasKey is true afterwards and ReadBytes returns an empty
  // string. The release below drops the creator's reference, whether or not the put succeeded.
  IZentSSOBuffer* buffer = CreateBuffer(bytes.data(), static_cast<DWORD>(bytes.size()));
  HRESULT hr = data->PutBuffer(key, buffer);
  buffer->Release();
  return hr;
}

}  // namespace gatewise
