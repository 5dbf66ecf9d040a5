#include "platform/gatewise/qt/GatewiseQt.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include "platform/gatewise/Vaultedit.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/qt/VeldQt.h"

namespace veld {
// The window element behind a toolkit window handle (VeldWindow.cpp).
CVeldNode* WindowOfHandle(HWND hwnd);
}  // namespace veld

namespace gatewise {
namespace qt {
namespace {

// Focus, Enter and Tab of the field, for the module.
class FieldFilter : public QObject {
 public:
  explicit FieldFilter(std::function<void(int)> event) : m_event(std::move(event)) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::FocusIn: m_event(kVltFocus); break;
      case QEvent::FocusOut: m_event(kVltFocusLost); break;
      case QEvent::KeyPress: {
        int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
          m_event(kVltEnter);
          return true;
        }
        if (key == Qt::Key_Tab) {
          m_event(kVltTab);
          return true;
        }
        break;
      }
      default: break;
    }
    return false;
  }

 private:
  std::function<void(int)> m_event;
};

// The field lives in its host window's widget.  A control is often made before its window is
// first shown, when the window has no widget yet: the field then keeps what it was told and
// joins the widget as soon as there is one (checked on every call and by a short timer).
class FieldView : public vaultedit::EditView {
 public:
  FieldView(const VaulteditParams& params, Events events) : m_host(params.host) {
    m_field = new QLineEdit;
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setFrame(false);
    // The control draws its own box; the field only carries the text over it.
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    QFont font(QString::fromWCharArray(params.fontFace ? params.fontFace : L"Tahoma"));
    font.setPixelSize(params.fontHeight > 0 ? params.fontHeight - 4 : 12);
    m_field->setFont(font);
    m_filter = new FieldFilter(events.event);
    m_filter->setParent(m_field);
    m_field->installEventFilter(m_filter);
    auto typed = events.typed;
    QObject::connect(m_field.data(), &QLineEdit::textEdited, [typed](const QString& text) {
      typed(text.toStdWString());
    });
    m_attach = new QTimer(m_field);
    m_attach->setInterval(50);
    QObject::connect(m_attach, &QTimer::timeout, [this] { Attach(); });
    Attach();
    if (!m_field->parentWidget()) m_attach->start();
  }
  ~FieldView() override { delete m_field.data(); }

  void Move(int x, int y, int width, int height) override {
    m_rect = QRect(x, y, width, height);
    if (Attach()) m_field->setGeometry(m_rect);
  }
  void Show(bool shown) override {
    m_shown = shown;
    if (Attach()) m_field->setVisible(shown);
  }
  void SetDisabled(bool disabled) override {
    if (m_field) m_field->setEnabled(!disabled);
  }
  void Focus() override {
    if (Attach()) m_field->setFocus(Qt::OtherFocusReason);
  }
  void SetText(const std::wstring& text) override {
    if (m_field && m_field->text().toStdWString() != text)
      m_field->setText(QString::fromStdWString(text));
  }
  void SetHint(const std::wstring& hint) override {
    if (m_field) m_field->setPlaceholderText(QString::fromStdWString(hint));
  }

 private:
  // True once the field sits in its host window's widget.
  bool Attach() {
    if (!m_field) return false;
    if (m_field->parentWidget()) return true;
    veld::CVeldNode* window = veld::WindowOfHandle(m_host);
    QWidget* host = window ? veld::qt::WidgetOf(window->Element()) : nullptr;
    if (!host) return false;
    m_attach->stop();
    m_field->setParent(host);
    m_field->setGeometry(m_rect);
    m_field->setVisible(m_shown);
    m_field->raise();
    return true;
  }

  HWND m_host;
  QPointer<QLineEdit> m_field;
  FieldFilter* m_filter = nullptr;
  QTimer* m_attach = nullptr;
  QRect m_rect;
  bool m_shown = true;
};

}  // namespace

bool Install() {
  if (!veld::qt::IsInstalled()) return false;
  vaultedit::SetEditViewFactory(
      [](const VaulteditParams& params, vaultedit::EditView::Events events) {
        return std::unique_ptr<vaultedit::EditView>(new FieldView(params, std::move(events)));
      });
  return true;
}

void Uninstall() { vaultedit::SetEditViewFactory(nullptr); }

}  // namespace qt
}  // namespace gatewise
