// The connector built as a loadable module publishes its factory where a
// loader looks for it: under the alias "createService".
#include "ostrel/core/IService.hpp"

#include <boost/dll/import.hpp>
#include <boost/dll/library_info.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

TEST(ConnectorModule, PublishesItsFactoryUnderTheAliasCreateService) {
    boost::dll::library_info info(OSTREL_GRPC_CONNECTOR_MODULE);
    auto const symbols = info.symbols("boostdll");
    EXPECT_EQ(std::count(symbols.begin(), symbols.end(), "createService"), 1);

    auto create =
        boost::dll::import_alias<std::shared_ptr<OstrelIot::IService>()>(OSTREL_GRPC_CONNECTOR_MODULE, "createService");
    auto const service = create();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->serviceName(), "grpc-connector");
    EXPECT_FALSE(service->started());
}
