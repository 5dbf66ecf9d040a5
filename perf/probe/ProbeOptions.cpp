/*
 * Turns the argument list into a ProbeOptions, starting from its defaults and applying the
 * arguments in order.
 */
#include "perf/probe/ProbeOptions.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace perf {
namespace probe {

namespace {

// The value behind key when arg begins with it (any case).
bool Value(const std::string& arg, const char* key, std::string* value) {
  // Only the key is compared without case. A bare "pid:" matches with an empty value, which Number
  // reads as 0.
  size_t n = strlen(key);
  if (arg.size() < n || strncasecmp(arg.c_str(), key, n) != 0) return false;
  *value = arg.substr(n);
  return true;
}

// Caps at the 32-bit range instead of wrapping: "99999999999" gives 2147483647.
int32_t Number(const std::string& text) {
  long long v = strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

ProbeOptions ParseProbeArgs(const std::vector<std::string>& args) {
  ProbeOptions o;
  std::string v;
  for (const std::string& arg : args) {
    // The two switches must match the whole argument, so "dumppath:/tmp/a" is not taken for
    // "dump".
    if (strcasecmp(arg.c_str(), "dump") == 0)
      o.dump = true;
    else if (strcasecmp(arg.c_str(), "delay") == 0)
      o.delay = true;
    else if (Value(arg, "pid:", &v))
      o.pid = static_cast<uint32_t>(Number(v));
    else if (Value(arg, "dumppath:", &v))
      o.dumpPath = v;
    else if (Value(arg, "uploadinterval:", &v))
      o.uploadIntervalMs = Number(v);
    else if (Value(arg, "quitinterval:", &v))
      o.quitIntervalMs = Number(v);
    else if (Value(arg, "uploadurl:", &v))
      o.uploadUrl = v;
    else if (Value(arg, "threadid:", &v))
      o.threadId = Number(v);
  }
  return o;
}

}  // namespace probe
}  // namespace perf
