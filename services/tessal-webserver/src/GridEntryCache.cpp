/*
 * Compiles the grid store once each for alerts and records.
 */
#include "GridEntryCache.hpp"

namespace OstrelIot::TessalWebserver {

template class GridEntryCache<Alert>;
template class GridEntryCache<DmItem>;

}  // namespace OstrelIot::TessalWebserver
