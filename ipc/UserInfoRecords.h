#pragma once
// The user information (server command 2201, UI requests 22205 and 22203): the request; the
// reply (the account's limits, space counters, membership and terminal settings) is
// tavlen::mobox::__tag_user_info_get_rsp of common/CloudRecords.h.  Conversions: ServerConverters.h
// (2201) and KernelIpcConverters.h (22205, answered as extension 20207).
#include <cstdint>
#include <string>

// The reply records are the configuration centre's, which keeps them.
#include "common/CloudRecords.h"

namespace tavlen {
namespace mobox {

struct __tag_user_info_get_req {
  bool auto_create_user = true;
  bool show_migrate_favorites = false;
  bool show_ombrix_migrate = false;
  uint32_t flash_image_width = 0;
  uint32_t flash_image_height = 0;
  bool is_get_plaza_flag = false;
  bool is_get_upload_flow_flag = true;
  bool is_get_tag_flag = false;
  bool is_get_tavlen_flag = true;
  // The clean-up facts are not asked for unless a caller wants them.
  bool is_get_clean_info = false;
};

}  // namespace mobox
}  // namespace tavlen
