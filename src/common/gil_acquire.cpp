/*
 * Takes the GIL by filling an optional inside taking_gil's callback, not during member
 * initialisation.
 */
#include "common/gil_acquire.hpp"

#include "common/gil_release.hpp"

namespace vt {

GilAcquire::GilAcquire() {
  taking_gil([this] { gil_.emplace(); });
}

}  // namespace vt
