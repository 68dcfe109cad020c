/*
 * Takes user-management calls from outside and runs each one on the UserManagementStore that
 * start() builds, by way of `runtime`. Calls that read go through query(), which waits and puts a
 * fallback value in place of a missing answer. Changes that report back go through change(), which
 * hands the caller's callback on to the store, and the plain setters are posted without an answer.
 * login() stands apart: it is posted too, but holds its caller until the callback has filled a
 * promise. The store exists only once start() has run, and a repeated start() replaces it.
 */
#include "ostrel/user-management/Service.hpp"

#include "UserManagementStore.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/core/WriteTagRequest.hpp"

#include <spdlog/spdlog.h>

#include <future>
#include <mutex>
#include <optional>

namespace OstrelIot::UserManagement {

namespace {

// The answer of a login that the store could not give: only the error code is set, the other
// fields stay as a new UserSession has them.
UserSession unavailableSession() {
    UserSession session;
    session.errorCode = static_cast<std::int32_t>(UserServerError::NotAvailable);
    return session;
}

}  // namespace

// Only makes the object. Its store is built in start(), so that must run before calls can reach
// one.
std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::~Service() = default;

void Service::start(ConfigurationMap const& configuration) {
    // The store before writes what it has not written yet, and only then
    // does the new one read the files.
    runtime.stop();
    // Shared by two holders: the store gets it below as one of its loops, and runtime gets it at
    // the end of this method. That is why the loops take a copy and only the last use moves it.
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    std::unique_ptr<UserManagementStore> store;
    try {
        ProjectHelper const projectHelper(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                          std::make_unique<DirectoryHelper>());
        auto const projectFolder = projectHelper.getCurrentProjectDirectory();
        // The runtime users lie under the databases folder in a subfolder named after the project,
        // the other two files in the project's own folder. For a project named Plant, the first
        // ends in Plant/UserManagementConfigRuntime.json.
        UserFilePaths paths{
            .runtimeUsers = DirectoryHelper().getFolderLocation(OstrelIotDirectory::Databases) /
                            projectHelper.getCurrentProjectName() / "UserManagementConfigRuntime.json",
            .projectUsers = projectFolder / "UserManagementConfig.json",
            .userData = projectFolder / "UserData.json",
        };
        // Through the broker at every write: the tag cache may be restarted
        // while this service runs.
        // One order per write, so that a refusal (the tag service's queue
        // full) is known here and a logout can say so.
        auto writeTag = [broker = broker](std::string const& tagId, TagValue const& value, std::uint32_t sessionId) {
            // Without a broker the order counts as accepted, so that the store sees no refusal
            // where there is nothing to write to.
            if (!broker) return true;
            return broker->getTagService()->writeTags({WriteTagRequest{tagId, value, 0, sessionId}});
        };
        // The files are written on a thread of their own, so that a login
        // never waits behind a write.
        StoreLoops loops{handler, std::make_shared<ServiceAsioHandler>(ServiceName{"user-files"})};
        store = std::make_unique<UserManagementStore>(configuration, std::move(paths), std::move(writeTag),
                                                      UserManagementStore::defaultClock, UserManagementStore::MAX_USERS,
                                                      std::move(loops));
        // The closure copies the broker member instead of capturing `this`, as writeTag does, so
        // that it does not depend on the Service object while the store keeps it.
        store->setOwnTagsClaim([broker = broker](std::vector<std::string> const& tagIds) {
            if (broker) broker->getTagCacheService()->setSystemTags("user-management", tagIds);
        });
    } catch (std::exception const& error) {
        spdlog::error("user-management: {}", error.what());
    }
    // Reached after a failed build as well. The store is null when the exception came before its
    // assignment, but is still handed over when only setting the claim threw.
    runtime.start(std::move(handler), std::move(store));
}

void Service::stop() { runtime.stop(); }

bool Service::started() const { return runtime.started(); }

// A store operation that fails is answered as if the service were not
// running, so that the waiting caller gets an answer and never a false "done".
template <class T, class Fn>
T Service::query(Fn&& fn, T const& unavailable) {
    try {
        // The optional keeps an empty result apart from no result: an empty vector from the store
        // arrives as a filled optional and is returned as it is, while an empty optional becomes
        // `unavailable`. `fn` is captured by reference, which holds only because this call waits
        // for the result.
        auto answer =
            runtime.query<std::optional<T>>([&fn](UserManagementStore& store) { return std::optional<T>(fn(store)); });
        return answer ? std::move(*answer) : unavailable;
    } catch (std::exception const& error) {
        spdlog::error("user-management: {}", error.what());
        return unavailable;
    }
}

ConfigurationMap Service::currentConfig() const {
    // Asks runtime directly instead of through query(), so an exception that leaves this call
    // reaches the caller and is not logged here.
    return runtime.query<ConfigurationMap>([](UserManagementStore& store) { return store.getConfiguration(); });
}

void Service::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    // The lambda captures no list and works on the one it is handed when it runs, so a burst of
    // updates need not be worked through list by list.
    runtime.postNewest(definitionsWaiting, definitions, [](UserManagementStore& store, TagDefinitionList newest) {
        store.onTagDefinitionsUpdated(*newest);
    });
}

void Service::onSessionClosed(std::uint32_t sessionId) {
    runtime.post([sessionId](UserManagementStore& store) { store.onSessionClosed(sessionId); });
}

void Service::setUserDefinitions(std::vector<UserDefinition> const& users) {
    // The list is captured by copy, since the caller's vector may be gone when the posted work
    // runs. The caller gets no word of the outcome.
    runtime.post([users](UserManagementStore& store) { store.setUserDefinitions(users); });
}

std::vector<UserDefinition> Service::getUserDefinitions() {
    // An empty list can mean that there are no users or that the store gave no answer; the caller
    // cannot tell which.
    return query([](UserManagementStore& store) { return store.getUserDefinitions(); }, std::vector<UserDefinition>{});
}

std::vector<UserGroup> Service::getUserGroups() {
    return query([](UserManagementStore& store) { return store.getUserGroups(); }, std::vector<UserGroup>{});
}

void Service::setUserGroups(std::vector<UserGroup> const& groups) {
    runtime.post([groups](UserManagementStore& store) { store.setUserGroups(groups); });
}

void Service::setUserAccountPolicies(std::vector<UserAccountPolicy> const& policies) {
    runtime.post([policies](UserManagementStore& store) mutable { store.setUserAccountPolicies(std::move(policies)); });
}

void Service::setUserPasswordPolicies(std::vector<UserPasswordPolicy> const& policies) {
    runtime.post(
        [policies](UserManagementStore& store) mutable { store.setUserPasswordPolicies(std::move(policies)); });
}

// Waits for the store's answer, which for a lock comes once the lock is on
// disk: the asker's thread waits that one write, the service's loop does not.
UserSession Service::login(UserLoginMessage const& message) {
    // Shared, because the posted closures and the store may hold `give` in several copies. This
    // function keeps the promise alive too, so dropping `give` uncalled does not end the wait
    // below: every path has to call it.
    auto const answer = std::make_shared<std::promise<UserSession>>();
    auto const given = std::make_shared<std::once_flag>();
    auto give = [answer, given](UserSession session) {
        // The first answer wins. If the store answers and then throws, the handler below calls
        // `give` again, and a second set_value would throw std::future_error.
        std::call_once(*given, [&] { answer->set_value(std::move(session)); });
    };
    auto future = answer->get_future();
    runtime.post(
        [message, give](UserManagementStore& store) {
            try {
                store.login(message, give);
            } catch (std::exception const& error) {
                spdlog::error("user-management: {}", error.what());
                give(unavailableSession());
            }
        },
        [give] { give(unavailableSession()); });
    return future.get();
}

void Service::logout(std::uint32_t sessionId, UserChangeAnswer done) {
    runtime.post(
        [sessionId, done](UserManagementStore& store) {
            // False is answered with NotAvailable, the same code as when the second callable runs,
            // so the caller cannot tell the two apart.
            bool const written = store.logout(sessionId);
            if (done) done(written ? UserServerError::Ok : UserServerError::NotAvailable);
        },
        [done] {
            if (done) done(UserServerError::NotAvailable);
        });
}

template <class Fn>
void Service::change(Fn&& fn, UserChangeAnswer done) {
    // Both callables hold a copy of `done`, as either may be the one to answer. The first passes
    // it on to the store, which may call it later than this lambda ends. It is mutable because
    // `fn` may move out of its own captures.
    runtime.post([fn = std::forward<Fn>(fn), done](UserManagementStore& store) mutable { fn(store, done); },
                 [done] {
                     if (done) done(UserServerError::NotAvailable);
                 });
}

void Service::addOrUpdateUserDefinition(UserDefinition user, std::uint32_t sessionId, UserChangeAnswer done) {
    // The user record is moved from the parameter into the closure and from there into the store,
    // so this closure can run only once.
    change(
        [user = std::move(user), sessionId](UserManagementStore& store, UserChangeAnswer done) mutable {
            store.addOrUpdateUserDefinition(std::move(user), sessionId, std::move(done));
        },
        std::move(done));
}

void Service::deleteUserDefinitionById(std::string const& userId, std::uint32_t sessionId, UserChangeAnswer done) {
    change(
        [userId, sessionId](UserManagementStore& store, UserChangeAnswer done) {
            store.deleteUserDefinitionById(userId, sessionId, std::move(done));
        },
        std::move(done));
}

void Service::changeUserPassword(std::string const& userName, std::string const& oldPassword,
                                 std::string const& newPassword, std::uint32_t sessionId, UserChangeAnswer done) {
    // Both passwords are copied into the closure as given; nothing is checked or digested on this
    // side.
    change(
        [userName, oldPassword, newPassword, sessionId](UserManagementStore& store, UserChangeAnswer done) {
            store.changeUserPassword(userName, oldPassword, newPassword, sessionId, std::move(done));
        },
        std::move(done));
}

std::vector<UserGroup> Service::getUserGroupsByUserId(std::string const& userId) {
    return query([&userId](UserManagementStore& store) { return store.getUserGroupsByUserId(userId); },
                 std::vector<UserGroup>{});
}

void Service::setUserData(std::uint32_t sessionId, std::string const& key, std::string const& value, bool respectUser,
                          bool respectDevice, UserChangeAnswer done) {
    change(
        [sessionId, key, value, respectUser, respectDevice](UserManagementStore& store, UserChangeAnswer done) {
            store.setUserData(sessionId, key, value, respectUser, respectDevice, std::move(done));
        },
        std::move(done));
}

std::string Service::getUserData(std::uint32_t sessionId, std::string const& key, bool respectUser,
                                 bool respectDevice) {
    // Capturing by reference works here because query() waits; the posted calls above need copies.
    // An empty text also stands for an unavailable store.
    return query(
        [&](UserManagementStore& store) { return store.getUserData(sessionId, key, respectUser, respectDevice); },
        std::string{});
}

UserSession Service::getCurrentUserSession(std::uint32_t sessionId) {
    // The fallback is a plain new UserSession, not the one with the NotAvailable code that login()
    // answers with.
    return query([sessionId](UserManagementStore& store) { return store.getCurrentUserSession(sessionId); },
                 UserSession{});
}

}  // namespace OstrelIot::UserManagement
