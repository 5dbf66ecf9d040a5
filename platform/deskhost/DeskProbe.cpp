/*
 * Answers one-line text requests about the running user interface over a local socket: it reports
 * views, element trees, menus, the tray icon and pictures, and plays user input such as clicks,
 * typing and window moves. A socket thread splits the stream into lines, posts each one to the UI
 * loop as a task and waits for its answer, so the interface is touched only from that loop. Input
 * is checked at once but carried out on a later turn, so "ok" means accepted, not finished. Stop
 * releases a waiting request before it joins the thread.
 */
#include "platform/deskhost/DeskProbe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <sstream>
#include <vector>

#include <json/json.h>

#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tray/DiskTrayMgr.h"
#include "platform/veld/VeldTray.h"
#include "common/DiskLog.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldScreen.h"
#include "platform/veld/VeldTesting.h"
#include "platform/zentcommon/ZentString.h"
#ifdef TAVLEN_DESK_WITH_QT
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include "platform/veld/qt/VeldQt.h"
#endif

namespace deskhost {

using VurUrar::CMessageLoop;
using VurUrar::CTask;
using VurUrar::GUI::CDiskViewMgr;
using VurUrar::GUI::CVeldView;
using VurUrar::GUI::DiskViewPtr;
namespace ipcsock = VurUrar::ipcsock;

namespace {

std::string Narrow(const std::wstring& text) { return Util::Convert::Utf8FromWS(text).Std(); }
std::wstring Wide(const std::string& text) { return Util::Convert::Utf8ToWS(text).Std(); }

std::string Ok(const std::string& payload = std::string()) {
  return payload.empty() ? "ok" : "ok " + payload;
}
std::string Error(const std::string& why) { return "error " + why; }

std::string OneLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // Without indentation the JSON stays on one line, which the protocol needs: Serve ends an answer
  // with a newline. Newlines inside the strings are escaped by the writer.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The words of a request: the verb and up to `count - 1` more words; the last word keeps the rest
// of the line (a typed text may hold blanks).
std::vector<std::string> Words(const std::string& line, size_t count) {
  // With count 4, "type login NameEdit two words" gives "type", "login", "NameEdit" and "two
  // words". Blanks before a word are skipped, those at the end of the last one stay. No word is
  // ever empty, and a blank line gives an empty list.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size() && words.size() + 1 < count) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t end = line.find(' ', i);
    if (i >= line.size()) break;
    words.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
    i = end == std::string::npos ? line.size() : end;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  if (i < line.size()) words.push_back(line.substr(i));
  return words;
}

CZentComPtr<IVeldElement> RootOf(const DiskViewPtr& view) {
  CZentComPtr<IVeldElement> root;
  // The root stays null when the view is null or is not a CVeldView; FindRoot turns that into an
  // error.
  if (auto* veldView = dynamic_cast<CVeldView*>(view.get())) veldView->GetRootElement(&root);
  return root;
}

// The registered view's root element, or why there is none.
bool FindRoot(const std::string& id, CZentComPtr<IVeldElement>& root, std::string* why) {
  // On failure `why` holds the complete "error ..." answer, which the callers return unchanged.
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  if (!mgr) {
    *why = Error("no view registry");
    return false;
  }
  DiskViewPtr view = mgr->FindView(CZentStringW(Wide(id)));
  if (!view) {
    *why = Error("no view " + id);
    return false;
  }
  root = RootOf(view);
  if (!root) {
    *why = Error("view " + id + " has no window");
    return false;
  }
  return true;
}

// An element of the view by name (the window's own name: the window).
veld::CVeldNode* FindElement(IVeldElement* root, const std::string& name) {
  veld::CVeldNode* node = veld::NodeOf(root);
  const std::wstring wanted = Wide(name);
  if (node && node->name() == wanted) return node;
  CZentComPtr<IVeldElement> child;
  root->GetChildByName(wanted.c_str(), __uuidof(IVeldElement), reinterpret_cast<void**>(&child));
  // The local reference ends with this function, so the pointer is borrowed. A caller that needs
  // the node on a later turn takes its own reference, as UserAction does with `keep`.
  return child ? veld::NodeOf(child) : nullptr;
}

Json::Value RectValue(const RECT& r) {
  Json::Value rect(Json::arrayValue);
  // The array holds edges, not a size: a 300 by 200 window at (10, 20) gives [10,20,310,220].
  for (LONG v : {r.left, r.top, r.right, r.bottom}) rect.append(static_cast<Json::Int>(v));
  return rect;
}

Json::Value RectOf(veld::CVeldNode* node) {
  RECT r{};
  node->GetWindowRect(&r);
  return RectValue(r);
}

// Where a window is on the screen: its drawn widget's frame when there is one (the desktop may
// have placed or the user moved it), else the tree's rectangle.
RECT ScreenRectOf(veld::CVeldNode* window) {
  RECT r = window->rect();
#ifdef TAVLEN_DESK_WITH_QT
  if (QWidget* w = veld::qt::IsInstalled() ? veld::qt::WidgetOf(window->Element()) : nullptr) {
    if (w->isVisible()) {
      const QRect frame = w->frameGeometry();
      // The far edges are sums because QRect::right() is one less than a RECT's right edge: x 10
      // with width 300 must give 310, not 309.
      r = RECT{frame.x(), frame.y(), frame.x() + frame.width(), frame.y() + frame.height()};
    }
  }
#endif
  return r;
}

// Writes the tree as a flat list, each node before its children. The order together with `depth`
// is enough to rebuild the nesting: a node's parent is the nearest earlier entry whose depth is
// one less.
void DumpTree(veld::CVeldNode* node, int depth, Json::Value* out) {
  Json::Value e(Json::objectValue);
  e["name"] = Narrow(node->name());
  e["kind"] = veld::TagOfKind(node->kind());
  e["depth"] = depth;
  e["text"] = Narrow(node->kind() == veld::Kind::kWindow ? node->title() : node->text());
  e["tooltip"] = Narrow(node->tooltip());
  e["hidden"] = node->IsHidden() != FALSE;
  e["visible"] = node->IsVisible() != FALSE;
  e["enabled"] = node->IsEnabled() != FALSE;
  e["checked"] = node->IsChecked() != FALSE;
  e["image"] = Narrow(node->image());
  e["style"] = Narrow(node->style());
  e["rect"] = RectOf(node);
  if (node->kind() == veld::Kind::kWindow) {
    // The window's place on the screen and the available area of the screen it belongs to.
    const RECT onScreen = ScreenRectOf(node);
    e["screenRect"] = RectValue(onScreen);
    e["available"] = RectValue(veld::ScreenOf(onScreen).available);
  }
  out->append(e);
  for (veld::CVeldNode* child : node->children()) DumpTree(child, depth + 1, out);
}

// Runs a user action on a later turn of the UI loop.
class ActionTask : public CTask {
 public:
  explicit ActionTask(std::function<void()> action) : m_action(std::move(action)) {}
  void Run() override { m_action(); }

 private:
  std::function<void()> m_action;
};

// Posts to the calling thread's loop, which is the UI loop because Execute runs there. An action
// may open a modal window that runs a loop of its own; done inside the request, it would hold back
// the answer until that window closed.
void Later(std::function<void()> action) {
  if (CMessageLoop* loop = CMessageLoop::Current()) loop->PostTask(new ActionTask(std::move(action)), 0);
}

int KeyCode(const std::string& key) {
  if (key == "enter") return 13;
  if (key == "escape") return 27;
  if (key == "tab") return 9;
  if (key == "space") return 32;
  // Other keys are given as a decimal code, so "13" equals "enter". Five digits at most keep
  // std::stoi from overflowing; -1 marks an unknown key.
  if (key.empty() || key.size() > 5 || key.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoi(key);
}

std::string Views() {
  Json::Value list(Json::arrayValue);
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr()) {
    for (const DiskViewPtr& view : mgr->GetViews()) {
      Json::Value v(Json::objectValue);
      v["id"] = Narrow(view->GetViewId().Std());
      CZentComPtr<IVeldElement> root = RootOf(view);
      // A view without a root element is listed too, as not visible.
      v["visible"] = root && root->IsVisible() != FALSE;
      list.append(v);
    }
  }
  return Ok(OneLine(list));
}

std::string Dump(const std::vector<std::string>& w) {
  if (w.size() != 2) return Error("usage: dump <view-id>");
  CZentComPtr<IVeldElement> root;
  std::string why;
  if (!FindRoot(w[1], root, &why)) return why;
  Json::Value list(Json::arrayValue);
  DumpTree(veld::NodeOf(root), 0, &list);
  return Ok(OneLine(list));
}

// click, check, type and key: the element is looked up now, the action done on a later turn.
std::string UserAction(const std::vector<std::string>& w) {
  const std::string& verb = w[0];
  // The counts match the splits in Execute. For click and context the element is the last word and
  // may hold blanks; for check, type and key the value is last, so there the element's name
  // cannot. "type login NameEdit" has only three words and gets the usage text, so an empty text
  // cannot be typed.
  const size_t needed = verb == "click" || verb == "context" ? 3 : 4;
  if (w.size() != needed) return Error("usage: " + verb + " <view-id> <element>" + (needed == 4 ? " <value>" : ""));
  CZentComPtr<IVeldElement> root;
  std::string why;
  if (!FindRoot(w[1], root, &why)) return why;
  veld::CVeldNode* node = FindElement(root, w[2]);
  if (!node) return Error("no element " + w[2] + " in " + w[1]);
  // A user could not reach such an element either, so the request fails here and nothing is
  // posted.
  if (!node->IsVisible() || !node->IsEnabled())
    return Error("element " + w[2] + " is hidden or disabled");
  // Each posted action captures this reference, so the node still exists when the action runs,
  // even if its window has closed by then.
  CZentComPtr<IUnknown> keep(node->Identity());
  if (verb == "click") {
    // As the mouse does: the element's message handlers first (a panel's entries live there),
    // then the control's own click.
    Later([keep, node] { node->SendVeldMessage(VeldMsg::kClick, 0, 0); });
  } else if (verb == "context") {
    // The right button at the element's middle (in the element's own coordinates).
    RECT r{};
    node->GetWindowRect(&r);
    // Half the width and half the height, wherever the element lies: one of 80 by 24 gives (40,
    // 12).
    const WPARAM x = static_cast<WPARAM>((r.right - r.left) / 2);
    const LPARAM y = static_cast<LPARAM>((r.bottom - r.top) / 2);
    Later([keep, node, x, y] { node->SendVeldMessage(VeldMsg::kContextClick, x, y); });
  } else if (verb == "check") {
    // The kind and the value are checked before anything is posted, because an action on a later
    // turn can no longer report an error to the client.
    if (node->kind() != veld::Kind::kCheckBox) return Error(w[2] + " is no check box");
    if (w[3] != "0" && w[3] != "1") return Error("check takes 0 or 1");
    const BOOL checked = w[3] == "1";
    Later([keep, node, checked] { node->UserSetChecked(checked); });
  } else if (verb == "type") {
    if (node->kind() != veld::Kind::kEdit && node->kind() != veld::Kind::kAccountEdit)
      return Error(w[2] + " is no edit");
    const std::wstring text = Wide(w[3]);
    Later([keep, node, text] { node->TypeText(text.c_str()); });
  } else {
    // Execute sends five verbs here, and the four others are handled above, so this branch is
    // "key".
    const int key = KeyCode(w[3]);
    if (key < 0) return Error("unknown key " + w[3]);
    Later([keep, node, key] { node->SendVeldMessage(VeldMsg::kKeyDown, key, 0); });
  }
  return Ok();
}

// The user drags a window: its top left corner goes to a point of the screen.
std::string Move(const std::vector<std::string>& w) {
  if (w.size() != 4) return Error("usage: move <view-id> <x> <y>");
  // Takes an optional minus and one to five digits: "-120" passes, while "-", "+5" and "123456" do
  // not. The limit keeps std::stol in range. A negative place is valid, since a window can hang
  // over the left or top edge or stand on a screen there.
  auto coordinate = [](const std::string& text, LONG* value) {
    if (text.empty()) return false;
    const size_t sign = text[0] == '-' ? 1 : 0;
    const size_t digits = text.size() - sign;
    if (digits == 0 || digits > 5 || text.find_first_not_of("0123456789", sign) != std::string::npos)
      return false;
    *value = static_cast<LONG>(std::stol(text));
    return true;
  };
  LONG x = 0, y = 0;
  if (!coordinate(w[2], &x) || !coordinate(w[3], &y)) return Error("x and y are whole numbers");
  CZentComPtr<IVeldElement> root;
  std::string why;
  if (!FindRoot(w[1], root, &why)) return why;
  veld::CVeldNode* node = veld::NodeOf(root);
  if (!node || node->kind() != veld::Kind::kWindow) return Error(w[1] + " has no window");
  if (!node->IsVisible()) return Error("the window of " + w[1] + " is not shown");
  CZentComPtr<IUnknown> keep(node->Identity());
  Later([keep, node, x, y] {
#ifdef TAVLEN_DESK_WITH_QT
    // The widget is looked up when the action runs, not when the request came, so a widget made or
    // destroyed in between is taken into account.
    if (QWidget* widget = veld::qt::IsInstalled() ? veld::qt::WidgetOf(node->Element()) : nullptr) {
      // The widget goes where the user put it, and the tree keeps the place (as after a drag).
      widget->move(x, y);
      // The place is read back from the widget, so the tree records where the widget says it is,
      // not merely what was asked for.
      node->UserMoved(widget->pos().x(), widget->pos().y());
      return;
    }
#endif
    node->UserMoved(x, y);
  });
  return Ok();
}

// Where the drawn menu shows an item on the screen (null when no menu is drawn, or it has no
// such item).
Json::Value DrawnItemRect(const std::wstring& text) {
#ifdef TAVLEN_DESK_WITH_QT
  // The active popup may be something other than a menu; the cast then gives null and no rectangle
  // is reported.
  QMenu* drawn = veld::qt::IsInstalled() ? qobject_cast<QMenu*>(QApplication::activePopupWidget())
                                         : nullptr;
  if (!drawn || !drawn->isVisible()) return Json::Value();
  for (QAction* action : drawn->actions()) {
    // The drawn action is matched to the menu item by its text alone, so of two items with the
    // same text both get the rectangle of the first.
    if (action->text() != QString::fromStdWString(text)) continue;
    // actionGeometry counts from the menu's own corner. An item at (0, 24) in a menu at (500, 300)
    // is therefore reported at (500, 324).
    const QRect r = drawn->actionGeometry(action).translated(drawn->mapToGlobal(QPoint(0, 0)));
    return RectValue(RECT{r.x(), r.y(), r.x() + r.width(), r.y() + r.height()});
  }
#endif
  (void)text;
  return Json::Value();
}

std::string Menu() {
  IVeldMenu* menu = veld::testing::OpenMenu();
  if (!menu) return Error("no menu is open");
  Json::Value list(Json::arrayValue);
  for (veld::CVeldNode* item : veld::NodeOf(menu)->children()) {
    if (item->kind() != veld::Kind::kMenuItem || item->IsSeparator()) continue;
    Json::Value v(Json::objectValue);
    v["name"] = Narrow(item->name());
    v["id"] = static_cast<Json::UInt>(item->GetID());
    v["text"] = Narrow(item->text());
    // A hidden item is still listed, but as not enabled; Choose refuses it by the same test.
    v["enabled"] = item->IsEnabled() && !item->IsHidden();
    const Json::Value drawn = DrawnItemRect(item->text());
    if (!drawn.isNull()) v["screenRect"] = drawn;
    list.append(v);
  }
  return Ok(OneLine(list));
}

std::string Choose(const std::vector<std::string>& w) {
  if (w.size() != 2) return Error("usage: choose <item>");
  IVeldMenu* menu = veld::testing::OpenMenu();
  if (!menu) return Error("no menu is open");
  for (veld::CVeldNode* item : veld::NodeOf(menu)->children()) {
    if (item->kind() != veld::Kind::kMenuItem || item->IsSeparator()) continue;
    // The word may be the item's name or its decimal id, both as Menu lists them. The first match
    // decides: if it is disabled, the search does not go on to a later one.
    if (Narrow(item->name()) != w[1] && std::to_string(item->GetID()) != w[1]) continue;
    if (!item->IsEnabled() || item->IsHidden()) return Error("item " + w[1] + " is disabled");
    // Keeps the menu object until the posted choice has run, even if the menu closes first. Only
    // the id is carried over, so no item pointer outlives this turn.
    CZentComPtr<IVeldMenu> keep(menu);
    const UINT id = item->GetID();
    Later([keep, id] { keep->ChooseMenuItem(id); });
    return Ok();
  }
  return Error("no item " + w[1]);
}

// The tray icon as the desktop shows it: icon type, picture, tooltip and the last balloon.
std::string Tray() {
  VurUrar::GUI::CDiskTrayMgr* tray = VurUrar::GUI::CDiskTrayMgr::GetSingletonPtr();
  veld::tray::IconRecord icon;
  // The answer draws on two sources, the tray manager for the icon type and the icon record for
  // picture, tooltip and balloon, so both must be there.
  if (!tray || !veld::tray::FirstIcon(&icon)) return Error("no tray icon");
  Json::Value v(Json::objectValue);
  v["type"] = tray->get_TrayRecverWnd().GetIconType();
  v["icon"] = icon.iconId;
  v["tooltip"] = Narrow(icon.tip);
  v["title"] = Narrow(icon.balloonTitle);
  v["text"] = Narrow(icon.balloonText);
  v["timeout"] = static_cast<Json::UInt>(icon.balloonTimeout);
  v["forced"] = tray->get_TrayRecverWnd().IsBalloonClickable();
  v["balloons"] = icon.balloonCount;
#ifdef TAVLEN_DESK_WITH_QT
  v["desktop"] = veld::qt::IsInstalled() && veld::qt::TrayOnDesktop();
  RECT onScreen{};
  if (veld::qt::IsInstalled() && veld::qt::TrayIconScreenRect(&onScreen))
    v["screenRect"] = RectValue(onScreen);
#else
  v["desktop"] = false;
#endif
  return Ok(OneLine(v));
}

std::string TrayClick(const std::vector<std::string>& w) {
  if (w.size() < 2) return Error("usage: tray-click left|right|balloon [x y]");
  if (!veld::tray::FirstIcon(nullptr)) return Error("no tray icon");
  if (w[1] == "left") {
    Later([] { veld::tray::UserLeftPress(); });
  } else if (w[1] == "balloon") {
    Later([] { veld::tray::UserBalloonClick(); });
  } else if (w[1] == "right") {
    POINT at{0, 0};
    // "tray-click right 100 200" has four words and presses at (100, 200); "tray-click right"
    // leaves the point at (0, 0).
    if (w.size() == 4) {
      at.x = std::atoi(w[2].c_str());
      at.y = std::atoi(w[3].c_str());
    }
    Later([at] { veld::tray::UserRightClick(at); });
  } else {
    return Error("tray-click takes left, right or balloon");
  }
  return Ok();
}

// The folder pickers answer as a user who types the folder and confirms it.
std::string Pick(const std::vector<std::string>& w) {
  // Words gives no empty word, so reading the first character of w[1] needs no length test.
  if (w.size() != 2 || w[1][0] != '/') return Error("usage: pick <absolute folder>");
  // The script below separates its steps with ';', so one in the folder would cut the typed path
  // short and turn the rest into a step of its own.
  if (w[1].find_first_of(";\n") != std::string::npos) return Error("a picked folder holds no ';'");
  // For "/tmp/a" the script reads "type PathEdit /tmp/a; click OKBtn". It is only stored here, so
  // the request belongs before the action that opens the picker.
  veld::testing::SetModalScript(L"FolderPicker", L"type PathEdit " + Wide(w[1]) + L"; click OKBtn");
  return Ok();
}

bool PngFileName(const std::string& file) {
  // The length test comes before the compare, so size() - 4 cannot wrap around. The ending is
  // case-sensitive: "/tmp/a.png" passes, "/tmp/a.PNG" does not.
  return !file.empty() && file[0] == '/' && file.size() >= 5 &&
         file.compare(file.size() - 4, 4, ".png") == 0;
}

std::string Png(const std::vector<std::string>& w) {
  if (w.size() != 3) return Error("usage: png <view-id> <file>");
  const std::string& file = w[2];
  if (!PngFileName(file)) return Error("the file must be an absolute path ending in .png");
  CZentComPtr<IVeldElement> root;
  std::string why;
  if (!FindRoot(w[1], root, &why)) return why;
#ifdef TAVLEN_DESK_WITH_QT
  if (!veld::qt::IsInstalled()) return Error("no display: windows are not drawn");
  if (!veld::qt::RenderToPng(root, file)) return Error("the window is not shown or the file failed");
  ::chmod(file.c_str(), 0600);
  return Ok(file);
#else
  return Error("this build draws no windows");
#endif
}

// The whole screen as the desktop shows it (menus and the desktop's own dialogs too).
std::string Screen(const std::vector<std::string>& w) {
  if (w.size() != 2) return Error("usage: screen <file>");
  if (!PngFileName(w[1])) return Error("the file must be an absolute path ending in .png");
#ifdef TAVLEN_DESK_WITH_QT
  QScreen* screen = veld::qt::IsInstalled() ? QGuiApplication::primaryScreen() : nullptr;
  if (!screen) return Error("no display: nothing is drawn");
  veld::qt::PumpOnce();
  if (!screen->grabWindow(0).save(QString::fromStdString(w[1]), "PNG"))
    return Error("the screen could not be grabbed into the file");
  ::chmod(w[1].c_str(), 0600);
  return Ok(w[1]);
#else
  return Error("this build draws no windows");
#endif
}

}  // namespace

std::string CDeskProbe::Execute(const std::string& line) {
  // A count of 1 returns the whole line, without leading blanks, as one word; the verb is cut from
  // it below. Each branch then splits the line again with its own count, and surplus words end up
  // in the last one: "dump a b" asks for the view "a b". The verbs that take no words ignore
  // whatever follows them.
  const std::vector<std::string> verb = Words(line, 1);
  if (verb.empty()) return Error("empty request");
  const std::string& v = verb[0].substr(0, verb[0].find(' '));
  if (v == "views") return Views();
  if (v == "dump") return Dump(Words(line, 2));
  if (v == "click" || v == "context") return UserAction(Words(line, 3));
  if (v == "check" || v == "type" || v == "key") return UserAction(Words(line, 4));
  if (v == "tray") return Tray();
  if (v == "tray-click") return TrayClick(Words(line, 4));
  if (v == "move") return Move(Words(line, 4));
  if (v == "menu") return Menu();
  if (v == "choose") return Choose(Words(line, 2));
  if (v == "png") return Png(Words(line, 3));
  if (v == "pick") return Pick(Words(line, 2));
  if (v == "screen") return Screen(Words(line, 2));
  return Error("unknown verb " + v);
}

// ---- the socket thread

struct CDeskProbe::Pending {
  std::mutex lock;
  std::condition_variable done;
  bool answered = false;
  std::string answer;

  void Answer(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    // The first answer wins. The task's destructor answers again after Run, and Stop may have
    // answered before the task ran; both must leave the text as it is.
    if (answered) return;
    answer = text;
    answered = true;
    done.notify_all();
  }
};

class CDeskProbe::RequestTask : public CTask {
 public:
  RequestTask(std::string line, std::shared_ptr<Pending> pending)
      : m_line(std::move(line)), m_pending(std::move(pending)) {}
  // A task the loop drops unrun (the host is ending) still answers.
  ~RequestTask() override { m_pending->Answer(Error("the host is closing")); }
  void Run() override { m_pending->Answer(Execute(m_line)); }

 private:
  std::string m_line;
  std::shared_ptr<Pending> m_pending;
};

CDeskProbe::CDeskProbe(std::shared_ptr<CMessageLoop> uiLoop) : m_uiLoop(std::move(uiLoop)) {}

CDeskProbe::~CDeskProbe() { Stop(); }

// False when the probe already runs, the path is empty or the socket cannot be opened. The socket
// listens before the thread starts, so a client can connect as soon as this returns true.
bool CDeskProbe::Start(const std::string& path) {
  if (m_thread.joinable() || path.empty()) return false;
  uint32_t error = 0;
  m_listenFd = ipcsock::Listen(path, &error);
  if (m_listenFd < 0) {
    TAVLOG(1, L"tavlendesk", L"probe socket failed, error(%u)", error);
    return false;
  }
  ::chmod(path.c_str(), 0600);
  m_path = path;
  m_stop = false;
  m_thread = std::thread([this] { ThreadMain(); });
  return true;
}

// The order matters. The flag comes first so that no new request begins, then the waiting request
// is answered, since the UI loop cannot do so while its own thread stands in the join below.
// Waking the poll lets the thread see the flag.
void CDeskProbe::Stop() {
  if (!m_thread.joinable()) return;
  m_stop = true;
  {
    // AskUi tests the flag and registers its request under this lock. So either it sees the flag
    // and gives up, or its request is found here and answered; none slips between.
    std::lock_guard<std::mutex> g(m_waitLock);
    if (m_waiting) m_waiting->Answer(Error("the host is closing"));
  }
  m_waker.Wake();
  m_thread.join();
  // Closed only after the join, because the thread polls this descriptor until it ends.
  ipcsock::Close(m_listenFd);
  m_listenFd = -1;
  ::unlink(m_path.c_str());
}

// Runs on the socket thread and blocks it until the UI loop has answered, Stop has, or the time is
// up.
std::string CDeskProbe::AskUi(const std::string& line) {
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard<std::mutex> g(m_waitLock);
    if (m_stop) return Error("the host is closing");
    m_waiting = pending;
  }
  m_uiLoop->PostTask(new RequestTask(line, pending), 0);
  std::unique_lock<std::mutex> g(pending->lock);
  // On a timeout wait_for holds the lock again, so marking the request as answered here makes a
  // late answer drop out in Answer. The task is not withdrawn: it still runs once the loop reaches
  // it.
  if (!pending->done.wait_for(g, std::chrono::milliseconds(kAnswerTimeoutMs),
                              [&] { return pending->answered; }))
    pending->answered = true, pending->answer = Error("the UI loop did not answer");
  std::string answer = pending->answer;
  // Released before m_waitLock is taken. Stop holds m_waitLock while Answer takes the request's
  // lock; holding both here in the opposite order could deadlock.
  g.unlock();
  std::lock_guard<std::mutex> w(m_waitLock);
  m_waiting.reset();
  return answer;
}

// Reads what the client sent and answers each whole line; false when the connection is done.
bool CDeskProbe::Serve(int fd) {
  // Keeps what has arrived of an unfinished line between reads. A chunk "views\ndump lo" answers
  // "views" and leaves "dump lo" waiting for the rest. Lines sent together are answered one after
  // the other, in order.
  std::string buffer;
  for (;;) {
    std::vector<pollfd> fds{{fd, POLLIN, 0}, {m_waker.Fd(), POLLIN, 0}};
    if (ipcsock::Poll(&fds, -1) < 0 || m_stop) return false;
    // The waker stays readable until it is drained; without this the next poll would return at
    // once, again and again.
    if (fds[1].revents) m_waker.Drain();
    if (!fds[0].revents) continue;
    char chunk[4096];
    const long n = ipcsock::ReadSome(fd, chunk, sizeof chunk);
    if (n == ipcsock::kReadWouldBlock) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      // Leaves the overlong line in the buffer, where the check after this loop finds it and
      // refuses it.
      if (end > kMaxLine) break;
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      // Lines ending in "\r\n" work as well. An empty line is still passed on and answered with
      // "error empty request".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line with a zero byte ends the connection without an answer.
      if (line.find('\0') != std::string::npos) return false;
      const std::string answer = AskUi(line) + "\n";
      if (!ipcsock::WriteAll(fd, answer.data(), answer.size(), nullptr, 0)) return false;
    }
    const size_t lineEnd = buffer.find('\n');
    // Covers a finished line that is too long and one whose newline has not come yet. Without the
    // second case a client that sends no newline would make the buffer grow without end. A line of
    // exactly kMaxLine bytes is still taken.
    if ((lineEnd == std::string::npos ? buffer.size() : lineEnd) > kMaxLine) {
      const std::string answer = Error("request line too long") + "\n";
      ipcsock::WriteAll(fd, answer.data(), answer.size(), nullptr, 0);
      return false;
    }
  }
}

void CDeskProbe::ThreadMain() {
  while (!m_stop) {
    std::vector<pollfd> fds{{m_listenFd, POLLIN, 0}, {m_waker.Fd(), POLLIN, 0}};
    if (ipcsock::Poll(&fds, -1) < 0) break;
    if (fds[1].revents) m_waker.Drain();
    // Tested after the poll as well, because Stop sets the flag while the thread usually sleeps
    // there.
    if (m_stop) break;
    if (!fds[0].revents) continue;
    const int fd = ipcsock::Accept(m_listenFd);
    if (fd < 0) continue;
    ipcsock::PeerCred peer;
    const bool known = ipcsock::PeerCredentials(fd, &peer);
    // A peer whose credentials cannot be read is refused too. When m_peerCheck is set, it replaces
    // the comparison with this process's effective user and is not an addition to it.
    if (known && (m_peerCheck ? m_peerCheck(peer) : peer.uid == static_cast<uint32_t>(::geteuid()))) {
      // One client at a time: the probe serves a test, not a crowd.
      Serve(fd);
    } else {
      TAVLOG(1, L"tavlendesk", L"probe: a peer of another user was refused");
    }
    // Reached by served and refused peers alike, so the accepted descriptor is closed on both
    // paths before the next client is taken.
    ipcsock::ShutdownBoth(fd);
    ipcsock::Close(fd);
  }
}

}  // namespace deskhost
