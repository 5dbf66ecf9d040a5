#pragma once
// The service's answer to one command: the request envelope is parsed with the server schema,
// the command's handler reads or changes the store, and the response envelope is built.  A
// command id that no handler knows but that the schema declares gets its empty response; any
// other id is refused with kErrUnknownCommand.  Called on the service's loop with the store's
// lock held.
#include <cstdint>
#include <string>

#include "platform/drivesvc/DriveService.h"

namespace drivesvc {

class CredentialStore;
class DriveStore;

// `credentials` answers the second-password commands (2201's is_pwd_open, 11005: 1911 when the
// account has none, 1913 when it does not match) and issues the chat-app login tickets (243102).
Reply handleCommand(DriveStore& store, uint64_t uin, uint32_t commandId, const std::string& body,
                    CredentialStore* credentials = nullptr);

}  // namespace drivesvc
