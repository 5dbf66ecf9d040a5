#pragma once
// The web and text notices of the service notice window, as custom controls of the toolkit:
//
//   CCouponTips           "ServiceNotifyWnd.xml|CouponTips": an offer page (WebReady, WebClose,
//                         WebOpen), events 75545-75547
//   CDetailNotifyControl  "ServiceNotifyWnd.xml|ServiceNotifyWnd": the terms page with the read
//                         box and enter button, events 75536, 75538, 75541
//   CNotifyActivityTips   "ServiceNotifyWnd.xml|ActivityTips", events 75539, 75540
//   CSampleNotifyControl  "ServiceNotifyWnd.xml|ServiceNotifySample", event 75537
//   CCapacityWarnTips     "ServiceNotifyWnd.xml|CapacityWarnTips", events 75542-75544
//
// The manager (ServiceNotifyMgr.h) creates one by class id, builds it (CreateNotify), hands it
// its data (SetNotifyData) and listens to its events on the control's own element.  Web pages
// are never opened by a control itself: a page is shown in the toolkit's web control, and an
// address a page asks for reaches the browser only through the service-notify template, and
// only when it is an http or https address.  UI thread only.
#include "TavlenFrontend/frontend_export.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentData.h"

// The notice controls' own interface.
struct INotifyWndBase : IVeldFrame {
  // Builds the content under the parent (none: a free element); 0 on success.
  virtual HRESULT CreateNotify(IVeldElement* parent) = 0;
  virtual HRESULT ShowNotify() = 0;
  virtual HRESULT HideNotify() = 0;
  virtual HRESULT SetNotifyData(IZentData* data) = 0;
};
ZENT_DECLARE_IID(INotifyWndBase, IVeldFrame, "{5C823640-FDB9-43AE-9513-33B0760F6FF3}")

namespace VurUrar {
namespace GUI {

// Events raised on a notice control's own element.
enum NotifyEvent : UINT {
  NOTIFY_EVT_DETAIL_ENTER = 75536,
  NOTIFY_EVT_SAMPLE_MORE = 75537,
  NOTIFY_EVT_DETAIL_CLOSE = 75538,
  NOTIFY_EVT_ACTIVITY_MORE = 75539,
  NOTIFY_EVT_ACTIVITY_CLOSE = 75540,
  NOTIFY_EVT_DETAIL_RESIZED = 75541,
  NOTIFY_EVT_SPACE_UPGRADE = 75542,
  NOTIFY_EVT_SPACE_EXPAND = 75543,
  NOTIFY_EVT_SPACE_CLOSE = 75544,
  NOTIFY_EVT_COUPON_READY = 75545,
  NOTIFY_EVT_COUPON_CLOSE = 75546,
  NOTIFY_EVT_COUPON_OPEN = 75547,
};

TAVLEN_FRONTEND_EXPORT const CLSID& ClsidCouponTips();           // {07C1A861-...}
TAVLEN_FRONTEND_EXPORT const CLSID& ClsidDetailNotifyControl();  // {0E5A5523-...}
TAVLEN_FRONTEND_EXPORT const CLSID& ClsidNotifyActivityTips();   // {85F21262-...}
TAVLEN_FRONTEND_EXPORT const CLSID& ClsidSampleNotifyControl();  // {24FAD4AE-...}
TAVLEN_FRONTEND_EXPORT const CLSID& ClsidCapacityWarnTips();     // {5FB4B3C0-...}

IClassFactory* CreateCouponTipsFactory();
IClassFactory* CreateDetailNotifyFactory();
IClassFactory* CreateActivityTipsFactory();
IClassFactory* CreateSampleNotifyFactory();
IClassFactory* CreateCapacityWarnFactory();

// The address of the space pages of the capacity warning, by membership.
TAVLEN_FRONTEND_EXPORT CZentStringW SpacePageTarget(bool member);
// Whether the signed-in user is a member (tavlen_vip set or super_vip not 0).
TAVLEN_FRONTEND_EXPORT bool IsMember();
// Forgets that the terms detail was shown and expanded (the two flags live for the process).
TAVLEN_FRONTEND_EXPORT void ResetDetailFlagsForTesting();

}  // namespace GUI
}  // namespace VurUrar
