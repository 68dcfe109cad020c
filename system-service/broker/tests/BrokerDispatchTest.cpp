/*
 * Checks how the broker's proxies pass calls on to the loaded services: which targets they hold,
 * in what order they ask them, and what they answer when there is none. The services come from
 * standin(); calls() presets their answers or failures and tells which calls reached them, and
 * load() gives the broker its services in the listed order. A test has to keep its services alive
 * itself, because the proxies hold weak pointers only and treat a released service as expired.
 */
#include "ostrel/testing/Answered.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"

#include <gmock/gmock.h>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using ::testing::ElementsAre;

namespace {

// Only the id is set, as the tests tell one answer from another by it.
LoggerDefinition loggerDefinition(std::string id) {
    LoggerDefinition definition;
    definition.id = std::move(id);
    return definition;
}

Alert alert(std::uint64_t id) {
    Alert instance;
    instance.id = id;
    return instance;
}

// Reduces the alerts to their ids without sorting them, so that the order of a joined list can be
// compared.
std::vector<std::uint64_t> ids(std::vector<Alert> const& alerts) {
    std::vector<std::uint64_t> result;
    for (auto const& instance : alerts) result.push_back(instance.id);
    return result;
}

// The names of a proxy's targets, in order; "expired" for a gone service.
template <typename I, typename T = I>
std::vector<std::string> targetNames(std::shared_ptr<I> const& proxy) {
    auto base = std::dynamic_pointer_cast<BrokerServiceBase<I, T>>(proxy);
    std::vector<std::string> names;
    for (auto const& entry : base->getTargets()) {
        auto target = entry.lock();
        // Locking an expired entry gives null, and a dynamic_cast of null is null again, so no
        // separate check is needed. A live target that is no IService would also be listed as
        // "expired".
        auto* service = dynamic_cast<IService*>(target.get());
        names.push_back(service ? service->serviceName() : "expired");
    }
    return names;
}

}  // namespace

// No service is loaded in this test, so each answer below is the proxy's own fallback.
TEST_F(BrokerTest, WithoutTargetsQueriesGiveEmptyAnswersAndLoginsAndUserChangesFail) {
    // Before Broker::start every proxy has an empty target list.
    broker->getTagService()->writeTag("2_1", TagValue(1.0), 0, std::nullopt);
    EXPECT_FALSE(broker->getTagService()->hasImport());
    EXPECT_TRUE(broker->getTagCacheService()->readAll(std::nullopt).empty());

    auto definitions = broker->getTagDefinitionService();
    EXPECT_TRUE(definitions->getTagDefinitions().empty());
    EXPECT_FALSE(definitions->getTagDefinitionById("2_1").has_value());
    // The fallback is a default definition, and that is not blank: its driver is "Merker". The
    // empty id is what shows that nothing was created.
    auto created = definitions->createTagDefinition(TagDefinition{});
    EXPECT_EQ(created.id, "");
    EXPECT_EQ(created.driver, "Merker");
    // Two definitions go in and none comes back: the list is not filled up with default entries.
    EXPECT_TRUE(definitions->createTagDefinitions({TagDefinition{}, TagDefinition{}}).empty());

    auto logger = broker->getDataLoggerService();
    EXPECT_EQ(logger->addLoggerDefinition(LoggerDefinition{}), LoggerDefinition{});
    EXPECT_TRUE(logger->getGroupedTrendExportData({}, {}, {"2_1"}).empty());
    EXPECT_TRUE(logger->readPoints(LoggerRequest{}).empty());
    EXPECT_TRUE(broker->getAlertService()->getAllAlarms().empty());

    auto webserver = broker->getTessalWebserverService();
    // The port is asked of the first target only; without one the default number 0 takes its
    // place.
    EXPECT_EQ(webserver->getHttpPort(), 0);
    EXPECT_TRUE(webserver->getCurrentSessionInformation().empty());
    EXPECT_TRUE(broker->getDataManagementService()->getVeryAllDmItems().empty());

    auto users = broker->getUserManagementService();
    EXPECT_TRUE(users->getUserDefinitions().empty());
    EXPECT_EQ(users->getUserData(1, "key", true, true), "");
    EXPECT_EQ(users->getCurrentUserSession(1), UserSession{});
    auto const notAvailable = UserServerError::NotAvailable;
    // For a login a default session would not do: the proxy sets NotAvailable as its error code.
    // The query for the current session above gives the plain default session instead.
    EXPECT_EQ(users->login(UserLoginMessage{"admin", "secret", 1}).errorCode, static_cast<int>(notAvailable));
    EXPECT_EQ(users->login(UserLoginMessage{}).userSessionId, "");
    using OstrelIot::Testing::answered;
    // answered() passes in a done callback and returns the value it was called with, so an answer
    // given through a callback can be compared like a result.
    EXPECT_EQ(
        answered<UserServerError>([&](auto done) { users->addOrUpdateUserDefinition(UserDefinition{}, 1, done); }),
        notAvailable);
    EXPECT_EQ(answered<UserServerError>([&](auto done) { users->deleteUserDefinitionById("u1", 1, done); }),
              notAvailable);
    EXPECT_EQ(answered<UserServerError>([&](auto done) { users->changeUserPassword("admin", "old", "new", 1, done); }),
              notAvailable);

    // Events without subscribers go nowhere, without error.
    broker->getLoggerDefinitionUpdatedHandler()->loggerDefinitionsUpdated({loggerDefinition("l1")});
    broker->getAlertDefinitionUpdatedHandler()->alertDefinitionsUpdated({});
    broker->getDataManagementDefinitionUpdatedHandler()->dataManagementDefinitionsUpdated({});
    broker->getSessionClosedHandler()->onSessionClosed(3);
}

// A call that wants one answer looks at the front of the list only. While the first logger lives
// it answers "from first"; once it is gone the same call gives a default definition and the second
// logger is not asked. Collected lists and broadcasts skip the gone one and still reach the
// second.
TEST_F(BrokerTest, FirstAnswerAsksOnlyTheFirstTargetEvenWhenItHasExpired) {
    auto first = standin("data-logger");
    auto second = standin("data-logger");
    calls(first).setAnswer("addLoggerDefinition", loggerDefinition("from first"));
    calls(second).setAnswer("addLoggerDefinition", loggerDefinition("from second"));
    calls(second).setAnswer("getCurrentLoggerDefinitions", std::vector{loggerDefinition("c")});
    auto firstUsers = standin("user-management");
    auto secondUsers = standin("user-management");
    // Preset so that a login which wrongly went on to the second target would return this session
    // and not the fallback expected below.
    calls(secondUsers).setAnswer("login", UserSession{"u2", "second", "", {}, {}, false, "", 0, 0});
    load({first, second, firstUsers, secondUsers});

    EXPECT_EQ(broker->getDataLoggerService()->addLoggerDefinition(loggerDefinition("new")).id, "from first");

    // The test held the last owning pointers, so both services expire here, yet their entries stay
    // at the front of the target lists until the next load.
    first.reset();
    firstUsers.reset();
    auto loggers = broker->getDataLoggerService();
    EXPECT_EQ(loggers->addLoggerDefinition(loggerDefinition("new")).id, "");
    EXPECT_EQ(calls(second).count("addLoggerDefinition"), 0u);
    EXPECT_THAT(loggers->getCurrentLoggerDefinitions(), ElementsAre(loggerDefinition("c")));
    loggers->deleteLoggerDefinition("l1");
    EXPECT_EQ(calls(second).count("deleteLoggerDefinition"), 1u);

    // A live second user management is not asked for a login either.
    auto session = broker->getUserManagementService()->login(UserLoginMessage{"admin", "secret", 1});
    EXPECT_EQ(session.name, "");
    EXPECT_EQ(session.errorCode, static_cast<int>(UserServerError::NotAvailable));
    EXPECT_EQ(calls(secondUsers).count("login"), 0u);
}

// Lists are joined target by target and not sorted: alerts 1 and 2 of a and 3 of b come as 1, 2, 3
// when a is loaded first, and as 3, 1, 2 when b is.
TEST_F(BrokerTest, CollectedAnswersFollowTheLoadOrderAndStartRebuildsEveryList) {
    auto a = standin("alert-notifier");
    auto b = standin("alert-notifier");
    calls(a).setAnswer("getAllAlarms", std::vector{alert(1), alert(2)});
    calls(b).setAnswer("getAllAlarms", std::vector{alert(3)});

    load({a, b});
    EXPECT_THAT(ids(broker->getAlertService()->getAllAlarms()), ElementsAre(1, 2, 3));

    load({b, a});
    EXPECT_THAT(ids(broker->getAlertService()->getAllAlarms()), ElementsAre(3, 1, 2));

    // A second start replaces the lists; nothing of the first one stays.
    load({b});
    EXPECT_THAT(ids(broker->getAlertService()->getAllAlarms()), ElementsAre(3));
    // The service a is still alive at this point, so its count of 0 shows that it left the list
    // and was not merely skipped as expired.
    broker->getAlertService()->setGone({AlertRequest{1, 1}});
    EXPECT_EQ(calls(a).count("setGone"), 0u);
    EXPECT_EQ(calls(b).count("setGone"), 1u);

    // Starting with no services is allowed and empties the lists again.
    load({});
    EXPECT_TRUE(broker->getAlertService()->getAllAlarms().empty());
}

// The definitions as one shared list: one store's list is handed on as it
// is, several stores' lists are joined in load order.
TEST_F(BrokerTest, TheDefinitionListOfOneStoreIsSharedAndThoseOfSeveralAreJoined) {
    auto definition = [](std::string id) {
        TagDefinition instance;
        instance.id = std::move(id);
        return instance;
    };
    auto a = standin("tag-definition-store");
    auto b = standin("tag-definition-store");
    calls(a).setAnswer("getTagDefinitions", std::vector{definition("2_1"), definition("2_2")});
    calls(b).setAnswer("getTagDefinitions", std::vector{definition("2_3")});
    auto const idsOf = [](TagDefinitionList const& list) {
        std::vector<std::string> result;
        for (auto const& instance : *list) result.push_back(instance.id);
        return result;
    };

    // Without a store the list is empty but not null, so a caller may dereference it without a
    // check.
    EXPECT_TRUE(broker->getTagDefinitionService()->getTagDefinitionList()->empty());
    // Loaded first, b leads the joined list with 2_3, although its id is the highest.
    load({b, a});
    EXPECT_THAT(idsOf(broker->getTagDefinitionService()->getTagDefinitionList()), ElementsAre("2_3", "2_1", "2_2"));
    load({a});
    EXPECT_THAT(idsOf(broker->getTagDefinitionService()->getTagDefinitionList()), ElementsAre("2_1", "2_2"));
}

// A broadcast is not all or nothing. The error of the second of three targets leaves the call at
// once: the first has already received the value and nothing takes it back, and the third is not
// called.
TEST_F(BrokerTest, ABroadcastStopsAtAThrowingTargetAndTheCallerGetsTheError) {
    auto first = standin("driver-modbus");
    auto second = standin("driver-opcua");
    auto third = standin("driver-cp8050");
    calls(second).setFailure("writeTag", "Value is not of the given type");
    load({first, second, third});

    EXPECT_THROW(
        {
            try {
                broker->getTagService()->writeTag("2_1", TagValue{}, 0, std::nullopt);
            } catch (std::runtime_error const& error) {
                EXPECT_STREQ(error.what(), "Value is not of the given type");
                // Thrown on so that the outer EXPECT_THROW can check the type; swallowed here, it
                // would count as no exception at all.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(calls(first).count("writeTag"), 1u);
    EXPECT_EQ(calls(third).count("writeTag"), 0u);
}

// Each expected list is loadOrder without the services that lack the interface. A service that
// gains or loses an interface therefore changes the lists here, and its name belongs at its place
// in the load order, not at the end.
TEST_F(BrokerTest, EveryLoadedServiceIsATargetOfEachInterfaceItImplementsInLoadOrder) {
    std::vector<std::string> const loadOrder{
        "tag-cache",          "tag-definition-store", "project-streamer", "alert-notifier", "driver-brimset-studio",
        "driver-brimset-web", "driver-cp8050",        "driver-modbus",    "driver-opcua",   "data-logger",
        "data-management",    "grpc-connector",       "user-management",  "scripter",       "tag-editor-webserver",
        "tessal-webserver"};
    // Keeps the services alive until the end of the test; without these pointers the names would
    // all come out as "expired".
    std::vector<std::shared_ptr<IService>> services;
    for (auto const& name : loadOrder) services.push_back(standin(name));
    load(services);

    // Expected for both configurator proxies below, whose targets are the drivers and nothing
    // else.
    std::vector<std::string> const drivers{"driver-brimset-studio", "driver-brimset-web", "driver-cp8050",
                                           "driver-modbus", "driver-opcua"};
    // The tag cache takes writes as well and is loaded first, so a write reaches it before it
    // reaches a driver.
    EXPECT_THAT(targetNames(broker->getTagService()),
                ElementsAre("tag-cache", "driver-brimset-studio", "driver-brimset-web", "driver-cp8050",
                            "driver-modbus", "driver-opcua"));
    EXPECT_THAT(targetNames(broker->getTagCacheService()), ElementsAre("tag-cache"));
    EXPECT_THAT(targetNames(broker->getTagUpdatedHandler()),
                ElementsAre("tag-cache", "alert-notifier", "data-logger", "data-management", "grpc-connector",
                            "scripter", "tag-editor-webserver", "tessal-webserver"));
    EXPECT_THAT(targetNames(broker->getTagDefinitionsUpdatedHandler()),
                ElementsAre("tag-cache", "alert-notifier", "driver-brimset-studio", "driver-brimset-web",
                            "driver-cp8050", "driver-modbus", "driver-opcua", "data-logger", "grpc-connector",
                            "user-management", "scripter", "tag-editor-webserver", "tessal-webserver"));
    EXPECT_THAT(targetNames(broker->getTagDefinitionService()), ElementsAre("tag-definition-store"));
    EXPECT_THAT(targetNames(broker->getTagDefinitionUpdatedDetailHandler()), ElementsAre("tag-editor-webserver"));
    EXPECT_THAT(targetNames(broker->getSessionClosedHandler()),
                ElementsAre("tag-cache", "user-management", "scripter", "tessal-webserver"));
    EXPECT_THAT(targetNames(broker->getSystemRestartStatusHandler()), ElementsAre("project-streamer"));
    // Every service is an IService, so this proxy's targets are the whole load order. The extra
    // parentheses keep the comma between the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((targetNames<IServiceManagementService, IService>(broker->getServiceManagementService())), loadOrder);
    // Callers use the configurator service, while the drivers implement the configurable
    // interface: here the proxy's type and its targets' type differ, and both have to be named.
    EXPECT_EQ((targetNames<IConnectionConfiguratorService, IConnectionConfigurable>(
                  broker->getConnectionConfiguratorService())),
              drivers);
    EXPECT_EQ((targetNames<ITrustedServerCertificatesConfiguratorService, ITrustedServerCertificatesConfigurable>(
                  broker->getTrustedServerCertificatesConfiguratorService())),
              drivers);
    EXPECT_THAT(targetNames(broker->getDataLoggerService()), ElementsAre("data-logger"));
    EXPECT_THAT(targetNames(broker->getLoggerDefinitionUpdatedDetailHandler()), ElementsAre("tag-editor-webserver"));
    EXPECT_THAT(targetNames(broker->getAlertService()), ElementsAre("alert-notifier"));
    EXPECT_THAT(targetNames(broker->getAlertUpdateHandler()), ElementsAre("tessal-webserver"));
    EXPECT_THAT(targetNames(broker->getAlertsInitializedHandler()), ElementsAre("tessal-webserver"));
    EXPECT_THAT(targetNames(broker->getScripterService()), ElementsAre("scripter"));
    EXPECT_THAT(targetNames(broker->getScripterUpdateHandler()), ElementsAre("tessal-webserver"));
    EXPECT_THAT(targetNames(broker->getTessalWebserverService()), ElementsAre("tessal-webserver"));
    EXPECT_THAT(targetNames(broker->getUserManagementService()), ElementsAre("user-management"));
    EXPECT_THAT(targetNames(broker->getDataManagementService()), ElementsAre("data-management"));
    EXPECT_THAT(targetNames(broker->getDataManagementUpdateHandler()), ElementsAre("tessal-webserver"));
    EXPECT_THAT(targetNames(broker->getDataManagementInitializedHandler()), ElementsAre("tessal-webserver"));
    // Even with all these services loaded, these proxies have no target, so an event sent through
    // them reaches none of the services.
    for (auto empty :
         {targetNames(broker->getProjectUpdatedHandler()), targetNames(broker->getLoggerDefinitionUpdatedHandler()),
          targetNames(broker->getAlertDefinitionUpdatedHandler()),
          targetNames(broker->getDataManagementDefinitionUpdatedHandler())}) {
        EXPECT_TRUE(empty.empty());
    }
    // Getters hand out the one proxy, never a new one.
    EXPECT_EQ(broker->getTagService(), broker->getTagService());
}

TEST_F(BrokerTest, EverySubscriberReceivesTheSameValueBatch) {
    auto cache = standin("tag-cache");
    auto logger = standin("data-logger");
    auto webserver = standin("tessal-webserver");
    auto driver = standin("driver-modbus");
    load({cache, driver, logger, webserver});

    // A shared pointer to a constant vector: the subscribers can hold the batch beyond the call,
    // and none of them can change it through this pointer for the others.
    auto batch = std::make_shared<std::vector<TagUpdate> const>(std::vector<TagUpdate>{TagUpdate{"2_1", "a", {}, {}}});
    broker->getTagUpdatedHandler()->tagsUpdated(batch);

    for (auto const& subscriber : {cache, logger, webserver}) {
        auto [received] = calls(subscriber).lastArguments<TagUpdateBatch>("tagsUpdated");
        // Compares the addresses, not the contents, because a copy with equal values would pass a
        // comparison by value.
        EXPECT_EQ(received.get(), batch.get());
    }
    // The driver was loaded between the cache and the logger, but it takes writes and not value
    // updates, so the round passes it over.
    EXPECT_EQ(calls(driver).count("tagsUpdated"), 0u);
}

TEST_F(BrokerTest, ScriptNotificationsGiveEveryReceiverItsOwnCopyOfTheLists) {
    auto first = standin("tessal-webserver");
    auto second = standin("tessal-webserver");
    load({first, second});
    // Constant and copied into each call, so it still holds the expected values after the
    // receivers have moved their own lists away.
    std::vector<nlohmann::json> const messages{{{"type", "changePicture"}, {"data", {{"picture", "p1"}}}},
                                               nlohmann::json::array({1, 2})};

    // Each receiver moves the lists it gets into its record, so a list shared
    // between receivers would reach the second one empty.
    broker->getScripterUpdateHandler()->sendBroadcastScriptNotification(messages);
    broker->getScripterUpdateHandler()->sendMulticastScriptNotification({7, 9}, messages);
    // Empty lists are passed on as a call like any other. That is why the count below is 2 and why
    // the last recorded arguments are empty.
    broker->getScripterUpdateHandler()->sendMulticastScriptNotification({}, {});

    for (auto const& receiver : {first, second}) {
        auto [broadcast] =
            calls(receiver).lastArguments<std::vector<nlohmann::json>>("sendBroadcastScriptNotification");
        EXPECT_EQ(broadcast, messages);
        EXPECT_EQ(calls(receiver).count("sendMulticastScriptNotification"), 2u);
    }
    auto [sessions, multicast] = calls(second).lastArguments<std::vector<std::uint32_t>, std::vector<nlohmann::json>>(
        "sendMulticastScriptNotification");
    EXPECT_TRUE(sessions.empty());
    EXPECT_TRUE(multicast.empty());
}

// A loaded service stays a target even when it is not running, and the proxy leaves the answer to
// it.
TEST_F(BrokerTest, StoppedTargetsAnswerForThemselvesAndArgumentsPassUnchanged) {
    auto users = standin("user-management");
    auto scripter = standin("scripter");
    load({users, scripter});

    EXPECT_EQ(OstrelIot::Testing::answered<UserServerError>([&](auto done) {
                  broker->getUserManagementService()->addOrUpdateUserDefinition(UserDefinition{}, 1, done);
              }),
              UserServerError::NotAvailable);
    // The service's own answer is the same NotAvailable that the proxy gives without a target, so
    // only this count proves that the call got through.
    EXPECT_EQ(calls(users).count("addOrUpdateUserDefinition"), 1u);

    // An absent session id stays absent; session 0 is a present id.
    broker->getScripterService()->startScript(TaskEntry{}, std::nullopt, {});
    // The id is the second argument, hence get<1>. The template names the argument types only up
    // to the one that is compared.
    EXPECT_EQ(std::get<1>(calls(scripter).lastArguments<TaskEntry, std::optional<std::uint32_t>>("startScript")),
              std::nullopt);
    // An optional that holds 0 is not equal to an empty one, so code that tested the number
    // instead of its presence would lose session 0 and fail here.
    broker->getScripterService()->startScript(TaskEntry{}, 0u, {});
    EXPECT_EQ(std::get<1>(calls(scripter).lastArguments<TaskEntry, std::optional<std::uint32_t>>("startScript")),
              std::optional<std::uint32_t>{0});
}
