#pragma once
// The concrete neighbours the facade uses when nobody installed others (ServiceSeams.h): the
// cloud repository (ServerRepo on the drive SDKs) and the server command service
// (CTavlenKernel's singleton).
#include <memory>

#include "service/ServiceSeams.h"

namespace VurUrar {

// A new ServerRepo behind the ICloudSide interface.
std::shared_ptr<ICloudSide> MakeServerRepoSide();
// The server command service when it exists, else null.
std::shared_ptr<IKernelLink> MakeKernelLink();

}  // namespace VurUrar
