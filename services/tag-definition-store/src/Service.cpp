#include "ostrel/tag-definition-store/Service.hpp"

#include "TagDefinitionStore.hpp"

#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/core/WaitForStart.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::TagDefinitionStore {

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

// The loop may hold the wait's timer, which reaches this object.
Service::~Service() { stop(); }

ConfigurationMap Service::defaultConfig() const {
    return {{TagDefinitionStore::MAX_TAG_ELEMENTS_KEY, DefinitionBounds::DEFAULT_MAX_TAG_ELEMENTS}};
}

void Service::start(ConfigurationMap const& configuration) {
    {
        std::lock_guard lock(definitionsMutex);
        definitionsSettled = false;
    }
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    auto projectHelper = std::make_unique<ProjectHelper>(
        std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(), std::make_unique<DirectoryHelper>());
    auto core = std::make_unique<TagDefinitionStore>(broker, configuration, std::make_unique<FileHandling>(),
                                                     std::move(projectHelper));
    runtime.start(std::move(handler), std::move(core));
}

void Service::stop() {
    runtime.stop();
    // Nobody waits for a list that a stopped store will never take; a change
    // held back would only reach the stopped store, so it is dropped.
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(definitionsMutex);
        definitionsSettled = true;
        dropped.swap(readyForChanges);
    }
    definitionsChanged.notify_all();
}

void Service::definitionsArrived() {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(definitionsMutex);
        definitionsSettled = true;
        ready.swap(readyForChanges);
    }
    definitionsChanged.notify_all();
    for (auto& go : ready) go();
}

void Service::definitionsWaitOver() {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(definitionsMutex);
        if (definitionsSettled) return;
        definitionsSettled = true;
        ready.swap(readyForChanges);
    }
    definitionsChanged.notify_all();
    spdlog::warn("tag-definition-store: No tag definitions of the project after {} s; changes go on without them",
                 DEFINITIONS_WAIT.count());
    for (auto& go : ready) go();
}

void Service::waitForDefinitions() {
    {
        std::unique_lock lock(definitionsMutex);
        if (definitionsChanged.wait_for(lock, DEFINITIONS_WAIT, [this] { return definitionsSettled; })) return;
    }
    definitionsWaitOver();
}

void Service::whenReadyForChanges(std::function<void()> ready) {
    std::unique_lock lock(definitionsMutex);
    auto const loop = runtime.handler();
    if (definitionsSettled || !loop) {
        lock.unlock();
        return ready();
    }
    readyForChanges.push_back(std::move(ready));
    // The first caller of this start sets the bound; the loop, and with it
    // the timer, is replaced at the next start.
    if (readyForChanges.size() == 1) {
        loop->callInContextTimer(std::chrono::milliseconds(DEFINITIONS_WAIT).count(),
                                 [this] { definitionsWaitOver(); });
    }
}

std::size_t Service::changesHeldBack() const {
    std::lock_guard lock(definitionsMutex);
    return readyForChanges.size();
}

bool Service::started() const { return runtime.started(); }

ConfigurationMap Service::currentConfig() const {
    return runtime.query<ConfigurationMap>([](TagDefinitionStore& core) { return core.getConfiguration(); });
}

std::vector<TagDefinition> Service::getTagDefinitions() {
    waitForStart(*this);
    return runtime.query<std::vector<TagDefinition>>([](TagDefinitionStore& core) { return core.getTagDefinitions(); });
}

TagDefinitionList Service::getTagDefinitionList() {
    waitForStart(*this);
    return runtime.query<TagDefinitionList>([](TagDefinitionStore& core) { return core.getTagDefinitionList(); });
}

std::optional<TagDefinition> Service::getTagDefinitionById(std::string const& id) {
    waitForStart(*this);
    return runtime.query<std::optional<TagDefinition>>(
        [&id](TagDefinitionStore& core) { return core.getTagDefinitionById(id); });
}

// A file that cannot be written fails a one-way operation on the service's
// thread after the change is in effect; the loop logs it and goes on.
void Service::setTagDefinitions(std::vector<TagDefinition> const& definitions) {
    waitForStart(*this);
    runtime.post([this, definitions](TagDefinitionStore& core) mutable {
        // Settled also when the list fails to be saved: it is in effect.
        struct Settle {
            Service& service;
            ~Settle() { service.definitionsArrived(); }
        } const settle{*this};
        core.setTagDefinitions(std::move(definitions));
    });
}

void Service::updateTagDefinition(TagDefinition const& definition) {
    waitForStart(*this);
    waitForDefinitions();
    runtime.post([definition](TagDefinitionStore& core) mutable { core.updateTagDefinition(std::move(definition)); });
}

TagDefinition Service::createTagDefinition(TagDefinition const& definition) {
    waitForStart(*this);
    waitForDefinitions();
    return runtime.query<TagDefinition>(
        [&definition](TagDefinitionStore& core) { return core.createTagDefinition(definition); });
}

std::vector<TagDefinition> Service::createTagDefinitions(std::vector<TagDefinition> const& definitions) {
    waitForStart(*this);
    waitForDefinitions();
    return runtime.query<std::vector<TagDefinition>>(
        [&definitions](TagDefinitionStore& core) { return core.createTagDefinitions(definitions); });
}

void Service::removeTagDefinition(std::string const& id) {
    waitForStart(*this);
    waitForDefinitions();
    runtime.post([id](TagDefinitionStore& core) { core.removeTagDefinition(id); });
}

}  // namespace OstrelIot::TagDefinitionStore
