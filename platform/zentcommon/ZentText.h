#pragma once
// The UI's texts by key, and the template formatter.
//
// ZentLoadString(key, "platform") gives the text of a key in the text set of that package.  The
// set "platform" is the table texts/platform.txt of this folder, built into the library; the UI
// host may load its own table over it (ZentText::LoadTable).  A key without text gives
// "[missing text: KEY]" and logs the key once, so that a gap shows instead of a blank.
//
// Table format: UTF-8, one "KEY=text" per line; "#" starts a comment line; in the text "\n",
// "\r", "\t" and "\\" are escapes.  A later line for the same key replaces the earlier one.
//
// CFmtString fills a template whose placeholders are property names between dollar signs:
//
//   CFmtString fmt;
//   fmt.PropertyStr(L"NICKNAME", nick);
//   fmt.PropertyDWord(L"ACCUIN", uin, L"%llu");
//   CZentStringW text = fmt.DoFormat(L"$NICKNAME$($ACCUIN$)");
//
// A placeholder that names no property stays as written ("$NAME$"); every occurrence of a name
// is replaced; replaced values are not searched again; a "$" that opens no placeholder stays.
// Property names compare exactly.
#include <map>
#include <string>

#include "platform/zentcommon/ZentString.h"

CZentStringW ZentLoadString(const wchar_t* key, const wchar_t* package = L"platform");
CZentStringW ZentLoadString(const char* key, const char* package = "platform");

namespace ZentText {
// Whether the package has a text for the key.
bool HasText(const std::wstring& key, const std::wstring& package = L"platform");
// Loads a table file into a package, over what it holds; false when the file cannot be read.
bool LoadTable(const std::string& path, const std::wstring& package = L"platform");
// Parses table text into a package (the built-in table goes this way); the number of keys read.
int LoadTableText(const std::string& text, const std::wstring& package = L"platform");
// The marker text of a missing key.
CZentStringW MissingText(const std::wstring& key);
}  // namespace ZentText

class CFmtString {
 public:
  void PropertyStr(const wchar_t* name, const wchar_t* value);
  // The number is written with a printf format for one unsigned integer ("%lu", "%llu", "%u",
  // "%x", "%08X", ...); any other format writes it with "%llu".
  void PropertyDWord(const wchar_t* name, unsigned long long value, const wchar_t* format = L"%lu");
  void RemoveProperty(const wchar_t* name);
  bool HasProperty(const wchar_t* name) const;
  CZentStringW DoFormat(const wchar_t* templ) const;

 private:
  std::map<std::wstring, std::wstring> m_properties;
};
