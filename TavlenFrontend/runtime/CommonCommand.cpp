/*
 * Wraps a signal so that the work connected to a command moves along with it and runs when
 * CallDoAction raises it.
 */
#include "TavlenFrontend/runtime/CommonCommand.h"

namespace VurUrar {

CCommonCommand::CCommonCommand() = default;
CCommonCommand::CCommonCommand(CCommonCommand&& other) noexcept
    : m_onDoAction(std::move(other.m_onDoAction)) {}
CCommonCommand& CCommonCommand::operator=(CCommonCommand&& other) noexcept {
  m_onDoAction = std::move(other.m_onDoAction);
  return *this;
}
CCommonCommand::~CCommonCommand() = default;

boost::signals2::connection CCommonCommand::SubscribeOnDoAction(
    const DoActionSignal::slot_type& slot, int group) {
  // Lower groups run first; within one group the slots run in the order they were connected.
  return m_onDoAction.connect(group, slot, boost::signals2::at_back);
}

void CCommonCommand::CallDoAction(CCommonCommand* command) { m_onDoAction(command); }

}  // namespace VurUrar
