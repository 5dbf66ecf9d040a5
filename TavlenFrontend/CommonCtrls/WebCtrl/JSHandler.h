#pragma once
// The bridge between an embedded web page and the client: the page's window.external.<name>()
// calls arrive here and go to the callback registered under that name.
//
//   JSHandler bridge;
//   bridge.AddCallback(L"JSCloseWnd", &CAdviceWnd::OnClose, this);   // the owner's own functions
//   bridge.SetContextWebkit(webControl);                             // hands the names over
//
// Built-ins: "Test", "GetCkey" (the client key), "GetKyxToken" (the chat login's token and
// ticket as JSON), "RefreshSkey" (a new key told to the other bridges, which call the page's
// refresh_skey_by_client), "MessageBox", "OpenURL" and "KyxLoginFin" (the chat login's code).
//
// Trust: the two secrets are answered only to a page whose origin (scheme, host and port of the
// control's location) is on the list of trusted origins, the setting "PageBridgeOrigins" of the
// section "platform" (default "https://tavlen.zenvoro.com"); another page gets an empty text.
// "OpenURL" opens only absolute http and https addresses, and fills the account's credentials
// into them only when the address itself lies on a trusted origin.
#include <boost/signals2/signal.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

class TAVLEN_FRONTEND_EXPORT JSHandler {
 public:
  struct IJSCallback {
    virtual HRESULT operator()(DISPPARAMS* params, VARIANT* result) = 0;
    virtual ~IJSCallback() = default;
  };
  template <class T>
  class JSCallback : public IJSCallback {
   public:
    typedef HRESULT (T::*Method)(DISPPARAMS* params, VARIANT* result);
    JSCallback(T* owner, Method method) : m_owner(owner), m_method(method) {}
    HRESULT operator()(DISPPARAMS* params, VARIANT* result) override {
      return (m_owner->*m_method)(params, result);
    }

   private:
    T* m_owner;
    Method m_method;
  };

  // The key-refresh broadcast of the toolkit's event service.
  static constexpr UINT kRefreshSkeyEvent = 0x1000013;

  JSHandler();
  virtual ~JSHandler();
  JSHandler(const JSHandler&) = delete;
  JSHandler& operator=(const JSHandler&) = delete;

  virtual void SetContextWebkit(IVeldWebCtrl* control);
  boost::signals2::connection SubscribeOnJSKyxLoginFin(
      const std::function<void(const std::string&)>& slot);
  // Replaces a callback of the same name; 1.
  int AddCallback(const CZentBSTR& name, std::shared_ptr<IJSCallback> callback);
  template <class T>
  int AddCallback(const wchar_t* name, HRESULT (T::*method)(DISPPARAMS*, VARIANT*), T* owner) {
    return AddCallback(CZentBSTR(name), std::make_shared<JSCallback<T>>(owner, method));
  }
  static void SetVariant(VARIANT* variant, const wchar_t* text);

  // Called by the script host and the event observer.
  HRESULT JSInvoke(const wchar_t* name, DISPPARAMS* params, VARIANT* result);
  HRESULT OnEvent(UINT id, IZentData* data);
  void RegExternalFunc();

  HRESULT OnTest(DISPPARAMS* params, VARIANT* result);
  HRESULT OnGetCkey(DISPPARAMS* params, VARIANT* result);
  HRESULT OnGetKyxToken(DISPPARAMS* params, VARIANT* result);
  HRESULT OnRefreshSkey(DISPPARAMS* params, VARIANT* result);
  HRESULT OnMessageBox(DISPPARAMS* params, VARIANT* result);
  HRESULT OnOpenURL(DISPPARAMS* params, VARIANT* result);
  HRESULT OnKyxLoginFin(DISPPARAMS* params, VARIANT* result);

  // The trusted origins ("https://host[:port]", lower case) and whether an address lies on one.
  static std::vector<std::wstring> TrustedOrigins();
  static bool IsTrustedAddress(const std::wstring& address);

 private:
  bool PageIsTrusted();

  boost::signals2::signal<void(const std::string&)> m_loginFinished;
  CZentComPtr<IVeldWebCtrl> m_web;
  CZentComPtr<CWebJSHostSink<JSHandler>> m_host;
  std::map<CZentBSTR, std::shared_ptr<IJSCallback>> m_callbacks;
  CZentComPtr<CEventObserver<JSHandler>> m_observer;
  int m_refreshing = 0;
};
