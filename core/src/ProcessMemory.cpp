#include "ostrel/core/ProcessMemory.hpp"

#include <malloc.h>

namespace OstrelIot {

void limitHeapArenas() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace OstrelIot
