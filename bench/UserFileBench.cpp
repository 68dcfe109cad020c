// A user change at the bound of 1,000 users, with records as large as the
// bounds allow and with ordinary ones: how long its answer takes (the whole
// table converted, written and synced) and how long a login waits for the
// user management's loop meanwhile, which is what the operator server's
// loop waits for.
#include "Policies.hpp"
#include "UserManagementStore.hpp"

#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::UserManagement;

namespace {

// Fills a user store to its bound twice, first with ordinary and then with the largest records,
// and times password changes against it. For each run the main thread posts 20 changes to the
// store's loop and waits for each answer, while a second thread sends logins through the same loop
// and records their delay. Both threads reach the store through that loop while it runs. The
// generated users have their own name as password, which the first change relies on.
UserDefinition user(std::size_t number, bool largest) {
    UserDefinition result;
    result.ID = "user-" + std::to_string(number);
    result.Name = "user" + std::to_string(number);
    result.AssignedGroups = {"group"};
    if (largest) {
        auto const text = std::string(DefinitionBounds::MAX_USER_TEXT_CHARACTERS, 'x');
        // The padding follows the number, so names stay distinct at full length. The subtraction
        // is unsigned and needs a bound no shorter than the unpadded name, 7 characters for
        // user999.
        result.Name += std::string(DefinitionBounds::MAX_USER_NAME_CHARACTERS - result.Name.size(), 'n');
        result.FullName = std::string(DefinitionBounds::MAX_USER_NAME_CHARACTERS, 'f');
        result.Description = std::string(DefinitionBounds::MAX_USER_DESCRIPTION_BYTES, 'd');
        result.Email = result.TelNr = result.CellNr = result.DefLang = result.IdentCode = text;
        for (std::size_t i = 0; i < UserManagementStore::MAX_PASSWORD_HISTORY; ++i) {
            result.PasswordHistory.push_back(passwordDigest(std::to_string(i)));
        }
    } else {
        result.FullName = "User Number " + std::to_string(number);
        result.Email = result.Name + "@plant.example";
        result.DefLang = "en-US";
    }
    // Must come after the padding, because the digest is taken from the final name.
    result.Password = passwordDigest(result.Name);
    return result;
}

// What one run yields. The times are in milliseconds, loopQueries counts the logins that were
// answered during the changes, and bytes is the size of the runtime user file at the end.
struct Figures {
    double answerMedianMs;
    double answerMaxMs;
    double loopWaitMedianMs;
    double loopWaitMaxMs;
    std::size_t loopQueries;
    std::uintmax_t bytes;
};

// For an even count this is the upper middle value: of 20 answers, index 10, the eleventh
// smallest.
double median(std::vector<double> times) {
    if (times.empty()) return 0;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The store on its loop with its writer, as the service runs it. While the
// password changes are written one after the other, a second thread stands
// for the operator server's loop: it asks the store for a login over and
// over and notes how long each answer took.
Figures measure(bool largest) {
    Testing::TempDirectory folder;
    UserFilePaths const paths{folder / "db" / "UserManagementConfigRuntime.json", folder / "UserManagementConfig.json",
                              folder / "UserData.json"};
    auto const owner = std::make_shared<ServiceAsioHandler>(ServiceName{"user-management"});
    auto const writer = std::make_shared<ServiceAsioHandler>(ServiceName{"user-files"});
    auto store = std::make_unique<UserManagementStore>(
        ConfigurationMap{}, paths, [](std::string const&, TagValue const&, std::uint32_t) { return true; },
        UserManagementStore::defaultClock, DefinitionBounds::MAX_USERS, StoreLoops{owner, writer});
    std::vector<UserDefinition> users;
    for (std::size_t i = 0; i < DefinitionBounds::MAX_USERS; ++i) users.push_back(user(i, largest));
    // Waits for the loop to finish, so the users and the group they are assigned to are in place
    // before the first login or change is timed.
    owner->callInContextReturn<bool>([&] {
        store->setUserDefinitions(users);
        UserGroup group;
        group.ID = "group";
        store->setUserGroups({group});
        return true;
    });
    // The logins use the first user and the changes the last one, so the probe's credentials stay
    // the same throughout. The login is given the stored digest, not the plain name.
    auto const probeName = users.front().Name;
    auto const probePassword = users.front().Password;

    std::atomic<bool> writing{true};
    // Filled by the login thread alone and read here after the join, so it needs no lock.
    std::vector<double> waits;
    std::thread operatorLoop([&] {
        while (writing) {
            auto const start = std::chrono::steady_clock::now();
            owner->callInContextReturn<int>([&] { return store->login({probeName, probePassword, 7}).errorCode; });
            waits.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            // The pause follows each answer, so the number of queries falls as waits grow: with
            // waits of 4 ms there are at most about 200 a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::vector<double> answers;
    auto const name = users.back().Name;
    std::string password = name;
    for (int round = 0; round < 20; ++round) {
        // The round number makes each password differ from the one before, and the flag prints as
        // 0 or 1: round 3 of the largest run gives Changed-3-1.
        auto const next = "Changed-" + std::to_string(round) + "-" + std::to_string(largest);
        std::promise<UserServerError> answered;
        auto answer = answered.get_future();
        // Taken before the change is posted, so time spent queuing behind a login counts as part
        // of the answer.
        auto const start = std::chrono::steady_clock::now();
        owner->callInContext([&] {
            store->changeUserPassword(name, password, next,
                                      [&answered](UserServerError code) { answered.set_value(code); });
        });
        // The posted work refers to locals of this round, so the round must not end before the
        // answer has come.
        auto const code = answer.get();
        answers.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // A refused change would give a time that says nothing about writing the table, so the
        // whole run ends with an error.
        if (code != UserServerError::Ok) {
            std::cerr << "password change answered " << static_cast<int>(code) << "\n";
            std::exit(1);
        }
        // The next change has to present the password that is now in force.
        password = next;
    }
    // The order matters: the login thread ends while the loop can still answer it, then the loop
    // stops so that nothing runs on the store as it is destroyed. The writer outlives the store.
    writing = false;
    operatorLoop.join();
    owner->stop();
    store.reset();
    writer->stop();
    // The answers cannot be empty here, since each of the 20 rounds adds one or exits; the waits
    // are guarded. The file size is read before the temporary folder goes out of scope.
    return {median(answers), *std::max_element(answers.begin(), answers.end()),
            median(waits),   waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end()),
            waits.size(),    std::filesystem::file_size(paths.runtimeUsers)};
}

// The 1000 in the labels is fixed text and does not follow MAX_USERS.
void print(char const* kind, Figures const& figures) {
    std::cout << "user-file-1000-" << kind << "-bytes: " << figures.bytes << " B\n";
    std::cout << "user-file-1000-" << kind << "-answer-median: " << figures.answerMedianMs << " ms\n";
    std::cout << "user-file-1000-" << kind << "-answer-max: " << figures.answerMaxMs << " ms\n";
    std::cout << "user-file-1000-" << kind << "-loop-queries-during-writes: " << figures.loopQueries << " queries\n";
    std::cout << "user-file-1000-" << kind << "-loop-wait-median: " << figures.loopWaitMedianMs << " ms\n";
    std::cout << "user-file-1000-" << kind << "-loop-wait-max: " << figures.loopWaitMaxMs << " ms\n";
}

}  // namespace

int main() {
    // Each run builds its own folder, loops and store, so the first leaves no users behind for the
    // second.
    auto const ordinary = measure(false);
    auto const largest = measure(true);
    print("ordinary", ordinary);
    print("largest", largest);
    return 0;
}
