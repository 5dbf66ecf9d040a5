#include "platform/gatewise/qt/GatewiseQt.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>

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

class FieldView : public vaultedit::EditView {
 public:
  FieldView(const VaulteditParams& params, Events events) {
    veld::CVeldNode* window = veld::WindowOfHandle(params.host);
    QWidget* host = window ? veld::qt::WidgetOf(window->Element()) : nullptr;
    m_field = new QLineEdit(host);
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
    m_field->setVisible(host != nullptr);
  }
  ~FieldView() override { delete m_field.data(); }

  void Move(int x, int y, int width, int height) override {
    if (m_field) m_field->setGeometry(x, y, width, height);
  }
  void Show(bool shown) override {
    if (m_field) m_field->setVisible(shown && m_field->parentWidget());
  }
  void SetDisabled(bool disabled) override {
    if (m_field) m_field->setEnabled(!disabled);
  }
  void Focus() override {
    if (m_field) m_field->setFocus(Qt::OtherFocusReason);
  }
  void SetText(const std::wstring& text) override {
    if (m_field && m_field->text().toStdWString() != text)
      m_field->setText(QString::fromStdWString(text));
  }
  void SetHint(const std::wstring& hint) override {
    if (m_field) m_field->setPlaceholderText(QString::fromStdWString(hint));
  }

 private:
  QPointer<QLineEdit> m_field;
  FieldFilter* m_filter = nullptr;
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
