#pragma once
// A unit of UI work carried to the UI loop: connect the work to DoAction, then hand the command
// in a shared pointer to CDiskDelegate::OnUICommand, which runs it on a later turn of the loop.
//
//   auto cmd = boost::make_shared<VurUrar::CCommandStarted>();
//   VurUrar::GUI::CDiskDelegate::GetSingleton().OnUICommand(cmd);
#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/frontend_export.h"

namespace VurUrar {

class TAVLEN_FRONTEND_EXPORT CCommonCommand {
 public:
  typedef boost::signals2::signal<void(CCommonCommand*), boost::signals2::optional_last_value<void>,
                                  int>
      DoActionSignal;

  CCommonCommand();
  CCommonCommand(CCommonCommand&& other) noexcept;
  CCommonCommand& operator=(CCommonCommand&& other) noexcept;
  virtual ~CCommonCommand();

  boost::signals2::connection SubscribeOnDoAction(const DoActionSignal::slot_type& slot,
                                                  int group);
  // Raises DoAction with command (the command itself, when the delegate's task runs it).
  void CallDoAction(CCommonCommand* command);

 private:
  DoActionSignal m_onDoAction;
};

}  // namespace VurUrar
