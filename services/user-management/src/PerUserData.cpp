#include "PerUserData.hpp"

#include "UserFiles.hpp"

#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/JsonFileWithin.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace OstrelIot::UserManagement {

PerUserData::PerUserData(std::filesystem::path file, StoreLoops const& loops)
    : file(std::move(file)), userDataFile(loops.owner, loops.writer, [this] { return userDataWrite(); }) {
    loadUserData();
}

void PerUserData::loadUserData() {
    if (!std::filesystem::exists(file)) return;
    try {
        // Room for what the table's bound lets its writer write: each byte of
        // a key or value at most six as JSON writes it (a control character
        // as \u00XX), and each key's quotes, colon and comma besides.
        requireFileWithin(file, 16 * UserDataTable::MAX_TABLE_BYTES);
        std::ifstream in(file);
        std::size_t skipped = 0;
        std::size_t ended = 0;
        userData = UserDataTable::fromJson(parseJsonStream(in), &skipped, &ended);
        if (skipped > 0) {
            spdlog::warn("user-management: Left out {} stored user data values beyond the bounds of {}", skipped,
                         file.string());
        }
        if (ended > 0) {
            spdlog::info("user-management: Dropped the values of {} operator session(s) that ended with the last run",
                         ended);
            userDataFile.changed(WriteBehind::Urgency::MayWait);
        }
    } catch (std::length_error const& refused) {
        spdlog::error("user-management: Couldn't read stored user data from {}: {}", file.string(), refused.what());
        userData = {};
    } catch (std::exception const&) {
        spdlog::error("user-management: Couldn't read stored user data from {}", file.string());
        userData = {};
    }
}

WriteBehind::Write PerUserData::userDataWrite() const {
    return [table = userData, path = file] {
        try {
            writePrivateJsonFile(table.toJson(), path);
        } catch (std::exception const& error) {
            throw std::runtime_error(fmt::format("Couldn't write user data to {}: {}", path.string(), error.what()));
        }
    };
}

void PerUserData::setUserData(std::string const& user, std::uint32_t session, std::string const& key,
                              std::string const& value, std::uint32_t requester, SaveAnswer done) {
    if (auto const full = userData.set(user, session, key, value)) {
        if (!std::exchange(refusalLogged, true)) {
            spdlog::warn("user-management: User data {:?} of session {} not stored: {} would pass their bound",
                         std::string_view(key).substr(0, 64), requester, *full);
        }
        return done(UserServerError::InvalidData);
    }
    refusalLogged = false;
    // A screen waits for the answer of its save, and may save several
    // values one after another: the save is written at once. Saves that come
    // while a write is under way still share the next one.
    userDataFile.changed(WriteBehind::Urgency::Now, [done = std::move(done)](bool written) {
        done(written ? UserServerError::Ok : UserServerError::NotAvailable);
    });
}

std::string PerUserData::getUserData(std::string const& user, std::uint32_t session, std::string const& key) const {
    return userData.get(user, session, key).value_or("");
}

void PerUserData::removeUser(std::string const& user) {
    if (userData.removeUser(user)) userDataFile.changed(WriteBehind::Urgency::Now);
}

void PerUserData::removeSession(std::uint32_t session) {
    if (userData.removeSession(session)) userDataFile.changed(WriteBehind::Urgency::MayWait);
}

}  // namespace OstrelIot::UserManagement
