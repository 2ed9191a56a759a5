// Updates of double grids on the AVX-512 unit, with the bits of the x87
// unit's update: not yet written, so every cell takes the x87 update.
#pragma once

#include "vector_updates.h"

namespace vorn {

template <int Dims, class Count, class Fallback>
VORN_AVX512 int UpdateColourOnVectorUnit(const LaneTables&, const Count*, double*, const double*, const double*,
                                         const double*, const double*, int x, int, Fallback) {
  return x;
}

}  // namespace vorn
