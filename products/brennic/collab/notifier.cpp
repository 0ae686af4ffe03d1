/*
 * Defines the virtual destructor out of line, anchoring the interface's vtable here.
 */
#include "products/brennic/collab/notifier.h"

namespace vantri::brennic::collab {

Notifier::~Notifier() = default;

}  // namespace vantri::brennic::collab
