// The "driver-brimset-web" service against a real Majordomo peer standing in
// for the controller's IEC runtime, with the framework's broker, definition
// store and a subscriber of tag updates standing in for the rest of the
// process.
#include "ostrel/testing/DriverTestSupport.hpp"

#include "BrimsetWebDriver.hpp"

#include "ostrel/brimset-web/Service.hpp"
#include "ostrel/testing/IecRuntimeTestPeer.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace OstrelIot {

using namespace OstrelIot::DriverTesting;
using OstrelIot::Testing::IecRuntimeTestPeer;
using OstrelIot::Testing::iecVariable;
using OstrelIot::Testing::TempHome;

namespace {

IecRuntimeTestPeer::Record application(std::string id) {
    return {{"id", std::move(id)}, {"type", "iec"}, {"pluginType", "codesys"}};
}

TagDefinition brimsetTag(std::string id, TagType type, std::string path) {
    TagDefinition definition;
    definition.id = std::move(id);
    definition.name = definition.id;
    definition.type = type;
    definition.ioType = IOType::BiDir;
    definition.driver = "driver-brimset-web";
    definition.driverParameters = {{"Path", std::move(path)}};
    return definition;
}

class BrimsetWebPeerTest : public ::testing::Test {
protected:
    BrimsetWebPeerTest() {
        peer.setApplications({application("5"), application("9")});
        peer.setVariables("5", {iecVariable("12", "Speed", "3.5", "REAL"), iecVariable("13", "On", "TRUE", "BOOL"),
                                iecVariable("14", "Count", "12", "DINT"), iecVariable("15", "Text", "abc", "STRING"),
                                iecVariable("16", "Big", "1", "LREAL")});
        peer.setVariables("9", {iecVariable("1", "Speed", "99", "REAL")});
    }
    ~BrimsetWebPeerTest() override {
        for (auto const& loaded : std::vector<std::shared_ptr<IService>>{store, subscriber, service}) {
            loaded->setBroker(nullptr);
        }
    }

    void startService(std::vector<TagDefinition> const& definitions) {
        host.load({store, subscriber, service});
        store->publish(definitions);
        auto configuration = service->defaultConfig();
        configuration["port"] = TagValue(static_cast<double>(peer.port()));
        configuration["PollInterval"] = TagValue(20.0);
        service->start(configuration);
    }

    std::optional<TagFieldValue> latest(std::string const& id) const {
        std::optional<TagFieldValue> found;
        for (auto const& update : subscriber->updates()) {
            if (update.id == id && !update.values.empty()) found = update.values.front();
        }
        return found;
    }
    bool shows(std::string const& id, OstrelIot::TagValue const& value) const {
        auto const element = latest(id);
        return element && element->state == TagState::OK && element->value == value;
    }
    bool failed(std::string const& id) const {
        auto const element = latest(id);
        return element && element->state == TagState::COMMUNICATION_ERROR;
    }
    void write(std::string const& id, OstrelIot::TagValue const& value) {
        std::dynamic_pointer_cast<ITagService>(service)->writeTag(id, value, 0, std::nullopt);
    }

    TempHome home;
    IecRuntimeTestPeer peer;
    TestHost host;
    std::shared_ptr<FakeDefinitionStore> store = std::make_shared<FakeDefinitionStore>();
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
    std::shared_ptr<IService> service = DriverBrimsetWeb::ServicePImpl::create();
};

std::vector<TagDefinition> plantTags() {
    return {brimsetTag("2_1", TagType::Numeric, "Speed"),   brimsetTag("1_1", TagType::Boolean, "On"),
            brimsetTag("2_2", TagType::Numeric, "Count"),   brimsetTag("3_1", TagType::String, "Text"),
            brimsetTag("2_3", TagType::Numeric, "Nowhere"), brimsetTag("2_4", TagType::Numeric, "Text")};
}

}  // namespace

TEST_F(BrimsetWebPeerTest, TheFirstApplicationsVariablesArePublishedAndWritesReachTheRuntime) {
    startService(plantTags());
    ASSERT_TRUE(eventually([&] {
        return shows("2_1", OstrelIot::TagValue(3.5)) && shows("1_1", OstrelIot::TagValue(true)) &&
               shows("2_2", OstrelIot::TagValue(12.0)) && shows("3_1", OstrelIot::TagValue("abc"));
    }));
    // A path that names no variable, and a text that is not a number.
    EXPECT_TRUE(failed("2_3"));
    EXPECT_TRUE(failed("2_4"));

    write("2_2", OstrelIot::TagValue(7.9));
    write("2_1", OstrelIot::TagValue(2.25));
    write("1_1", OstrelIot::TagValue(false));
    write("3_1", OstrelIot::TagValue("xyz"));
    ASSERT_TRUE(eventually([&] {
        return peer.value("5", "Count") == "7" && peer.value("5", "Speed") == "2.250000" &&
               peer.value("5", "On") == "false" && peer.value("5", "Text") == "xyz";
    }));
    ASSERT_TRUE(eventually([&] {
        return shows("2_2", OstrelIot::TagValue(7.0)) && shows("2_1", OstrelIot::TagValue(2.25)) &&
               shows("1_1", OstrelIot::TagValue(false)) && shows("3_1", OstrelIot::TagValue("xyz"));
    }));

    // A refused write leaves the runtime's value, and the tag shows it again.
    peer.refuseWrites(true);
    auto const requestsBefore = peer.requests().size();
    write("2_2", OstrelIot::TagValue(100.0));
    ASSERT_TRUE(eventually([&] {
        auto const requests = peer.requests();
        for (auto i = requestsBefore; i < requests.size(); ++i) {
            if (requests[i].size() == 3 && requests[i][2] == "100") return true;
        }
        return false;
    }));
    EXPECT_EQ(peer.value("5", "Count"), "7");
    ASSERT_TRUE(eventually([&] { return shows("2_2", OstrelIot::TagValue(7.0)); }));
}

TEST_F(BrimsetWebPeerTest, ImportGivesTheVariablesOfSupportedTypesOnlyWhileStarted) {
    auto const tagService = std::dynamic_pointer_cast<ITagService>(service);
    EXPECT_TRUE(tagService->import("").empty());

    startService({});
    ASSERT_TRUE(tagService->hasImport());
    std::vector<TagDefinition> imported;
    ASSERT_TRUE(eventually([&] {
        imported = tagService->import("");
        return !imported.empty();
    }));
    std::vector<std::string> names;
    for (auto const& definition : imported) {
        names.push_back(definition.name);
        EXPECT_EQ(definition.driver, "driver-brimset-web");
        EXPECT_EQ(definition.driverParameters.at("Path"), definition.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Speed", "On", "Count"}));
    ASSERT_TRUE(imported[0].numericValue);
    EXPECT_EQ(imported[0].numericValue->maxExternal, 3.4028234663852886e38);
    EXPECT_EQ(imported[0].numericValue->decimalCount, 2);
    EXPECT_EQ(imported[1].type, TagType::Boolean);
}

// The runtime fails the variables of the chosen application while it still
// lists it: every start succeeds and every poll fails, and the restarts keep
// the retry delay's pace instead of following each other at once.
TEST_F(BrimsetWebPeerTest, AFailedVariablesQueryRestartsTheDriverWhichChoosesTheApplicationAgain) {
    startService({brimsetTag("2_1", TagType::Numeric, "Speed")});
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(3.5)); }));

    auto const beforeFailure = peer.requests().size();
    peer.setMode(IecRuntimeTestPeer::Mode::NotFound);
    ASSERT_TRUE(eventually([&] { return failed("2_1"); }));

    // The runtime lists the other application first. It answers again only
    // once the driver has chosen that one: a start that chose before the
    // change would read the old application for good, as it should.
    peer.setApplications({application("9"), application("5")});
    auto const chosenAgain = [&] {
        auto const requests = peer.requests();
        for (auto i = beforeFailure; i < requests.size(); ++i) {
            if (requests[i].front() == "GET apps?id=9&q=variables") return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(chosenAgain, std::chrono::seconds(10)));
    std::size_t starts = 0;
    for (auto const& request : peer.requests()) starts += request.front() == "GET apps" ? 1 : 0;
    // The first start, a restart at once after the failure, then one every
    // 3 s; without that pace there are hundreds.
    EXPECT_LT(starts, 10u);

    peer.setMode(IecRuntimeTestPeer::Mode::Normal);
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(99.0)); }, std::chrono::seconds(10)));
}

TEST_F(BrimsetWebPeerTest, AnAbsentRuntimeLeavesTheTagsWaitingUntilItAnswers) {
    peer.setApplications({});
    startService({brimsetTag("2_1", TagType::Numeric, "Speed")});
    // Asked for its applications, the runtime has none: the start is retried.
    ASSERT_TRUE(eventually([&] { return !peer.requests().empty(); }));
    EXPECT_FALSE(shows("2_1", OstrelIot::TagValue(3.5)));
    peer.setApplications({application("5")});
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(3.5)); }, std::chrono::seconds(10)));
}

}  // namespace OstrelIot

namespace OstrelIot {
namespace {

class DefinedDriver : public DriverBrimsetWeb::BrimsetWebDriver {
public:
    using BrimsetWebDriver::BrimsetWebDriver;
    void define(std::vector<::DriverTagDefinition> definitions) { storeTagDefinitions(std::move(definitions)); }
};

// Writes that wait for a runtime which takes them and never answers hold
// the link's thread, one after another; the driver thread meanwhile
// answers a write it refuses itself at once, not after theirs.
TEST(BrimsetWebDriverThreadTest, AWriteTheDriverRefusesIsAnsweredWhileWritesWaitForTheRuntime) {
    IecRuntimeTestPeer peer;
    peer.setApplications({application("5")});
    peer.setVariables("5", {iecVariable("12", "Speed", "3.5", "REAL")});
    auto const logger = std::make_shared<RecordingLogger>();
    DefinedDriver driver(logger);
    driver.setParameters({{"port", std::to_string(peer.port())}, {"PollInterval", "20"}});
    std::mutex mutex;
    std::vector<TagUpdatedMessage> reports;
    driver.setTagUpdatedListener([&](TagUpdatedMessage message) {
        std::lock_guard lock(mutex);
        reports.push_back(std::move(message));
    });
    auto reported = [&](std::string const& tagId, std::size_t from) {
        std::lock_guard lock(mutex);
        for (auto i = from; i < reports.size(); ++i) {
            if (reports[i].tagId == tagId) return std::optional<std::size_t>(i);
        }
        return std::optional<std::size_t>();
    };
    constexpr int writes = 10;
    std::vector<::DriverTagDefinition> definitions;
    std::vector<std::string> ids;
    for (int i = 0; i < writes; ++i) {
        ::DriverTagDefinition definition;
        definition.id = "w" + std::to_string(i);
        definition.type = ::TagType::Numeric;
        definition.ioType = ::IOType::BiDir;
        definition.parameters = {{"Path", "Speed"}};
        definitions.push_back(definition);
        ids.push_back(definition.id);
    }
    driver.define(definitions);
    driver.registerTagDefinitions(ids);
    driver.start();
    ASSERT_TRUE(eventually([&] { return reported("w9", 0).has_value(); }, 20s));

    peer.setMode(IecRuntimeTestPeer::Mode::NoWriteReply);
    std::size_t from = 0;
    {
        std::lock_guard lock(mutex);
        from = reports.size();
    }
    for (int i = 0; i < writes; ++i) driver.write("w" + std::to_string(i), ::TagValue(1.0 + i), 0);
    driver.write("unknown", ::TagValue(1.0), 0);
    ASSERT_TRUE(eventually([&] { return reported("unknown", from).has_value(); }, 20s));
    // The last write still waits for its turn on the link.
    auto const last = reported("w9", from);
    EXPECT_TRUE(!last || *last > *reported("unknown", from));

    auto const begin = std::chrono::steady_clock::now();
    driver.stop();
    // The request in progress ends by the connector's time-out; the writes
    // still queued behind it are not sent.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

}  // namespace
}  // namespace OstrelIot
