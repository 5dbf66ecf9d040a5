// Layout files to element trees (tinyxml2).
#include "platform/veld/VeldLayout.h"

#include <sys/stat.h>
#include <tinyxml2.h>

#include <map>
#include <memory>

#include "platform/com/registry.h"
#include "platform/zentcommon/ZentFS.h"
#include "platform/zentcommon/ZentString.h"

namespace veld {

namespace {

// Turns a layout reference into a live tree of elements. BuildLayout splits the reference,
// BuildLayoutTree finds the named tree in the parsed file, and BuildNode recurses through its XML,
// creating each node, applying its attributes and then adding its children. Creation hooks run
// only after the whole tree has been built, and the layout pass follows them. Parsed documents
// stay in a shared cache until ClearLayoutCache, so repeated builds of one file parse it once.
const wchar_t kXtmlPrefix[] = L"platformxtml:";

// Null gives an empty string, so a missing XML attribute can be passed straight in.
std::wstring Wide(const char* utf8) {
  return utf8 ? std::wstring(Util::Convert::Utf8ToWS(utf8).GetString()) : std::wstring();
}

std::map<std::wstring, std::shared_ptr<tinyxml2::XMLDocument>>& Cache() {
  static std::map<std::wstring, std::shared_ptr<tinyxml2::XMLDocument>> cache;
  return cache;
}

// The key is the file name as written after the prefix. Only a successful parse is cached: a
// failed load is tried again on the next call, while a loaded file that changes on disk is not
// read again until the cache is cleared.
std::shared_ptr<tinyxml2::XMLDocument> LoadFile(const std::wstring& file) {
  auto found = Cache().find(file);
  if (found != Cache().end()) return found->second;
  CZentStringW path;
  if (!FS::ConvertToPureFile((std::wstring(kXtmlPrefix) + file).c_str(), path)) return nullptr;
  std::string narrow = Util::Convert::Utf8FromWS(path.GetString()).GetString();
  struct stat st;
  // Checked before parsing, so a directory or an oversized file never reaches the XML parser; a
  // file of exactly kMaxLayoutBytes still passes.
  if (stat(narrow.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxLayoutBytes)
    return nullptr;
  auto doc = std::make_shared<tinyxml2::XMLDocument>();
  if (doc->LoadFile(narrow.c_str()) != tinyxml2::XML_SUCCESS || !doc->RootElement()) return nullptr;
  Cache()[file] = doc;
  return doc;
}

// "a,b,c,d" into up to four numbers; false for anything else.
bool Numbers(const char* text, LONG* values, int* count) {
  *count = 0;
  if (!text) return false;
  std::string s(text);
  size_t start = 0;
  while (*count < 4) {
    size_t comma = s.find(',', start);
    std::string part =
        s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char* end = nullptr;
    long long v = std::strtoll(part.c_str(), &end, 10);
    if (part.empty() || (end && *end != '\0' && *end != ' ')) return false;
    values[(*count)++] = ClampCoordinate(v);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
  // Reached when a comma follows the fourth number: "1,2,3,4,5" fails here, whereas "1,2,3,4" has
  // already returned true with a count of 4.
  return false;
}

// Only the exact texts "1" and "true" count as on, so enabled="yes" disables the element.
bool Flag(const char* text) {
  return text && (std::string(text) == "1" || std::string(text) == "true");
}

// A "clsid" attribute takes precedence over the tag name, which is then not looked at. The
// identity pointer owns the new object; *node is a plain pointer into it, so the caller must hold
// the identity for as long as it uses the node.
HRESULT CreateNode(const tinyxml2::XMLElement* xml, CZentComPtr<IUnknown>* identity,
                   CVeldNode** node) {
  const char* clsidText = xml->Attribute("clsid");
  if (clsidText) {
    GUID clsid;
    if (!com::IdFromText(clsidText, &clsid)) return E_INVALIDARG;
    IUnknown* created = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&created))) ||
        !created)
      return E_INVALIDARG;
    identity->Attach(created);
    *node = NodeOf(created);
    return *node ? S_OK : E_INVALIDARG;
  }
  Kind kind;
  if (!KindFromTag(xml->Name(), &kind)) return E_INVALIDARG;
  CVeldNode* created = CVeldNode::Create(kind);
  identity->Attach(created->Identity());
  *node = created;
  return S_OK;
}

// Attributes apply in file order, but geometry is gathered in rect and set once at the end.
// Unknown names, and a pos, size, padding or margin whose numbers don't parse or have the wrong
// count, drop through the chain to SetAttribute and are kept as plain properties.
void ApplyAttributes(const tinyxml2::XMLElement* xml, CVeldNode* node) {
  LONG v[4];
  int n = 0;
  bool width = false, height = false;
  RECT rect{0, 0, 0, 0};
  for (const tinyxml2::XMLAttribute* a = xml->FirstAttribute(); a; a = a->Next()) {
    std::string key = a->Name();
    std::wstring value = Wide(a->Value());
    if (key == "name")
      node->SetName(value.c_str());
    else if (key == "clsid")
      continue;
    else if (key == "text")
      node->SetText(value.c_str());
    else if (key == "tooltip")
      node->SetTooltip(value.c_str());
    else if (key == "style")
      node->SetStyle(value.c_str());
    else if (key == "title")
      node->SetTitle(value.c_str());
    else if (key == "image")
      node->SetImage(value.c_str());
    else if (key == "template")
      node->SetItemTemplate(value.c_str());
    else if (key == "pos" && Numbers(a->Value(), v, &n) && n >= 2) {
      rect.left = v[0];
      rect.top = v[1];
      // The last two numbers are a width and height, not a corner: "10,20,100,30" gives left 10,
      // top 20, right 110, bottom 50. With two or three numbers only the position is taken.
      if (n == 4) {
        rect.right = v[0] + v[2];
        rect.bottom = v[1] + v[3];
        width = height = true;
      }
    } else if (key == "size" && Numbers(a->Value(), v, &n) && n == 2) {
      rect.right = rect.left + v[0];
      rect.bottom = rect.top + v[1];
      width = height = true;
    } else if (key == "width") {
      rect.right = rect.left + ClampCoordinate(a->Int64Value());
      width = true;
    } else if (key == "height") {
      rect.bottom = rect.top + ClampCoordinate(a->Int64Value());
      height = true;
    } else if ((key == "padding" || key == "margin") && Numbers(a->Value(), v, &n) && n == 4) {
      RECT r{v[0], v[1], v[2], v[3]};
      if (key == "padding")
        node->SetPadding(&r);
      else
        node->SetMargin(&r);
    } else if (key == "hidden")
      node->SetHidden(Flag(a->Value()));
    else if (key == "enabled")
      node->SetEnabled(Flag(a->Value()));
    else if (key == "checked")
      node->SetCheck(Flag(a->Value()));
    else if (key == "default")
      node->SetDefault(Flag(a->Value()));
    else if (key == "password")
      node->SetPassword(Flag(a->Value()));
    else if (key == "readonly")
      node->SetReadOnly(Flag(a->Value()));
    else if (key == "limit")
      node->SetLimitText(a->UnsignedValue());
    else if (key == "itemheight")
      node->SetItemHeight(ClampCoordinate(a->Int64Value()));
    else if (key == "opacity")
      node->SetOpacity(static_cast<BYTE>(a->UnsignedValue()));
    else if (key == "orientation")
      node->SetOrientation(value == L"vertical" ? 1 : value == L"horizontal" ? 2 : 0);
    else
      node->SetAttribute(Wide(a->Name()).c_str(), value.c_str());
  }
  // A negative given width collapses to zero: left 10 with width -5 makes right 5, raised back to
  // 10. Without a width the node keeps its present one, moved to the new left edge. Height works
  // the same way below.
  if (width)
    rect.right = std::max(rect.right, rect.left);
  else
    rect.right = rect.left + (node->rect().right - node->rect().left);
  if (height)
    rect.bottom = std::max(rect.bottom, rect.top);
  else
    rect.bottom = rect.top + (node->rect().bottom - node->rect().top);
  node->SetRect(&rect);
  node->SetExplicitSize(width, height);
}

HRESULT BuildNode(const tinyxml2::XMLElement* xml, const std::wstring& file,
                  CZentComPtr<IUnknown>* identity, CVeldNode** out, int depth) {
  if (depth > 64) return E_INVALIDARG;  // a layout that deep is a broken file
  CVeldNode* node = nullptr;
  HRESULT hr = CreateNode(xml, identity, &node);
  if (FAILED(hr)) return hr;
  node->SetLayoutFile(file);
  ApplyAttributes(xml, node);
  for (const tinyxml2::XMLElement* c = xml->FirstChildElement(); c; c = c->NextSiblingElement()) {
    CZentComPtr<IUnknown> child;
    CVeldNode* childNode = nullptr;
    // One child that fails makes the whole build fail. std::addressof passes the smart pointer
    // object itself, even if its class overloads the & operator. That pointer lets go at the end
    // of each turn, so the child must be added to its parent before then.
    hr = BuildNode(c, file, std::addressof(child), &childNode, depth + 1);
    if (FAILED(hr)) return hr;
    node->AddChild(childNode->Element());
  }
  *out = node;
  return S_OK;
}

// The creation hook of every control, children first, once the whole tree stands.
void CallCreateHooks(CVeldNode* node) {
  // Iterates over a copy, because a child's hook may add or remove siblings and so change the
  // list; siblings added that way are not visited here.
  std::vector<CVeldNode*> children = node->children();
  for (CVeldNode* c : children) CallCreateHooks(c);
  CZentComPtr<IVeldControl> control;
  // Elements that don't answer IVeldControl are passed over. The result of OnCreate is ignored, so
  // a failing hook doesn't fail the build.
  if (SUCCEEDED(node->Identity()->QueryInterface(__uuidof(IVeldControl),
                                                 reinterpret_cast<void**>(&control))) &&
      control)
    control->OnCreate();
}

}  // namespace

// Only direct children of the file's root element are candidates, and the first with a matching
// name wins. A file that can't be loaded gives E_FAIL, an unknown tree name E_INVALIDARG; *root
// stays null in both cases.
HRESULT BuildLayoutTree(const std::wstring& file, const std::wstring& tree, IVeldElement** root) {
  if (!root) return E_POINTER;
  *root = nullptr;
  std::shared_ptr<tinyxml2::XMLDocument> doc = LoadFile(file);
  if (!doc) return E_FAIL;
  for (const tinyxml2::XMLElement* e = doc->RootElement()->FirstChildElement(); e;
       e = e->NextSiblingElement()) {
    if (Wide(e->Attribute("name")) != tree) continue;
    CZentComPtr<IUnknown> identity;
    CVeldNode* node = nullptr;
    HRESULT hr = BuildNode(e, file, std::addressof(identity), &node, 0);
    if (FAILED(hr)) return hr;
    // Set before the hooks so that they can already read it. UpdateLayout comes after them, so it
    // takes in whatever they add or resize.
    node->SetLayoutReference(std::wstring(kXtmlPrefix) + file + L"|" + tree);
    CallCreateHooks(node);
    node->UpdateLayout();
    // The query gives the caller its own reference before the local identity releases the one that
    // kept the tree alive.
    return identity->QueryInterface(__uuidof(IVeldElement), reinterpret_cast<void**>(root));
  }
  return E_INVALIDARG;
}

HRESULT BuildLayout(const std::wstring& reference, IVeldElement** root) {
  if (!root) return E_POINTER;
  *root = nullptr;
  const size_t prefix = wcslen(kXtmlPrefix);
  // The last bar splits the reference. In "platformxtml:Main.xml|MainWnd" the prefix is 13
  // characters and the bar is at 21, giving file "Main.xml" and tree "MainWnd". An empty file name
  // or tree name is refused below.
  size_t bar = reference.rfind(L'|');
  if (reference.compare(0, prefix, kXtmlPrefix) != 0 || bar == std::wstring::npos ||
      bar <= prefix || bar + 1 >= reference.size())
    return E_INVALIDARG;
  return BuildLayoutTree(reference.substr(prefix, bar - prefix), reference.substr(bar + 1), root);
}

// A build in progress holds its own shared pointer to its document, so clearing the cache, even
// from a creation hook, doesn't free the XML under it.
void ClearLayoutCache() { Cache().clear(); }

}  // namespace veld
