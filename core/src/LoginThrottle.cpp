#include "ostrel/core/LoginThrottle.hpp"

#include "ostrel/core/AddressGroup.hpp"
#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/ConstantTime.hpp"
#include "ostrel/core/HexDigest.hpp"
#include "ostrel/core/StringHelper.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <tuple>

namespace OstrelIot {

namespace {

using std::chrono::milliseconds;

milliseconds roundedUp(LoginThrottle::Clock::duration duration) {
    auto const wait = std::chrono::ceil<milliseconds>(duration);
    return std::max(wait, milliseconds(1));
}

std::string randomSalt(int words = 4) {
    std::random_device random;
    std::string salt;
    for (int i = 0; i < words; ++i) {
        auto const word = random();
        salt.append(reinterpret_cast<char const*>(&word), sizeof word);
    }
    return salt;
}

std::uint64_t randomWord() {
    std::random_device random;
    return (std::uint64_t{random()} << 32) ^ random();
}

// A device token: "<id>.<expiry>.<signature>", the id and the expiry (ms of
// the system clock, since 1970) as 16 lower-case hexadecimal digits each, the
// signature HMAC-SHA256 over the first two and the upper-cased name, as 64.
// Only lower-case hexadecimal digits and dots: a cookie value as it is.
constexpr std::size_t TOKEN_NUMBER_DIGITS = 16;
constexpr std::size_t TOKEN_SIGNED_PART = 2 * (TOKEN_NUMBER_DIGITS + 1);
constexpr std::size_t TOKEN_SIZE = TOKEN_SIGNED_PART + 64;

std::string hexNumber(std::uint64_t number) {
    char bytes[8];
    for (int i = 7; i >= 0; --i, number >>= 8) bytes[i] = static_cast<char>(number & 0xFF);
    return hexOf(std::string_view(bytes, sizeof bytes));
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::optional<std::uint64_t> readHexNumber(std::string_view digits) {
    if (digits.size() != TOKEN_NUMBER_DIGITS || !std::all_of(digits.begin(), digits.end(), isLowerHex))
        return std::nullopt;
    std::uint64_t number = 0;
    for (char c : digits) number = (number << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    return number;
}

constexpr std::size_t TOKEN_KEY_BYTES = 32;

}  // namespace

// A token's entry: its node in the table (key, counts, times, the link and
// the cached hash) and its slot among the table's buckets.
std::size_t const LoginThrottle::TOKEN_ENTRY_BYTES =
    sizeof(std::pair<std::uint64_t const, TokenFailures>) + 3 * sizeof(void*);

LoginThrottle::LoginThrottle(Settings settings, std::function<Clock::time_point()> now)
    : settings(settings),
      now(std::move(now)),
      nameSalt(randomSalt()),
      tokenKey(settings.tokenKey.empty() ? randomSalt(TOKEN_KEY_BYTES / 4) : settings.tokenKey),
      madeAt(this->now()),
      madeAtOnSystemClock(std::chrono::system_clock::now()),
      tokenSerial(randomWord()) {}

std::int64_t LoginThrottle::systemMs(Clock::time_point at) const {
    return std::chrono::duration_cast<milliseconds>(madeAtOnSystemClock.time_since_epoch() + (at - madeAt)).count();
}

std::string LoginThrottle::tokenKeyKeptIn(std::filesystem::path const& file, std::string_view logName) {
    std::string why = "missing";
    if (std::error_code error; std::filesystem::exists(file, error)) {
        std::ifstream in(file, std::ios::binary);
        // A key, its digits and a line end; anything longer is no key.
        std::string text(2 * TOKEN_KEY_BYTES + 2, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        if (text.ends_with('\n')) text.pop_back();
        std::string key;
        // Whoever can read the key can sign tokens that skip the shared
        // rates: a key others could read is no secret any more.
        auto const mode = std::filesystem::status(file, error).permissions() & std::filesystem::perms::mask;
        bool const shared =
            !error && (mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
                          std::filesystem::perms::none;
        if (!in.bad() && text.size() == 2 * TOKEN_KEY_BYTES && std::all_of(text.begin(), text.end(), isLowerHex)) {
            if (shared) {
                why = fmt::format("open to others (mode {:04o})", static_cast<unsigned>(mode));
            } else {
                for (std::size_t i = 0; i < text.size(); i += 2) {
                    auto const digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
                    key.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
                }
                return key;
            }
        } else {
            why = in.bad() || !in.is_open() ? "unreadable" : "not a key";
        }
    } else if (error) {
        why = "unreadable";
    }
    auto key = randomSalt(TOKEN_KEY_BYTES / 4);
    try {
        // A new file, not one that keeps the mode of what it replaces.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        writeFileAtomically(file, hexOf(key) + "\n", 0600);
        spdlog::warn("{}: The key of the login tokens in {} was {}; a new one is kept there, the tokens handed out "
                     "before no longer count",
                     logName, file.string(), why);
    } catch (std::exception const& error) {
        spdlog::error("{}: The key of the login tokens in {} was {}, and a new one could not be kept there ({}): the "
                      "tokens handed out now end with the process",
                      logName, file.string(), why, error.what());
    }
    return key;
}

std::string LoginThrottle::hostOf(std::string const& address) { return addressGroupOf(address); }

std::uint64_t LoginThrottle::nameKey(std::string_view name) const {
    return std::hash<std::string>()(nameSalt + StringHelper::upperCase(name));
}

std::uint64_t LoginThrottle::knownKey(std::uint64_t name, std::string const& host) const {
    return std::hash<std::string>()(nameSalt + host) ^ (name * 0x9E3779B97F4A7C15ull);
}

bool LoginThrottle::forgotten(Failures const& entry, Clock::time_point at) const {
    return at >= std::max(entry.last, entry.blockedUntil) + settings.window;
}

void LoginThrottle::drop(Order& list, Order::iterator entry) {
    byHost.erase(entry->host);
    list.erase(entry);
}

milliseconds LoginThrottle::waitBefore(std::string const& address, std::string_view name) {
    std::lock_guard lock(mutex);
    return wait(hostOf(address), nameKey(name), now());
}

milliseconds LoginThrottle::admit(std::string const& address, std::string_view name, std::string_view deviceToken) {
    std::lock_guard lock(mutex);
    auto const at = now();
    auto host = hostOf(address);
    auto const key = nameKey(name);
    auto const token = earningToken(deviceToken, name, at);
    auto const waiting = wait(host, key, at, token.has_value());
    if (waiting.count() > 0) return waiting;
    countFailure(std::move(host), key, at);
    if (token) countTokenFailure(*token, at);
    return milliseconds(0);
}

milliseconds LoginThrottle::failed(std::string const& address, std::string_view name) {
    std::lock_guard lock(mutex);
    return countFailure(hostOf(address), nameKey(name), now());
}

milliseconds LoginThrottle::shutOutFor(std::string const& address) const {
    std::lock_guard lock(mutex);
    auto const found = byHost.find(hostOf(address));
    if (found == byHost.end()) return milliseconds(0);
    auto const at = now();
    auto const until = found->second.second->blockedUntil;
    return at < until ? roundedUp(until - at) : milliseconds(0);
}

milliseconds LoginThrottle::wait(std::string const& host, std::uint64_t key, Clock::time_point at, bool showsToken) {
    auto const knownAt = known.find(knownKey(key, host));
    bool const isKnown = showsToken || (knownAt != known.end() && at < knownAt->second + settings.knownFor);
    // The address first: a shut-out address must not use up the name's turn
    // that the user himself may be waiting for.
    auto const found = byHost.find(host);
    if (found == byHost.end()) {
        if (!hasRoom(at) && !isKnown) {
            if (auto const turn = takeTurn(whenFull, host, 0, settings.whenFullOneCheckPer, at); turn.count() > 0) {
                return turn;
            }
        }
    } else {
        auto const [list, entry] = found->second;
        if (forgotten(*entry, at)) {
            drop(*list, entry);
        } else if (at < entry->blockedUntil) {
            return roundedUp(entry->blockedUntil - at);
        }
    }
    if (isKnown) return milliseconds(0);
    return nameWait(key, host, at);
}

milliseconds LoginThrottle::countFailure(std::string host, std::uint64_t key, Clock::time_point at) {
    auto const nameDelay = nameFailed(key, at);
    auto found = byHost.find(host);
    if (found != byHost.end() && forgotten(*found->second.second, at)) {
        drop(*found->second.first, found->second.second);
        found = byHost.end();
    }
    if (found == byHost.end()) {
        // A full table of shut-out addresses: this one checked under the
        // shared rate, which is all that holds it.
        if (!makeRoom(at)) return nameDelay;
        counting.push_back(Failures{.host = host, .byName = {}, .seenNames = {}});
        found = byHost.emplace(std::move(host), std::pair{&counting, std::prev(counting.end())}).first;
    } else {
        auto& [list, entry] = found->second;
        list->splice(list->end(), *list, entry);
    }
    auto& [list, entry] = found->second;
    if (!settings.countRepeatedNames && repeated(*entry, key)) return nameDelay;
    entry->last = at;
    auto named = std::find_if(entry->byName.begin(), entry->byName.end(),
                              [key](auto const& counted) { return counted.first == key; });
    if (named != entry->byName.end()) {
        ++named->second;
    } else if (entry->byName.size() < NAMES_PER_ADDRESS) {
        entry->byName.emplace_back(key, 1);
    }
    auto const shutOutAt = std::max<std::size_t>(settings.shutOutAfter, 1);
    if (++entry->count < shutOutAt) return nameDelay;

    if (!entry->shutOut) {
        entry->shutOut = true;
        shutOut.splice(shutOut.end(), *list, entry);
        list = &shutOut;
    }
    // Doubling from the first delay; past 30 doublings any sane cap is reached.
    auto const doublings = std::min<std::size_t>(entry->count - shutOutAt, 30);
    auto const delay = std::min<milliseconds>(settings.firstDelay * (std::int64_t{1} << doublings), settings.maxDelay);
    entry->blockedUntil = at + delay;
    return std::max(delay, nameDelay);
}

// The admitted check was counted as a failure of the name: that one is
// taken back, but the name's slow rate goes on, or every login of the owner
// would give a guesser a fresh budget at his name. The owner is not held by
// it: his address is known for the name from now on.
std::string LoginThrottle::succeeded(std::string const& address, std::string_view name, std::string_view deviceToken) {
    std::lock_guard lock(mutex);
    auto const at = now();
    auto const key = nameKey(name);
    auto const host = hostOf(address);
    if (auto const token = validToken(deviceToken, name, at)) tokenFailures.erase(*token);
    if (auto const budget = names.find(key); budget != names.end()) {
        if (budget->second.count > 0) --budget->second.count;
        if (!budget->second.limited && budget->second.count == 0) names.erase(budget);
    }
    auto const knownAs = knownKey(key, host);
    if (known.find(knownAs) == known.end() && known.size() >= std::max<std::size_t>(settings.maxKnown, 1)) {
        // The one that passed longest ago leaves: successes are few, as
        // each needs the password.
        known.erase(std::min_element(known.begin(), known.end(),
                                     [](auto const& a, auto const& b) { return a.second < b.second; }));
    }
    known[knownAs] = at;
    auto const found = byHost.find(host);
    if (found != byHost.end()) {
        auto const [list, entry] = found->second;
        auto const named = std::find_if(entry->byName.begin(), entry->byName.end(),
                                        [key](auto const& counted) { return counted.first == key; });
        if (named != entry->byName.end()) {
            entry->count -= std::min(entry->count, named->second);
            entry->byName.erase(named);
            if (entry->count == 0) drop(*list, entry);
        }
    }
    return newDeviceToken(name, at);
}

void LoginThrottle::notChecked(std::string const& address, std::string_view name, std::string_view deviceToken) {
    std::lock_guard lock(mutex);
    auto const key = nameKey(name);
    if (auto const token = validToken(deviceToken, name, now())) {
        if (auto const counted = tokenFailures.find(*token); counted != tokenFailures.end()) {
            if (counted->second.count > 0) --counted->second.count;
            if (counted->second.count == 0) tokenFailures.erase(counted);
        }
    }
    if (auto const budget = names.find(key); budget != names.end() && budget->second.count > 0) {
        --budget->second.count;
    }
    auto const found = byHost.find(hostOf(address));
    if (found == byHost.end()) return;
    auto const [list, entry] = found->second;
    auto const named = std::find_if(entry->byName.begin(), entry->byName.end(),
                                    [key](auto const& counted) { return counted.first == key; });
    if (named != entry->byName.end() && --named->second == 0) entry->byName.erase(named);
    if (entry->count > 0) --entry->count;
    // A shut-out this check began is lifted with it.
    if (entry->count < std::max<std::size_t>(settings.shutOutAfter, 1)) entry->blockedUntil = {};
    if (entry->count == 0) drop(*list, entry);
}

std::size_t LoginThrottle::trackedAddresses() const {
    std::lock_guard lock(mutex);
    return byHost.size();
}

std::size_t LoginThrottle::trackedNames() const {
    std::lock_guard lock(mutex);
    return names.size();
}

std::size_t LoginThrottle::trackedTokens() const {
    std::lock_guard lock(mutex);
    return tokenFailures.size();
}

std::chrono::seconds LoginThrottle::deviceTokenLifetime() const {
    return std::chrono::duration_cast<std::chrono::seconds>(settings.knownFor);
}

std::string LoginThrottle::tokenSignature(std::string_view signedPart, std::string_view name) const {
    return hexOf(hmacSha256(tokenKey, std::string(signedPart) + StringHelper::upperCase(name)));
}

std::string LoginThrottle::newDeviceToken(std::string_view name, Clock::time_point at) {
    auto const expires = systemMs(at) + std::chrono::duration_cast<milliseconds>(settings.knownFor).count();
    auto token = hexNumber(++tokenSerial) + '.' +
                 hexNumber(static_cast<std::uint64_t>(std::max<std::int64_t>(expires, 0))) + '.';
    auto const signature = tokenSignature(token, name);
    // No signature (the digest failed): no token, rather than one nobody
    // can check.
    if (signature.empty()) return {};
    return token + signature;
}

std::optional<std::uint64_t> LoginThrottle::validToken(std::string_view token, std::string_view name,
                                                       Clock::time_point at) const {
    if (token.size() != TOKEN_SIZE || token[TOKEN_NUMBER_DIGITS] != '.' || token[TOKEN_SIGNED_PART - 1] != '.')
        return std::nullopt;
    auto const id = readHexNumber(token.substr(0, TOKEN_NUMBER_DIGITS));
    auto const expires = readHexNumber(token.substr(TOKEN_NUMBER_DIGITS + 1, TOKEN_NUMBER_DIGITS));
    if (!id || !expires) return std::nullopt;
    auto const signature = tokenSignature(token.substr(0, TOKEN_SIGNED_PART), name);
    if (signature.empty() || !equalInConstantTime(signature, token.substr(TOKEN_SIGNED_PART))) return std::nullopt;
    if (static_cast<std::int64_t>(*expires) <= systemMs(at)) return std::nullopt;
    return id;
}

std::optional<std::uint64_t> LoginThrottle::earningToken(std::string_view token, std::string_view name,
                                                         Clock::time_point at) const {
    if (token.empty()) return std::nullopt;
    auto const id = validToken(token, name, at);
    if (!id) return std::nullopt;
    auto const counted = tokenFailures.find(*id);
    if (counted != tokenFailures.end() && counted->second.count >= std::max<std::size_t>(settings.tokenFailures, 1))
        return std::nullopt;
    return id;
}

// Only a valid token of the name gets an entry, and each was handed out for
// a passed check: the entries are few unless somebody who knows a password
// collects tokens to fail with them. At the bound the expired entries go,
// then the one failed longest ago; its token earns its failures afresh, so
// the one stolen token a guesser may hold gains a few guesses each time the
// whole list has turned over.
void LoginThrottle::countTokenFailure(std::uint64_t id, Clock::time_point at) {
    auto found = tokenFailures.find(id);
    if (found == tokenFailures.end()) {
        auto const cap = std::max<std::size_t>(settings.tokenFailureBytes / TOKEN_ENTRY_BYTES, 1);
        if (tokenFailures.size() >= cap) {
            std::erase_if(tokenFailures, [at](auto const& entry) { return entry.second.expires <= at; });
        }
        if (tokenFailures.size() >= cap) {
            tokenFailures.erase(
                std::min_element(tokenFailures.begin(), tokenFailures.end(),
                                 [](auto const& a, auto const& b) { return a.second.last < b.second.last; }));
        }
        found =
            tokenFailures.emplace(id, TokenFailures{.count = 0, .last = at, .expires = at + settings.knownFor}).first;
    }
    ++found->second.count;
    found->second.last = at;
}

long long LoginThrottle::retryAfterSeconds(milliseconds wait) {
    return std::chrono::ceil<std::chrono::seconds>(wait).count();
}

// The entries that need no memory any more go. The shut-out list is in the
// order of the last failure, and an entry's window ends at most the longest
// delay after it, so the forgotten ones gather at its front.
bool LoginThrottle::hasRoom(Clock::time_point at) {
    while (!counting.empty() && forgotten(counting.front(), at)) drop(counting, counting.begin());
    while (!shutOut.empty() && forgotten(shutOut.front(), at)) drop(shutOut, shutOut.begin());
    return byHost.size() < std::max<std::size_t>(settings.maxAddresses, 1) || !counting.empty();
}

// At the cap, the address that was never shut out and failed longest ago
// leaves.
bool LoginThrottle::makeRoom(Clock::time_point at) {
    if (!hasRoom(at)) return false;
    while (byHost.size() >= std::max<std::size_t>(settings.maxAddresses, 1)) drop(counting, counting.begin());
    return true;
}

bool LoginThrottle::repeated(Failures& entry, std::uint64_t key) const {
    if (entry.seenNames.empty()) entry.seenNames.resize(std::max<std::size_t>(settings.distinctNameBits / 64, 1));
    auto const bit = key % (entry.seenNames.size() * 64);
    auto& word = entry.seenNames[bit / 64];
    auto const mask = std::uint64_t{1} << (bit % 64);
    if ((word & mask) != 0) return true;
    word |= mask;
    return false;
}

bool LoginThrottle::forgotten(NameBudget const& budget, Clock::time_point at) const {
    return at >= std::max(budget.last, budget.turns.nextFree) + settings.window;
}

// The name's budget, unless its window has passed.
std::unordered_map<std::uint64_t, LoginThrottle::NameBudget>::iterator LoginThrottle::keptName(std::uint64_t key,
                                                                                               Clock::time_point at) {
    auto const found = names.find(key);
    if (found == names.end() || !forgotten(found->second, at)) return found;
    dropPlaces(found->second.turns);
    names.erase(found);
    return names.end();
}

milliseconds LoginThrottle::nameWait(std::uint64_t key, std::string const& host, Clock::time_point at) {
    if (settings.nameShutOutAfter == 0) return milliseconds(0);
    auto found = keptName(key, at);
    if (found == names.end()) {
        if (hasRoomForName(at)) return milliseconds(0);
        return takeTurn(namesWhenFull, host, failuresAt(host, key), settings.firstDelay, at);
    }
    auto& budget = found->second;
    if (!budget.limited) return milliseconds(0);
    return takeTurn(budget.turns, host, failuresAt(host, key), budget.delay, at);
}

std::size_t LoginThrottle::failuresAt(std::string const& host, std::uint64_t key) const {
    auto const found = byHost.find(host);
    if (found == byHost.end()) return 0;
    auto const& entry = *found->second.second;
    auto const named = std::find_if(entry.byName.begin(), entry.byName.end(),
                                    [key](auto const& counted) { return counted.first == key; });
    if (named != entry.byName.end()) return named->second;
    // The names it failed with are more than are kept apart: a guesser
    // who tries a few decoys first is still not taken for a newcomer.
    return entry.byName.size() < NAMES_PER_ADDRESS ? 0 : entry.count;
}

// The line is in order of turn (inTurn): fewest failures at the name
// first, then round the networks, then the first to ask. The first in line may go once the rate's next check is
// free, and nobody else. A group that does not come back within `turnKept`
// after the time it was told loses its place.
milliseconds LoginThrottle::takeTurn(Turns& turns, std::string const& host, std::size_t failures, milliseconds interval,
                                     Clock::time_point at) {
    auto const lapse = [&](Turns& line) {
        auto const before = line.line.size();
        std::erase_if(line.line, [&](Place const& place) { return place.due + settings.turnKept < at; });
        places -= before - line.line.size();
    };
    // A line lapses its places only when somebody asks in it: the places of
    // a name nobody guesses any more, or of the full table's rate once there
    // is room again, would stay counted for ever, and a flood that ended at
    // one name would leave the cap full for every other, where the owner
    // then finds no place and the turns go to whoever asks first. At the
    // cap, every line's lapsed places go.
    if (places >= std::max<std::size_t>(settings.maxPlaces, 1)) {
        lapse(whenFull);
        lapse(namesWhenFull);
        for (auto& entry : names) {
            if (forgotten(entry.second, at)) {
                dropPlaces(entry.second.turns);
            } else {
                lapse(entry.second.turns);
            }
        }
    }
    lapse(turns);
    auto mine =
        std::find_if(turns.line.begin(), turns.line.end(), [&](Place const& place) { return place.host == host; });
    // Asked again before the time it was told: the place is given up, and
    // the group goes to the end of those that failed as often. A client
    // that keeps asking does not keep its place ahead of one that waits as
    // told.
    if (mine != turns.line.end() && at < mine->due) {
        turns.line.erase(mine);
        --places;
        mine = turns.line.end();
    }
    if (mine == turns.line.end()) {
        if (turns.line.empty() && at >= turns.nextFree) {
            turns.nextFree = at + interval;
            gave(turns, networksOf(host));
            return milliseconds(0);
        }
        if (places >= std::max<std::size_t>(settings.maxPlaces, 1)) {
            // No place left: told when the line would have ended.
            return roundedUp(std::max(turns.nextFree, at) - at +
                             interval * static_cast<std::int64_t>(turns.line.size()));
        }
        auto place = Place{.host = host, .failures = failures, .networks = networksOf(host), .asked = ++asks, .due = at};
        for (std::size_t i = 0; i < place.networks.size(); ++i) {
            auto const served = turns.served.find(place.networks[i]);
            place.served[i] = served == turns.served.end() ? 0 : served->second;
        }
        mine = turns.line.insert(std::upper_bound(turns.line.begin(), turns.line.end(), place, inTurn), place);
        ++places;
    }
    auto const position = static_cast<std::int64_t>(mine - turns.line.begin());
    auto const start = std::max(turns.nextFree, at);
    if (position == 0 && at >= turns.nextFree) {
        auto const networks = mine->networks;
        turns.line.erase(mine);
        --places;
        turns.nextFree = at + interval;
        gave(turns, networks);
        return milliseconds(0);
    }
    // Told to come back at the turn that is open, or the one after it: the
    // groups ahead that keep asking before their time fall behind
    // meanwhile, so a place far down the line is not told a wait that long.
    mine->due = position == 0 ? start : start + interval;
    return roundedUp(mine->due - at);
}

void LoginThrottle::dropPlaces(Turns& turns) {
    places -= turns.line.size();
    turns.line.clear();
    turns.served.clear();
}

bool LoginThrottle::inTurn(Place const& a, Place const& b) {
    return std::tie(a.failures, a.served[0], a.served[1], a.asked) <
           std::tie(b.failures, b.served[0], b.served[1], b.asked);
}

LoginThrottle::Networks LoginThrottle::networksOf(std::string const& host) const {
    auto const networks = addressNetworksOf(host);
    Networks keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = std::hash<std::string>()(nameSalt + networks[i]);
    return keys;
}

// Once per turn given, so at most once per interval of the rate: the line
// is walked and put in order again, which asking does not do.
void LoginThrottle::gave(Turns& turns, Networks const& networks) {
    ++turns.given;
    for (auto& place : turns.line) {
        for (std::size_t i = 0; i < networks.size(); ++i) {
            if (place.networks[i] == networks[i]) place.served[i] = turns.given;
        }
    }
    std::stable_sort(turns.line.begin(), turns.line.end(), inTurn);
    // Kept: the networks in line, and those just served, whose next place
    // goes behind the others.
    turns.served.clear();
    for (auto const& place : turns.line) {
        for (std::size_t i = 0; i < networks.size(); ++i) turns.served[place.networks[i]] = place.served[i];
    }
    for (auto const network : networks) turns.served[network] = turns.given;
}

milliseconds LoginThrottle::nameFailed(std::uint64_t key, Clock::time_point at) {
    if (settings.nameShutOutAfter == 0) return milliseconds(0);
    auto found = keptName(key, at);
    if (found == names.end()) {
        // A full table of names on their slow rate: this one was checked
        // under the rate the names that are not kept share.
        if (!hasRoomForName(at)) return milliseconds(0);
        if (names.size() >= std::max<std::size_t>(settings.maxNames, 1)) {
            auto oldest = names.end();
            for (auto it = names.begin(); it != names.end(); ++it) {
                if (!it->second.limited && (oldest == names.end() || it->second.last < oldest->second.last)) {
                    oldest = it;
                }
            }
            dropPlaces(oldest->second.turns);
            names.erase(oldest);
        }
        found = names.emplace(key, NameBudget{}).first;
    }
    auto& budget = found->second;
    budget.last = at;
    if (++budget.count < settings.nameShutOutAfter) return milliseconds(0);
    auto const doublings = std::min<std::size_t>(budget.count - settings.nameShutOutAfter, 30);
    budget.delay = std::min<milliseconds>(settings.firstDelay * (std::int64_t{1} << doublings), settings.nameMaxDelay);
    if (!budget.limited) budget.turns.nextFree = at + budget.delay;
    budget.limited = true;
    budget.turns.nextFree = std::max(budget.turns.nextFree, at + budget.delay);
    return roundedUp(budget.turns.nextFree - at);
}

// Names whose window has passed go first; a table full of names on their
// slow rate keeps them (or a guesser would push the name he guesses out with
// made-up ones and start it afresh).
bool LoginThrottle::hasRoomForName(Clock::time_point at) {
    auto const cap = std::max<std::size_t>(settings.maxNames, 1);
    if (names.size() < cap) return true;
    for (auto entry = names.begin(); entry != names.end();) {
        if (!forgotten(entry->second, at)) {
            ++entry;
            continue;
        }
        dropPlaces(entry->second.turns);
        entry = names.erase(entry);
    }
    if (names.size() < cap) return true;
    return std::any_of(names.begin(), names.end(), [](auto const& entry) { return !entry.second.limited; });
}

}  // namespace OstrelIot
