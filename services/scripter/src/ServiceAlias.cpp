// The service as a loadable module: a loader that opens the library finds
// the factory under the alias "createService".
#include "ostrel/scripter/Service.hpp"

#include <boost/dll/alias.hpp>

BOOST_DLL_ALIAS(OstrelIot::Scripter::Service::create, createService)
