#pragma once

#include "ostrel/broker/ITagDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/core/ChangesOnDisk.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagValue.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {
class IBroker;
}

namespace OstrelIot::TagDefinitionStore {

// The tag definitions of the current project. A change is decided on the
// service's thread, saved to "TagsRuntime.json" in the project folder on the
// writer's thread, and only then made in memory, announced and answered
// (ChangesOnDisk): a change answered as done survives a crash, one that
// cannot be saved changes nothing, and the service's thread answers reads
// while the disk works. The project's list from the host is the exception:
// it is in force also when it cannot be saved, so that a failing disk does
// not keep the running system from its tags. Runs only on the service's
// thread.
//
// The project folder is taken once, when the store is made: the host names
// the next project before it stops the store, and a change still queued then
// belongs to the project the store was started for.
//
// Definitions past the bounds (DefinitionBounds: the size and texts of one
// tag, "maxTagElements" elements and the texts' bytes of all tags together)
// never enter: from a
// project they are left out with an error line naming them, from the tag
// editor they are refused. Left out is not deleted: they stay in the
// runtime file, which wins over the project's at every later start, and a
// start whose bounds admit them takes them in.
class TagDefinitionStore {
public:
    static constexpr char const* RUNTIME_FILE_NAME = "TagsRuntime.json";
    static constexpr char const* MAX_TAG_ELEMENTS_KEY = "maxTagElements";
    // Changes that wait while one is saved: each is bounded as a request of
    // the tag editor, whose connections are limited.
    static constexpr std::size_t MAX_WAITING_CHANGES = 64;
    // Single changes announced in one turn of the loop: a list of many
    // created at once goes to the tag editor in steps of this many, with
    // reads and the next changes served in between.
    static constexpr std::size_t DETAILS_PER_STEP = 256;

    // With loops the file is written on the writer's thread; without
    // (tests) before an operation returns.
    TagDefinitionStore(std::shared_ptr<IBroker> const& broker, ConfigurationMap configuration,
                       std::unique_ptr<IFileHandling> fileHandling, std::unique_ptr<IProjectHelper> projectHelper,
                       std::shared_ptr<ServiceAsioHandler> owner = nullptr,
                       std::shared_ptr<ServiceAsioHandler> writer = nullptr);
    // Stops the writer; a change it saved but the stopped loop never took
    // in is not announced any more.
    ~TagDefinitionStore();
    TagDefinitionStore(TagDefinitionStore const&) = delete;
    TagDefinitionStore& operator=(TagDefinitionStore const&) = delete;

    // In id order.
    std::vector<TagDefinition> getTagDefinitions() const;
    // The list the services were given last: as received from
    // setTagDefinitions, in id order after a single change.
    TagDefinitionList const& getTagDefinitionList() const { return published; }
    std::optional<TagDefinition> getTagDefinitionById(std::string const& id) const;
    // The first of a repeated id is kept and the others are left out with a
    // warning, in the list announced too.
    void setTagDefinitions(std::vector<TagDefinition> definitions);
    // Answers `done` on the loop once the change is saved, in force and
    // announced (all its steps), or failed (see TagDefinitionChangeResult);
    // answers keep the order of the changes. Update and remove of an unknown
    // id change nothing and write nothing. A create ignores the given ids and makes
    // new ones; several make one list event and one write, also when none.
    // One definition past the bounds refuses the whole change.
    void change(TagDefinitionEdit edit, TagDefinitionChangeAnswer done);
    // The writer's thread (for tests, which hold it).
    std::shared_ptr<ServiceAsioHandler> const& writerLoop() const { return changes.writerLoop(); }
    std::size_t changesWaitingForDisk() const { return changes.unanswered(); }

    ConfigurationMap const& getConfiguration() const { return configuration; }

    // A random UUID (version 4) in its 36-character lower-case form.
    static std::string generateTagDefId();

private:
    void publishAll() const;
    // Announcements keep the order of the changes; a step answers whether
    // it is over (false: it goes on in the loop's next turn). `answer` runs
    // once the step is over (or failed); either may be empty.
    void announce(std::function<bool()> step, std::function<void()> answer);
    void announceSteps();
    // `done` as it answers in the order of the announcements.
    TagDefinitionChangeAnswer inTurn(TagDefinitionChangeAnswer done);
    void publishDetail(TagDefinitionUpdateType type, TagDefinition const& definition) const;
    // The file of these definitions, in id order; raises when it cannot be
    // written. On the writer's thread.
    static void writeDefinitionsToFile(IFileHandling const& fileHandling, std::filesystem::path const& path,
                                       TagDefinitionList const& definitions, std::vector<TagDefinition> const& kept);
    std::optional<ChangesOnDisk::Change> decide(TagDefinitionEdit& edit, TagDefinitionChangeAnswer& done);
    ChangesOnDisk::Change create(TagDefinitionEdit edit, TagDefinitionChangeAnswer done);
    using Index = std::vector<TagDefinition const*>;
    std::vector<TagDefinition> inIdOrder() const;
    // The position of the id in `byId`, or where it would go.
    Index::const_iterator lowerBound(std::string const& id) const;
    Index::const_iterator findById(std::string const& id) const;
    // Raises std::invalid_argument when the definitions would hold more
    // than maxElements elements once `added` are added and `removed` gone.
    // The same for the bytes of default texts (TagTextBounds::defaultBytes)
    // and of the other texts (DefinitionBounds::textBytes).
    struct Room {
        std::uint64_t elements = 0;
        std::uint64_t defaultBytes = 0;
        std::uint64_t textBytes = 0;
        static Room of(TagDefinition const& definition);
        Room& operator+=(Room const& other);
    };
    void requireRoom(Room added, Room removed) const;
    // A list with its index and what it holds, made whole before it is
    // taken in: off the loop for a change of the tag editor.
    struct Indexed {
        TagDefinitionList list = makeTagDefinitionList({});
        std::shared_ptr<Index const> byId = std::make_shared<Index const>();
        Room held;
    };
    // `make` runs on the writer's thread, before the file is written: a
    // copy of a hundred thousand definitions on the loop would hold every
    // read and change meanwhile.
    ChangesOnDisk::Change saveThenTakeIn(std::function<Indexed()> make, std::function<void()> announce,
                                         TagDefinitionChangeAnswer done, TagDefinitionChangeResult result);
    // The list made with its order by id (TagDefinitionIndex::indexed),
    // which every subscriber's index then takes as it is.
    static Indexed indexed(std::vector<TagDefinition> definitions);
    void adopt(Indexed made);

    ConfigurationMap const configuration;
    std::uint64_t const maxElements;
    // The elements of the definitions in `byId`, and their default texts'
    // bytes.
    std::uint64_t elements = 0;
    std::uint64_t defaultBytes = 0;
    std::uint64_t textBytes = 0;
    LogRepeatLimiter leftOutLines;
    // Taken once: the broker hands out the same proxy on every call.
    std::shared_ptr<ITagDefinitionUpdatedHandler> const definitionsUpdated;
    std::shared_ptr<ITagDefinitionUpdatedDetailHandler> const definitionUpdatedDetail;
    std::unique_ptr<IFileHandling> const fileHandling;
    std::unique_ptr<IProjectHelper> const projectHelper;
    std::filesystem::path const runtimeFile;
    // Replaced whole on every change, never changed in place: the
    // subscribers share it.
    TagDefinitionList published = makeTagDefinitionList({});
    // Into `published`, in byte-wise id order, each id once (the first of a
    // repeated one): the order of every list handed out or saved. The list
    // carries it.
    std::shared_ptr<Index const> byId = std::make_shared<Index const>();
    // The project's definitions the bounds left out: saved with every
    // change, never in force. Shared with the writes that save them.
    using KeptList = std::shared_ptr<std::vector<TagDefinition> const>;
    KeptList leftOut = std::make_shared<std::vector<TagDefinition> const>();
    bool stopping = false;
    struct Announcement {
        std::function<bool()> step;
        std::function<void()> answer;
    };
    std::deque<Announcement> announcing;
    // A turn of announceSteps runs or is queued on the loop: a new
    // announcement waits for it.
    bool turnAhead = false;
    // Null without loops.
    std::shared_ptr<ServiceAsioHandler> const owner;
    // Last: stops the writer before the file handling goes.
    ChangesOnDisk changes;
};

}  // namespace OstrelIot::TagDefinitionStore
