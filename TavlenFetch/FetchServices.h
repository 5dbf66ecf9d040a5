#pragma once
// The library's two services while it is started, for the exports and for tests.
#include "TavlenFetch/HttpServiceMain.h"

namespace Http {
namespace Base {

// Null while the library is not started.
HttpServiceMain* NormalServiceForTesting();
HttpServiceMain* BigFileServiceForTesting();

}  // namespace Base
}  // namespace Http
