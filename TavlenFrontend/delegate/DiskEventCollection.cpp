/*
 * Defines the event collection's constructor and virtual destructor out of line, both defaulted.
 */
#include "TavlenFrontend/delegate/DiskEventCollection.h"

namespace VurUrar {
namespace GUI {

CDiskEventCollection::CDiskEventCollection() = default;
CDiskEventCollection::~CDiskEventCollection() = default;

}  // namespace GUI
}  // namespace VurUrar
