#include "TagDefinitionStore.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/TagTextBounds.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace OstrelIot::TagDefinitionStore {

TagDefinitionStore::TagDefinitionStore(std::shared_ptr<IBroker> const& broker, ConfigurationMap configuration,
                                       std::unique_ptr<IFileHandling> fileHandling,
                                       std::unique_ptr<IProjectHelper> projectHelper,
                                       std::shared_ptr<ServiceAsioHandler> owner,
                                       std::shared_ptr<ServiceAsioHandler> writer)
    : configuration(std::move(configuration)),
      maxElements(ConfigurationHelper::readNumberDefault<std::uint64_t>(this->configuration, MAX_TAG_ELEMENTS_KEY,
                                                                        DefinitionBounds::DEFAULT_MAX_TAG_ELEMENTS)),
      definitionsUpdated(broker ? broker->getTagDefinitionsUpdatedHandler() : nullptr),
      definitionUpdatedDetail(broker ? broker->getTagDefinitionUpdatedDetailHandler() : nullptr),
      fileHandling(std::move(fileHandling)),
      projectHelper(std::move(projectHelper)),
      runtimeFile(this->projectHelper->getCurrentProjectDirectory() / RUNTIME_FILE_NAME),
      owner(owner),
      changes(std::move(owner), std::move(writer), "tag-definition-store", MAX_WAITING_CHANGES) {}

namespace {

bool idBefore(TagDefinition const& a, TagDefinition const& b) { return a.id < b.id; }

// False when `fn` raised, which is logged as `what` failing.
bool guarded(std::function<void()> const& fn, char const* what) noexcept {
    try {
        fn();
        return true;
    } catch (std::exception const& error) {
        spdlog::error("tag-definition-store: {} failed: {}", what, cutForLog(error.what()));
    } catch (...) {
        spdlog::error("tag-definition-store: {} failed", what);
    }
    return false;
}

}  // namespace

// The definitions go with the store: a change saved but not yet taken in
// would only announce a list that nobody will hold. It is still answered as
// saved, as is one whose announcement the stopped loop never made: both are
// on disk, and their callers must not try them again.
TagDefinitionStore::~TagDefinitionStore() {
    stopping = true;
    changes.stop();
    for (auto& waiting : announcing) {
        if (waiting.answer) guarded(waiting.answer, "The answer of a change");
    }
}

// The list becomes the one the services share; the store finds its
// definitions through pointers in id order, not through a sorted copy.
void TagDefinitionStore::adopt(Indexed made) {
    published = std::move(made.list);
    byId = std::move(made.byId);
    elements = made.held.elements;
    defaultBytes = made.held.defaultBytes;
    textBytes = made.held.textBytes;
}

// The order the store reads is the one the list carries to every
// subscriber's index: made once, here, instead of once per holder.
TagDefinitionStore::Indexed TagDefinitionStore::indexed(std::vector<TagDefinition> definitions) {
    Indexed made;
    auto const list = TagDefinitionIndex::indexed(std::move(definitions));
    made.list = list.share();
    made.byId = list.order();
    for (auto const* definition : *made.byId) made.held += Room::of(*definition);
    return made;
}

TagDefinitionStore::Room TagDefinitionStore::Room::of(TagDefinition const& definition) {
    return {DefinitionBounds::elementCount(definition), TagTextBounds::defaultBytes(definition),
            DefinitionBounds::textBytes(definition)};
}

TagDefinitionStore::Room& TagDefinitionStore::Room::operator+=(Room const& other) {
    elements += other.elements;
    defaultBytes += other.defaultBytes;
    textBytes += other.textBytes;
    return *this;
}

void TagDefinitionStore::requireRoom(Room added, Room removed) const {
    if (elements - std::min(removed.elements, elements) + added.elements > maxElements) {
        throw std::invalid_argument(
            fmt::format("the tags would hold more than {} elements (\"{}\")", maxElements, MAX_TAG_ELEMENTS_KEY));
    }
    if (defaultBytes - std::min(removed.defaultBytes, defaultBytes) + added.defaultBytes >
        TagTextBounds::MAX_ALL_DEFAULT_BYTES) {
        throw std::invalid_argument(fmt::format("the default texts of all tags would take more than {} bytes",
                                                TagTextBounds::MAX_ALL_DEFAULT_BYTES));
    }
    if (textBytes - std::min(removed.textBytes, textBytes) + added.textBytes > DefinitionBounds::MAX_ALL_TEXT_BYTES) {
        throw std::invalid_argument(
            fmt::format("the names, ids and driver parameters of all tags would take more "
                        "than {} bytes",
                        DefinitionBounds::MAX_ALL_TEXT_BYTES));
    }
}

std::vector<TagDefinition> TagDefinitionStore::inIdOrder() const {
    std::vector<TagDefinition> list;
    list.reserve(byId->size());
    for (auto const* definition : *byId) list.push_back(*definition);
    return list;
}

TagDefinitionStore::Index::const_iterator TagDefinitionStore::lowerBound(std::string const& id) const {
    return std::lower_bound(
        byId->begin(), byId->end(), id,
        [](TagDefinition const* definition, std::string const& key) { return definition->id < key; });
}

TagDefinitionStore::Index::const_iterator TagDefinitionStore::findById(std::string const& id) const {
    auto const found = lowerBound(id);
    return found != byId->end() && (*found)->id == id ? found : byId->end();
}

std::vector<TagDefinition> TagDefinitionStore::getTagDefinitions() const { return inIdOrder(); }

std::optional<TagDefinition> TagDefinitionStore::getTagDefinitionById(std::string const& id) const {
    auto const found = findById(id);
    if (found == byId->end()) return std::nullopt;
    return **found;
}

void TagDefinitionStore::setTagDefinitions(std::vector<TagDefinition> list) {
    std::uint64_t total = 0;
    std::uint64_t defaultTotal = 0;
    std::uint64_t textTotal = 0;
    auto notRun = std::make_shared<std::vector<TagDefinition>>();
    auto const leaveOut = [this, &notRun](TagDefinition const& definition, std::string const& reason) {
        if (auto const note = leftOutLines.admit("left out")) {
            spdlog::error(
                "tag-definition-store: Tag {} (id {}) is left out: {}; it stays in the runtime file and is taken "
                "in by a start that admits it{}",
                quotedForLog(definition.name), quotedForLog(definition.id), reason, *note);
        }
        notRun->push_back(definition);
        return true;
    };
    // Of a repeated id the first definition counts, and the others go here,
    // before anyone sees them: the services, the drivers and the runtime
    // file then all hold the same definition of each id. One line per id.
    std::unordered_map<std::string, bool> seen;
    seen.reserve(list.size());
    std::erase_if(list, [&](TagDefinition const& definition) {
        auto const [entry, first] = seen.try_emplace(definition.id, false);
        if (!first) {
            if (!entry->second) {
                entry->second = true;
                if (auto const note = leftOutLines.admit("repeated id")) {
                    spdlog::warn(
                        "tag-definition-store: Tag id {} is repeated; its first definition counts and the others "
                        "are left out{}",
                        quotedForLog(definition.id), *note);
                }
            }
            return true;
        }
        if (auto const reason = DefinitionBounds::fault(definition); !reason.empty())
            return leaveOut(definition, reason);
        auto const count = DefinitionBounds::elementCount(definition);
        if (total + count > maxElements) {
            return leaveOut(definition, fmt::format("the tags before it hold {} elements, and all tags together at "
                                                    "most {} (\"{}\")",
                                                    total, maxElements, MAX_TAG_ELEMENTS_KEY));
        }
        auto const bytes = TagTextBounds::defaultBytes(definition);
        if (defaultTotal + bytes > TagTextBounds::MAX_ALL_DEFAULT_BYTES) {
            return leaveOut(definition, fmt::format("its default text takes {} bytes in its elements, and the default "
                                                    "texts of all tags together at most {} bytes",
                                                    bytes, TagTextBounds::MAX_ALL_DEFAULT_BYTES));
        }
        auto const texts = DefinitionBounds::textBytes(definition);
        if (textTotal + texts > DefinitionBounds::MAX_ALL_TEXT_BYTES) {
            return leaveOut(definition, fmt::format("its names, id and driver parameters take {} bytes, and those of "
                                                    "all tags together at most {} bytes",
                                                    texts, DefinitionBounds::MAX_ALL_TEXT_BYTES));
        }
        total += count;
        defaultTotal += bytes;
        textTotal += texts;
        return false;
    });
    // In force as soon as its turn comes, and announced, before it is saved
    // and also when it cannot be: the running system needs its tags more
    // than the file (which then keeps the list before). Reads after it see
    // it, as the host's start expects.
    auto const decided = indexed(std::move(list));
    changes.enqueue(
        [this, decided, kept = KeptList(std::move(notRun))] {
            adopt(decided);
            leftOut = kept;
            announce(
                [this] {
                    publishAll();
                    return true;
                },
                {});
            ChangesOnDisk::Change change;
            change.write = [&fileHandling = *fileHandling, path = runtimeFile, decided = decided.list, kept] {
                writeDefinitionsToFile(fileHandling, path, decided, *kept);
            };
            return std::optional(std::move(change));
        },
        [] { spdlog::error("tag-definition-store: The project's tag definitions were not taken"); });
}

void TagDefinitionStore::change(TagDefinitionEdit edit, TagDefinitionChangeAnswer done) {
    done = inTurn(std::move(done));
    // Unmade also when no id can be made (no entropy).
    changes.enqueue([this, edit = std::move(edit), done]() mutable { return decide(edit, done); },
                    [done] { done({}); });
}

// A caller may act on the change as soon as it has the answer (the tag
// editor's client writes the tag it has just created): the answer waits
// behind the change's announcement, and behind those of the changes before
// it, so that answers also keep the order of the changes. On the loop.
TagDefinitionChangeAnswer TagDefinitionStore::inTurn(TagDefinitionChangeAnswer done) {
    return [this, done = std::move(done)](TagDefinitionChangeResult result) {
        // Shared, not copied: a created list may hold a hundred thousand.
        auto answer = [done, result = std::make_shared<TagDefinitionChangeResult>(std::move(result))] {
            done(std::move(*result));
        };
        announce({}, std::move(answer));
    };
}

// Decided on the definitions as the changes before left them; the change is
// made on a copy, which is saved before the store takes it.
std::optional<ChangesOnDisk::Change> TagDefinitionStore::decide(TagDefinitionEdit& edit,
                                                                TagDefinitionChangeAnswer& done) {
    using Outcome = TagDefinitionChangeResult::Outcome;
    using Kind = TagDefinitionEdit::Kind;
    // The caller of a create learns why from its answer; a change is named.
    auto const refuse = [&done](TagDefinition const* changed, std::string const& reason) {
        if (changed) {
            spdlog::warn("tag-definition-store: Change of tag {} (id {}) refused: {}", quotedForLog(changed->name),
                         quotedForLog(changed->id), reason);
        }
        done({Outcome::Refused, {}, reason});
        return std::optional<ChangesOnDisk::Change>();
    };
    TagDefinitionChangeResult result{Outcome::Done, {}, {}};
    if (edit.kind == Kind::Remove || edit.kind == Kind::Update) {
        auto const& id = edit.kind == Kind::Remove ? edit.id : updatedId(edit);
        auto const found = findById(id);
        if (found == byId->end()) {
            done({Outcome::Unknown, {}, {}});
            return std::nullopt;
        }
        // A body the web server could not read, for a tag that exists.
        if (edit.refusal) {
            done({Outcome::Refused, {}, std::move(*edit.refusal)});
            return std::nullopt;
        }
        if (edit.kind == Kind::Update && edit.definitions.size() != 1) return refuse(nullptr, "not one definition");
        auto const position = static_cast<std::size_t>(found - byId->begin());
        // The copy with the change is made on the writer's thread, from the
        // list in force now: the next change is decided only after it.
        auto copy = [inForce = published, order = byId, position](TagDefinition const* replacement) {
            std::vector<TagDefinition> changed;
            changed.reserve(order->size());
            for (std::size_t at = 0; at < order->size(); ++at) {
                if (at != position) {
                    changed.push_back(*(*order)[at]);
                } else if (replacement) {
                    changed.push_back(*replacement);
                }
            }
            return indexed(std::move(changed));
        };
        if (edit.kind == Kind::Remove) {
            result.definitions.push_back(**found);
            auto announce = [this, removed = result.definitions.front()] {
                publishAll();
                publishDetail(TagDefinitionUpdateType::Removed, removed);
            };
            return saveThenTakeIn([copy] { return copy(nullptr); }, std::move(announce), std::move(done),
                                  std::move(result));
        }
        auto const& definition = edit.definitions.front();
        try {
            DefinitionBounds::require(definition);
            requireRoom(Room::of(definition), Room::of(**found));
        } catch (std::invalid_argument const& error) {
            return refuse(&definition, error.what());
        }
        result.definitions.push_back(definition);
        auto announce = [this, definition] {
            publishAll();
            publishDetail(TagDefinitionUpdateType::Updated, definition);
        };
        return saveThenTakeIn([copy, definition] { return copy(&definition); }, std::move(announce), std::move(done),
                              std::move(result));
    }
    if (edit.kind == Kind::Create && edit.definitions.size() != 1) return refuse(nullptr, "not one definition");
    return create(std::move(edit), std::move(done));
}

// A create is checked, given its ids, merged into the definitions in force
// and indexed on the writer's thread, with its file: for a list of a hundred
// thousand definitions that is a second's work, which on the loop would hold
// every read and change. The list in force and its totals are read there as
// the loop holds them now: the next change is decided, and any change taken
// in, only after this one's write. The loop then only swaps the made list in.
ChangesOnDisk::Change TagDefinitionStore::create(TagDefinitionEdit edit, TagDefinitionChangeAnswer done) {
    struct Making {
        std::vector<TagDefinition> created;
        // Each created definition in the made list, in the order created:
        // what the announcement's steps publish and the answer gives, so
        // that `created` goes once the made list holds its copies.
        std::vector<TagDefinition const*> inMade;
        // The bound passed, or empty.
        std::string refused;
        Indexed made;
    };
    auto making = std::make_shared<Making>();
    making->created = std::move(edit.definitions);
    bool const several = edit.kind == TagDefinitionEdit::Kind::CreateSeveral;
    ChangesOnDisk::Change change;
    change.write = [this, making, inForce = published, order = byId, &fileHandling = *fileHandling, path = runtimeFile,
                    kept = leftOut] {
        auto& created = making->created;
        Room added;
        try {
            for (auto const& definition : created) added += Room::of(DefinitionBounds::require(definition));
            requireRoom(added, {});
        } catch (std::invalid_argument const& error) {
            making->refused = error.what();
            return;
        }
        std::vector<TagDefinition const*> newOrder;
        newOrder.reserve(created.size());
        for (auto& definition : created) {
            definition.id = generateTagDefId();
            newOrder.push_back(&definition);
        }
        std::sort(newOrder.begin(), newOrder.end(),
                  [](TagDefinition const* a, TagDefinition const* b) { return idBefore(*a, *b); });
        // One pass over both, each in id order; inserting each new one into
        // the list in place would move the definitions after it, every one
        // of them, for every one created.
        std::vector<TagDefinition> changed;
        changed.reserve(order->size() + newOrder.size());
        auto old = order->begin();
        for (auto const* definition : newOrder) {
            for (; old != order->end() && (*old)->id < definition->id; ++old) changed.push_back(**old);
            // A new id that is taken already replaces the definition, as a
            // store by id does.
            if (old != order->end() && (*old)->id == definition->id) ++old;
            changed.push_back(*definition);
        }
        for (; old != order->end(); ++old) changed.push_back(**old);
        making->made = indexed(std::move(changed));
        auto const& madeById = *making->made.byId;
        making->inMade.reserve(created.size());
        for (auto const& definition : created) {
            making->inMade.push_back(
                *std::lower_bound(madeById.begin(), madeById.end(), definition.id,
                                  [](TagDefinition const* made, std::string const& id) { return made->id < id; }));
        }
        created = std::vector<TagDefinition>();
        try {
            writeDefinitionsToFile(fileHandling, path, making->made.list, *kept);
        } catch (FileTooLarge const& error) {
            // Answered as refused by the take-in, which runs after this.
            making->refused = error.what();
            throw;
        }
    };
    change.takeIn = [this, making, several, done = std::move(done)](bool written) {
        using Outcome = TagDefinitionChangeResult::Outcome;
        if (!making->refused.empty()) return done({Outcome::Refused, {}, making->refused});
        if (!written) return done({});
        // The answer's pointers are into the made list, which it holds.
        TagDefinitionChangeResult result{Outcome::Done, {}, {}, making->inMade, making->made.list};
        if (stopping) return done(std::move(result));
        // The steps' pointers are into this list, which they hold.
        adopt(std::move(making->made));
        // One definition: the list, then the detail; several: each detail,
        // then the list once.
        auto next = std::make_shared<std::size_t>(0);
        announce(
            [this, making, several, next, list = published] {
                auto const& created = making->inMade;
                if (!several && *next == 0 && definitionsUpdated) definitionsUpdated->tagDefinitionListUpdated(list);
                auto const end = std::min(created.size(), *next + DETAILS_PER_STEP);
                for (; *next < end; ++*next) publishDetail(TagDefinitionUpdateType::Created, *created[*next]);
                if (*next < created.size()) return false;
                if (several && definitionsUpdated) definitionsUpdated->tagDefinitionListUpdated(list);
                return true;
            },
            {});
        done(std::move(result));
    };
    return change;
}

ChangesOnDisk::Change TagDefinitionStore::saveThenTakeIn(std::function<Indexed()> make, std::function<void()> announce,
                                                         TagDefinitionChangeAnswer done,
                                                         TagDefinitionChangeResult result) {
    ChangesOnDisk::Change change;
    // Why the file would pass the bound it is read back with: set on the
    // writer's thread before the take-in is queued, as is the list made.
    auto refused = std::make_shared<std::string>();
    auto made = std::make_shared<Indexed>();
    change.write = [&fileHandling = *fileHandling, path = runtimeFile, make = std::move(make), made, kept = leftOut,
                    refused] {
        *made = make();
        try {
            writeDefinitionsToFile(fileHandling, path, made->list, *kept);
        } catch (FileTooLarge const& error) {
            *refused = error.what();
            throw;
        }
    };
    change.takeIn = [this, made, announce = std::move(announce), done = std::move(done), result = std::move(result),
                     refused](bool written) mutable {
        using Outcome = TagDefinitionChangeResult::Outcome;
        if (!refused->empty()) return done({Outcome::Refused, {}, *refused});
        if (!written) return done({});
        if (!stopping) {
            adopt(std::move(*made));
            this->announce(
                [announce] {
                    announce();
                    return true;
                },
                {});
        }
        done(std::move(result));
    };
    return change;
}

void TagDefinitionStore::announce(std::function<bool()> step, std::function<void()> answer) {
    announcing.push_back({std::move(step), std::move(answer)});
    if (!turnAhead) announceSteps();
}

// A step runs subscribers' and drivers' code on this thread; one that raises
// (a subscriber out of memory) costs its own change's announcement, never
// those after it: the change is logged and passed over.
void TagDefinitionStore::announceSteps() {
    turnAhead = true;
    bool queued = false;
    // Whatever leaves this turn early, the next announcement starts the
    // steps again.
    struct Restart {
        bool& turnAhead;
        bool const& queued;
        ~Restart() {
            if (!queued) turnAhead = false;
        }
    } const restart{turnAhead, queued};
    while (!announcing.empty() && !stopping) {
        auto& front = announcing.front();
        bool over = true;
        if (front.step) guarded([&] { over = front.step(); }, "The announcement of a change");
        if (!over) {
            if (!owner) continue;
            owner->callInContext([this] { announceSteps(); });
            queued = true;
            return;
        }
        auto answer = std::move(front.answer);
        announcing.pop_front();
        if (answer) guarded(answer, "The answer of a change");
    }
}

std::string TagDefinitionStore::generateTagDefId() {
    boost::uuids::uuid id;
    if (::getentropy(id.data, sizeof id.data) != 0) throw std::runtime_error("getentropy");
    id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
    id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return boost::uuids::to_string(id);
}

void TagDefinitionStore::publishAll() const {
    if (definitionsUpdated) definitionsUpdated->tagDefinitionListUpdated(published);
}

void TagDefinitionStore::publishDetail(TagDefinitionUpdateType type, TagDefinition const& definition) const {
    if (definitionUpdatedDetail) definitionUpdatedDetail->tagDefinitionUpdatedDetail(type, definition);
}

// Null rather than an empty list: the host reads a runtime file without
// definitions as absent and falls back to the project's designer tags.
// Written one record at a time: with ten thousand tags the whole tree and
// its text would take tens of megabytes at once.
// The definitions in force first, then those left out, each in id order:
// the next start admits in the file's order, so the tags in force stay in
// force, and those left out follow as far as the bounds then reach.
void TagDefinitionStore::writeDefinitionsToFile(IFileHandling const& fileHandling, std::filesystem::path const& path,
                                                TagDefinitionList const& definitions,
                                                std::vector<TagDefinition> const& kept) {
    Index inOrder;
    inOrder.reserve(definitions->size() + kept.size());
    auto const inIds = [&inOrder](std::vector<TagDefinition> const& list) {
        auto const first = inOrder.size();
        for (auto const& definition : list) inOrder.push_back(&definition);
        std::stable_sort(inOrder.begin() + static_cast<std::ptrdiff_t>(first), inOrder.end(),
                         [](TagDefinition const* a, TagDefinition const* b) { return idBefore(*a, *b); });
    };
    inIds(*definitions);
    inIds(kept);
    auto next = inOrder.begin();
    writeJsonListWithin(
        fileHandling,
        [&]() -> std::optional<nlohmann::json> {
            if (next == inOrder.end()) return std::nullopt;
            return TagDefinitionConverter::toJson(**next++);
        },
        path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES, "null\n");
}

}  // namespace OstrelIot::TagDefinitionStore
