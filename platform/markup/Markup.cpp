#include "platform/markup/Markup.h"

#include <tinyxml2.h>

#include <cstdio>
#include <cwchar>

#include "platform/win/codepage.h"

namespace {

std::string Narrow(const std::wstring& text) { return winplat::WideToUtf8(text); }
std::wstring Wide(const char* text) { return text ? winplat::Utf8ToWide(text) : std::wstring(); }

void AppendEscaped(std::string& out, const char* text, bool attribute) {
  for (const char* p = text; p && *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A lone carriage return would come back as a line feed: a reader normalises line ends.
      case '\r': out += "&#13;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
        } else {
          out += *p;
        }
        break;
      default: out += *p;
    }
  }
}

bool HasElementChild(const tinyxml2::XMLElement* e) { return e->FirstChildElement() != nullptr; }

bool IsText(const tinyxml2::XMLNode* n) { return n->ToText() != nullptr; }

// Whitespace-only text beside elements is the layout of the file (ours or another writer's),
// not content: it is dropped and the layout written anew, so that reading and writing a
// document back gives the same document.
bool IsLayout(const tinyxml2::XMLNode* n) {
  const tinyxml2::XMLText* t = n->ToText();
  if (!t || t->CData()) return false;
  for (const char* p = t->Value(); p && *p; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  }
  return true;
}

void Serialize(const tinyxml2::XMLNode* node, std::string& out);

// Writes a run of sibling nodes with a line break between two neighbours that are both not
// text, and (with `edges`) before the first and after the last when they are not text. Text
// keeps its neighbours on its own line, so no break ever becomes part of it.
void SerializeLines(const tinyxml2::XMLNode* first, bool edges, std::string& out) {
  const tinyxml2::XMLNode* previous = nullptr;
  for (const tinyxml2::XMLNode* c = first; c; c = c->NextSibling()) {
    if (IsLayout(c)) continue;
    const bool breakBefore = previous ? !IsText(previous) && !IsText(c) : edges && !IsText(c);
    if (breakBefore) out += "\r\n";
    Serialize(c, out);
    previous = c;
  }
  if (previous && !IsText(previous)) out += "\r\n";
}

// One node in the file layout: an element with element children puts each child on a line of
// its own; text stays inline.
void Serialize(const tinyxml2::XMLNode* node, std::string& out) {
  if (const tinyxml2::XMLElement* e = node->ToElement()) {
    out += '<';
    out += e->Name();
    for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
      out += ' ';
      out += a->Name();
      out += "=\"";
      AppendEscaped(out, a->Value(), true);
      out += '"';
    }
    if (!e->FirstChild()) {
      out += "/>";
      return;
    }
    out += '>';
    if (HasElementChild(e)) {
      SerializeLines(e->FirstChild(), true, out);
    } else {
      for (const tinyxml2::XMLNode* c = e->FirstChild(); c; c = c->NextSibling()) Serialize(c, out);
    }
    out += "</";
    out += e->Name();
    out += '>';
  } else if (const tinyxml2::XMLText* t = node->ToText()) {
    if (t->CData()) {
      out += "<![CDATA[";
      out += t->Value();
      out += "]]>";
    } else {
      AppendEscaped(out, t->Value(), false);
    }
  } else if (const tinyxml2::XMLDeclaration* d = node->ToDeclaration()) {
    out += "<?";
    out += d->Value();
    out += "?>";
  } else if (const tinyxml2::XMLComment* c = node->ToComment()) {
    out += "<!--";
    out += c->Value();
    out += "-->";
  } else if (const tinyxml2::XMLUnknown* u = node->ToUnknown()) {
    out += "<!";
    out += u->Value();
    out += '>';
  }
}

// A document has at most one root element (none while it is being built) and no text of its own
// beside it; a parser that lets such input through gives a document whose written form does not
// read back.
bool HasOneRootAndNoTopLevelText(const tinyxml2::XMLDocument& doc) {
  int elements = 0;
  for (const tinyxml2::XMLNode* n = doc.FirstChild(); n; n = n->NextSibling()) {
    if (n->ToElement()) ++elements;
    if (n->ToText() && !IsLayout(n)) return false;
  }
  return elements <= 1;
}

}  // namespace

CMarkup::CMarkup() : doc_(new tinyxml2::XMLDocument(true, tinyxml2::PRESERVE_WHITESPACE)) {}

CMarkup::~CMarkup() = default;

tinyxml2::XMLNode* CMarkup::Level() const {
  return parent_ ? static_cast<tinyxml2::XMLNode*>(parent_) : doc_.get();
}

void CMarkup::ResetPos() {
  parent_ = nullptr;
  main_ = nullptr;
}

bool CMarkup::Load(const std::wstring& path) {
  ResetPos();
  doc_->Clear();
  FILE* f = std::fopen(Narrow(path).c_str(), "rb");
  if (!f) return false;
  const tinyxml2::XMLError rc = doc_->LoadFile(f);
  std::fclose(f);
  if (rc != tinyxml2::XML_SUCCESS || !HasOneRootAndNoTopLevelText(*doc_)) {
    doc_->Clear();
    return false;
  }
  return true;
}

bool CMarkup::SetDoc(const std::wstring& text) {
  ResetPos();
  doc_->Clear();
  if (text.empty()) return true;
  const std::string utf8 = Narrow(text);
  if (doc_->Parse(utf8.c_str(), utf8.size()) != tinyxml2::XML_SUCCESS ||
      !HasOneRootAndNoTopLevelText(*doc_)) {
    doc_->Clear();
    return false;
  }
  return true;
}

std::wstring CMarkup::GetDoc() const {
  std::string out;
  SerializeLines(doc_->FirstChild(), false, out);
  return Wide(out.c_str());
}

bool CMarkup::Save(const std::wstring& path) const {
  const std::string text = Narrow(GetDoc());
  FILE* f = std::fopen(Narrow(path).c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

bool CMarkup::FindElem(const std::wstring& name) {
  const std::string wanted = Narrow(name);
  const char* filter = wanted.empty() ? nullptr : wanted.c_str();
  tinyxml2::XMLElement* next =
      main_ ? main_->NextSiblingElement(filter) : Level()->FirstChildElement(filter);
  if (!next) return false;
  main_ = next;
  return true;
}

bool CMarkup::IntoElem() {
  if (!main_) return false;
  parent_ = main_;
  main_ = nullptr;
  return true;
}

bool CMarkup::OutOfElem() {
  if (!parent_) return false;
  main_ = parent_;
  tinyxml2::XMLNode* up = parent_->Parent();
  parent_ = up ? up->ToElement() : nullptr;
  return true;
}

std::wstring CMarkup::GetAttrib(const std::wstring& name) const {
  if (!main_) return std::wstring();
  return Wide(main_->Attribute(Narrow(name).c_str()));
}

std::wstring CMarkup::GetData() const {
  if (!main_) return std::wstring();
  std::string text;
  for (const tinyxml2::XMLNode* c = main_->FirstChild(); c; c = c->NextSibling()) {
    if (const tinyxml2::XMLText* t = c->ToText()) text += t->Value();
  }
  return Wide(text.c_str());
}

bool CMarkup::AddElem(const std::wstring& name, const std::wstring& data) {
  if (name.empty()) return false;
  // A document has one root element.
  if (!parent_ && doc_->RootElement()) return false;
  tinyxml2::XMLElement* element = doc_->NewElement(Narrow(name).c_str());
  if (main_) {
    Level()->InsertAfterChild(main_, element);
  } else {
    Level()->InsertEndChild(element);
  }
  main_ = element;
  if (!data.empty()) element->SetText(Narrow(data).c_str());
  return true;
}

bool CMarkup::SetAttrib(const std::wstring& name, const std::wstring& value) {
  if (!main_ || name.empty()) return false;
  main_->SetAttribute(Narrow(name).c_str(), Narrow(value).c_str());
  return true;
}

bool CMarkup::SetAttrib(const std::wstring& name, int value) {
  return SetAttrib(name, std::to_wstring(value));
}

bool CMarkup::SetData(const std::wstring& data) {
  if (!main_ || HasElementChild(main_)) return false;
  main_->DeleteChildren();
  if (!data.empty()) main_->SetText(Narrow(data).c_str());
  return true;
}
