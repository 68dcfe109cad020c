// A change through the tag editor is answered once the file of its service
// holds it ("TagsRuntime.json", "DataLoggerConfigRuntime.json"): with the
// service's writer held, as on a slow disk, the editor answers every other
// request meanwhile, the change's answer waits for the write, changes keep
// their order, and a change that cannot be written answers 500 and changes
// nothing.
#include "EditorServerFixture.hpp"

#include "ostrel/testing/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

namespace OstrelIot::TagEditorWebserver::Testing {
namespace {

using nlohmann::json;
using OstrelIot::Testing::eventually;
namespace fs = std::filesystem;

// Keeps a file writer busy until released (at the latest when it goes out
// of scope): the writes queued behind it wait, as they would for a slow disk.
class HeldWriter {
public:
    explicit HeldWriter(std::shared_ptr<ServiceAsioHandler> const& writer) {
        writer->callInContext([state = state] {
            state->holding = true;
            state->released.wait();
        });
    }
    ~HeldWriter() { release(); }
    HeldWriter(HeldWriter const&) = delete;
    HeldWriter& operator=(HeldWriter const&) = delete;

    bool holding() const { return state->holding; }
    void release() {
        if (!std::exchange(released, true)) state->release.set_value();
    }

private:
    struct State {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> holding{false};
    };
    std::shared_ptr<State> const state = std::make_shared<State>();
    bool released = false;
};

class TagEditorSavedChangesTest : public TagEditorTest {
protected:
    void SetUp() override {
        TagEditorTest::SetUp();
        auto const tag = send("POST", "/api/tagDefinition", numericDefinition("Kept").dump());
        ASSERT_EQ(tag.status, 200);
        tagId = tag.json().at("id").get<std::string>();
        auto const logger = send("POST", "/api/loggerDefinitions", loggerDefinition("", "T1").dump());
        ASSERT_EQ(logger.status, 200);
        loggerId = logger.json().at("id").get<std::string>();
    }

    // Where a change goes: the service that saves it and its file.
    struct Owner {
        std::function<std::shared_ptr<ServiceAsioHandler>()> writer;
        std::function<std::size_t()> waiting;
        fs::path file;
    };
    Owner tags() {
        auto& service = static_cast<TagDefinitionStore::Service&>(*store);
        return {[&service] { return service.fileWriter(); }, [&service] { return service.changesWaitingForDisk(); },
                project() / "TagsRuntime.json"};
    }
    Owner loggers() {
        auto& service = static_cast<DataLogger::Service&>(*logger);
        return {[&service] { return service.fileWriter(); }, [&service] { return service.changesWaitingForDisk(); },
                project() / "DataLoggerConfigRuntime.json"};
    }
    static fs::path project() { return DirectoryHelper().getFolderLocation(OstrelIotDirectory::Projects) / "Plant"; }

    // Every route that changes a file, on the tag and logger made by SetUp;
    // each removal comes after the other changes of its kind.
    struct Route {
        char const* what;
        char const* method;
        std::string path;
        std::string body;
        bool logger;
        // A text the file holds after the change, or, for a removal, no
        // longer holds.
        std::string mark;
        bool removes = false;
    };
    std::vector<Route> routes() const {
        return {
            {"create a tag", "POST", "/api/tagDefinition", numericDefinition("Created").dump(), false, "\"Created\""},
            {"create tags", "POST", "/api/tagDefinition",
             json::array({numericDefinition("ListedA"), numericDefinition("ListedB")}).dump(), false, "\"ListedB\""},
            {"change a tag", "PUT", "/api/tagDefinition/x", numericDefinition("Renamed", tagId).dump(), false,
             "\"Renamed\""},
            {"remove a tag", "DELETE", "/api/tagDefinition/" + tagId, "", false, tagId, true},
            {"create a logger", "POST", "/api/loggerDefinitions", loggerDefinition("", "T7").dump(), true, "\"T7\""},
            {"change a logger", "PUT", "/api/loggerDefinitions/x", loggerDefinition(loggerId, "T9").dump(), true,
             "\"T9\""},
            {"remove a logger", "DELETE", "/api/loggerDefinitions/" + loggerId, "", true, loggerId, true},
        };
    }
    std::future<HttpReply> sendLater(Route const& route) {
        return std::async(std::launch::async, [this, route] {
            return route.body.empty() ? send(route.method, route.path) : send(route.method, route.path, route.body);
        });
    }

    std::string tagId;
    std::string loggerId;
};

TEST_F(TagEditorSavedChangesTest, AChangeIsAnsweredOnceOnDiskWhileTheEditorAnswersOtherRequests) {
    for (auto const& route : routes()) {
        SCOPED_TRACE(route.what);
        auto const owner = route.logger ? loggers() : tags();
        auto const before = OstrelIot::Testing::readTextFile(owner.file);
        HeldWriter held(owner.writer());
        ASSERT_TRUE(eventually([&] { return held.holding(); }));

        auto answer = sendLater(route);
        ASSERT_TRUE(eventually([&] { return owner.waiting() == 1; }, std::chrono::seconds(30)));
        // The same server answers while the change waits for the disk.
        auto const other = send("GET", route.logger ? "/api/loggerDefinitions" : "/api/tagDefinitions");
        EXPECT_EQ(other.status, 200);
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "answered before the file holds the change";
        EXPECT_EQ(OstrelIot::Testing::readTextFile(owner.file), before);

        held.release();
        auto const reply = answer.get();
        EXPECT_EQ(reply.status, 200) << reply.body;
        // Read right after the answer: the write came before it.
        auto const after = OstrelIot::Testing::readTextFile(owner.file);
        EXPECT_EQ(after.find(route.mark) == std::string::npos, route.removes) << after;
    }
}

// Two changes of one tag sent while the first waits for the disk: each is
// answered after its own write, in the order they came, and the second wins
// in the store and in the file.
TEST_F(TagEditorSavedChangesTest, ChangesWaitingForTheDiskKeepTheirOrder) {
    auto const owner = tags();
    HeldWriter held(owner.writer());
    ASSERT_TRUE(eventually([&] { return held.holding(); }));
    Route const first{"first", "PUT", "/api/tagDefinition/x", numericDefinition("First", tagId).dump(), false, ""};
    Route const second{"second", "PUT", "/api/tagDefinition/x", numericDefinition("Second", tagId).dump(), false, ""};
    auto firstAnswer = sendLater(first);
    ASSERT_TRUE(eventually([&] { return owner.waiting() == 1; }, std::chrono::seconds(30)));
    auto secondAnswer = sendLater(second);
    ASSERT_TRUE(eventually([&] { return owner.waiting() == 2; }, std::chrono::seconds(30)));

    held.release();
    EXPECT_EQ(firstAnswer.get().status, 200);
    EXPECT_EQ(secondAnswer.get().status, 200);
    auto const file = OstrelIot::Testing::readTextFile(owner.file);
    EXPECT_NE(file.find("\"Second\""), std::string::npos) << file;
    EXPECT_EQ(file.find("\"First\""), std::string::npos) << file;
    auto const listed = send("GET", "/api/tagDefinitions").json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.at(0).at("name"), "Second");
}

// A file that cannot be replaced (a folder stands in its place) fails every
// change with 500; the definitions stay as they were, in memory and on the
// feed, and the next change after the disk is back is made.
TEST_F(TagEditorSavedChangesTest, AChangeThatCannotBeWrittenAnswers500AndChangesNothing) {
    auto const tagsBefore = send("GET", "/api/tagDefinitions").body;
    auto const loggersBefore = send("GET", "/api/loggerDefinitions").body;
    for (auto const& owner : {tags(), loggers()}) {
        fs::remove(owner.file);
        OstrelIot::Testing::writeTextFile(owner.file / "in the way", "x");
    }
    FeedClient feed(feedUrl("/api/tagDefinitions/updates"));
    ASSERT_TRUE(feed.opened());

    for (auto const& route : routes()) {
        SCOPED_TRACE(route.what);
        auto const reply = sendLater(route).get();
        EXPECT_EQ(reply.status, 500) << reply.body;
    }
    EXPECT_EQ(send("GET", "/api/tagDefinitions").body, tagsBefore);
    EXPECT_EQ(send("GET", "/api/loggerDefinitions").body, loggersBefore);

    for (auto const& owner : {tags(), loggers()}) fs::remove_all(owner.file);
    auto const created = send("POST", "/api/tagDefinition", numericDefinition("Afterwards").dump());
    ASSERT_EQ(created.status, 200);
    // The first message on the feed is the change that was made.
    EXPECT_EQ(feed.messageJson().at("object").at("name"), "Afterwards");
    EXPECT_NE(OstrelIot::Testing::readTextFile(tags().file).find("\"Afterwards\""), std::string::npos);
}

// A change or removal of an id the service does not hold (another client
// removed it) answers 404: nothing is written and nothing announced, and the
// definitions stay as they were.
TEST_F(TagEditorSavedChangesTest, AChangeOrRemovalOfAnIdNobodyHoldsAnswers404AndWritesNothing) {
    auto const tagsBefore = send("GET", "/api/tagDefinitions").body;
    auto const loggersBefore = send("GET", "/api/loggerDefinitions").body;
    auto const filesBefore = std::make_pair(OstrelIot::Testing::readTextFile(tags().file),
                                            OstrelIot::Testing::readTextFile(loggers().file));
    FeedClient tagFeed(feedUrl("/api/tagDefinitions/updates"));
    FeedClient loggerFeed(feedUrl("/api/loggerDefinitions/updates"));
    ASSERT_TRUE(tagFeed.opened());
    ASSERT_TRUE(loggerFeed.opened());
    Route const unknown[] = {
        {"change a tag", "PUT", "/api/tagDefinition/x", numericDefinition("Ghost", "9_9").dump(), false, ""},
        {"remove a tag", "DELETE", "/api/tagDefinition/9_9", "", false, ""},
        {"remove an empty id", "DELETE", "/api/tagDefinition/", "", false, ""},
        {"change a logger", "PUT", "/api/loggerDefinitions/x", loggerDefinition("no-such-logger", "T9").dump(), true,
         ""},
        {"remove a logger", "DELETE", "/api/loggerDefinitions/no-such-logger", "", true, ""},
        {"remove a logger with an empty id", "DELETE", "/api/loggerDefinitions/", "", true, ""},
    };
    for (auto const& route : unknown) {
        SCOPED_TRACE(route.what);
        auto const reply = sendLater(route).get();
        EXPECT_EQ(reply.status, 404) << reply.body;
    }
    EXPECT_EQ(send("GET", "/api/tagDefinitions").body, tagsBefore);
    EXPECT_EQ(send("GET", "/api/loggerDefinitions").body, loggersBefore);
    EXPECT_EQ(OstrelIot::Testing::readTextFile(tags().file), filesBefore.first);
    EXPECT_EQ(OstrelIot::Testing::readTextFile(loggers().file), filesBefore.second);
    // The removal of a held one after them is the first change either feed
    // announces.
    ASSERT_EQ(send("DELETE", "/api/loggerDefinitions/" + loggerId).status, 200);
    EXPECT_EQ(loggerFeed.messageJson().at("id"), loggerId);
    ASSERT_EQ(send("DELETE", "/api/tagDefinition/" + tagId).status, 200);
    EXPECT_EQ(tagFeed.messageJson().at("id"), tagId);
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver::Testing
