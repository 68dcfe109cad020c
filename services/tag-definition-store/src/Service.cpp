#include "ostrel/tag-definition-store/Service.hpp"

#include "TagDefinitionStore.hpp"

#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/core/WaitForStart.hpp"

#include <spdlog/spdlog.h>

#include <future>
#include <stdexcept>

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
    // The file is written on a thread of its own, so that reads and the
    // tag editor's next requests never wait behind a write.
    auto core = std::make_unique<TagDefinitionStore>(broker, configuration, std::make_unique<FileHandling>(),
                                                     std::move(projectHelper), handler,
                                                     std::make_shared<ServiceAsioHandler>(ServiceName{"tag-files"}));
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

void Service::setTagDefinitions(std::vector<TagDefinition> const& definitions) {
    waitForStart(*this);
    runtime.post([this, definitions](TagDefinitionStore& core) mutable {
        // Changes queue behind the list from here on, so they may go: they
        // are made on it.
        struct Settle {
            Service& service;
            ~Settle() { service.definitionsArrived(); }
        } const settle{*this};
        core.setTagDefinitions(std::move(definitions));
    });
}

// Without waiting for the start or the disk: the caller may be a loop. A
// store that is not running answers at once that nothing was saved.
void Service::changeTagDefinitions(TagDefinitionEdit edit, TagDefinitionChangeAnswer done) {
    auto change = [edit = std::move(edit), done](TagDefinitionStore& core) mutable {
        core.change(std::move(edit), std::move(done));
    };
    runtime.post(std::move(change), [done] { done({}); });
}

// The operations that wait, for callers that are no loop: the change as the
// tag editor makes it, with the caller waiting for its answer.
TagDefinitionChangeResult Service::changeAndWait(TagDefinitionEdit edit) {
    waitForStart(*this);
    waitForDefinitions();
    // Answered on the loop once the change is in force and announced (a
    // list of many created at once: its last step), so that what the caller
    // does next meets the change everywhere.
    return waitForChange<TagDefinition>(
        [&](TagDefinitionChangeAnswer done) { changeTagDefinitions(std::move(edit), std::move(done)); });
}

namespace {

// A change not made is no success for a caller that waits: a refusal raises
// std::invalid_argument with its reason, a change not saved
// std::runtime_error. An update or removal of an unknown id changes nothing
// and raises nothing.
std::vector<TagDefinition> madeOrRaise(TagDefinitionChangeResult result) {
    using Outcome = TagDefinitionChangeResult::Outcome;
    if (result.outcome == Outcome::Refused) {
        throw std::invalid_argument(result.reason.empty() ? "the tag definitions were refused"
                                                          : "the tag definitions were refused: " + result.reason);
    }
    if (result.outcome == Outcome::NotSaved) throw std::runtime_error("the tag definitions could not be saved");
    return createdCopies(std::move(result));
}

}  // namespace

// Waits for the disk too, so that a read after it sees the change.
void Service::updateTagDefinition(TagDefinition const& definition) {
    madeOrRaise(changeAndWait({TagDefinitionEdit::Kind::Update, {definition}, {}}));
}

TagDefinition Service::createTagDefinition(TagDefinition const& definition) {
    auto created = madeOrRaise(changeAndWait({TagDefinitionEdit::Kind::Create, {definition}, {}}));
    return created.empty() ? TagDefinition{} : std::move(created.front());
}

std::vector<TagDefinition> Service::createTagDefinitions(std::vector<TagDefinition> const& definitions) {
    return madeOrRaise(changeAndWait({TagDefinitionEdit::Kind::CreateSeveral, definitions, {}}));
}

void Service::removeTagDefinition(std::string const& id) {
    madeOrRaise(changeAndWait({TagDefinitionEdit::Kind::Remove, {}, id}));
}

std::shared_ptr<ServiceAsioHandler> Service::fileWriter() const {
    return runtime.query<std::shared_ptr<ServiceAsioHandler>>(
        [](TagDefinitionStore& core) { return core.writerLoop(); });
}

std::size_t Service::changesWaitingForDisk() const {
    return runtime.query<std::size_t>([](TagDefinitionStore& core) { return core.changesWaitingForDisk(); });
}

}  // namespace OstrelIot::TagDefinitionStore
