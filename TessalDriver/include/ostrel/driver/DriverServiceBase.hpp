#pragma once

#include "ostrel/broker/IConnectionConfigurable.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/broker/TagDefinitionCheck.hpp"
#include "ostrel/broker/TagWriteCheck.hpp"
#include "ostrel/broker/ITrustedServerCertificatesConfigurable.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/driver/CertificateReader.hpp"
#include "ostrel/driver/DriverBase.hpp"
#include "ostrel/driver/DriverLogger.hpp"
#include "ostrel/driver/MessageBuffer.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace OstrelIot {

// "bufferTime" of a driver service's configuration: the message buffer's
// pause in ms, 100 when missing or unusable.
std::int32_t readBufferTime(ConfigurationMap const& configuration);

// Hosts a driver as a service. Each start builds a new run: the driver, its
// logger, its message buffer thread and its bridge; stop ends and destroys
// it. While not started the service keeps the last definitions and
// connections it was sent and applies them at the next start; everything
// else answers nothing, false or empty. The service has no thread of its
// own: every operation runs on its caller's thread.
//
// Locking:
//  - `serviceMutex` guards `driverBase` and the pending definitions and
//    connections. Writes, definitions events and connection calls hold it
//    while they call the bridge, so no call can reach a bridge that stop()
//    is taking away. It is never held while a bridge starts or is destroyed:
//    a start waits for the definition store's thread, which may at the same
//    moment be delivering a definitions event here and need this mutex; a
//    destruction joins the driver thread.
//  - `lifecycleMutex` serialises start, stop, the certificate operations and
//    the import, the operations that start, stop or use the bridge for a long
//    time without `serviceMutex`, so that none of them sees the bridge
//    destroyed under it.
//  - Lock order: lifecycleMutex, then serviceMutex, then the bridge's own.
template <class TDriver>
class DriverServiceBase : public ServiceBase,
                          public ITagService,
                          public ITagWriteCheck,
                          public ITagDefinitionCheck,
                          public IConnectionConfigurable,
                          public TagDefinitionListHandler,
                          public ITrustedServerCertificatesConfigurable {
public:
    ~DriverServiceBase() override { stopRun(); }

    void start(ConfigurationMap const& configuration) override {
        std::lock_guard lifecycle(lifecycleMutex);
        auto const name = serviceName();
        auto logger = std::make_shared<DriverLogger>(name);
        auto bridge =
            std::make_unique<DriverBase>(DriverName{name}, configuration, createDriver(logger),
                                         std::make_unique<MessageBuffer>(name, readBufferTime(configuration), broker),
                                         broker, std::make_unique<DirectoryHelper>(), std::make_unique<FileHandling>(),
                                         std::make_unique<CertificateReader>(name));
        bridge->start();

        std::unique_ptr<DriverBase> previous;
        {
            std::lock_guard lock(serviceMutex);
            previous = std::exchange(driverBase, std::move(bridge));
            stoppedOwnTags.clear();
            if (pendingTagDefinitions && !pendingTagDefinitions->empty()) {
                driverBase->tagDefinitionListUpdated(pendingTagDefinitions);
                pendingTagDefinitions.reset();
            }
            if (!pendingConnections.empty()) {
                driverBase->setConnections(pendingConnections);
                pendingConnections.clear();
            }
        }
    }

    void stop() override { stopRun(); }

    bool started() const override {
        std::lock_guard lock(serviceMutex);
        return driverBase != nullptr;
    }

    std::string moduleName() const override { return "Driver"; }

    ConfigurationMap currentConfig() const override {
        std::lock_guard lock(serviceMutex);
        return driverBase ? driverBase->getConfiguration() : ConfigurationMap{};
    }

    Connections getCurrentConnections() override {
        std::lock_guard lock(serviceMutex);
        return driverBase ? driverBase->getConnections() : Connections{};
    }

    void setConnections(Connections connections) override {
        std::lock_guard lock(serviceMutex);
        if (!driverBase) {
            pendingConnections = std::move(connections);
            return;
        }
        driverBase->setConnections(connections);
    }

    // The session tells writers apart in the driver's queue of writes.
    void writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index,
                  std::optional<std::uint64_t> sessionId) override {
        writeTags({WriteTagRequest{tagId, value, index, sessionId, TagWriter::System}});
    }

    // A stopped driver takes nothing, and refuses nothing either: the
    // order may be for another target's tags.
    bool writeTags(std::vector<WriteTagRequest> const& requests) override {
        std::lock_guard lock(serviceMutex);
        return !driverBase || driverBase->writeTags(requests);
    }

    // A stopped driver writes nothing: a write to a tag it served is not
    // done, and its writer hears so rather than "written".
    WriteVerdict checkWrite(WriteTagRequest const& request) override {
        std::lock_guard lock(serviceMutex);
        if (driverBase) return driverBase->checkWrite(request);
        if (stoppedOwnTags.count(request.id) != 0) {
            return {fmt::format("cannot be written now: {} is stopped", serviceName()), std::nullopt};
        }
        return {};
    }

    // A stopped driver refuses nothing: its definitions are checked once
    // it runs, as those of the project are.
    std::optional<std::string> refusedDefinition(TagDefinition const& definition) override {
        std::lock_guard lock(serviceMutex);
        return driverBase ? driverBase->refusedDefinition(definition) : std::nullopt;
    }

    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override {
        std::lock_guard lock(serviceMutex);
        if (driverBase) {
            driverBase->tagDefinitionListUpdated(definitions);
        } else {
            pendingTagDefinitions = definitions;
        }
    }

    bool addPEMCertificate(PEMCertificateInformation& certificate) override {
        std::lock_guard lifecycle(lifecycleMutex);
        auto* bridge = currentBridge();
        return bridge && bridge->addPEMCertificate(certificate);
    }

    bool removePEMCertificate(std::string const& name) override {
        std::lock_guard lifecycle(lifecycleMutex);
        auto* bridge = currentBridge();
        return bridge && bridge->removePEMCertificate(name);
    }

    std::vector<PEMCertificateInformation> getPEMCertificates() override {
        std::lock_guard lifecycle(lifecycleMutex);
        auto* bridge = currentBridge();
        return bridge ? bridge->getPEMCertificates() : std::vector<PEMCertificateInformation>{};
    }

    bool hasImport() override {
        std::lock_guard lock(serviceMutex);
        return driverBase && driverBase->hasImport();
    }

    // An import may talk to a device for a while: it holds only the
    // lifecycle lock, so writes and values go on meanwhile.
    std::vector<TagDefinition> import(std::string const& content) override {
        std::lock_guard lifecycle(lifecycleMutex);
        auto* bridge = currentBridge();
        return bridge ? bridge->import(content) : std::vector<TagDefinition>{};
    }

protected:
    // The driver of a new run; a seam for tests and measurements.
    virtual std::unique_ptr<IDriver> createDriver(std::shared_ptr<IDriverLogger> logger) {
        return std::make_unique<TDriver>(std::move(logger));
    }

private:
    // Only with lifecycleMutex held, which keeps the bridge alive.
    DriverBase* currentBridge() {
        std::lock_guard lock(serviceMutex);
        return driverBase.get();
    }

    void stopRun() {
        std::lock_guard lifecycle(lifecycleMutex);
        std::unique_ptr<DriverBase> bridge;
        auto ownTags = driverBase ? driverBase->ownTagIds() : std::unordered_set<std::string>{};
        {
            std::lock_guard lock(serviceMutex);
            bridge = std::move(driverBase);
            if (bridge) stoppedOwnTags = std::move(ownTags);
        }
        // Destroyed outside serviceMutex: it joins the driver and buffer threads.
        bridge.reset();
    }

    std::mutex lifecycleMutex;
    mutable std::mutex serviceMutex;
    std::unique_ptr<DriverBase> driverBase;
    Connections pendingConnections;
    // A share of the last list received while not started.
    TagDefinitionList pendingTagDefinitions;
    // The tags the driver served when it was stopped, until it starts again.
    std::unordered_set<std::string> stoppedOwnTags;
};

}  // namespace OstrelIot
