// The write of the runtime user file that a user change waits for on the
// user management's loop (and the operator server's request with it): the
// whole table, converted, written and synced, at the bound of 1,000 users,
// with records as large as the bounds allow and with ordinary ones.
#include "Policies.hpp"
#include "UserManagementStore.hpp"

#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::UserManagement;

namespace {

UserDefinition user(std::size_t number, bool largest) {
    UserDefinition result;
    result.ID = "user-" + std::to_string(number);
    result.Name = "user" + std::to_string(number);
    result.AssignedGroups = {"group"};
    if (largest) {
        auto const text = std::string(DefinitionBounds::MAX_USER_TEXT_CHARACTERS, 'x');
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
    result.Password = passwordDigest(result.Name);
    return result;
}

struct Figures {
    double medianMs;
    double maxMs;
    std::uintmax_t bytes;
};

Figures measure(bool largest) {
    Testing::TempDirectory folder;
    UserFilePaths const paths{folder / "db" / "UserManagementConfigRuntime.json", folder / "UserManagementConfig.json",
                              folder / "UserData.json"};
    UserManagementStore store(
        {}, paths, [](std::string const&, TagValue const&, std::uint32_t) {}, UserManagementStore::defaultClock,
        DefinitionBounds::MAX_USERS);
    std::vector<UserDefinition> users;
    for (std::size_t i = 0; i < DefinitionBounds::MAX_USERS; ++i) users.push_back(user(i, largest));
    store.setUserDefinitions(users);
    UserGroup group;
    group.ID = "group";
    store.setUserGroups({group});
    std::vector<double> times;
    auto const name = users.back().Name;
    std::string password = name;
    for (int round = 0; round < 20; ++round) {
        auto const next = "Changed-" + std::to_string(round) + "-" + std::to_string(largest);
        auto const start = std::chrono::steady_clock::now();
        auto const code = store.changeUserPassword(name, password, next);
        auto const took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        if (code != UserServerError::Ok) {
            std::cerr << "password change answered " << static_cast<int>(code) << "\n";
            std::exit(1);
        }
        password = next;
        times.push_back(took.count());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back(), std::filesystem::file_size(paths.runtimeUsers)};
}

}  // namespace

int main() {
    auto const ordinary = measure(false);
    auto const largest = measure(true);
    std::cout << "user-file-1000-ordinary-bytes: " << ordinary.bytes << " B\n";
    std::cout << "user-file-1000-ordinary-change-median: " << ordinary.medianMs << " ms\n";
    std::cout << "user-file-1000-ordinary-change-max: " << ordinary.maxMs << " ms\n";
    std::cout << "user-file-1000-largest-bytes: " << largest.bytes << " B\n";
    std::cout << "user-file-1000-largest-change-median: " << largest.medianMs << " ms\n";
    std::cout << "user-file-1000-largest-change-max: " << largest.maxMs << " ms\n";
    return 0;
}
