// Each service built as a loadable module publishes its factory the way a
// loader looks for it: under the alias "createService", in the "boostdll"
// section.
#include "ostrel/core/IService.hpp"

#include <boost/dll/import.hpp>
#include <boost/dll/library_info.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// library_info looks the symbols up in the module file without loading it, so the section check
// stands apart from the import that follows.
TEST(ServiceModules, PublishTheirFactoryUnderTheAliasCreateService) {
    struct Module {
        char const* file;
        std::string service;
    };
    std::vector<Module> const modules{
        {OSTREL_TAG_CACHE_MODULE, "tag-cache"},
        {OSTREL_TAG_DEFINITION_STORE_MODULE, "tag-definition-store"},
        {OSTREL_TESSAL_WEBSERVER_MODULE, "tessal-webserver"},
        {OSTREL_DRIVER_MODBUS_MODULE, "driver-modbus"},
        {OSTREL_USER_MANAGEMENT_MODULE, "user-management"},
        {OSTREL_PROJECT_STREAMER_MODULE, "project-streamer"},
    };
    for (auto const& module : modules) {
        SCOPED_TRACE(module.file);
        boost::dll::library_info info(module.file);
        auto const symbols = info.symbols("boostdll");
        // Exactly 1 rules out both a module without the alias and one that lists it twice.
        EXPECT_EQ(std::count(symbols.begin(), symbols.end(), "createService"), 1);

        // The imported function object keeps the module loaded. It is declared before service, so
        // service is destroyed first, while the code of its destructor is still mapped.
        auto create = boost::dll::import_alias<std::shared_ptr<OstrelIot::IService>()>(module.file, "createService");
        auto service = create();
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->serviceName(), module.service);
        // Creating a service must not start it; that is left to whoever loads it.
        EXPECT_FALSE(service->started());
    }
}
