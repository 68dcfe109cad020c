// The service as a loadable module: a loader that opens the library finds
// the factory under the alias "createService".
#include "ostrel/tag-editor-webserver/Service.hpp"

#include <boost/dll/alias.hpp>

BOOST_DLL_ALIAS(OstrelIot::TagEditorWebserver::Service::create, createService)
