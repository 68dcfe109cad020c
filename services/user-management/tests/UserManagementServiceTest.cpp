// The service on its own thread: calls reach the store in order, and a
// service that is not running never answers "done".
#include "Policies.hpp"

#include "ostrel/testing/Answered.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/user-management/Service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include <thread>

using namespace OstrelIot;

namespace {

// Runs before the start and again after the stop, since both states have to answer alike. Changes
// must still call back, as a caller waiting for the answer would otherwise hang, and queries
// return empty values.
void expectNotAvailable(IUserManagementService& service) {
    using OstrelIot::Testing::answered;
    EXPECT_EQ(answered<UserServerError>(
                  [&](auto done) { service.addOrUpdateUserDefinition(UserDefinition{.Name = "x"}, 1, done); }),
              UserServerError::NotAvailable);
    EXPECT_EQ(answered<UserServerError>([&](auto done) { service.deleteUserDefinitionById("u", 1, done); }),
              UserServerError::NotAvailable);
    EXPECT_EQ(
        answered<UserServerError>([&](auto done) { service.changeUserPassword("ada", "ada", "new-password", 1, done); }),
        UserServerError::NotAvailable);
    EXPECT_EQ(answered<UserServerError>([&](auto done) { service.setUserData(1, "k", "v", false, false, done); }),
              UserServerError::NotAvailable);
    // A login has no callback, so the refusal travels in the session itself: code 99 and no name,
    // though the name and password sent are those of the user set up later.
    auto const session = service.login({"ada", UserManagement::passwordDigest("ada"), 1});
    EXPECT_EQ(session.errorCode, 99);
    EXPECT_EQ(session.name, "");
    EXPECT_TRUE(service.getUserDefinitions().empty());
    EXPECT_EQ(service.getCurrentUserSession(1), UserSession{});
}

TEST(UserManagementService, AnswersOnItsThreadAndNotAvailableWhileNotRunning) {
    // Declared before the service and so destroyed after it: the folder is still there while the
    // service shuts down.
    OstrelIot::Testing::TempHome home;
    auto const created = UserManagement::Service::create();
    // A cast to a reference throws when the type does not fit, so the test stops here instead of
    // going on with a null pointer.
    auto& service = dynamic_cast<UserManagement::Service&>(*created);
    EXPECT_EQ(service.serviceName(), "user-management");
    EXPECT_EQ(service.moduleName(), "User Management");
    expectNotAvailable(service);

    service.start({{"someKey", TagValue(1.0)}});
    ASSERT_TRUE(service.started());
    EXPECT_EQ(service.currentConfig(), (ConfigurationMap{{"someKey", TagValue(1.0)}}));
    UserDefinition ada{.ID = "u-ada", .Password = UserManagement::passwordDigest("ada"), .Name = "ada"};
    service.setUserDefinitions({ada});
    // One-way calls from several threads are applied before a later query.
    std::vector<std::thread> callers;
    // Each thread uses its own session and stores that session's number, so a value that landed in
    // the wrong session shows up below. The session is captured by value because the loop variable
    // moves on while the threads run.
    for (std::uint32_t session = 1; session <= 4; ++session) {
        callers.emplace_back([&service, session] {
            service.login({"ada", UserManagement::passwordDigest("ada"), session});
            EXPECT_EQ(OstrelIot::Testing::answered<UserServerError>([&](auto done) {
                          service.setUserData(session, "k", std::to_string(session), false, true, done);
                      }),
                      UserServerError::Ok);
        });
    }
    // Joining comes before the queries, so each login and save has been answered by then.
    // Destroying a thread that is still joinable would end the process.
    for (auto& caller : callers) caller.join();
    for (std::uint32_t session = 1; session <= 4; ++session) {
        EXPECT_EQ(service.getCurrentUserSession(session).name, "ada");
        EXPECT_EQ(service.getUserData(session, "k", false, true), std::to_string(session));
    }
    // Logging out clears the session's user but not its stored values: session 2 still has its "2"
    // in the file checked at the end.
    service.logout(2);
    EXPECT_EQ(service.getCurrentUserSession(2).name, "");
    // This call takes plain passwords, while a login sends the digest.
    EXPECT_EQ(OstrelIot::Testing::answered<UserServerError>(
                  [&](auto done) { service.changeUserPassword("ada", "ada", "new-password", 1, done); }),
              UserServerError::Ok);

    service.stop();
    EXPECT_FALSE(service.started());
    expectNotAvailable(service);
    // Stopping a service that is already stopped has to be harmless.
    service.stop();

    // Written away from the service's thread, and complete once it stopped:
    // the new password, and the values of the sessions still open.
    auto const fileNamed = [&home](std::string const& name) {
        // Searching by name keeps the test independent of the folder layout. A file that is not
        // found gives an empty text, which fails the checks below.
        for (auto const& entry : std::filesystem::recursive_directory_iterator(home.path())) {
            if (entry.path().filename() == name) return OstrelIot::Testing::readTextFile(entry.path());
        }
        return std::string();
    };
    EXPECT_NE(fileNamed("UserManagementConfigRuntime.json").find(UserManagement::passwordDigest("new-password")),
              std::string::npos);
    // Parsing without exceptions turns a missing or broken file into a failed comparison. The
    // values stand under the empty user because they were saved without regard to the user, one
    // slot per session.
    auto const userData = nlohmann::json::parse(fileNamed("UserData.json"), nullptr, false);
    EXPECT_EQ(userData, nlohmann::json::parse(R"({"": [[1, {"k": "1"}], [2, {"k": "2"}], [3, {"k": "3"}],
                                                       [4, {"k": "4"}]]})"));
}

}  // namespace
