/*
 * Builds single difference-list entries by plain field assignment and returns them by value, with
 * no check on the arguments.
 */
#include "ipc/DiffInfo.h"

namespace ipc {

CNotifySyncInterruptReq::DiffInfoMsg MakePatchDiffInfo(char operation, char side, int32_t type,
                                                       int64_t size, const std::string& path,
                                                       const std::string& presentPath,
                                                       const std::string& originalPath) {
  CNotifySyncInterruptReq::DiffInfoMsg d;
  // '#' and '^' give 1 along with '+', and so does a character outside the known set, since 1 is
  // the fallback.
  d.diff_type = operation == '-' || operation == '~' || operation == '=' ? 0 : 1;
  d.option = operation;
  d.originalPath = originalPath;
  d.presentPath = presentPath;
  d.size = size;
  d.type = type;
  d.path = path;
  d.from = side;
  return d;
}

CNotifySyncInterruptReq::DiffInfoMsg MakeScanDiffInfo(char change, const std::string& path) {
  CNotifySyncInterruptReq::DiffInfoMsg d;
  // The fallback is the reverse of the one above: an unknown character gives 0.
  d.diff_type = change == '+' ? 1 : 0;
  d.path = path;
  return d;
}

}  // namespace ipc
