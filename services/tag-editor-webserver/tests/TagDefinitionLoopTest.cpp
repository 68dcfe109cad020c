// The tag definition routes and feed on a loop of their own, with the real
// tag definition store on the real broker and a web server of the editor's
// kind with a small websocket budget: the feed's definitions on connect of a
// project larger than the budget, and change bodies read off the loop.
#include "EditorLoopServer.hpp"
#include "EditorTestSupport.hpp"
#include "TagDefinitionHandling.hpp"

#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/tag-definition-store/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/Gate.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/web/Server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver {
namespace {

using nlohmann::json;
using OstrelIot::Testing::eventually;
using namespace std::chrono_literals;

// Definitions of some 3 KB each: their messages are twice the budget.
constexpr std::size_t TAGS = 1500;
std::string const PARAMETER(3000, 'p');
constexpr std::size_t BUDGET = 2 * 1024 * 1024;
constexpr int NON_READERS = 2;

TagDefinition definition(std::size_t number) {
    TagDefinition result;
    result.id = "2_" + std::to_string(number);
    result.name = "Tag" + std::to_string(number);
    result.driverParameters = {{"Address", PARAMETER}};
    return result;
}

class TagDefinitionLoopTest : public SystemService::Testing::BrokerTest {
protected:
    void SetUp() override {
        Testing::selectProjectPlant();
        load({store});
        store->start({});
        std::vector<TagDefinition> definitions;
        for (std::size_t i = 0; i < TAGS; ++i) definitions.push_back(definition(i));
        broker->getTagDefinitionService()->setTagDefinitions(definitions);
        port = editor.start();
    }
    void TearDown() override {
        editor.stop();
        store->stop();
    }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    OstrelIot::Testing::TempHome home;
    OstrelIot::Testing::LogCapture log;
    std::shared_ptr<IService> store = TagDefinitionStore::Service::create();
    Testing::EditorLoopServer editor{BUDGET, true};
    TagDefinitionHandling handling{broker, editor.loop, editor.server.routes(), editor.server.websockets(),
                                   editor.lists};
    std::uint16_t port = 0;
};

// The project's definitions are twice the server's websocket budget: a
// client gets each one, in id order, and a change made while they are sent
// follows them; clients that do not read hold so little that the server
// closes none of them for its budget.
TEST_F(TagDefinitionLoopTest, AClientGetsEveryDefinitionOfAProjectLargerThanTheBudgetThenTheChangesMeanwhile) {
    std::vector<std::unique_ptr<Testing::SlowFeedClient>> stalled;
    for (int i = 0; i < NON_READERS; ++i)
        stalled.push_back(
            std::make_unique<Testing::SlowFeedClient>(port, "/api/tagDefinitions/updates?currentValues=true"));
    Testing::SlowFeedClient reader(port, "/api/tagDefinitions/updates?currentValues=true");

    std::vector<std::string> ids;
    for (std::size_t i = 0; i < TAGS; ++i) ids.push_back(definition(i).id);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> received;
    try {
        auto const first = reader.read();
        received.push_back(first.at("object").at("id").get<std::string>());
        // The reader has not read on: the rest waits for it on the server.
        auto changed = definition(7);
        changed.name = "Changed";
        editor.loop->callInContextReturn<bool>([&] {
            handling.onTagDefinitionUpdated(changed);
            return true;
        });
        while (received.size() < TAGS) {
            auto const message = reader.read();
            ASSERT_EQ(message.at("type"), "new") << "after " << received.size();
            received.push_back(message.at("object").at("id").get<std::string>());
        }
        auto const change = reader.read();
        EXPECT_EQ(change.at("type"), "update");
        EXPECT_EQ(change.at("object").at("name"), "Changed");
    } catch (std::exception const& error) {
        FAIL() << error.what() << " after " << received.size() << " definitions";
    }
    EXPECT_EQ(received, ids);
    EXPECT_FALSE(log.contains("Closing websocket"));
}

// Bodies are read on the lists' thread, here held by a job ahead of them:
// the loop answers other requests meanwhile, and once the thread goes on the
// changes reach the store in the order they came.
TEST_F(TagDefinitionLoopTest, ChangeBodiesAreReadOffTheLoopAndKeepTheirOrder) {
    OstrelIot::Testing::Gate gate;
    editor.lists.post([held = gate.waiter()](Web::AnswerWorker::Stopping const&) { held.wait(); });

    auto created = json::array();
    for (std::size_t i = 0; i < 100; ++i) {
        auto element = TagDefinitionConverter::toJson(definition(TAGS + i));
        element["id"] = "";
        created.push_back(element);
    }
    auto const send = [&](std::string const& method, std::string const& path, json const& body) {
        // Each waits for the ones before it and for the store's disk: on a
        // loaded machine that may take longer than a request usually may.
        return std::async(std::launch::async, [this, method, path, text = body.dump()] {
            return OstrelIot::Testing::request(method, url(path), text, {}, 120s);
        });
    };
    auto const renamed = [](std::string const& name) {
        auto changed = definition(3);
        changed.name = name;
        return TagDefinitionConverter::toJson(changed);
    };
    auto create = send("POST", "/api/tagDefinition", created);
    ASSERT_TRUE(eventually([&] { return editor.lists.waitingChanges() == 1; }, 30s));
    auto first = send("PUT", "/api/tagDefinition/2_3", renamed("First"));
    ASSERT_TRUE(eventually([&] { return editor.lists.waitingChanges() == 2; }, 30s));
    auto second = send("PUT", "/api/tagDefinition/2_3", renamed("Second"));
    ASSERT_TRUE(eventually([&] { return editor.lists.waitingChanges() == 3; }, 30s));

    EXPECT_EQ(TagEditorWebserver::Testing::request("GET", url("/api/nothing")).status, 404);
    EXPECT_EQ(create.wait_for(0s), std::future_status::timeout);

    gate.open();
    auto const createdAnswer = create.get();
    ASSERT_EQ(createdAnswer.status, 200);
    EXPECT_EQ(createdAnswer.json().size(), created.size());
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    auto const stored = broker->getTagDefinitionService()->getTagDefinitions();
    EXPECT_EQ(stored.size(), TAGS + created.size());
    auto const named = std::find_if(stored.begin(), stored.end(), [](auto const& d) { return d.id == "2_3"; });
    ASSERT_NE(named, stored.end());
    EXPECT_EQ(named->name, "Second");
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver
