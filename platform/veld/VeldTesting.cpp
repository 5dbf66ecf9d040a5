// Modal scripts: keyed answers to windows that run modally, and the small command language.
#include "platform/veld/VeldTesting.h"

#include <map>
#include <sstream>

#include "platform/veld/VeldNode.h"

namespace veld {

namespace {

// Stores answers for modal windows under string keys and plays them as user actions.
// TakeModalScript matches a window against the stored keys and hands back a callable without
// running it; when called, that invokes the hook or passes the text to RunScript. RunScript splits
// the text into commands and sends each through RunCommand, stopping at the first failure or once
// the window is destroyed. Scripts, hooks and the log of runs share one process-wide record, which
// ClearModalScripts empties.
struct Scripts {
  std::map<std::wstring, std::wstring> texts;
  std::map<std::wstring, testing::ModalHook> hooks;
  std::vector<std::wstring> runs;
};
Scripts& AllScripts() {
  static Scripts scripts;
  return scripts;
}

// The keys a window answers to, most specific first.
std::vector<std::wstring> KeysOf(CVeldNode* window) {
  std::vector<std::wstring> keys;
  std::wstring view = window->Attribute(L"viewid");
  if (!view.empty()) keys.push_back(view);
  const std::wstring& layout = window->LayoutReference();
  if (!layout.empty()) {
    keys.push_back(layout);
    size_t bar = layout.rfind(L'|');
    if (bar != std::wstring::npos) keys.push_back(layout.substr(bar + 1));
  }
  if (!window->name().empty()) keys.push_back(window->name());
  return keys;
}

std::vector<std::wstring> Commands(const std::wstring& script) {
  std::vector<std::wstring> commands;
  std::wstring current;
  // The added separator flushes the last command, so no special case follows the loop. Separators
  // cannot be escaped, so typed text can hold neither a semicolon nor a line break.
  for (wchar_t c : script + L";") {
    if (c == L';' || c == L'\n') {
      size_t b = current.find_first_not_of(L" \t\r");
      size_t e = current.find_last_not_of(L" \t\r");
      if (b != std::wstring::npos) commands.push_back(current.substr(b, e - b + 1));
      current.clear();
    } else {
      current += c;
    }
  }
  return commands;
}

CVeldNode* Target(CVeldNode* window, const std::wstring& name) {
  // GetChildByName is asked only for other names, so a command can address the window itself.
  if (name == window->name()) return window;
  CZentComPtr<IVeldElement> element;
  if (window->GetChildByName(name.c_str(), __uuidof(IVeldElement),
                             reinterpret_cast<void**>(&element)) != S_OK)
    return nullptr;
  return NodeOf(element);
}

HRESULT RunCommand(CVeldNode* window, const std::wstring& command) {
  std::wistringstream in(command);
  std::wstring verb, name;
  in >> verb;
  if (verb == L"close") {
    // With nothing left to read, the extraction leaves the value alone and the default stands; the
    // optional arguments below work the same way.
    int code = 2;
    in >> code;
    // Only E_FAIL fails the command; after any other result the script goes on.
    return window->UserClose(code) == E_FAIL ? E_FAIL : S_OK;
  }
  in >> name;
  CVeldNode* target = Target(window, name);
  if (!target) return E_INVALIDARG;
  // The result of the message is dropped, so a click succeeds once its target is found.
  if (verb == L"click") return target->SendVeldMessage(109, 0, 0), S_OK;
  if (verb == L"check") {
    int value = 1;
    in >> value;
    return target->UserSetChecked(value != 0);
  }
  if (verb == L"type") {
    std::wstring text;
    std::getline(in, text);
    // Only the separating space is removed: with two spaces after the name, the typed text starts
    // with one. Trailing blanks were already trimmed by Commands.
    if (!text.empty() && text[0] == L' ') text.erase(0, 1);
    return target->TypeText(text.c_str());
  }
  if (verb == L"choose") {
    ULONG index = 0;
    in >> index;
    return target->ChooseDropDownItem(index);
  }
  if (verb == L"select") {
    LONG index = -1;
    in >> index;
    return target->UserSelect(index);
  }
  if (verb == L"treeclick") {
    POINT at{0, 0};
    in >> at.x >> at.y;
    return target->UserClickTree(at);
  }
  if (verb == L"link") {
    ULONG index = 0;
    in >> index;
    return target->UserClickLink(index);
  }
  if (verb == L"message") {
    UINT message = 0;
    long long wParam = 0, lParam = 0;
    in >> message >> wParam >> lParam;
    target->SendVeldMessage(message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
    return S_OK;
  }
  return E_INVALIDARG;
}

}  // namespace

bool TakeModalScript(CVeldNode* window, std::function<void()>* run) {
  Scripts& all = AllScripts();
  for (const std::wstring& key : KeysOf(window)) {
    auto hook = all.hooks.find(key);
    auto text = all.texts.find(key);
    // The first key with an answer of either kind wins, and under the same key a hook is preferred
    // to a text.
    if (hook == all.hooks.end() && text == all.texts.end()) continue;
    all.runs.push_back(key);
    // The callable runs later, so it carries this reference to keep the window alive until then.
    CZentComPtr<IUnknown> keep(window->Identity());
    if (hook != all.hooks.end()) {
      testing::ModalHook h = hook->second;
      *run = [h, keep, window]() { h(window); };
    } else {
      // A copy, so that clearing or replacing the stored script before the run does not change
      // what is played.
      std::wstring script = text->second;
      *run = [script, keep, window]() {
        // A script whose own click destroyed the window also fails if commands remain, so the
        // window is checked before it is closed with -1.
        if (FAILED(testing::RunScript(window->Element(), script)) && !window->IsDestroyed())
          window->Close(-1);
      };
    }
    return true;
  }
  return false;
}

namespace testing {

void SetModalScript(const std::wstring& key, const std::wstring& script) {
  AllScripts().texts[key] = script;
}
void SetModalHook(const std::wstring& key, ModalHook hook) {
  AllScripts().hooks[key] = std::move(hook);
}

bool HasModalScript(const std::wstring& key) {
  return AllScripts().texts.count(key) != 0 || AllScripts().hooks.count(key) != 0;
}

void ClearModalScripts() {
  AllScripts().texts.clear();
  AllScripts().hooks.clear();
  AllScripts().runs.clear();
}

const std::vector<std::wstring>& ModalRunsForTesting() { return AllScripts().runs; }

HRESULT RunScript(IVeldElement* window, const std::wstring& script) {
  CVeldNode* node = NodeOf(window);
  if (!node) return E_INVALIDARG;
  CZentComPtr<IUnknown> keep(node->Identity());
  for (const std::wstring& command : Commands(script)) {
    // Checked before each command, because the previous one may have closed the window; commands
    // left over then give E_FAIL.
    if (node->IsDestroyed()) return E_FAIL;
    HRESULT hr = RunCommand(node, command);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace testing
}  // namespace veld
