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
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/web/Server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <thread>

namespace OstrelIot::TagEditorWebserver {
namespace {

using nlohmann::json;
using OstrelIot::Testing::eventually;
using namespace std::chrono_literals;
using namespace std::string_literals;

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
// client gets each one, in id order, and the changes made while they are
// sent (the store's change, then its announcement) leave it with the
// definitions as they are, whether a change meets a definition already sent
// (its message follows) or one still to come (it is in what the client gets
// of it). Clients that do not read hold so little that the server closes
// none of them for its budget. The client reads all the while on a thread
// of its own: a feed that writes nothing for 30 s is closed, and the
// store's changes write a file of some 4.5 MB each.
TEST_F(TagDefinitionLoopTest, AClientGetsEveryDefinitionOfAProjectLargerThanTheBudgetAsItIsChangedMeanwhile) {
    std::vector<std::unique_ptr<Testing::SlowFeedClient>> stalled;
    for (int i = 0; i < NON_READERS; ++i)
        stalled.push_back(
            std::make_unique<Testing::SlowFeedClient>(port, "/api/tagDefinitions/updates?currentValues=true"));
    Testing::SlowFeedClient reader(port, "/api/tagDefinitions/updates?currentValues=true");

    std::vector<std::string> ids;
    for (std::size_t i = 0; i < TAGS; ++i) ids.push_back(definition(i).id);
    std::sort(ids.begin(), ids.end());
    // The first id is sent before the changes; the last two are likely still
    // to come when they are made.
    std::string const sent = ids.front(), changedLater = ids.back(), removedLater = ids[ids.size() - 2];
    auto const store = broker->getTagDefinitionService();
    auto const announce = [&](auto announcement) {
        editor.loop->callInContextReturn<bool>([&] {
            announcement();
            return true;
        });
    };

    // Used by the reading thread only until it is joined.
    std::map<std::string, std::string> seen;  // id -> name, as the client keeps them
    std::vector<std::string> created;
    std::string failure;
    std::promise<void> firstRead;
    std::atomic<bool> changed = false;
    std::thread reading([&] {
        auto const apply = [&](json const& message) {
            auto const type = message.at("type").get<std::string>();
            if (type == "delete") {
                seen.erase(message.at("id").get<std::string>());
                return;
            }
            auto const id = message.at("object").at("id").get<std::string>();
            if (type == "new") created.push_back(id);
            seen[id] = message.at("object").at("name").get<std::string>();
        };
        auto const done = [&] {
            auto const first = seen.find(sent);
            auto const last = seen.find(changedLater);
            return changed && first != seen.end() && first->second == "Changed" && last != seen.end() &&
                   last->second == "Changed" && !seen.contains(removedLater);
        };
        try {
            apply(reader.read());
            firstRead.set_value();
            while (!done()) apply(reader.read());
        } catch (std::exception const& error) {
            failure = std::string(error.what()) + " after " + std::to_string(created.size()) + " definitions";
            try {
                firstRead.set_value();
            } catch (std::future_error const&) {
            }
        }
    });
    firstRead.get_future().wait();
    for (auto const& id : {sent, changedLater}) {
        auto definition = *store->getTagDefinitionById(id);
        definition.name = "Changed";
        store->updateTagDefinition(definition);
        announce([&] { handling.onTagDefinitionUpdated(definition); });
    }
    store->removeTagDefinition(removedLater);
    changed = true;
    announce([&] { handling.onTagDefinitionRemoved(removedLater); });
    reading.join();
    ASSERT_EQ(failure, "");
    // Each once, in id order; the one removed not at all, unless it was sent
    // before its removal (which then followed it).
    EXPECT_TRUE(std::is_sorted(created.begin(), created.end()));
    EXPECT_EQ(std::adjacent_find(created.begin(), created.end()), created.end());
    std::erase(created, removedLater);
    auto expected = ids;
    std::erase(expected, removedLater);
    EXPECT_EQ(created, expected);
    EXPECT_EQ(seen.size(), TAGS - 1);
    EXPECT_FALSE(log.contains("the most of any")) << "a client that does not read was closed for the budget";
    EXPECT_FALSE(log.contains("wait for a client that does not read"));
}

// A connection being sent the definitions keeps none of the store's lists
// between two steps: a client that reads slowly or not at all, connected
// between two changes, held a whole project's definitions each.
TEST_F(TagDefinitionLoopTest, AFeedThatDoesNotReadHoldsNoListOfTheDefinitions) {
    auto const store = broker->getTagDefinitionService();
    std::vector<std::unique_ptr<Testing::SlowFeedClient>> stalled;
    std::vector<std::weak_ptr<void const>> lists;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(
            std::make_unique<Testing::SlowFeedClient>(port, "/api/tagDefinitions/updates?currentValues=true"));
        ASSERT_EQ(stalled.back()->read().at("type"), "new");
        lists.push_back(store->getTagDefinitionList());
        auto changed = definition(static_cast<std::size_t>(i));
        changed.name = "Changed" + std::to_string(i);
        store->updateTagDefinition(changed);
    }
    EXPECT_TRUE(eventually([&] {
        return std::all_of(lists.begin(), lists.end(), [](auto const& list) { return list.expired(); });
    })) << "a list read for a feed is still held";
}

// The list of every definition asked for by clients that never read: each
// answer holds the part being written, not the project's definitions (a
// copy of them per request, held for as long as the client's connection
// stayed open: here about 2.8 MB each besides what the sockets took).
TEST_F(TagDefinitionLoopTest, ListsOfEveryDefinitionThatAreNotReadHoldAPartEachNotTheList) {
    constexpr int CLIENTS = 8;
    // 15 MB of definitions where the heap's figures are read.
    std::vector<TagDefinition> more(OstrelIot::Testing::HEAP_FIGURES ? 3500 : 0, definition(0));
    broker->getTagDefinitionService()->createTagDefinitions(more);
    more = {};
    auto const heapBefore = OstrelIot::Testing::heapInUse();
    boost::asio::io_context context;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        auto& socket = *clients.emplace_back(std::make_unique<boost::asio::ip::tcp::socket>(context));
        socket.open(boost::asio::ip::tcp::v4());
        socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        boost::asio::write(socket, boost::asio::buffer("GET /api/tagDefinitions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"s));
        std::array<char, 12> status{};
        boost::asio::read(socket, boost::asio::buffer(status));
        ASSERT_EQ(std::string(status.data(), status.size()), "HTTP/1.1 200");
    }
    // Every answer has begun; the rest waits for its client.
    ASSERT_TRUE(eventually([&] { return editor.lists.waitingLists() == 0; }));
    auto const held = OstrelIot::Testing::heapInUse() - std::min(OstrelIot::Testing::heapInUse(), heapBefore);
    if (OstrelIot::Testing::HEAP_FIGURES) {
        EXPECT_LT(held, CLIENTS * 1024 * 1024) << "the " << CLIENTS << " answers hold " << held << " bytes";
    }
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
