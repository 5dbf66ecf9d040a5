#pragma once
// CMarkup: a small navigable XML document over tinyxml2.
//
// The document keeps three positions, as the classic markup class does: the parent element
// (the level being walked), the main position (one element of that level) and the text of
// the main element.  FindElem moves the main position to the next element of the level
// (optionally of a given name); IntoElem makes the main element the level; OutOfElem goes back
// up, with the former level as main position.  AddElem adds an element after the main
// position (at the end of the level when there is none) and makes it the main position.
//
//   CMarkup xml;
//   if (xml.Load(path) && xml.FindElem(L"StringBundle")) {
//     xml.IntoElem();
//     while (xml.FindElem(L"String")) use(xml.GetAttrib(L"id"), xml.GetData());
//   }
//
// Text is wide in the interface and UTF-8 in files.  Files are written with CR LF line ends,
// one element per line.
#include <memory>
#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
class XMLNode;
}  // namespace tinyxml2

class CMarkup {
 public:
  CMarkup();
  ~CMarkup();
  CMarkup(const CMarkup&) = delete;
  CMarkup& operator=(const CMarkup&) = delete;

  // Reads and parses a file (UTF-8 path); false when it cannot be read or is not well formed
  // (the document is then empty).
  bool Load(const std::wstring& path);
  // Replaces the document by the given text; an empty text gives an empty document.
  bool SetDoc(const std::wstring& text);
  // The document as it would be saved.
  std::wstring GetDoc() const;
  bool Save(const std::wstring& path) const;

  // Back to the document level with no main position.
  void ResetPos();
  // Next element of the current level after the main position; name empty: any element.
  bool FindElem(const std::wstring& name = std::wstring());
  bool IntoElem();
  bool OutOfElem();

  std::wstring GetAttrib(const std::wstring& name) const;
  std::wstring GetData() const;

  bool AddElem(const std::wstring& name, const std::wstring& data = std::wstring());
  bool SetAttrib(const std::wstring& name, const std::wstring& value);
  bool SetAttrib(const std::wstring& name, int value);
  bool SetData(const std::wstring& data);

 private:
  tinyxml2::XMLNode* Level() const;

  std::unique_ptr<tinyxml2::XMLDocument> doc_;
  tinyxml2::XMLElement* parent_ = nullptr;  // null: the document level
  tinyxml2::XMLElement* main_ = nullptr;
};
