#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IProjectUpdatedHandler.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/host/IServiceStore.hpp"

#include <atomic>
#include <memory>

namespace OstrelIot::SystemService {

// Project switch and deletion. No service implements them: the proxy queues
// the work on the host's "system" loop, where it runs one step at a time
// with the service store's other work, and returns at once. The caller
// hears through its Done once the change is on disk and the services have
// been started on it, with those that did not start. A deleted project's
// folders are renamed out of reach on the loop and removed on a worker of
// their own: the "system" loop also serves the system-state server, and a
// large project takes seconds to remove.
class BrokerProjectUpdatedHandler : public BrokerServiceBase<IProjectUpdatedHandler, IProjectUpdatedHandler> {
public:
    BrokerProjectUpdatedHandler(std::unique_ptr<IProjectHelper> projectHelper,
                                std::shared_ptr<IServiceStore> serviceStore,
                                std::shared_ptr<ServiceAsioHandler> systemLoop);

    ~BrokerProjectUpdatedHandler() override;
    BrokerProjectUpdatedHandler(BrokerProjectUpdatedHandler const&) = delete;
    BrokerProjectUpdatedHandler& operator=(BrokerProjectUpdatedHandler const&) = delete;

    void onNewProject(std::string const& projectName, Done done) override;
    void onDeleteProject(std::string const& projectName, Done done) override;

private:
    // Shared with the queued steps, which may still wait on the "system"
    // loop when the broker is gone.
    std::shared_ptr<IProjectHelper> projectHelper;
    // Held weakly: the store holds the services, which hold the broker,
    // which holds this; a queued step finds it gone once the host is.
    std::weak_ptr<IServiceStore> serviceStore;
    std::shared_ptr<ServiceAsioHandler> systemLoop;
    // Set at the end: a removal under way stops at its next entry, so that a
    // stop never waits for a large project's files; the start removes the rest.
    std::shared_ptr<std::atomic<bool>> removalStopping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ServiceAsioHandler> folderRemoval;
};

}  // namespace OstrelIot::SystemService
