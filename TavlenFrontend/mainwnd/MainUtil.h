/*
 * Wraps the COM-style bags, string arrays and window elements in calls that hand back plain C++
 * values. The readers accept a null bag or element and answer with a fallback, an empty result or
 * a null pointer, so lookups can be chained without checks between them. Strings received as BSTR
 * are copied first and then freed here, so callers never own one.
 */
#pragma once
// (internal) Small helpers the main window's files share: bags, arrays, child elements, texts.
#include <string>
#include <vector>

#include "platform/veld/VeldInterfaces.h"
#include "platform/veld/VeldNode.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {
namespace mainwnd {

inline CZentComPtr<IZentData> NewBag() {
  CZentComPtr<IZentData> bag;
  // Attach takes over the reference that the create call returns; an assignment would add a second
  // one and leak the bag.
  bag.Attach(Util::Data::CreateZentData());
  return bag;
}

inline int64_t BagInt64(IZentData* bag, const wchar_t* key, int64_t fallback = 0) {
  int64_t value = fallback;
  return bag && bag->GetInt64(key, &value) == S_OK ? value : fallback;
}

inline void PutStrings(IZentData* bag, const wchar_t* key, const std::vector<std::wstring>& items) {
  CZentComPtr<IZentArray> array;
  array.Attach(Util::Data::CreateZentArray());
  for (const auto& s : items) array->AddString(s.c_str());
  bag->PutInterface(key, array);
}

inline std::vector<std::wstring> GetStrings(IZentData* bag, const wchar_t* key) {
  std::vector<std::wstring> items;
  CZentComPtr<IZentArray> array;
  if (!bag || bag->GetInterface(key, __uuidof(IZentArray), reinterpret_cast<void**>(&array)) != S_OK ||
      !array)
    return items;
  for (ULONG i = 0; i < array->GetCount(); ++i) {
    BSTR value = nullptr;
    // An entry that can't be read is left out, so the result can be shorter than the array.
    // SysFreeString accepts null, so the free below needs no check.
    if (array->GetString(i, &value) == S_OK) items.push_back(veld::TextOf(value));
    SysFreeString(value);
  }
  return items;
}

template <class I = IVeldElement>
CZentComPtr<I> Child(IVeldElement* root, const wchar_t* name) {
  CZentComPtr<I> child;
  if (root) root->GetChildByName(name, __uuidof(I), reinterpret_cast<void**>(&child));
  return child;
}

inline std::wstring TextOf(IVeldElement* element) {
  if (!element) return std::wstring();
  BSTR text = nullptr;
  element->GetText(&text);
  std::wstring result = veld::TextOf(text);
  SysFreeString(text);
  return result;
}

inline void SetText(IVeldElement* element, const std::wstring& text) {
  if (element) element->SetText(text.c_str());
}
inline void ShowElement(IVeldElement* element, bool shown) {
  if (element) element->SetHidden(shown ? FALSE : TRUE);
}

inline std::wstring Utf8(const std::string& text) { return Util::Convert::Utf8ToWS(text).Std(); }

}  // namespace mainwnd
}  // namespace GUI
}  // namespace VurUrar
