// The Qt backend: mirrors shown windows of the element tree into widgets and turns the user's
// actions into the tree's calls.  Widgets never keep a node pointer of their own: they find
// their node through the backend's table, which forgets a node the moment it is destroyed, so a
// late Qt signal of a widget that is about to go reaches nothing.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QSignalBlocker>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QWheelEvent>
#include <QWidget>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include <boost/signals2/connection.hpp>

#include "base/MessageLoop.h"
#include "platform/veld/VeldBackend.h"
#include "platform/veld/VeldPicker.h"
#include "platform/veld/VeldScreen.h"
#include "platform/veld/VeldUtil.h"
#include "platform/veld/qt/VeldQt.h"
#include "platform/win/message_queue.h"
#include "platform/win/shell.h"
#include "platform/zentcommon/ZentFS.h"

namespace veld {
namespace qt {

namespace {

constexpr int kPumpMs = 15;
// The UI loop's messages handled in one turn while Qt runs a modal loop of its own.
constexpr int kMessagesPerTurnUnderQt = 64;
constexpr int kScrollBarWidth = 12;

QString Q(const std::wstring& text) { return QString::fromStdWString(text); }

// A text box whose layout gives it a scroll bar ("vscroll"), or the text of a scroll view (a
// message box's), scrolls instead of cutting its text.
bool IsScrollingText(CVeldNode* node) {
  if (!node->Attribute(L"vscroll").empty()) return true;
  CVeldNode* parent = node->parent();
  return parent && parent->style() == L"scrollview";
}

// A text wraps where its box holds more than one line; one line stays as it is, centred.
// A text marked wordwrap="1" always breaks its lines inside its rectangle (long notices).
void WrapWhereMultiLine(QLabel* label, const RECT& r, bool wordWrap = false) {
  bool multiLine = wordWrap || r.bottom - r.top >= 2 * label->fontMetrics().lineSpacing();
  label->setWordWrap(multiLine);
  label->setAlignment(multiLine ? Qt::AlignLeft | Qt::AlignTop : Qt::AlignLeft | Qt::AlignVCenter);
}

// A label's text: plain text stays plain; in rich text only the toolkit's own tags are markup
// (each "<a>" pointing at its link number) and everything else is escaped.
void SetLabelText(QLabel* label, const std::wstring& text) {
  if (PlainText(text) == text) {
    label->setTextFormat(Qt::PlainText);
    label->setText(Q(text));
    return;
  }
  QString html;
  int link = 0;
  for (size_t i = 0; i < text.size();) {
    size_t tag = text[i] == L'<' ? MarkupTagAt(text, i) : 0;
    if (tag == 3 && text.compare(i, 3, L"<a>") == 0) {
      html += QString("<a href=\"veld:%1\">").arg(link++);
    } else if (tag) {
      html += Q(text.substr(i, tag));
    } else {
      html += Q(std::wstring(1, text[i])).toHtmlEscaped();
      tag = 1;
    }
    i += tag;
  }
  label->setTextFormat(Qt::RichText);
  label->setText(html);
}

// A one-line plain text wider than its box ends in "…" instead of being cut, and the whole text
// becomes the tool tip where the element has none of its own.
void ElideWhereCut(QLabel* label, CVeldNode* node) {
  if (label->wordWrap() || label->textFormat() != Qt::PlainText) return;
  const QString text = label->text();
  const int room = label->contentsRect().width();
  if (text.contains('\n') || label->fontMetrics().horizontalAdvance(text) <= room) return;
  label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, room));
  if (node->tooltip().empty()) label->setToolTip(text);
}

// "align" of a text or link: "center" or "right" (left otherwise).
void AlignLabel(QLabel* label, const std::wstring& align) {
  if (align.empty()) return;  // the wrapping rule's alignment stands
  const Qt::Alignment horizontal = align == L"center" ? Qt::AlignHCenter
                                   : align == L"right" ? Qt::AlignRight
                                                       : Qt::AlignLeft;
  label->setAlignment(horizontal | Qt::AlignVCenter);
}

// A task of the UI loop that runs a function.
class CallTask : public VurUrar::CTask {
 public:
  explicit CallTask(std::function<void()> call) : m_call(std::move(call)) {}
  void Run() override { m_call(); }

 private:
  std::function<void()> m_call;
};

// Runs `call` once Qt has finished delivering the event being handled now: on a later turn of
// the UI loop, or through Qt's queue where this thread has no UI loop.
void AfterThisEvent(std::function<void()> call) {
  if (VurUrar::CMessageLoop* loop = VurUrar::CMessageLoop::Current()) {
    loop->PostTask(new CallTask(std::move(call)), 0);
    return;
  }
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
}

class CQtBackend;
CQtBackend* g_backend = nullptr;
std::vector<std::wstring> g_openedPages;
std::function<bool(const std::wstring&)> g_browser;

// A window's widget: the close box asks the element.  A window whose layout marks it
// popup="1" is a popup: no frame, over everything, and Escape asks it to close as the close box
// does.  A press outside it is message 908 to the window, and the popup goes whatever the window
// answers (a window keeps itself for a press on its own toggle, which Qt would otherwise hand on
// to the toggle, opening it again).  The press that closes a popup goes no further: a press on
// the button that opened it closes it and does not open it again at once.
class WindowWidget : public QWidget {
 public:
  struct Actions {
    std::function<void()> close;         // the close box, Escape of a popup
    std::function<void()> outsidePress;  // a press outside a popup
  };
  WindowWidget(bool popup, Actions actions) : m_actions(std::move(actions)) {
    if (!popup) return;
    setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    // Without the desktop's frame, a thin edge of its own sets it off what lies under it.
    m_edge = new QFrame(this);
    m_edge->setObjectName("veldPopupEdge");
    m_edge->setStyleSheet(QStringLiteral("QFrame#veldPopupEdge { border: 1px solid #B8C2CF; }"));
    m_edge->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The edge stays over the window's content, which the backend makes after it.
  void RaiseEdge() {
    if (!m_edge) return;
    m_edge->setGeometry(rect());
    m_edge->raise();
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();  // the element decides (256); a close it allows hides this widget
    m_actions.close();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (windowType() == Qt::Popup && event->key() == Qt::Key_Escape) {
      event->accept();
      m_actions.close();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (windowType() != Qt::Popup || rect().contains(event->position().toPoint())) {
      QWidget::mousePressEvent(event);
      return;
    }
    event->accept();
    setAttribute(Qt::WA_NoMouseReplay);  // read by Qt as the popup closes (Qt clears it after)
    m_actions.outsidePress();
    if (isVisible()) hide();  // a popup never stays over a press outside it
  }

 private:
  Actions m_actions;
  QFrame* m_edge = nullptr;
};

class CQtBackend : public IVeldBackend, public QObject {
 public:
  CQtBackend() {
    SetBackend(this);
    m_underQtLoop = new QTimer(this);
    QObject::connect(m_underQtLoop, &QTimer::timeout, this, [this] { TurnUnderQtLoop(); });
    m_underQtLoop->start(kPumpMs);
  }
  ~CQtBackend() override {
    SetBackend(nullptr);
    for (auto& w : m_windows) delete w.second;
    m_windows.clear();
    m_widgets.clear();
    m_nodes.clear();
  }

  // ---- IVeldBackend
  void OnWindowShown(CVeldNode* window) override {
    EnsurePumping();
    if (window->kind() == Kind::kMenu) {
      ShowMenu(window);
      return;
    }
    Sync(window);
    QWidget* w = m_windows[window];
    if (w) {
      w->show();
      KeepFrameOnScreen(w, window);
      if (window->IsActive()) w->activateWindow();
    }
  }
  void OnWindowHidden(CVeldNode* window) override {
    auto it = m_windows.find(window);
    if (it != m_windows.end() && it->second) it->second->hide();
  }
  void OnNodeChanged(CVeldNode* node) override {
    if (node->kind() == Kind::kBubbleTip) {
      ShowTip(node);
      return;
    }
    CVeldNode* window = node->Window();
    if (window && m_windows.count(window)) m_dirty.insert(window);
  }
  void OnNodeDestroyed(CVeldNode* node) override {
    m_dirty.erase(node);
    auto win = m_windows.find(node);
    if (win != m_windows.end()) {
      if (win->second) win->second->deleteLater();
      m_windows.erase(win);
    }
    auto it = m_widgets.find(node);
    if (it == m_widgets.end()) return;
    QWidget* w = it->second;
    m_nodes.erase(w);
    m_widgets.erase(it);
    if (w) {
      w->hide();
      w->deleteLater();
    }
  }
  // A page is never opened by itself: the control shows a placeholder whose link the user
  // follows (OpenInBrowser); page calls still come only through the control's bridge.
  void OnNavigate(CVeldNode* web, const std::wstring&) override {
    web->SetAttribute(L"openedInBrowser", L"");
  }
  static void OpenInBrowser(CVeldNode* web) {
    BSTR location = nullptr;
    web->GetLocation(&location);
    const std::wstring url = TextOf(location);
    SysFreeString(location);
    if (url.empty()) return;
    bool opened = g_browser ? g_browser(url)
                            : reinterpret_cast<intptr_t>(ShellExecuteW(
                                  nullptr, L"open", url.c_str(), nullptr, nullptr, 1)) > 32;
    if (opened) g_openedPages.push_back(url);
    web->SetAttribute(L"openedInBrowser", opened ? url.c_str() : L"");
  }
  void OnModalTurn() override { PumpOnce(); }

  // ---- pumping
  // Draws the changed windows; with a budget (the UI loop's pump) at most that many new
  // widgets are made, and a window with more to make stays changed for the next turn.
  void PumpOnce(int createBudget = -1) {
    std::set<CVeldNode*> dirty;
    dirty.swap(m_dirty);
    m_createBudget = createBudget;
    for (CVeldNode* window : dirty) {
      if (m_windows.count(window) && !Sync(window)) m_dirty.insert(window);
    }
    m_createBudget = -1;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  // A desktop dialog may ask in a modal loop of Qt's own (exec(): the folder picker's warning of
  // a folder that does not exist, its questions), which runs inside this pump's processEvents
  // and would hold the UI loop until answered: no task, timer, probe request or drawing of the
  // toolkit's windows meanwhile.  While such a loop runs, this timer of Qt's turns the UI loop's
  // messages as the toolkit's own nested loops do.  The quit message stays for the loops below
  // and ends Qt's loop unanswered (its popup or its dialog), as it closes the toolkit's.
  void TurnUnderQtLoop() {
    if (m_turningUnderQt || QThread::currentThread()->loopLevel() == 0) return;
    m_turningUnderQt = true;
    MSG msg;
    for (int i = 0; i < kMessagesPerTurnUnderQt && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
         ++i) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        if (QWidget* popup = QApplication::activePopupWidget()) {
          popup->close();
        } else if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
          dialog->reject();
        }
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    m_turningUnderQt = false;
  }

  // The UI loop's repeating pump task, once a loop exists on this thread.
  void EnsurePumping() {
    if (m_pumping) return;
    VurUrar::CMessageLoop* loop = VurUrar::CMessageLoop::Current();
    if (!loop) return;
    m_pumping = true;
    loop->PostTask(new PumpTask, kPumpMs);
    m_pumpLoopDestroyed = loop->SubscribeOnDestroy([this] { m_pumping = false; }, 0);
  }

  QWidget* WidgetOf(CVeldNode* node) {
    auto it = m_widgets.find(node);
    return it == m_widgets.end() ? nullptr : it->second;
  }
  void SyncWindow(CVeldNode* window) { Sync(window); }

 protected:
  // Pointer and keyboard messages of every mirrored widget.
  bool eventFilter(QObject* object, QEvent* event) override {
    auto it = m_nodes.find(static_cast<QWidget*>(object));
    if (it == m_nodes.end()) return false;
    CVeldNode* node = it->second;
    switch (event->type()) {
      case QEvent::Enter: node->SendVeldMessage(VeldMsg::kMouseEnter, 0, 0); break;
      case QEvent::Leave: node->SendVeldMessage(VeldMsg::kMouseLeave, 0, 0); break;
      case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        bool clickable = node->kind() != Kind::kButton && node->kind() != Kind::kCheckBox &&
                         node->kind() != Kind::kEdit && node->kind() != Kind::kAccountEdit &&
                         node->kind() != Kind::kWindow;
        if (mouse->button() == Qt::LeftButton && clickable)
          node->SendVeldMessage(VeldMsg::kClick, 0, 0);
        break;
      }
      case QEvent::ContextMenu: {
        // From the element's place in the tree's screen coordinates, which may differ from the
        // widget's by the window's frame: the element's place plus the point is where the
        // pointer is, and a menu popped up there opens at the pointer.
        const QPoint at = static_cast<QContextMenuEvent*>(event)->globalPos();
        RECT placed{};
        node->GetWindowRect(&placed);
        node->SendVeldMessage(VeldMsg::kContextClick, static_cast<WPARAM>(at.x() - placed.left),
                              static_cast<LPARAM>(at.y() - placed.top));
        break;
      }
      case QEvent::FocusIn:
        // Tab or a click reached an edit whose typing goes elsewhere: the element gives the
        // focus to what takes its typing, on the next turn (not inside Qt's focus change).
        if (node->kind() == Kind::kEdit && node->HasTextInput()) {
          QPointer<QWidget> w = static_cast<QWidget*>(object);
          QMetaObject::invokeMethod(
              this,
              [this, w] {
                CVeldNode* n = w ? NodeFor(w) : nullptr;
                CZentComPtr<IVeldElement> element;
                if (n) n->Identity()->QueryInterface(__uuidof(IVeldElement),
                                                     reinterpret_cast<void**>(&element));
                if (element) element->SetFocus();
              },
              Qt::QueuedConnection);
        }
        break;
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
          node->SendVeldMessage(VeldMsg::kKeyDown, 13, 0);
        break;
      }
      case QEvent::Move:
        // The user (or the desktop) moved a window: the tree keeps the new place.
        if (node->kind() == Kind::kWindow && static_cast<QWidget*>(object)->isVisible()) {
          const QPoint at = static_cast<QWidget*>(object)->pos();
          node->UserMoved(at.x(), at.y());
        }
        break;
      case QEvent::WindowDeactivate:
        if (node->kind() == Kind::kWindow) node->SendVeldMessage(VeldMsg::kAutoHide, 0, 0);
        break;
      case QEvent::Wheel:
        // Trees and scrolling texts scroll themselves; elsewhere the nearest list view or the
        // nearest element that takes the wheel message (a list made of panels) scrolls.
        if (node->kind() == Kind::kTree || IsScrollingText(node)) break;
        if (node->UserWheel(static_cast<QWheelEvent*>(event)->angleDelta().y()) == S_OK) return true;
        break;
      default: break;
    }
    return false;
  }

 private:
  CVeldNode* NodeFor(QWidget* w) {
    auto it = m_nodes.find(w);
    return it == m_nodes.end() ? nullptr : it->second;
  }

  QWidget* Create(CVeldNode* node, QWidget* parent) {
    QWidget* w = nullptr;
    switch (node->kind()) {
      case Kind::kWindow: {
        WindowWidget::Actions actions;
        actions.close = [this, node] {
          if (m_widgets.count(node)) node->UserClose(2);
        };
        actions.outsidePress = [this, node] {
          if (!m_widgets.count(node)) return;
          node->SendVeldMessage(VeldMsg::kAutoHide, 0, 0);
          if (m_widgets.count(node) && !node->IsHidden()) node->ShowWindow(0);
        };
        w = new WindowWidget(node->Attribute(L"popup") == L"1", std::move(actions));
        break;
      }
      case Kind::kCombo: {
        auto* combo = new QComboBox(parent);
        QObject::connect(combo, QOverload<int>::of(&QComboBox::activated), this,
                         [this, combo](int index) {
                           if (CVeldNode* n = NodeFor(combo)) n->UserSelect(index);
                         });
        w = combo;
        break;
      }
      case Kind::kText:
        if (IsScrollingText(node)) {
          auto* box = new QPlainTextEdit(parent);
          box->setReadOnly(true);
          box->setFrameShape(QFrame::NoFrame);
          box->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
          box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
          w = box;
          break;
        }
        [[fallthrough]];
      case Kind::kLink:
      case Kind::kImage:
      case Kind::kWebCtrl: {
        auto* label = new QLabel(parent);
        QObject::connect(label, &QLabel::linkActivated, this, [this, label](const QString& link) {
          CVeldNode* n = NodeFor(label);
          if (!n) return;
          if (n->kind() == Kind::kWebCtrl)
            OpenInBrowser(n);
          else
            n->UserClickLink(link.mid(5).toULong());
        });
        if (node->kind() == Kind::kWebCtrl) label->setWordWrap(true);
        w = label;
        break;
      }
      case Kind::kButton: {
        auto* button = new QPushButton(parent);
        QObject::connect(button, &QPushButton::clicked, this, [this, button] {
          if (CVeldNode* n = NodeFor(button)) n->SendVeldMessage(VeldMsg::kClick, 0, 0);
        });
        w = button;
        break;
      }
      case Kind::kCheckBox: {
        auto* box = new QCheckBox(parent);
        QObject::connect(box, &QCheckBox::clicked, this, [this, box] {
          if (CVeldNode* n = NodeFor(box)) n->SendVeldMessage(VeldMsg::kClick, 0, 0);
          if (CVeldNode* n = NodeFor(box)) box->setChecked(n->IsChecked());
        });
        w = box;
        break;
      }
      case Kind::kAccountEdit: {
        // An editable combo: typing is the edit's, picking a row is a chosen account (416).
        auto* combo = new QComboBox(parent);
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, this,
                         [this, combo](const QString& text) {
                           if (CVeldNode* n = NodeFor(combo))
                             n->TypeText(text.toStdWString().c_str());
                         });
        QObject::connect(combo, QOverload<int>::of(&QComboBox::activated), this,
                         [this, combo](int index) {
                           if (CVeldNode* n = NodeFor(combo))
                             n->ChooseDropDownItem(static_cast<ULONG>(index));
                         });
        w = combo;
        break;
      }
      case Kind::kEdit: {
        // An edit whose typing goes elsewhere (a protected input lies over it and takes the
        // keys itself) gets nothing that could keep a key or show a character: a plain widget
        // in the edit's place in the Tab order that hands the focus on (eventFilter).
        if (node->HasTextInput()) {
          w = new QWidget(parent);
          w->setFocusPolicy(Qt::StrongFocus);
          break;
        }
        auto* edit = new QLineEdit(parent);
        QObject::connect(edit, &QLineEdit::textEdited, this, [this, edit](const QString& text) {
          if (CVeldNode* n = NodeFor(edit)) n->TypeText(text.toStdWString().c_str());
        });
        w = edit;
        break;
      }
      case Kind::kProgressBar: {
        auto* bar = new QProgressBar(parent);
        bar->setTextVisible(false);
        w = bar;
        break;
      }
      case Kind::kTree: {
        auto* tree = new QTreeWidget(parent);
        tree->setHeaderHidden(true);
        QObject::connect(
            tree, &QTreeWidget::itemClicked, this, [this, tree](QTreeWidgetItem* item, int) {
              CVeldNode* n = NodeFor(tree);
              RECT r{};
              if (n &&
                  n->GetItemRect(static_cast<HVELDITEM>(item->data(0, Qt::UserRole).toULongLong()),
                                 &r) == S_OK)
                n->UserClickTree(POINT{r.left + 1, (r.top + r.bottom) / 2});
            });
        w = tree;
        break;
      }
      case Kind::kListView: {
        w = new QWidget(parent);
        auto* bar = new QScrollBar(Qt::Vertical, w);
        bar->setObjectName("veldListScroll");
        QObject::connect(bar, &QScrollBar::valueChanged, this, [this, w](int value) {
          if (CVeldNode* n = NodeFor(w)) n->SetScrollPos(value);
        });
        break;
      }
      default: w = new QWidget(parent); break;
    }
    if (parent && w->parentWidget() != parent) w->setParent(parent);
    w->setAttribute(Qt::WA_Hover, true);
    w->installEventFilter(this);
    m_widgets[node] = w;
    m_nodes[w] = node;
    return w;
  }

  // A colour halfway to white.
  static QString Paler(const std::wstring& colour) {
    QColor c(Q(colour));
    if (!c.isValid()) return Q(colour);
    return QColor((c.red() + 255) / 2, (c.green() + 255) / 2, (c.blue() + 255) / 2).name();
  }

  // A button or link of its own colours keeps them in every state, so a disabled one (or one
  // whose window is under a modal window) would look as clickable as ever beside the desktop's
  // greyed buttons: it is drawn paler while it takes no click.  The widget's style sheet then
  // names its class, for the state.
  static QString WithDisabledLook(CVeldNode* node, QWidget* w, const QString& style) {
    if (node->kind() != Kind::kButton && node->kind() != Kind::kLink) return style;
    const std::wstring bk = node->Attribute(L"bkcolor"), fg = node->Attribute(L"color");
    QString disabled;
    if (!bk.empty()) disabled += "background-color: " + Paler(bk) + ";";
    if (!fg.empty()) disabled += "color: " + Paler(fg) + ";";
    if (disabled.isEmpty()) return style;
    const QString type = w->metaObject()->className();
    return type + " { " + style + " } " + type + ":disabled { " + disabled + " }";
  }

  static QString StyleOf(CVeldNode* node) {
    QString style;
    std::wstring bk = node->Attribute(L"bkcolor"), fg = node->Attribute(L"color");
    if (node->kind() == Kind::kProgressBar) {
      if (!fg.empty()) style += "QProgressBar::chunk { background-color: " + Q(fg) + "; }";
      return style;
    }
    if (!bk.empty()) style += "background-color: " + Q(bk) + ";";
    CZentStringW image;
    std::wstring bkimage = node->Attribute(L"bkimage");
    if (!bkimage.empty() && FS::ConvertToPureFile(bkimage.c_str(), image))
      style += "border-image: url(\"" + Q(image.GetString()) + "\") 0 0 0 0 stretch stretch;";
    if (!fg.empty()) style += "color: " + Q(fg) + ";";
    if (node->kind() == Kind::kButton && !bk.empty()) style += "border: none;";
    if (node->kind() == Kind::kLink) style += "text-decoration: underline;";
    return style;
  }

  // The tree places a window's client area; the desktop's frame (title bar, borders) comes on
  // top of it, so a window the tree put at the screen's edge may reach past it by the frame.
  // Such a window is moved back inside, and the tree takes the place.
  static void KeepFrameOnScreen(QWidget* w, CVeldNode* node) {
    const QRect frame = w->frameGeometry();
    const RECT now{frame.left(), frame.top(), frame.x() + frame.width(),
                   frame.y() + frame.height()};
    const RECT inside = KeptInside(now, ScreenOf(now).available);
    if (inside.left == now.left && inside.top == now.top) return;
    w->move(w->pos() + QPoint(inside.left - now.left, inside.top - now.top));
    node->UserMoved(w->pos().x(), w->pos().y());
  }

  void Apply(CVeldNode* node, QWidget* w) {
    RECT r = node->rect();
    if (node->kind() == Kind::kWindow) {
      w->setFixedSize(r.right - r.left, r.bottom - r.top);
      // Where the user moved the window is the tree's place too (eventFilter): only a place
      // the program gave moves the widget.
      if (w->pos() != QPoint(r.left, r.top)) {
        w->move(r.left, r.top);
        if (w->isVisible()) KeepFrameOnScreen(w, node);
      }
      w->setWindowTitle(Q(node->title()));
    } else {
      w->setGeometry(r.left, r.top, r.right - r.left, r.bottom - r.top);
      // A scroll view's text fills the view and scrolls inside it.
      if (node->kind() == Kind::kText && node->parent() &&
          node->parent()->style() == L"scrollview") {
        RECT view = node->parent()->rect();
        w->setGeometry(0, 0, view.right - view.left, view.bottom - view.top);
      }
      w->setVisible(!node->IsHidden());
    }
    w->setEnabled(node->IsEnabled());
    std::wstring cursor = node->Attribute(L"cursor");
    if (cursor.empty()) {
      w->unsetCursor();
    } else {
      w->setCursor(cursor == L"hand"    ? Qt::PointingHandCursor
                   : cursor == L"ibeam" ? Qt::IBeamCursor
                                        : Qt::ArrowCursor);
    }
    w->setToolTip(Q(node->tooltip()));
    w->setWindowOpacity(node->GetOpacity() / 255.0);
    const QString style = WithDisabledLook(node, w, StyleOf(node));
    if (w->styleSheet() != style) {
      w->setAttribute(Qt::WA_StyledBackground, !node->Attribute(L"bkcolor").empty() ||
                                                   !node->Attribute(L"bkimage").empty());
      w->setStyleSheet(style);
    }
    switch (node->kind()) {
      case Kind::kCombo: {
        auto* combo = static_cast<QComboBox*>(w);
        QSignalBlocker quiet(combo);
        combo->clear();
        for (ULONG i = 0; i < node->GetComboCount(); ++i) {
          CZentComPtr<IVeldElement> item;
          node->GetComboItem(i, &item);
          BSTR text = nullptr;
          if (item) item->GetText(&text);
          combo->addItem(Q(TextOf(text)));
          SysFreeString(text);
        }
        combo->setCurrentIndex(node->GetCurSel());
        break;
      }
      case Kind::kText:
        if (auto* box = qobject_cast<QPlainTextEdit*>(w)) {
          QString text = Q(PlainText(node->text()));
          if (box->toPlainText() != text) box->setPlainText(text);
          break;
        }
        WrapWhereMultiLine(static_cast<QLabel*>(w), r, node->Attribute(L"wordwrap") == L"1");
        SetLabelText(static_cast<QLabel*>(w), node->text());
        AlignLabel(static_cast<QLabel*>(w), node->Attribute(L"align"));
        ElideWhereCut(static_cast<QLabel*>(w), node);
        break;
      case Kind::kLink:
        if (node->Attribute(L"wordwrap") == L"1") WrapWhereMultiLine(static_cast<QLabel*>(w), r, true);
        SetLabelText(static_cast<QLabel*>(w), node->text());
        AlignLabel(static_cast<QLabel*>(w), node->Attribute(L"align"));
        ElideWhereCut(static_cast<QLabel*>(w), node);
        break;
      case Kind::kWebCtrl: {
        BSTR location = nullptr;
        node->GetLocation(&location);
        const bool page = SysStringLen(location) > 0;
        SysFreeString(location);
        auto* label = static_cast<QLabel*>(w);
        label->setAlignment(Qt::AlignCenter);
        label->setTextFormat(Qt::RichText);
        label->setText(page ? QStringLiteral("此页面在浏览器中显示。<br><br>"
                                             "<a href=\"veld:open\">在浏览器中打开</a>")
                            : QString());
        break;
      }
      case Kind::kImage: {
        // Read and scaled again only when the picture or the size changed.
        const QString shown =
            Q(node->image()) + QStringLiteral("@%1x%2").arg(w->width()).arg(w->height());
        if (w->property("veldImage").toString() == shown) break;
        w->setProperty("veldImage", shown);
        CZentStringW path;
        QPixmap pixmap;
        const std::string bytes = PictureBytes(node->image());
        if (!bytes.empty())
          pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                              static_cast<uint>(bytes.size()), "PNG");
        else if (!node->image().empty() && FS::ConvertToPureFile(node->image().c_str(), path))
          pixmap.load(Q(path.GetString()));
        static_cast<QLabel*>(w)->setPixmap(
            pixmap.isNull() ? QPixmap() : pixmap.scaled(w->size(), Qt::KeepAspectRatio));
        break;
      }
      case Kind::kButton:
        static_cast<QPushButton*>(w)->setText(Q(node->text()));
        static_cast<QPushButton*>(w)->setDefault(node->IsDefault());
        break;
      case Kind::kCheckBox:
        static_cast<QCheckBox*>(w)->setText(Q(node->text()));
        static_cast<QCheckBox*>(w)->setChecked(node->IsChecked());
        break;
      case Kind::kAccountEdit: {
        auto* combo = static_cast<QComboBox*>(w);
        QSignalBlocker quiet(combo);
        QStringList rows;
        for (ULONG i = 0; i < node->GetDropDownCount(); ++i) {
          CZentComPtr<IVeldDropDownItem> item;
          node->GetDropDownItem(i, &item);
          BSTR text = nullptr;
          if (item) item->GetText(&text);
          rows << Q(TextOf(text));
          SysFreeString(text);
        }
        QStringList shown;
        for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
        if (shown != rows) {
          combo->clear();
          combo->addItems(rows);
        }
        if (combo->currentText().toStdWString() != node->text())
          combo->setEditText(Q(node->text()));
        break;
      }
      case Kind::kEdit: {
        auto* edit = qobject_cast<QLineEdit*>(w);
        if (!edit) break;
        if (node->HasTextInput()) {  // its typing was sent elsewhere after the widget was made
          edit->setReadOnly(true);
          edit->clear();
          break;
        }
        if (edit->text().toStdWString() != node->text()) edit->setText(Q(node->text()));
        edit->setEchoMode(node->IsPassword() ? QLineEdit::Password : QLineEdit::Normal);
        break;
      }
      case Kind::kProgressBar: {
        auto* bar = static_cast<QProgressBar*>(w);
        bar->setRange(node->ProgressLow(), node->ProgressHigh());
        bar->setValue(node->GetPos());
        break;
      }
      case Kind::kListView: {
        auto* bar = w->findChild<QScrollBar*>("veldListScroll");
        LONG height = r.bottom - r.top;
        int64_t total = static_cast<int64_t>(node->GetItemCount()) * node->GetItemHeight();
        bar->blockSignals(true);
        bar->setRange(0, static_cast<int>(
                             std::max<int64_t>(0, std::min<int64_t>(total - height, 0x7FFFFFFF))));
        bar->setPageStep(height);
        bar->setSingleStep(node->GetItemHeight());
        bar->setValue(node->GetScrollPos());
        bar->blockSignals(false);
        bar->setGeometry(r.right - r.left - kScrollBarWidth, 0, kScrollBarWidth, height);
        bar->setVisible((node->GetStyleFlags() & 1) == 0 && total > height);
        bar->raise();
        break;
      }
      case Kind::kTree: FillTree(node, static_cast<QTreeWidget*>(w)); break;
      default: break;
    }
  }

  // Items show their image and, when their state image index is set (TVIS_STATEIMAGEMASK:
  // 1 unchecked, 2 checked, 3 partly checked), a check box.  The scroll bar appears when the
  // items do not fit and keeps its place across refills.
  void FillTree(CVeldNode* node, QTreeWidget* tree) {
    const int scrolled = tree->verticalScrollBar()->value();
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tree->clear();
    std::map<HVELDITEM, QTreeWidgetItem*> items;
    std::vector<std::pair<HVELDITEM, QTreeWidgetItem*>> stack;
    for (HVELDITEM i = node->GetRootItem(); i; i = node->GetNextSiblingItem(i))
      stack.emplace_back(i, nullptr);
    while (!stack.empty()) {
      auto [handle, parent] = stack.front();
      stack.erase(stack.begin());
      BSTR text = nullptr;
      node->GetItemText(handle, &text);
      auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
      item->setText(0, Q(TextOf(text)));
      SysFreeString(text);
      item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(handle));
      item->setExpanded((node->GetItemState(handle, TVIS_EXPANDED) & TVIS_EXPANDED) != 0);
      item->setSelected(node->GetSelectedItem() == handle);
      const std::wstring image = node->ItemImage(handle);
      CZentStringW file;
      if (!image.empty() && FS::ConvertToPureFile(image.c_str(), file))
        item->setIcon(0, QIcon(Q(file.GetString())));
      switch ((node->GetItemState(handle, TVIS_STATEIMAGEMASK) & TVIS_STATEIMAGEMASK) >> 12) {
        case 1: item->setCheckState(0, Qt::Unchecked); break;
        case 2: item->setCheckState(0, Qt::Checked); break;
        case 3: item->setCheckState(0, Qt::PartiallyChecked); break;
        default: break;
      }
      for (HVELDITEM c = node->GetChildItem(handle); c; c = node->GetNextSiblingItem(c))
        stack.emplace_back(c, item);
    }
    tree->verticalScrollBar()->setValue(scrolled);
  }

  // Mirrors a window's subtree: creates missing widgets, applies every node's state, removes
  // widgets whose nodes left the window.  False when the creation budget left widgets to make.
  bool Sync(CVeldNode* window) {
    std::set<CVeldNode*> seen;
    QWidget* top = WidgetOf(window);
    if (!top) top = Create(window, nullptr);
    m_windows[window] = top;
    m_deferred = false;
    SyncNode(window, top, &seen);
    if (auto* frame = dynamic_cast<WindowWidget*>(top)) frame->RaiseEdge();
    for (auto it = m_widgets.begin(); it != m_widgets.end();) {
      if (!seen.count(it->first) && it->first->Window() == window && it->first != window) {
        m_nodes.erase(it->second);
        it->second->deleteLater();
        it = m_widgets.erase(it);
      } else {
        ++it;
      }
    }
    return !m_deferred;
  }

  // A subtree whose widgets wait for a later turn: its nodes stay in the window.
  static void MarkSeen(CVeldNode* node, std::set<CVeldNode*>* seen) {
    seen->insert(node);
    for (CVeldNode* child : node->children()) MarkSeen(child, seen);
  }

  void SyncNode(CVeldNode* node, QWidget* w, std::set<CVeldNode*>* seen) {
    seen->insert(node);
    Apply(node, w);
    for (CVeldNode* child : node->children()) {
      QWidget* cw = WidgetOf(child);
      if (cw && cw->parentWidget() != w) cw->setParent(w);
      if (!cw && m_createBudget == 0) {
        m_deferred = true;
        MarkSeen(child, seen);
        continue;
      }
      if (!cw) {
        cw = Create(child, w);
        if (m_createBudget > 0) --m_createBudget;
      }
      SyncNode(child, cw, seen);
    }
    if (node->kind() == Kind::kListView) {
      if (auto* bar = w->findChild<QScrollBar*>("veldListScroll")) bar->raise();
    }
  }

  // Fills a QMenu with a menu element's items; an item with a sub-menu becomes a Qt sub-menu
  // whose choice closes the whole menu, as the desktop's menus do.
  void FillMenu(QMenu* menu, CVeldNode* menuNode, CVeldNode* top,
                const std::shared_ptr<bool>& chosen) {
    CZentComPtr<IUnknown> keepTop(top->Identity());
    for (CVeldNode* item : menuNode->children()) {
      if (item->kind() != Kind::kMenuItem || item->IsHidden()) continue;
      if (item->IsSeparator()) {
        menu->addSeparator();
        continue;
      }
      CZentComPtr<IVeldMenu> sub;
      item->GetSubMenu(&sub);
      if (CVeldNode* subNode = sub ? NodeOf(sub.p()) : nullptr) {
        QMenu* child = menu->addMenu(Q(item->text()));
        child->setEnabled(item->IsEnabled());
        FillMenu(child, subNode, top, chosen);
        continue;
      }
      QAction* action = menu->addAction(Q(item->text()));
      action->setEnabled(item->IsEnabled());
      const UINT id = item->GetID();
      CZentComPtr<IUnknown> keep(menuNode->Identity());
      CZentComPtr<IUnknown> keepItem(item->Identity());
      // The choice runs after Qt's click on the menu has ended: what it does may run a nested
      // loop (a picker, a notice), in which the menu that is still delivering the click would
      // be deleted under it.
      QObject::connect(action, &QAction::triggered, this, [=] {
        *chosen = true;
        AfterThisEvent([keep, keepTop, keepItem, item, menuNode, top, id] {
          Choose(item, menuNode, top, id);
        });
      });
    }
  }

  // The user's choice of an item of an open menu (the callers hold the menus and the item).
  static void Choose(CVeldNode* item, CVeldNode* menuNode, CVeldNode* top, UINT id) {
    if (menuNode == top) {
      if (!menuNode->IsDestroyed()) menuNode->ChooseMenuItem(id);
      return;
    }
    // A sub-menu is never popped up on its own: its item and it fire the choice as a chosen
    // item of an open menu does, then the whole menu closes.
    if (top->IsDestroyed()) return;
    CZentComPtr<IZentData> data;
    data.Attach(Util::Data::CreateZentData());
    data->PutInt(L"nID", static_cast<int32_t>(id));
    data->PutInterface(L"pItem", item->Identity());
    item->FireEvent(VeldEvent::kMenuItemChosen, data);
    menuNode->FireEvent(VeldEvent::kMenuItemChosen, data);
    if (!top->IsDestroyed()) top->CloseMenu();
  }

  void ShowMenu(CVeldNode* menuNode) {
    auto* menu = new QMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    CZentComPtr<IUnknown> keep(menuNode->Identity());
    auto chosen = std::make_shared<bool>(false);
    FillMenu(menu, menuNode, menuNode, chosen);
    // A menu dismissed without a choice closes (and so ends) its element too.
    QObject::connect(menu, &QMenu::aboutToHide, this, [keep, menuNode, chosen] {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [keep, menuNode, chosen] {
            if (!*chosen && !menuNode->IsDestroyed()) menuNode->CloseMenu();
          },
          Qt::QueuedConnection);
    });
    // At the point the menu was opened for: Qt measures the menu and keeps it on that screen,
    // flipping it left or up as the tree's placing does.
    const POINT at = menuNode->PopupPoint();
    menu->popup(QPoint(at.x, at.y));
  }

  void ShowTip(CVeldNode* tip) {
    CVeldNode* target = tip->TipTarget();
    QWidget* w = target ? WidgetOf(target) : nullptr;
    if (!tip->IsTipShown() || !w) {
      QToolTip::hideText();
      return;
    }
    // At the tip's own point (its owner gives it in the tree's screen coordinates, under the
    // target) when it has one, else at the target's lower left corner; Qt draws the bubble a
    // little below the point.  The point is taken relative to the window, whose widget may sit
    // under a title bar.
    const RECT placed = tip->rect();
    CVeldNode* window = target->Window();
    QWidget* top = window ? WidgetOf(window) : nullptr;
    QPoint at = w->mapToGlobal(QPoint(0, w->height()));
    if ((placed.left != 0 || placed.top != 0) && top) {
      const RECT origin = window->rect();
      at = top->mapToGlobal(QPoint(placed.left - origin.left, placed.top - origin.top));
    }
    QToolTip::showText(at, Q(tip->text()), w);
  }

  std::map<CVeldNode*, QWidget*> m_windows;
  std::map<CVeldNode*, QWidget*> m_widgets;
  std::map<QWidget*, CVeldNode*> m_nodes;
  std::set<CVeldNode*> m_dirty;
  bool m_pumping = false;
  QTimer* m_underQtLoop = nullptr;  // TurnUnderQtLoop's, owned by this object
  bool m_turningUnderQt = false;
  int m_createBudget = -1;  // widgets this sync may still make (-1: any number)
  bool m_deferred = false;  // this sync left widgets to make
  boost::signals2::scoped_connection m_pumpLoopDestroyed;

 public:
  // The repeating task of the UI loop that keeps Qt's events flowing.
  class PumpTask : public VurUrar::CTask {
   public:
    void Run() override {
      if (!g_backend) return;
      g_backend->PumpOnce(kWidgetsPerTurn);
      VurUrar::CMessageLoop* loop = VurUrar::CMessageLoop::Current();
      if (loop && g_backend) loop->PostTask(new PumpTask, kPumpMs);
    }
  };
};

RECT RectOf(const QRect& r) {
  return RECT{r.left(), r.top(), r.x() + r.width(), r.y() + r.height()};
}

// The desktop's screens for placing windows, the primary first.
std::vector<ScreenArea> DesktopScreens() {
  std::vector<ScreenArea> screens;
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary)
    screens.push_back(
        ScreenArea{RectOf(primary->geometry()), RectOf(primary->availableGeometry())});
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen != primary)
      screens.push_back(
          ScreenArea{RectOf(screen->geometry()), RectOf(screen->availableGeometry())});
  }
  return screens;
}

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

// The desktop's own dialogs for the pickers (VeldPicker.h), modal over the owner's widget.  A
// picker opens in the folder it is given, else in the user's home folder (never in the
// program's working folder).  The dialog runs in the toolkit's nested loop, not in one of Qt's
// own: the UI loop's tasks go on meanwhile, and the thread's quit message (the application's
// quit, a signal that ends it) closes the dialog unanswered.
int PickWithDialog(const PickRequest& request, PickResult* result) {
  QWidget* owner = nullptr;
  if (CVeldNode* node = WindowOfHandle(request.owner)) owner = WidgetOf(node->Element());
  QString start = Q(request.initial);
  if (start.isEmpty() || !QFileInfo(start).isDir()) start = QDir::homePath();
  // Held weakly: a task of the loop may destroy the owner, and the dialog with it.
  QPointer<QFileDialog> dialog = new QFileDialog(owner, Q(request.title), start);
  if (request.kind == PickKind::kFolder) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dialog->setFileMode(request.kind == PickKind::kFoldersOnly ? QFileDialog::Directory
                                                               : QFileDialog::ExistingFiles);
  }
  // Modal over its owner only, as the toolkit's own modal windows are: the tray icon, its panel
  // and what that opens (退出 asks first) still take the person's clicks meanwhile.
  dialog->setWindowModality(Qt::WindowModal);
  bool finished = false;
  int answer = QDialog::Rejected;
  const QMetaObject::Connection heard =
      QObject::connect(dialog.data(), &QDialog::finished, [&finished, &answer](int code) {
        finished = true;
        answer = code;
      });
  dialog->show();
  const bool ran = RunNestedLoop([&finished, &dialog] { return finished || !dialog; });
  if (!dialog) return 0;
  QObject::disconnect(heard);
  std::unique_ptr<QFileDialog> owned(dialog.data());
  if (!ran || answer != QDialog::Accepted) {
    owned->hide();
    return 0;
  }
  const QStringList chosen = owned->selectedFiles();
  if (chosen.isEmpty()) return 0;
  if (request.kind == PickKind::kFolder) {
    result->path = chosen.front().toStdWString();
    return 1;
  }
  const QString folder = owned->directory().absolutePath();
  result->folder = folder.toStdWString();
  for (const QString& file : chosen) {
    QString name = file;
    if (name.startsWith(folder + "/")) name = name.mid(folder.size() + 1);
    result->names.push_back(name.toStdWString());
  }
  return 1;
}

bool Install() {
  if (g_backend) return true;
  if (!HaveDisplay()) return false;
  if (!QApplication::instance()) {
    static int argc = 1;
    static char name[] = "tavlendesk";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives to the process's end, as the application does
  }
  QApplication::setQuitOnLastWindowClosed(false);
  SetDialogLanguage(QLocale::system());
  // Layouts are measured at 7 pixels a character and 16 a line: an 11-pixel font fits them.
  QFont font = QApplication::font();
  font.setPixelSize(11);
  QApplication::setFont(font);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    int dpi = static_cast<int>(screen->logicalDotsPerInch());
    Util::Veld::DPI::SetDpi(dpi, dpi);
  }
  g_backend = new CQtBackend();
  g_backend->EnsurePumping();
  SetScreenSource(&DesktopScreens);
  veld::SetPickerBackend(&PickWithDialog);
  InstallTray();
  return true;
}

void Uninstall() {
  SetScreenSource(nullptr);
  veld::SetPickerBackend(nullptr);
  UninstallTray();
  delete g_backend;
  g_backend = nullptr;
}

bool IsInstalled() { return g_backend != nullptr; }

void PumpOnce() {
  if (g_backend) g_backend->PumpOnce();
}

void PumpTurn() {
  if (g_backend) g_backend->PumpOnce(kWidgetsPerTurn);
}

QWidget* WidgetOf(IVeldElement* element) {
  CVeldNode* node = NodeOf(element);
  return g_backend && node ? g_backend->WidgetOf(node) : nullptr;
}

bool RenderToPng(IVeldElement* window, const std::string& path) {
  CVeldNode* node = NodeOf(window);
  if (!g_backend || !node || node->kind() != Kind::kWindow) return false;
  g_backend->PumpOnce();
  QWidget* w = g_backend->WidgetOf(node);
  if (!w) return false;
  g_backend->SyncWindow(node);
  return w->grab().save(QString::fromStdString(path), "PNG");
}

const std::vector<std::wstring>& OpenedPages() { return g_openedPages; }

bool FollowBrowserLink(IVeldElement* web) {
  CVeldNode* node = NodeOf(web);
  if (!g_backend || !node || node->kind() != Kind::kWebCtrl) return false;
  QLabel* label = qobject_cast<QLabel*>(g_backend->WidgetOf(node));
  if (!label) return false;
  emit label->linkActivated(QStringLiteral("veld:open"));
  return true;
}

void SetBrowserForTesting(std::function<bool(const std::wstring& url)> open) {
  g_browser = std::move(open);
}

}  // namespace qt
}  // namespace veld
