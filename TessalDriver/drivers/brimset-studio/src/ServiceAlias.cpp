// The service as a loadable module: a loader that opens the library finds
// the factory under the alias "createService".
#include "ostrel/brimset-studio/Service.hpp"

#include <boost/dll/alias.hpp>

BOOST_DLL_ALIAS(OstrelIot::DriverBrimsetStudio::Service::create, createService)
