/*
 * Instantiates the server template for TLS in this translation unit.
 */
#include "detail/ServerImpl.hpp"

namespace OstrelIot::Web {
template class Server<Tls>;
}
