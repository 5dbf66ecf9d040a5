// The library's error codes: HTTP statuses and libcurl transfer codes mapped to the 51xxxx codes
// whose texts the rest of the system owns.
#include <cstdint>
#include <map>

#include "TavlenFetch/TavlenFetch.h"

namespace {

// Turns the outcome of a transfer into one library code. A nonzero transfer code wins and the HTTP
// status is then ignored; otherwise the status is shifted by a base or gets a fixed code.
// kTransferOther and kHttpOther catch what has no code of its own.
const int32_t kHttpClientBase = 515100;  // 400..415 -> 515500..515515
const int32_t kHttpRetryWith = 515516;   // 449
const int32_t kHttpServerBase = 515017;  // 500..505 -> 515517..515522
const int32_t kHttpOther = 515599;
const int32_t kTransferOther = 515099;

int32_t MapTransferCode(int32_t code) {
  static const std::map<int32_t, int32_t> kCodes = {
      {1, 515000},  {2, 515001},  {3, 515015},  {4, 515016},  {5, 515002},  {6, 515003},
      {7, 515004},  {18, 515017}, {22, 515005}, {23, 515014}, {24, 510045}, {26, 515018},
      {27, 515019}, {28, 515006}, {29, 515027}, {33, 515007}, {36, 515008}, {43, 515020},
      {45, 515026}, {47, 515009}, {52, 515025}, {55, 515010}, {56, 515011}, {61, 515012},
      {63, 515013}, {75, 515023}, {76, 515024}, {81, 515021}, {88, 515022}};
  auto it = kCodes.find(code);
  return it == kCodes.end() ? kTransferOther : it->second;
}

}  // namespace

int32_t ZentMapErrorCode(int32_t transferCode, int32_t status) {
  if (transferCode != 0) return MapTransferCode(transferCode);
  if (status < 400) return 0;
  // 404 gives 515100 + 404 = 515504. Statuses from 416 up that are neither 449 nor 500 to 505 fall
  // through to 515599.
  if (status <= 415) return kHttpClientBase + status;
  if (status == 449) return kHttpRetryWith;
  if (status >= 500 && status <= 505) return kHttpServerBase + status;
  return kHttpOther;
}
