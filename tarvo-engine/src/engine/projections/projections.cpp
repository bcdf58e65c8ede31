#include "engine/projections/projections.hpp"

namespace tarvo_engine::projections {

const Projections& services() {
  static const Projections shared;
  return shared;
}

}  // namespace tarvo_engine::projections
