#pragma once

#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/system-state/Reply.hpp"
#include "ostrel/web/Router.hpp"

#include <memory>

namespace OstrelIot::SystemService {

// The open routes: the installation's library information and the
// runtime's version, build and source revision.
class SystemInfoHandling {
public:
    SystemInfoHandling(std::unique_ptr<IDirectoryHelper> directoryHelper, std::unique_ptr<IFileHandling> fileHandling);

    // Both routes are open: no token test.
    void registerHandlers(Web::Router& router);

    // "thirdParty.json" of the shared data folder, read at every request.
    Reply onGetLibraryInfo();
    Reply onGetVersion();

private:
    std::unique_ptr<IDirectoryHelper> directoryHelper;
    std::unique_ptr<IFileHandling> fileHandling;
};

}  // namespace OstrelIot::SystemService
