// The tray icon on a real desktop: the notify-icon model (VeldTray.h) mirrored into a
// QSystemTrayIcon where the desktop has a tray, and the user's clicks on it turned back into the
// model's user actions (left press, right click at the cursor, balloon click).
#include <QCursor>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QRect>
#include <QSystemTrayIcon>

#include "platform/veld/VeldTray.h"
#include "platform/veld/qt/VeldQt.h"
#include "platform/zentcommon/ZentFS.h"

namespace veld {
namespace qt {

namespace {

// Registers itself with the model for as long as it lives. The Qt icon is made at the first change
// that finds a tray.
class CQtTray : public QObject, public tray::ITrayBackend {
 public:
  CQtTray() { tray::SetTrayBackend(this); }
  ~CQtTray() override {
    // The model lets go of this object before its icon is deleted.
    tray::SetTrayBackend(nullptr);
    delete m_icon;
  }

  void OnIconChanged(const tray::IconRecord& record, bool balloonAsked) override {
    // Nothing is remembered here, so the next change tries again and can find a tray that has
    // started meanwhile.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;  // the model keeps the state alone
    if (!m_icon) {
      m_icon = new QSystemTrayIcon();
      // Connected once, when the icon is made. Other reasons, such as a double or middle click,
      // are ignored.
      QObject::connect(m_icon, &QSystemTrayIcon::activated, this,
                       [](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) {
                           tray::UserLeftPress();
                         } else if (reason == QSystemTrayIcon::Context) {
                           // The signal carries no position, so the cursor's is used.
                           const QPoint at = QCursor::pos();
                           tray::UserRightClick(POINT{at.x(), at.y()});
                         }
                       });
      QObject::connect(m_icon, &QSystemTrayIcon::messageClicked, this,
                       [] { tray::UserBalloonClick(); });
    }
    // A change of tip or balloon alone does not read the image file again.
    if (record.iconPath != m_iconPath) {
      m_iconPath = record.iconPath;
      CZentStringW file;
      QPixmap pixmap;
      if (!m_iconPath.empty() && FS::ConvertToPureFile(m_iconPath.c_str(), file))
        pixmap.load(QString::fromStdWString(file.Std()));
      // If the path is empty or the file does not load, the pixmap is null and the old image is
      // cleared.
      m_icon->setIcon(QIcon(pixmap));
    }
    m_icon->setToolTip(QString::fromStdWString(record.tip));
    m_icon->show();
    if (balloonAsked && !(record.balloonTitle.empty() && record.balloonText.empty()))
      m_icon->showMessage(QString::fromStdWString(record.balloonTitle),
                          QString::fromStdWString(record.balloonText),
                          QSystemTrayIcon::Information, static_cast<int>(record.balloonTimeout));
  }

  // The icon is hidden and not deleted, so its connections stay and the next change shows it
  // again.
  void OnIconRemoved(HWND, UINT) override {
    if (m_icon) m_icon->hide();
  }

  bool OnDesktop() const {
    return m_icon && m_icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
  }
  QRect Geometry() const { return OnDesktop() ? m_icon->geometry() : QRect(); }

 private:
  QSystemTrayIcon* m_icon = nullptr;
  std::wstring m_iconPath;
};

CQtTray* g_tray = nullptr;

}  // namespace

void InstallTray() {
  if (!g_tray) g_tray = new CQtTray();
}

bool TrayOnDesktop() { return g_tray && g_tray->OnDesktop(); }

bool TrayIconScreenRect(RECT* rect) {
  const QRect r = g_tray ? g_tray->Geometry() : QRect();
  // An empty rectangle covers no tray, a hidden icon and a desktop that reports no place. The
  // right and bottom edges are exclusive: x 100 and width 24 give right 124.
  if (!rect || r.isEmpty()) return false;
  *rect = RECT{r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
  return true;
}

void UninstallTray() {
  delete g_tray;
  g_tray = nullptr;
}

}  // namespace qt
}  // namespace veld
