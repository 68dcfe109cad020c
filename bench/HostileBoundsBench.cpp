// What each attack on the program's bounds costs while it runs: ostrel-iot
// on a fresh copy of the example project per attack, the attack through the
// program's own routes, and meanwhile an operator writing an internal tag
// through "/WriteTag" every 20 ms. Prints, per attack, how far the resident
// memory rose above where it stood before the attack (sampled every 20 ms)
// and the 99th percentile and the longest of the writes' answer times (an
// attack that ends before MIN_WRITES writes were measured runs again), and
// of the time a second operator's write, every 100 ms, takes to reach that
// operator's screen through the websocket push; then the figures
// last, as `name: value unit` (a target of at most 64 MB and 50 ms). An
// attack that ends the process is reported with "alive: 0". An attack that
// can leave work queued behind its answers also reports how long the process
// stayed busy after it ("busy_after") and the writes' p99 from its end on
// ("write_p99_after"). Writes answered with another status than 200 are
// counted ("writes_refused").
//
//   bench-hostile-bounds [seconds per attack=60] [attack name...]
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/DeviceTwinPeer.hpp"
#include "ostrel/testing/ExampleProject.hpp"
#include "ostrel/testing/OperatorWebsocket.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/testing/TestCertificate.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace OstrelIot::Testing::Program;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;

namespace {

// The example's internal Boolean "BatchLoggingOn", which the operator writes.
constexpr char const* WRITTEN = "1_8_0";
// Alert 2001 is raised while LevelHistory[0] is above 90.
constexpr char const* LEVEL_HISTORY = "2_17_0";
constexpr char const* RECIPES = "2a8c4306-fdb2-4942-b173-ac96acf0ce4f";
constexpr char const* RECIPE_NAME = "3_9_0";
// The example's internal "OrderQuantity", which the second operator writes
// and watches on the screen.
constexpr char const* PUSHED = "2_16_0";

// A script module of the project that the attacks call.
constexpr char const* ATTACK_SCRIPT = R"(let system = null;
let tags = {};
export function ___constructor(systemCalls, clearRequire) { system = systemCalls; }
export function ___getUsedTags() { return {}; }
export function ___setUsedTags(current) { tags = current; }
export function ___getUsedVars() { return {}; }
export function ___resetScriptValues() {}
export function ___program() {}
export function nested() {
    try { var o = { get value() { return system.Length('ab'); } }; system.Length(o); } catch (e) {}
    try { ___registerTagIds([{ toString() { return String(___systemCalls.Length('ab')); } }]); } catch (e) {}
}
export function longArray() {
    try { var a = []; a.length = 2e7; ___registerTagIds(a); } catch (e) {}
}
export function typedArray() {
    try { ___setTagValues(new Uint8Array(30e6)); } catch (e) {}
}
export function loopingReactions() {
    for (let i = 0; i < 20; ++i) Promise.resolve().then(() => { for (;;) {} });
}
export function doublingReactions() {
    function grow() { for (let i = 0; i < 1e5; ++i) {} Promise.resolve().then(grow); Promise.resolve().then(grow); }
    grow();
}
export function manyTexts() {
    try {
        var text = 'x'.repeat(16 * 1024 * 1024 - 1);
        var args = [];
        for (var i = 0; i < 60; ++i) args.push(text);
        system.Length.apply(system, args);
    } catch (e) {}
}
)";

struct Figures {
    std::string name;
    bool alive = false;
    double rssGrowthMb = 0;
    double writeP99Ms = 0;
    double writeMaxMs = 0;
    double pushP99Ms = 0;
    double pushMaxMs = 0;
    std::size_t writes = 0;
    // Writes answered with another status than 200: an operator whose
    // session was ended is answered at once, which says nothing of a write.
    std::size_t writesRefused = 0;
    // Writes sent once the attack had ended (its `after` time).
    std::optional<double> writeP99AfterMs;
    // What an attack measured of its own, printed as `name_key: value unit`.
    std::vector<std::tuple<std::string, double, std::string>> more;
};

struct Context {
    Installation& installation;
    RunningProgram& program;
    std::uint16_t port;
    Clock::time_point deadline;
    Figures* figures;

    bool timeLeft() const { return Clock::now() < deadline; }
    std::optional<HttpAnswer> post(std::uint64_t session, std::string const& route, json const& body,
                                   std::chrono::milliseconds timeout = 60s) const {
        return roundTrip(port,
                         httpRequest("POST", route + "?sessionId=" + std::to_string(session), body.dump(),
                                     "Content-Type: application/json\r\n"),
                         timeout);
    }
    std::uint64_t session() const { return OperatorSession(port).id.value_or(0); }
    std::optional<HttpAnswer> page(std::uint64_t session, std::string const& view, json const& query) const {
        return post(session, "/GetGridData", {{"language", "0"}, {"view", view}, {"query", query}});
    }
};

json gridQuery(std::string const& id, std::vector<std::string> const& columns, json filters, std::uint64_t count) {
    return {{"RequestControlId", id}, {"Columns", columns}, {"Filter", std::move(filters)},
            {"Sort", json::array()},  {"Offset", 0},        {"Count", count}};
}

// Raises and ends alert 2001 count times, each with the longest comment the
// program takes (a 100 KiB one, or else the most it allows).
void commentedAlerts(Context const& c, std::uint64_t session, std::size_t count) {
    std::string comment(100 * 1024, 'c');
    for (std::size_t made = 0; made < count && c.timeLeft(); ++made) {
        c.post(session, "/WriteTag", {{"tagId", LEVEL_HISTORY}, {"value", 95}});
        json newest;
        eventually(
            [&] {
                auto const answer =
                    c.page(session, "AlertProtocol", gridQuery("probe", {"Number", "Instance"}, json::array(), 1));
                if (!answer || answer->status != 200) return false;
                auto const d = json::parse(answer->body, nullptr, false)["d"];
                if (d["TotalCount"] != made + 1) return false;
                newest = d["Data"][0];
                return true;
            },
            30s);
        if (newest.is_null()) return;
        json const keys = {{{"Number", static_cast<std::uint64_t>(newest[0].get<double>())},
                            {"Instance", static_cast<std::uint64_t>(newest[1].get<double>())}}};
        auto answer = c.post(session, "/CommentMessages", {{"keys", keys}, {"comment", comment}});
        if (!answer || answer->status != 200) {
            comment.resize(4 * 1024);
            c.post(session, "/CommentMessages", {{"keys", keys}, {"comment", comment}});
        }
        c.post(session, "/WriteTag", {{"tagId", LEVEL_HISTORY}, {"value", 0}});
        eventually(
            [&] {
                auto const answer = c.page(session, "AlertList", gridQuery("open", {"Number"}, json::array(), 10));
                return answer && answer->status == 200 &&
                       json::parse(answer->body, nullptr, false)["d"]["TotalCount"] == 0;
            },
            30s);
    }
}

void callScript(Context const& c, std::string const& function) {
    c.post(c.session(), "/ExecuteScriptFunction",
           {{"functionName", "Attack." + function}, {"paramArray", json::array()}});
    // The call runs on the scripter's thread: its effect shows within the
    // loop guard's budget, or never.
    for (auto const until = Clock::now() + 10s; Clock::now() < until && c.timeLeft() && c.program.alive();) {
        std::this_thread::sleep_for(100ms);
    }
}

void addTag(fs::path const& project, json tag) {
    auto const file = project / "Tags.json";
    auto tags = json::parse(readTextFile(file));
    tags["Tags"].push_back(std::move(tag));
    writeTextFile(file, tags.dump(4));
}

// An internal tag made after one of the example's of its kind
// (LevelHistory, DeviceLabel's neighbour MachineName).
json merker(fs::path const& project, std::string const& model, int fileIndex, int uniqueId, std::string const& name,
            std::uint32_t size, bool global) {
    auto const tags = json::parse(readTextFile(project / "Tags.json"));
    auto tag =
        *std::find_if(tags["Tags"].begin(), tags["Tags"].end(), [&](json const& t) { return t["Name"] == model; });
    tag["FileIndex"] = fileIndex;
    tag["UniqueId"] = uniqueId;
    tag["Name"] = name;
    tag["FieldSize"] = size;
    tag["Global"] = global;
    // Texts as long as a text tag may hold.
    if (tag.contains("StringValues")) tag["StringValues"]["MaxLength"] = 65'536;
    return tag;
}

void setMaxLength(fs::path const& project, std::string const& name, std::uint32_t maxLength) {
    auto const file = project / "Tags.json";
    auto tags = json::parse(readTextFile(file));
    for (auto& tag : tags["Tags"]) {
        if (tag["Name"] == name) tag["StringValues"]["MaxLength"] = maxLength;
    }
    writeTextFile(file, tags.dump(4));
}

// Puts a placeholder of RecipeName into every text of an alert of the
// project and lets RecipeName hold the longest text a tag may hold.
void nameRecipeInAlert(fs::path const& project, int number) {
    setMaxLength(project, "RecipeName", 0);
    OstrelIot::Testing::showTextTagInAlert(project, number, "RecipeName");
}

// A recipe name of 64 KiB, then the trigger toggled as fast as one session
// can write: every rise raises an alert that captures the name.
void toggleAlert(Context const& c, char const* trigger, int high) {
    auto const session = c.session();
    c.post(session, "/WriteTag", {{"tagId", RECIPE_NAME}, {"value", std::string(64 * 1024, 'r')}});
    for (int i = 0; c.timeLeft(); ++i) c.post(session, "/WriteTag", {{"tagId", trigger}, {"value", i % 2 ? 0 : high}});
}

// A text array of 2,000 elements ("3_12").
void addTextArray(Installation& installation) {
    auto const project = installation.projects / "ExamplePlant";
    addTag(project, merker(project, "MachineName", 12, 1061, "TextArray", 2000, true));
}

// A session-local text without a length: each screen's changes are its
// own messages.
void addLocalText(Installation& installation) {
    auto const project = installation.projects / "ExamplePlant";
    auto tag = merker(project, "MachineName", 14, 1063, "LocalText", 1, false);
    tag["StringValues"]["MaxLength"] = 0;
    addTag(project, tag);
}

// Registers the session's local text and changes it 16 times, each change
// a text of 150,000 control characters (six bytes each in a message).
void changeLocalText(Context const& c, std::uint64_t session) {
    c.post(session, "/RegisterTags", {{"tagIds", {"3_14_0"}}});
    for (int i = 0; i < 16 && c.timeLeft(); ++i) {
        c.post(session, "/WriteTag",
               {{"tagId", "3_14_0"},
                {"value", std::string(1, static_cast<char>('a' + i)) + std::string(150'000, '\x01')}});
    }
}

// Every element of every tag the program runs, as a screen showing them
// all names them: the runtime tag file that the first start wrote.
json everyElementId(Installation const& installation) {
    json ids = json::array();
    auto const file = installation.projects / "ExamplePlant" / "TagsRuntime.json";
    if (!fs::exists(file)) return ids;
    auto const runtime = json::parse(readTextFile(file), nullptr, false);
    if (runtime.is_discarded() || runtime.empty()) return ids;
    auto const& list = runtime.is_array() ? runtime : runtime.begin().value();
    for (auto const& tag : list) {
        if (!tag.is_object() || !tag.contains("id")) continue;
        auto const size = std::max<std::int64_t>(tag.value("arraySize", std::int64_t{0}), 1);
        for (std::int64_t i = 0; i < size; ++i) ids.push_back(tag["id"].get<std::string>() + "_" + std::to_string(i));
    }
    return ids;
}

// Clients that each open sessions and register every element in them as
// fast as they are answered, never opening a websocket: the server stays
// at its session cap, ending the oldest for every new one.
void sessionChurn(Context const& c, int clients) {
    auto const ids = everyElementId(c.installation);
    std::atomic<std::size_t> opened{0};
    auto const begin = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (c.timeLeft()) {
                OperatorSession session(c.port);
                if (!session) continue;
                session.post("/RegisterTags", {{"tagIds", ids}});
                ++opened;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    c.figures->more.emplace_back("elements_registered", static_cast<double>(ids.size()), "count");
    c.figures->more.emplace_back("sessions_per_s", static_cast<double>(opened) / seconds, "1/s");
}

std::uint64_t sessionFrom(Context const& c, char const* from);

// Sessions opened as fast as they are answered, each on a new connection,
// by `threads` clients that take turns among `addresses` loopback addresses
// (127.0.3.x, 127.0.4.x): what a flood from many hosts makes of the session
// table at its cap and of the loop that opens them.
void sessionFlood(Context const& c, int addresses, int threads) {
    std::atomic<std::size_t> opened{0};
    std::atomic<std::size_t> refused{0};
    auto const begin = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = t; c.timeLeft(); i += threads) {
                auto const a = i % addresses;
                auto const from = fmt::format("127.0.{}.{}", 3 + a / 250, 2 + a % 250);
                (sessionFrom(c, from.c_str()) != 0 ? opened : refused) += 1;
            }
        });
    }
    for (auto& client : clients) client.join();
    auto const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    c.figures->more.emplace_back("sessions_per_s", static_cast<double>(opened) / seconds, "1/s");
    c.figures->more.emplace_back("refused", static_cast<double>(refused), "count");
}

struct Attack {
    char const* name;
    // Changes the installation before the program starts.
    std::function<void(Installation&)> prepare;
    std::function<void(Context const&)> run;
    // How long the writes go on being measured once the attack has ended:
    // what it left behind (queued work, a grown heap) shows there.
    std::chrono::seconds after{0};
};

// The process's CPU time (user and system) in clock ticks, or -1.
long cpuTicks(RunningProgram const& program) {
    std::ifstream stat("/proc/" + std::to_string(program.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto const end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    fields >> utime >> stime;
    return utime + stime;
}

// How long the process stays busy (above a fifth of a core over half a
// second) from now: the work an attack left queued behind its answers.
double busySeconds(RunningProgram& program, std::chrono::seconds most) {
    auto const ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    auto const begin = Clock::now();
    auto last = cpuTicks(program);
    while (Clock::now() - begin < most && program.alive()) {
        auto const from = Clock::now();
        std::this_thread::sleep_for(500ms);
        auto const now = cpuTicks(program);
        auto const seconds = std::chrono::duration<double>(Clock::now() - from).count();
        if (static_cast<double>(now - last) / ticksPerSecond < 0.2 * seconds) break;
        last = now;
    }
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The tag editor (not loaded by default) on a port the system chooses.
void enableTagEditor(Installation& installation) {
    writeTextFile(installation.userData / "configuration" / "global-configuration.json",
                  R"({"service_tag-editor-webserver": "0x010006"})");
    writeTextFile(installation.userData / "configuration" / "tag-editor-webserver-configuration.json",
                  R"({"httpPort": 0})");
}

// A project of `count` more internal tags, as the tag editor would have
// made them: a first start writes the runtime tag file, which gains them.
bool largeProject(Installation& installation, std::size_t count) {
    enableTagEditor(installation);
    {
        auto first = installation.start({}, "first");
        if (!first->waitForLog("system: Started service tessal-webserver", 60s)) return false;
        first->stop();
    }
    auto const file = installation.projects / "ExamplePlant" / "TagsRuntime.json";
    if (!fs::exists(file)) return false;
    auto runtime = json::parse(readTextFile(file));
    auto& list = runtime.is_array() ? runtime : runtime.begin().value();
    auto const model = std::find_if(list.begin(), list.end(), [](json const& tag) {
        return tag.value("arraySize", 2) <= 1 && tag.value("type", "") == "Numeric" &&
               tag.value("ioType", "") == "Merker";
    });
    if (model == list.end()) return false;
    auto copied = *model;
    copied.erase("designerTagId");
    for (std::size_t i = 0; i < count; ++i) {
        auto tag = copied;
        tag["id"] = fmt::format("bulk-{}", i);
        tag["name"] = fmt::format("Bulk{}", i);
        list.push_back(std::move(tag));
    }
    writeTextFile(file, runtime.dump(4));
    return true;
}

// Tag definitions created one by one from one client, each sent as soon as
// the one before is answered, then each changed once: every change is a new
// list of all definitions for every service.
void definitionStorm(Context const& c, std::size_t count) {
    auto const editor = c.program.reportedPort("tag-editor-webserver: Started http server on port ");
    if (!editor) return;
    auto const request = [&](std::string const& method, std::string const& target, json const& body) {
        return roundTrip(*editor, httpRequest(method, target, body.dump(), "Content-Type: application/json\r\n"));
    };
    auto const until = c.deadline;
    std::vector<json> made;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < count && Clock::now() < until; ++i) {
        json const definition{{"name", "Storm" + std::to_string(i)},
                              {"arraySize", 0},
                              {"type", "Numeric"},
                              {"ioType", "Merker"},
                              {"defaultValue", 0},
                              {"driver", "Merker"}};
        auto const answer = request("POST", "/api/tagDefinition", definition);
        if (!answer || answer->status != 200) continue;
        ++answered;
        auto const created = json::parse(answer->body, nullptr, false);
        if (created.is_object() && created.contains("id")) made.push_back(created);
    }
    for (std::size_t i = 0; i < made.size() && Clock::now() < until; ++i) {
        auto changed = made[i];
        changed["name"] = "Stormed" + std::to_string(i);
        auto const answer = request("PUT", "/api/tagDefinition/" + changed["id"].get<std::string>(), changed);
        if (answer && answer->status == 200) ++answered;
    }
    c.figures->more.emplace_back("changes_answered", static_cast<double>(answered), "count");
}

// A project near the element limit: `count` more internal arrays of
// `size` elements each, made after the example's LevelHistory.
void wideArrays(Installation& installation, int count, std::uint32_t size) {
    enableTagEditor(installation);
    auto const project = installation.projects / "ExamplePlant";
    for (int i = 0; i < count; ++i) {
        addTag(project, merker(project, "LevelHistory", 200 + i, 3000 + i, "Wide" + std::to_string(i), size, true));
    }
}

// The tag editor's list of every tag with its values, asked for by
// `clients` clients at once, each again as soon as it has its answer.
void listEveryTag(Context const& c, int clients) {
    auto const editor = c.program.reportedPort("tag-editor-webserver: Started http server on port ");
    if (!editor) return;
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> listers;
    for (int i = 0; i < clients; ++i) {
        listers.emplace_back([&] {
            while (c.timeLeft()) {
                auto const answer = roundTrip(*editor, httpRequest("GET", "/api/tags"), 120s);
                if (answer && answer->status == 200) ++answered;
            }
        });
    }
    for (auto& lister : listers) lister.join();
    c.figures->more.emplace_back("lists_answered", static_cast<double>(answered), "count");
}

// One definition's default value changed through the tag editor, again
// each time the change before is answered: every change is a definitions
// event, and every event a refresh of every global element for every
// subscriber.
void defaultValueChanges(Context const& c, std::size_t count) {
    auto const editor = c.program.reportedPort("tag-editor-webserver: Started http server on port ");
    if (!editor) return;
    auto const request = [&](std::string const& method, std::string const& target, json const& body) {
        return roundTrip(*editor, httpRequest(method, target, body.is_null() ? "" : body.dump(),
                                              "Content-Type: application/json\r\n"));
    };
    auto const listed = request("GET", "/api/tagDefinitions", json());
    if (!listed || listed->status != 200) return;
    auto const list = json::parse(listed->body, nullptr, false);
    json changed;
    for (auto const& definition : list.is_array() ? list : json::array()) {
        if (definition.value("id", "") == "2_15") changed = definition;
    }
    if (changed.is_null()) return;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < count && c.timeLeft(); ++i) {
        changed["defaultValue"] = static_cast<double>(i % 2);
        auto const answer = request("PUT", "/api/tagDefinition/2_15", changed);
        if (answer && answer->status == 200) ++answered;
    }
    c.figures->more.emplace_back("changes_answered", static_cast<double>(answered), "count");
    // What the changes left queued shows while the screens go on.
    for (auto const until = Clock::now() + 5s; Clock::now() < until && c.timeLeft();) {
        std::this_thread::sleep_for(100ms);
    }
}

// Cyclic tasks of the example's Counter added to the project's task list,
// each once a second; with a module of that many MiB, a last task runs it.
void addProjectTasks(Installation& installation, int count, std::size_t moduleMiB) {
    auto const folder = installation.projects / "ExamplePlant" / "scripter";
    auto tasks = json::parse(readTextFile(folder / "configuration.json"));
    for (int i = 0; i < count; ++i) {
        tasks["tasks"].push_back(
            {{"intervall", 1000}, {"name", "T" + std::to_string(i)}, {"scriptname", "Counter"}, {"condition", 0}});
    }
    if (moduleMiB > 0) {
        std::ofstream module(folder / "Big.js", std::ios::binary);
        module << readTextFile(folder / "Counter.js") << "\n//";
        std::string const line(1024 * 1024, 'x');
        for (std::size_t i = 0; i < moduleMiB; ++i) module << line;
        module << "\n";
        tasks["tasks"].push_back({{"intervall", 1000}, {"name", "Big"}, {"scriptname", "Big"}, {"condition", 0}});
    }
    writeTextFile(folder / "configuration.json", tasks.dump(4));
}

// A module whose every run builds texts and arrays and drops them: the
// engine's buffers are malloc's, freed at its next collection, so the heap
// is taken and given up all the time in blocks of a few KB.
constexpr char const* ALLOCATING_SCRIPT = R"(let tags = {};
const vars = { runs: 0, kept: 0 };
export function ___constructor(systemCalls, clearRequire) {}
export function ___getUsedTags() { return {}; }
export function ___setUsedTags(current) { tags = current; }
export function ___getUsedVars() { return vars; }
export function ___resetScriptValues() { vars.runs = 0; }
export function ___program() {
    vars.runs += 1;
    const parts = [];
    for (let i = 0; i < 24; ++i) parts.push('part ' + i + ' of run ' + vars.runs + ' ' + 'x'.repeat(64 + (vars.runs % 7) * 32));
    const numbers = new Array(256 + (vars.runs % 5) * 128).fill(vars.runs);
    vars.kept = parts.join(',').length + numbers.length;
}
)";

// Cyclic tasks of that module, every `periodMs`, as many as the project's
// task list holds beside the example's own tasks.
void addAllocatingTasks(Installation& installation, int count, int periodMs) {
    auto const folder = installation.projects / "ExamplePlant" / "scripter";
    writeTextFile(folder / "Allocating.js", ALLOCATING_SCRIPT);
    auto tasks = json::parse(readTextFile(folder / "configuration.json"));
    for (int i = 0; static_cast<int>(tasks["tasks"].size()) < count; ++i) {
        tasks["tasks"].push_back({{"intervall", periodMs},
                                  {"name", "A" + std::to_string(i)},
                                  {"scriptname", "Allocating"},
                                  {"condition", 0}});
    }
    writeTextFile(folder / "configuration.json", tasks.dump(4));
}

// Lists of `count` definitions created at once through the tag editor,
// each an internal numeric tag as the editor lists one (about 350 bytes of
// JSON, 15.75 MB a list of 45,000), `lists` of them one after the other.
void postManyDefinitions(Context const& c, std::size_t count, int lists) {
    auto const editor = c.program.reportedPort("tag-editor-webserver: Started http server on port ");
    if (!editor) return;
    auto const listed = roundTrip(*editor, httpRequest("GET", "/api/tagDefinitions", "", ""));
    auto const list = listed ? json::parse(listed->body, nullptr, false) : json();
    json model;
    for (auto const& definition : list.is_array() ? list : json::array()) {
        if (definition.value("driver", "") == "Merker" && definition.value("type", "") == "Numeric" &&
            definition.value("arraySize", 2) <= 1 && definition.contains("numericValue")) {
            model = definition;
            break;
        }
    }
    if (model.is_null()) return;
    std::size_t bodyBytes = 0;
    std::size_t answered = 0;
    double slowest = 0;
    for (int round = 0; round < lists && c.timeLeft(); ++round) {
        std::string body = "[";
        for (std::size_t i = 0; i < count; ++i) {
            auto definition = model;
            definition["name"] = fmt::format("Posted{}x{:06}", round, i);
            definition["additionalDriverValue"] = "bench";
            if (i > 0) body += ',';
            body += definition.dump();
        }
        body += ']';
        bodyBytes = body.size();
        auto const sent = Clock::now();
        auto const answer = roundTrip(
            *editor, httpRequest("POST", "/api/tagDefinition", body, "Content-Type: application/json\r\n"), 300s);
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - sent).count());
        if (answer && answer->status == 200) ++answered;
    }
    c.figures->more.emplace_back("body_bytes", static_cast<double>(bodyBytes), "B");
    c.figures->more.emplace_back("lists_answered", static_cast<double>(answered), "count");
    c.figures->more.emplace_back("slowest_answer", slowest, "s");
}

// Bodies as large as the tag editor takes (16 MiB), `bodies` of them one
// after the other, sent by `clients` clients at once, each from an address
// of its own (an address holds one body of the largest size in the server's
// body budget), `rounds` times. Besides the 20 ms samples, the kernel's peak
// of the resident memory over the attack ("resident_peak", above what the
// process held as it began): a body's copy made and let go within
// milliseconds shows there only. The answers of status `counted` are
// counted as `countedName`.
void editorBodies(Context const& c, std::vector<std::string> const& bodies, int clients, int rounds, int counted,
                  char const* countedName) {
    auto const editor = c.program.reportedPort("tag-editor-webserver: Started http server on port ");
    if (!editor) return;
    auto const process = std::to_string(c.program.pid());
    auto const before = OstrelIot::Testing::statusMegabytes("VmRSS:", process);
    OstrelIot::Testing::resetResidentPeak(process);
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < clients; ++i) {
        senders.emplace_back([&, address = fmt::format("127.0.0.{}", 2 + i)] {
            for (int round = 0; round < rounds && c.timeLeft(); ++round) {
                for (auto const& body : bodies) {
                    auto const answer = roundTrip(*editor, body, 120s, address.c_str());
                    if (answer && answer->status == counted) ++answered;
                }
            }
        });
    }
    for (auto& sender : senders) sender.join();
    auto const peak = OstrelIot::Testing::statusMegabytes("VmHWM:", process) - before;
    auto& more = c.figures->more;
    auto const kept =
        std::find_if(more.begin(), more.end(), [](auto const& f) { return std::get<0>(f) == "resident_peak"; });
    if (kept == more.end()) {
        more.emplace_back("resident_peak", peak, "MB");
        more.emplace_back(countedName, static_cast<double>(answered), "count");
    } else {
        std::get<1>(*kept) = std::max(std::get<1>(*kept), peak);
        std::get<1>(*(kept + 1)) += static_cast<double>(answered);
    }
}

constexpr std::size_t EDITOR_BODY_BYTES = 16 * 1024 * 1024 - 4096;

// Bodies of small values (`[{},{},...]`, then `[[],[],...]`), each refused
// once its tree takes its bound.
void smallValueBodies(Context const& c, int clients, int rounds) {
    auto const many = [](std::string const& item) {
        std::string text = "[" + item;
        while (text.size() + 1 + item.size() + 1 <= EDITOR_BODY_BYTES) text += "," + item;
        return text + "]";
    };
    editorBodies(c,
                 {httpRequest("POST", "/api/loggerDefinitions", many("{}"), "Content-Type: application/json\r\n"),
                  httpRequest("POST", "/api/loggerDefinitions", many("[]"), "Content-Type: application/json\r\n")},
                 clients, rounds, 400, "bodies_refused");
}

// A write of one text as long as a body takes into a text tag (the recipe's
// name, of at most 32 characters, refuses it once it is read): what reading
// it costs.
void longTextBodies(Context const& c, int clients, int rounds) {
    std::string const id = "3_9";
    std::string const head = R"({"id":")" + id + R"(","values":[{"value":")";
    std::string const tail = R"("}]})";
    auto const body = head + std::string(EDITOR_BODY_BYTES - head.size() - tail.size(), 't') + tail;
    editorBodies(c, {httpRequest("PUT", "/api/tags/" + id, body, "Content-Type: application/json\r\n")}, clients,
                 rounds, 400, "texts_refused");
}

// Sends the request from 127.0.0.2 and reads no more than the answer's
// head: what the server sends waits on its side, as for a client
// that never reads. The status (0 when none came within a minute) and the
// connection, to be kept open.
std::pair<int, Socket> askWithoutReading(Context const& c, std::string const& request) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A small window, set before the connection opens: the kernel's buffers
    // would otherwise take an answer of megabytes off the server.
    int const small = 4096;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(c.port);
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    auto const deadline = Clock::now() + 60s;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(socket.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
        !sendAll(socket.get(), request, deadline)) {
        return {0, std::move(socket)};
    }
    AnswerReader reader;
    while (!reader.statusArrived() && reader.readHead(socket.get()) != AnswerReader::State::Ended) {
        if (reader.statusArrived() || !waitReadable(socket.get(), deadline)) break;
    }
    auto const answer = reader.answer();
    return {answer ? answer->status : 0, std::move(socket)};
}

// The rows of the trend exports: a value of each of two elements every
// millisecond from TREND_EXPORT_FROM on, of no particular logger (-1), which
// serve every logger and outlast retention.
constexpr std::int64_t TREND_EXPORT_FROM = 2'000'000'000;
constexpr std::int64_t TREND_EXPORT_ROWS = 1'000'000;
constexpr char const* TREND_EXPORTED[] = {"2_14_0", LEVEL_HISTORY};

// Writes them into the data logger's database once it has made its tables
// (an attack that runs again finds them there); false when it could not.
bool storeTrendExportRows(Context const& c) {
    auto const database = c.installation.databases / "ExamplePlant" / "data-logger.db";
    auto const sql = [&](std::string const& statement) {
        return OstrelIot::Testing::runCommand("sqlite3 -cmd '.timeout 20000' " +
                                              OstrelIot::Testing::shellQuote(database.string()) + " " +
                                              OstrelIot::Testing::shellQuote(statement));
    };
    std::string const count = fmt::format("SELECT count(*) FROM loggerValues WHERE dateTime >= {};", TREND_EXPORT_FROM);
    bool const made = eventually(
        [&] {
            auto const counted = sql(count);
            return counted.exitCode == 0 && !counted.output.empty();
        },
        30s);
    if (!made) {
        fmt::print("trend_exports: the data logger made no table of values (is sqlite3 installed?)\n");
        return false;
    }
    if (std::stoll(sql(count).output) >= 2 * TREND_EXPORT_ROWS) return true;
    std::string statement;
    for (auto const* id : TREND_EXPORTED) {
        statement += fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO loggerValues(id, loggerId, value, dateTime, checksum) "
            "SELECT '{}', -1, i % 1013, {} + i, '' FROM n; ",
            TREND_EXPORT_ROWS - 1, id, TREND_EXPORT_FROM);
    }
    auto const stored = sql(statement);
    if (stored.exitCode != 0) fmt::print("trend_exports: the rows were not stored: {}\n", stored.output);
    return stored.exitCode == 0;
}

// Text tags without a length ("3_<120 + i>_0"), each logged by every one of
// TEXT_LOGGERS loggers of the shortest scan rate (10 ms), through the
// runtime definitions, which take the place of the project's loggers.
constexpr int LOGGED_TEXTS = 8;
constexpr int TEXT_LOGGERS = 8;
std::string loggedText(int tag) { return fmt::format("3_{}_0", 120 + tag); }

void addTextLoggers(Installation& installation) {
    auto const project = installation.projects / "ExamplePlant";
    json tags = json::array();
    for (int i = 0; i < LOGGED_TEXTS; ++i) {
        auto tag = merker(project, "MachineName", 120 + i, 4000 + i, "Logged" + std::to_string(i), 1, true);
        tag["StringValues"]["MaxLength"] = 0;
        addTag(project, tag);
        tags.push_back({{"id", loggedText(i)}, {"threshold", 0}});
    }
    json loggers = json::array();
    for (int i = 0; i < TEXT_LOGGERS; ++i) {
        loggers.push_back({{"id", fmt::format("00000000-0000-0000-0000-0000000010{:02}", i)},
                           {"tags", tags},
                           {"scanRate", 10},
                           {"hasChecksum", false}});
    }
    writeTextFile(project / "DataLoggerConfigRuntime.json", loggers.dump());
}

// One client writing texts of `bytes` into the logged tags, each a new text,
// on `connections` connections of one session as fast as they are answered:
// every text is a row of every logger. Then the resident memory once the
// loggers have had 5 s to catch up.
void floodLoggedTexts(Context const& c, int connections, std::size_t bytes) {
    auto const session = c.session();
    std::atomic<std::size_t> written{0};
    std::atomic<std::size_t> refused{0};
    auto const begin = Clock::now();
    std::vector<std::thread> writers;
    for (int w = 0; w < connections; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; c.timeLeft(); ++i) {
                auto const tag = (w + i) % LOGGED_TEXTS;
                auto const answer =
                    c.post(session, "/WriteTag",
                           {{"tagId", loggedText(tag)},
                            {"value", fmt::format("{:08}-{:02}-", i, w) + std::string(bytes - 12, 'f')}});
                ++(answer && answer->status == 200 ? written : refused);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    auto const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    c.figures->more.emplace_back("texts_written", static_cast<double>(written), "count");
    c.figures->more.emplace_back("texts_refused", static_cast<double>(refused), "count");
    c.figures->more.emplace_back("text_rate", static_cast<double>(written) * static_cast<double>(bytes) / seconds / 1e6,
                                 "MB/s");
    // What the process keeps once the loggers have caught up.
    for (auto const until = Clock::now() + 5s; Clock::now() < until && c.program.alive();) {
        std::this_thread::sleep_for(100ms);
    }
    c.figures->more.emplace_back("resident_after", static_cast<double>(c.program.residentKiB()) / 1024.0, "MB");
}

// Keeps the connections open, unread, for the attack's time or 15 s.
void holdUnread(Context const& c) {
    for (auto const until = Clock::now() + 15s; Clock::now() < until && c.timeLeft();) {
        std::this_thread::sleep_for(100ms);
    }
}

constexpr std::size_t LARGEST_BODY = 512 * 1024;

// A JSON array of zeros as long as the largest body but its end, which is
// never sent.
std::string unendedArray() {
    std::string body(LARGEST_BODY - LARGEST_BODY / 1000, '0');
    for (std::size_t i = 1; i < body.size(); i += 2) body[i] = ',';
    body[0] = '[';
    return body;
}

std::string bodyRequest(std::string const& target, std::string const& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(LARGEST_BODY) + "\r\n\r\n" + body;
}

// A connection and what is left to send of its request.
struct BodySending {
    Socket socket;
    std::string_view left;
};

// Sends round after round what each connection's window takes, holds the
// connections for the attack's time, then counts the bodies held and those
// the servers refused (a refused body is answered 503 and its connection
// closed; the others are held to the end).
void sendBodiesAndCount(Context const& c, std::vector<BodySending>& sending) {
    std::size_t refused = 0;
    for (auto const until = Clock::now() + 30s; Clock::now() < until && c.timeLeft();) {
        bool more = false;
        for (auto& s : sending) {
            if (!s.socket || s.left.empty()) continue;
            auto const sent = ::send(s.socket.get(), s.left.data(), s.left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) s.left.remove_prefix(static_cast<std::size_t>(sent));
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTCONN) {
                s.socket.reset();
                ++refused;
                continue;
            }
            more = more || !s.left.empty();
        }
        if (!more) break;
        std::this_thread::sleep_for(5ms);
    }
    holdUnread(c);
    std::size_t held = 0;
    for (auto& s : sending) {
        if (!s.socket) continue;
        char answer[16] = {};
        if (::recv(s.socket.get(), answer, sizeof answer - 1, MSG_DONTWAIT) > 0 &&
            std::string_view(answer).starts_with("HTTP/1.1 503")) {
            ++refused;
        } else if (s.left.empty()) {
            ++held;
        }
    }
    // Sent whole and not refused; the server ends them once they have
    // paused for its body idle time.
    c.figures->more.emplace_back("bodies_held", static_cast<double>(held), "count");
    c.figures->more.emplace_back("bodies_refused", static_cast<double>(refused), "count");
}

// Bodies of the operator server's largest size that never end, from
// `addresses` loopback addresses of `perAddress` connections each: each
// body is sent but its last bytes, and its connection held for the attack's
// time or 15 s. What the server holds for them besides their count in its
// body budget shows in the resident memory, and an operator's small write
// meanwhile must be answered, not refused for a budget others fill.
void bodiesInFlight(Context const& c, int addresses, int perAddress) {
    std::string const request = bodyRequest("/WriteTag", unendedArray());
    std::vector<BodySending> sending;
    for (int a = 0; a < addresses; ++a) {
        auto const from = "127.0.0." + std::to_string(2 + a);
        for (int i = 0; i < perAddress; ++i) {
            if (auto socket = startConnect(c.port, from.c_str())) sending.push_back({std::move(socket), request});
        }
    }
    sendBodiesAndCount(c, sending);
}

// Every web server on a port the system chooses: the system-state server,
// the tag editor, and the project streamer's status API besides the
// operator server.
void enableEveryServer(Installation& installation) {
    writeTextFile(installation.userData / "configuration" / "system-configuration.json",
                  R"({"systemStateHttpPort": "0"})");
    enableTagEditor(installation);
}

// The servers' ports with a route that takes a body (none for a server
// that did not say its port).
std::vector<std::pair<std::uint16_t, std::string>> everyServer(Context const& c) {
    std::vector<std::pair<std::uint16_t, std::string>> servers{{c.port, "/WriteTag"}};
    for (auto const& [line, target] : std::vector<std::pair<char const*, char const*>>{
             {"system: Started http server on port ", "/api/auth"},
             {"tag-editor-webserver: Started http server on port ", "/api/tagDefinition"},
             {"project-streamer: Started status server on port ", "/api/authenticate"}}) {
        if (auto const port = c.program.reportedPort(line)) servers.emplace_back(*port, target);
    }
    return servers;
}

// Bodies that never end on every server at once, `perAddress` connections
// of each of `addresses` loopback addresses on each: what the servers hold
// together is the process's body budget, however many servers there are.
void bodiesOnEveryServer(Context const& c, int addresses, int perAddress) {
    std::string const body = unendedArray();
    auto const servers = everyServer(c);
    c.figures->more.emplace_back("servers", static_cast<double>(servers.size()), "count");
    // One request per server, kept while its connections send it.
    std::vector<std::string> requests;
    requests.reserve(servers.size());
    std::vector<BodySending> sending;
    for (auto const& [port, target] : servers) {
        auto const& request = requests.emplace_back(bodyRequest(target, body));
        for (int a = 0; a < addresses; ++a) {
            auto const from = "127.0.0." + std::to_string(2 + a);
            for (int i = 0; i < perAddress; ++i) {
                if (auto socket = startConnect(port, from.c_str())) sending.push_back({std::move(socket), request});
            }
        }
    }
    sendBodiesAndCount(c, sending);
}

// A websocket at `target` of the server on `port`, opened from `from` and
// never read.
Socket openUnreadAt(std::uint16_t port, std::string const& target, char const* from) {
    auto socket = startConnect(port, from);
    if (!socket || !sendAll(socket.get(),
                            "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                            Clock::now() + 10s)) {
        return Socket();
    }
    return socket;
}

// An operator session opened from `from`; 0 when none.
std::uint64_t sessionFrom(Context const& c, char const* from) {
    auto const opened = roundTrip(c.port, httpRequest("POST", "/OpenSession", "{}", "Content-Type: application/json\r\n"),
                                  10s, from);
    if (!opened || opened->status != 200) return 0;
    auto const answer = json::parse(opened->body, nullptr, false);
    if (!answer.is_object() || !answer["d"].is_string()) return 0;
    auto const data = json::parse(answer["d"].get<std::string>(), nullptr, false);
    return data.is_object() && data["sessionId"].is_number_unsigned() ? data["sessionId"].get<std::uint64_t>() : 0;
}

// From each of `addresses` loopback addresses, two live feeds of the tag
// editor and two operator screens watching RecipeName (of no length), all
// of them open and never read, while four writers of another address write
// texts of 256 KiB into RecipeName as fast as they are answered: every text
// waits for every one of them, on two servers.
void unreadFeedsOnEveryServer(Context const& c, int addresses) {
    auto const editor = c.program.reportedPort("tag-editor-webserver: Started http server on port ");
    std::vector<Socket> held;
    for (int a = 0; a < addresses; ++a) {
        auto const from = "127.0.1." + std::to_string(2 + a);
        for (int i = 0; i < 2; ++i) {
            if (editor) {
                if (auto socket = openUnreadAt(*editor, "/api/tags/live", from.c_str())) held.push_back(std::move(socket));
            }
            auto const session = sessionFrom(c, from.c_str());
            if (session == 0) continue;
            (void)roundTrip(c.port,
                      httpRequest("POST", "/RegisterTags?sessionId=" + std::to_string(session),
                                  json{{"tagIds", {RECIPE_NAME}}}.dump(), "Content-Type: application/json\r\n"),
                      10s, from.c_str());
            if (auto socket = openUnreadAt(c.port, "/?sessionId=" + std::to_string(session), from.c_str())) {
                held.push_back(std::move(socket));
            }
        }
    }
    c.figures->more.emplace_back("unread_websockets", static_cast<double>(held.size()), "count");
    auto const session = c.session();
    std::atomic<std::size_t> written{0};
    std::atomic<std::size_t> refused{0};
    std::vector<std::thread> writers;
    auto const until = Clock::now() + 30s;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; c.timeLeft() && Clock::now() < until; ++i) {
                auto const answer = c.post(session, "/WriteTag",
                                           {{"tagId", RECIPE_NAME},
                                            {"value", fmt::format("{:08}-{:02}-", i, w) + std::string(256 * 1024 - 12, 'f')}});
                ++(answer && answer->status == 200 ? written : refused);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    c.figures->more.emplace_back("texts_written", static_cast<double>(written), "count");
    c.figures->more.emplace_back("texts_refused", static_cast<double>(refused), "count");
    holdUnread(c);
}

// An upload of `files` empty files (a header each, no content) and the
// project's configuration, on one connection of the engineering tool's
// test client without credentials: empty files take none of the disk
// reserve, so only the count of files and folders bounds what it leaves on
// the disk. Reports the files the upload left in the projects folder and
// whether the streamer said it failed.
void uploadManyFiles(Context const& c, std::size_t files) {
    auto const port = c.program.reportedPort("project-streamer: Started stream server on port ");
    if (!port) return;
    json plan = json::array();
    plan.push_back({{"file", "RorEdur/config.js"},
                    {"text", "var config = {\n    projectName: 'Crowded',\n    buildVersion: '1.0.0',\n};\n"}});
    // Headers joined 1,000 to a write: the client sends as fast as the
    // device reads.
    json batch = json::array();
    for (std::size_t i = 0; i < files; ++i) {
        batch.push_back({{"file", fmt::format("many/f{}", i)}, {"text", ""}, {"last", i + 1 == files}});
        if (batch.size() == 1000 || i + 1 == files) {
            plan.push_back({{"join", std::move(batch)}});
            batch = json::array();
        }
    }
    auto const planFile = c.installation.root / "upload-plan.json";
    writeTextFile(planFile, plan.dump());
    auto const begin = Clock::now();
    auto const output = OstrelIot::Testing::runCommand(
        "timeout 120 python3 " +
        OstrelIot::Testing::shellQuote(OSTREL_SOURCE_DIR "/testing/project-streamer/engineering-tool.py") +
        " upload 127.0.0.1 " + std::to_string(*port) + " " + OstrelIot::Testing::shellQuote(planFile.string()));
    auto const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    bool const failed = c.program.waitForLog("project-streamer: Upload failed, nothing was installed", 10s);
    std::size_t left = 0;
    std::error_code error;
    for (auto const& folder : {c.installation.projects / "Crowded", c.installation.userData / "projectTransfer"}) {
        if (!fs::exists(folder, error)) continue;
        for (auto it = fs::recursive_directory_iterator(folder, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            ++left;
        }
    }
    c.figures->more.emplace_back("files_sent", static_cast<double>(files), "count");
    c.figures->more.emplace_back("upload_seconds", seconds, "s");
    c.figures->more.emplace_back("upload_failed", failed ? 1 : 0, "bool");
    c.figures->more.emplace_back("entries_left", static_cast<double>(left), "count");
    c.figures->more.emplace_back("closed_by_device",
                                 output.output.find("closed-by-device") != std::string::npos ? 1 : 0, "bool");
}

// `sessions` operator sessions of one address, each asking for `perSession`
// cyclic scripts of the example's Counter on pictures of its own: a few of
// the address's run, the others are refused with the reason. Reports the
// starts answered 200 and those refused, then what the tasks cost while
// they run.
void cyclicTasksOfSessions(Context const& c, int sessions, int perSession) {
    double started = 0;
    double refused = 0;
    for (int s = 0; s < sessions && c.timeLeft(); ++s) {
        auto const session = c.session();
        for (int i = 0; i < perSession && c.timeLeft(); ++i) {
            auto const answer = c.post(session, "/StartScript",
                                       {{"pictureName", fmt::format("S{}P{}", s, i)}, {"scriptName", "Counter"}});
            (answer && answer->status == 200 ? started : refused) += 1;
        }
    }
    c.figures->more.emplace_back("starts_answered", started, "count");
    c.figures->more.emplace_back("starts_refused", refused, "count");
    for (auto const until = Clock::now() + 10s; Clock::now() < until && c.timeLeft();) {
        std::this_thread::sleep_for(100ms);
    }
}

// Several attacks at once, each on a thread of its own with figures of its
// own, printed under its name: what the process holds for all of them
// together is what its process-wide budgets allow.
void allAtOnce(Context const& c,
               std::vector<std::pair<std::string, std::function<void(Context const&)>>> const& parts) {
    std::vector<Figures> own(parts.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        threads.emplace_back([&, i] {
            Context mine = c;
            mine.figures = &own[i];
            parts[i].second(mine);
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        for (auto const& [key, value, unit] : own[i].more)
            c.figures->more.emplace_back(parts[i].first + "_" + key, value, unit);
    }
}

// The operator server over HTTPS too, on a port the system chooses.
void enableOperatorHttps(Installation& installation) {
    auto const certificate = installation.root / "cert.pem";
    auto const key = installation.root / "key.pem";
    OstrelIot::Testing::makeSelfSignedCertificate(certificate, key);
    installation.writeOperatorConfiguration({{"maxBodySize", 1024 * 1024},
                                             {"httpsEnabled", true},
                                             {"httpsPort", 0},
                                             {"httpsCertificateFile", certificate.string()},
                                             {"httpsKeyFile", key.string()}});
}

// Clients that open TLS connections on the operator server's HTTPS port
// one after the other, each ending with its handshake, `clients` at once
// until the attack's time is up: OpenSSL's own client (s_time), kept off
// cores 0 and 1 so that a run of the bench there measures the server, not
// the flood. Reports the handshakes done.
void handshakeFlood(Context const& c, int clients) {
    auto const port = c.program.reportedPort("tessal-webserver: Started https server on port ");
    if (!port) return;
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(c.deadline - Clock::now()).count();
    if (seconds < 1) return;
    auto const output = OstrelIot::Testing::runCommand(fmt::format(
        "for i in $(seq {}); do taskset -c 2-7 openssl s_time -connect 127.0.0.1:{} -new -time {} 2>&1 & done; wait",
        clients, *port, seconds));
    double handshakes = 0;
    std::istringstream lines(output.output);
    for (std::string line; std::getline(lines, line);) {
        auto const at = line.find(" connections in ");
        if (at != std::string::npos && line.find("real seconds") != std::string::npos) {
            handshakes += std::stod(line.substr(0, at));
        }
    }
    c.figures->more.emplace_back("handshakes", handshakes, "count");
    c.figures->more.emplace_back("handshakes_per_s", handshakes / static_cast<double>(seconds), "1/s");
}

std::vector<Attack> attacks() {
    return {
        {"native_in_native",
         [](Installation& i) { writeTextFile(i.projects / "ExamplePlant" / "scripter" / "Attack.js", ATTACK_SCRIPT); },
         [](Context const& c) { callScript(c, "nested"); }},
        {"native_arguments",
         [](Installation& i) { writeTextFile(i.projects / "ExamplePlant" / "scripter" / "Attack.js", ATTACK_SCRIPT); },
         [](Context const& c) {
             callScript(c, "longArray");
             callScript(c, "manyTexts");
         }},
        {"cyclic_tasks",
         {},
         [](Context const& c) {
             auto const session = c.session();
             for (int i = 0; i < 5000 && c.timeLeft(); ++i) {
                 c.post(session, "/StartScript", {{"pictureName", "P" + std::to_string(i)}, {"scriptName", "Counter"}});
             }
             // What the tasks cost once they run.
             for (auto const until = Clock::now() + 10s; Clock::now() < until && c.timeLeft();) {
                 std::this_thread::sleep_for(100ms);
             }
         }},
        // A project of 50,000 cyclic tasks, and one whose task imports a
        // module of 200 MB: what the start left held shows in the resident
        // memory before the attack, the tasks' cost in the writes meanwhile,
        // and the stop's time in "stop".
        {"project_tasks", [](Installation& i) { addProjectTasks(i, 50'000, 0); },
         [](Context const& c) {
             for (auto const until = Clock::now() + 10s; Clock::now() < until && c.timeLeft();) {
                 std::this_thread::sleep_for(100ms);
             }
         }},
        // 256 cyclic tasks every 10 ms that allocate: the heap's free blocks
        // change all the time, which every look at the heap and every release
        // of its free pages to the system walks while the other threads wait.
        {"allocating_tasks", [](Installation& i) { addAllocatingTasks(i, 256, 10); },
         [](Context const& c) {
             while (c.timeLeft()) std::this_thread::sleep_for(100ms);
         }},
        {"project_module", [](Installation& i) { addProjectTasks(i, 1, 200); },
         [](Context const& c) {
             for (auto const until = Clock::now() + 10s; Clock::now() < until && c.timeLeft();) {
                 std::this_thread::sleep_for(100ms);
             }
         }},
        {"grid_pages",
         {},
         [](Context const& c) {
             auto const session = c.session();
             commentedAlerts(c, session, 4);
             std::vector<std::string> const comments(1024, "Comment");
             for (int i = 0; i < 4 && c.timeLeft(); ++i) {
                 c.page(session, "AlertProtocol", gridQuery("wide" + std::to_string(i), comments, json::array(), 4));
             }
         }},
        // One open grid of 1,024 Comment columns while alerts come, are
        // commented and go: every change is a row of 4 MiB.
        {"grid_changes",
         {},
         [](Context const& c) {
             auto const session = c.session();
             c.page(session, "AlertProtocol",
                    gridQuery("wide", std::vector<std::string>(1024, "Comment"), json::array(), 4));
             commentedAlerts(c, session, 8);
         }},
        // Twenty pages of about 5 MB (a row of 1,024 commented columns)
        // asked for on connections of another address that never read.
        // 32 addresses of 16 connections, each with a body of 512 KiB that
        // never ends: 256 MiB announced against a budget of 64 MiB.
        {"bodies_in_flight", {}, [](Context const& c) { bodiesInFlight(c, 32, 16); }},
        // The same on 480 connections, short of the server's 512: the
        // writes meet the body budget alone, not the connection cap.
        {"bodies_in_flight_within_cap", {}, [](Context const& c) { bodiesInFlight(c, 32, 15); }},
        // 512 KiB bodies that never end on every web server at once (the
        // operator, system-state and tag editor servers and the status API),
        // 16 connections of each of 8 addresses, and of 12, on each.
        {"bodies_every_server_8", enableEveryServer, [](Context const& c) { bodiesOnEveryServer(c, 8, 16); }},
        {"bodies_every_server_12", enableEveryServer, [](Context const& c) { bodiesOnEveryServer(c, 12, 16); }},
        // Two unread live feeds of the tag editor and two unread operator
        // screens from one address, and from 20, while texts of 256 KiB are
        // written into the tag they watch.
        {"unread_feeds_every_server",
         [](Installation& i) {
             enableTagEditor(i);
             setMaxLength(i.projects / "ExamplePlant", "RecipeName", 0);
         },
         [](Context const& c) { unreadFeedsOnEveryServer(c, 1); }},
        {"unread_feeds_every_server_20",
         [](Installation& i) {
             enableTagEditor(i);
             setMaxLength(i.projects / "ExamplePlant", "RecipeName", 0);
         },
         [](Context const& c) { unreadFeedsOnEveryServer(c, 20); }},
        // 64 sessions of one address, each asking for 8 cyclic scripts.
        {"cyclic_tasks_sessions", {}, [](Context const& c) { cyclicTasksOfSessions(c, 64, 8); }},
        // 100,000 empty files uploaded on one connection without credentials.
        {"upload_many_files", {}, [](Context const& c) { uploadManyFiles(c, 100'000); }},
        // Bodies that never end on every server (8 addresses), unread feeds
        // and screens of 20 addresses, cyclic scripts of one address's
        // sessions and an upload of 100,000 files, all at once.
        {"everything_at_once",
         [](Installation& i) {
             enableEveryServer(i);
             setMaxLength(i.projects / "ExamplePlant", "RecipeName", 0);
         },
         [](Context const& c) {
             allAtOnce(c, {{"bodies", [](Context const& c) { bodiesOnEveryServer(c, 8, 16); }},
                           {"feeds", [](Context const& c) { unreadFeedsOnEveryServer(c, 20); }},
                           {"tasks", [](Context const& c) { cyclicTasksOfSessions(c, 64, 8); }},
                           {"upload", [](Context const& c) { uploadManyFiles(c, 100'000); }}});
         }},
        // A native call with a typed array of 30 MB; promise reactions that
        // loop, and a chain of them that doubles with every step.
        {"script_typed_array",
         [](Installation& i) { writeTextFile(i.projects / "ExamplePlant" / "scripter" / "Attack.js", ATTACK_SCRIPT); },
         [](Context const& c) { callScript(c, "typedArray"); }},
        {"script_looping_reactions",
         [](Installation& i) { writeTextFile(i.projects / "ExamplePlant" / "scripter" / "Attack.js", ATTACK_SCRIPT); },
         [](Context const& c) { callScript(c, "loopingReactions"); }},
        {"script_doubling_reactions",
         [](Installation& i) { writeTextFile(i.projects / "ExamplePlant" / "scripter" / "Attack.js", ATTACK_SCRIPT); },
         [](Context const& c) { callScript(c, "doublingReactions"); }},
        // 64 clients handshaking on the operator server's HTTPS port, while        // 64 clients handshaking on the operator server's HTTPS port, while
        // an operator writes on its plain HTTP port, served by the same loop.
        {"tls_handshake_flood", enableOperatorHttps, [](Context const& c) { handshakeFlood(c, 64); }},
        {"unread_pages",
         {},
         [](Context const& c) {
             auto const session = c.session();
             commentedAlerts(c, session, 1);
             json const query = gridQuery("wide", std::vector<std::string>(1024, "Comment"), json::array(), 1);
             auto const read = c.page(session, "AlertProtocol", query);
             c.figures->more.emplace_back("page", read ? static_cast<double>(read->body.size()) / 1e6 : 0, "MB");
             json const body{{"language", "0"}, {"view", "AlertProtocol"}, {"query", query}};
             std::vector<Socket> held;
             double answered = 0;
             double refused = 0;
             for (int i = 0; i < 20 && c.timeLeft(); ++i) {
                 auto [status, socket] = askWithoutReading(
                     c, httpRequest("POST", "/GetGridData?sessionId=" + std::to_string(session), body.dump()));
                 (status == 200 ? answered : refused) += 1;
                 held.push_back(std::move(socket));
             }
             c.figures->more.emplace_back("answered", answered, "count");
             c.figures->more.emplace_back("refused", refused, "count");
             holdUnread(c);
         }},
        // Exports of 20 commented alerts in 64 columns (about 5 MB), each
        // downloaded on a connection of another address that never reads,
        // eight times.
        {"unread_downloads",
         {},
         [](Context const& c) {
             auto const session = c.session();
             commentedAlerts(c, session, 20);
             json columns = json::array();
             for (int i = 0; i < 64; ++i) columns.push_back({{"DataField", "Comment"}, {"Caption", "C"}});
             json const body{
                 {"view", "AlertProtocol"},
                 {"info",
                  {{"ExportFormat", "Excel"},
                   {"ExportColumns", columns},
                   {"Query", gridQuery("export", std::vector<std::string>(64, "Comment"), json::array(), 0)}}}};
             auto download = [&](std::string const& id) {
                 return httpRequest("GET",
                                    "/DownloadCachedFile?sessionId=" + std::to_string(session) + "&fileId=" + id);
             };
             std::vector<Socket> held;
             double answered = 0;
             double bytes = 0;
             for (int i = 0; i < 32 && answered < 8 && c.timeLeft(); ++i) {
                 auto const exported = c.post(session, "/ExportGridData", body);
                 if (!exported || exported->status != 200) {
                     fmt::print("unread_downloads: an export was answered {}\n", exported ? exported->status : 0);
                     continue;
                 }
                 auto const id = json::parse(exported->body, nullptr, false)["d"];
                 if (!id.is_string()) continue;
                 if (bytes == 0) {
                     // The first is read, to know its size.
                     auto const file = roundTrip(c.port, download(id.get<std::string>()), 60s, "127.0.0.2");
                     if (file && file->status == 200) bytes = static_cast<double>(file->body.size());
                     continue;
                 }
                 auto [status, socket] = askWithoutReading(c, download(id.get<std::string>()));
                 if (status != 200) continue;
                 answered += 1;
                 held.push_back(std::move(socket));
             }
             c.figures->more.emplace_back("file", bytes / 1e6, "MB");
             c.figures->more.emplace_back("answered", answered, "count");
             holdUnread(c);
         }},
        // Trend exports of the most rows the route takes, a million time
        // stamps of two elements (about 40 MB of text), one after the other
        // for the attack's time.
        {"trend_exports",
         {},
         [](Context const& c) {
             if (!storeTrendExportRows(c)) return;
             auto const session = c.session();
             json const body{{"filename", "largest"},
                             {"from", TREND_EXPORT_FROM},
                             {"to", TREND_EXPORT_FROM + TREND_EXPORT_ROWS - 1},
                             {"traceTagIds", {TREND_EXPORTED[0], TREND_EXPORTED[1]}}};
             double answered = 0;
             double bytes = 0;
             for (int i = 0; i < 4 && c.timeLeft(); ++i) {
                 auto const exported = c.post(session, "/ExportLoggerData", body, 300s);
                 if (!exported || exported->status != 200) {
                     fmt::print("trend_exports: an export was answered {}\n", exported ? exported->status : 0);
                     continue;
                 }
                 answered += 1;
                 if (bytes > 0) continue;
                 // The first is read, to know its size.
                 auto const file =
                     roundTrip(c.port,
                               httpRequest("GET", "/DownloadLoggerData?sessionId=" + std::to_string(session) +
                                                      "&filename=largest"),
                               60s);
                 if (file && file->status == 200) bytes = static_cast<double>(file->body.size());
             }
             c.figures->more.emplace_back("file", bytes / 1e6, "MB");
             c.figures->more.emplace_back("answered", answered, "count");
         }},
        {"grid_exports",
         {},
         [](Context const& c) {
             auto const session = c.session();
             commentedAlerts(c, session, 20);
             json columns = json::array();
             for (int i = 0; i < 1024; ++i) columns.push_back({{"DataField", "Comment"}, {"Caption", "C"}});
             for (int i = 0; i < 4 && c.timeLeft(); ++i) {
                 c.post(
                     session, "/ExportGridData",
                     {{"view", "AlertProtocol"},
                      {"info",
                       {{"ExportFormat", "Excel"},
                        {"ExportColumns", columns},
                        {"Query", gridQuery("export", std::vector<std::string>(1024, "Comment"), json::array(), 0)}}}});
             }
         }},
        {"grid_filters",
         {},
         [](Context const& c) {
             auto const session = c.session();
             json const filter = json::array(
                 {{{"ColumnName", "Text"}, {"FilterType", "Like"}, {"FilterValue", std::string(500 * 1024, 'f')}}});
             for (int grid = 0; grid < 100 && c.timeLeft(); ++grid) {
                 c.page(session, "AlertProtocol", gridQuery("g" + std::to_string(grid), {"Number"}, filter, 10));
             }
         }},
        {"local_array_copies",
         [](Installation& i) {
             auto const project = i.projects / "ExamplePlant";
             addTag(project, merker(project, "LevelHistory", 20, 1049, "LocalTrace", 65'536, false));
         },
         [](Context const& c) {
             for (int i = 0; i < 300 && c.timeLeft(); ++i) {
                 c.post(c.session(), "/WriteTag", {{"tagId", "2_20_" + std::to_string(i * 200 + 3)}, {"value", i}});
             }
         }},
        // Sessions that each run a script, which fills their scope of tag
        // values in the script engine, with a long local array in the project.
        {"script_scopes",
         [](Installation& i) {
             auto const project = i.projects / "ExamplePlant";
             addTag(project, merker(project, "LevelHistory", 20, 1049, "LocalTrace", 65'536, false));
             writeTextFile(project / "scripter" / "Attack.js", ATTACK_SCRIPT);
         },
         [](Context const& c) {
             for (int i = 0; i < 300 && c.timeLeft(); ++i) {
                 c.post(c.session(), "/ExecuteScriptFunction",
                        {{"functionName", "Attack.nested"}, {"paramArray", json::array()}});
             }
         }},
        // Sessions that each register a different set of 65,535 elements of
        // a long array.
        {"registrations",
         [](Installation& i) {
             auto const project = i.projects / "ExamplePlant";
             addTag(project, merker(project, "LevelHistory", 21, 1070, "Trace", 65'536, true));
         },
         [](Context const& c) {
             for (std::uint32_t s = 0; s < 100 && c.timeLeft(); ++s) {
                 json ids = json::array();
                 for (std::uint32_t i = 0; i < 65'536; ++i) {
                     if (i != s) ids.push_back("2_21_" + std::to_string(i));
                 }
                 c.post(c.session(), "/RegisterTags", {{"tagIds", std::move(ids)}});
             }
         }},
        // RecipeName without a length, so that its texts are the longest the
        // records take.
        {"records", [](Installation& i) { setMaxLength(i.projects / "ExamplePlant", "RecipeName", 0); },
         [](Context const& c) {
             auto const session = c.session();
             c.post(session, "/WriteTag", {{"tagId", RECIPE_NAME}, {"value", std::string(400 * 1024, 'r')}});
             for (int i = 0; i < 200 && c.timeLeft(); ++i) {
                 c.post(session, "/ReceiveRecord", {{"name", "r" + std::to_string(i)}, {"type", RECIPES}});
             }
         }},
        // A text array of the longest texts, written element by element
        // far past what the tag cache takes.
        {"text_array_writes", addTextArray,
         [](Context const& c) {
             auto const session = c.session();
             std::string const text(64'000, 't');
             for (int i = 0; i < 2000 && c.timeLeft(); ++i) {
                 c.post(session, "/WriteTag", {{"tagId", "3_12_" + std::to_string(i)}, {"value", text}});
             }
         }},
        // A cyclic project script that writes every element of a 10,000
        // array every 200 ms.
        {"script_flood",
         [](Installation& i) {
             auto const project = i.projects / "ExamplePlant";
             addTag(project, merker(project, "LevelHistory", 20, 1100, "Flood", 10'000, true));
             writeTextFile(project / "scripter" / "Flood.js", R"(const ids = [];
for (let i = 0; i < 10000; ++i) ids.push('2_20_' + i);
let tags = {};
const vars = { runs: 0 };
export function ___constructor(systemCalls, clearRequire) {}
export function ___getUsedTags() { const used = {}; for (const id of ids) used[id] = null; return used; }
export function ___setUsedTags(current) { tags = current; }
export function ___getUsedVars() { return vars; }
export function ___resetScriptValues() { vars.runs = 0; }
export function ___program() { vars.runs += 1; for (const id of ids) tags[id] = vars.runs; }
)");
             auto const tasksFile = project / "scripter" / "configuration.json";
             auto tasks = json::parse(readTextFile(tasksFile));
             tasks["serviceParameter"]["scriptCycleTimer"] = 200;
             tasks["tasks"].push_back(
                 {{"intervall", 200}, {"name", "Flood"}, {"scriptname", "Flood"}, {"condition", 0}});
             writeTextFile(tasksFile, tasks.dump(4));
         },
         [](Context const& c) {
             while (c.timeLeft()) std::this_thread::sleep_for(100ms);
         }},
        // A screen that registers 2,000 texts of control characters (each
        // six bytes in a message) while its websocket reads.
        {"register_long_texts", addTextArray,
         [](Context const& c) {
             auto const session = c.session();
             json ids = json::array();
             for (int i = 0; i < 2000 && c.timeLeft(); ++i) {
                 ids.push_back("3_12_" + std::to_string(i));
                 c.post(session, "/WriteTag", {{"tagId", ids.back()}, {"value", std::string(7000, '\x01')}});
             }
             for (int round = 0; round < 5 && c.timeLeft(); ++round) {
                 OperatorSession reader(c.port);
                 OperatorScreen screen(reader);
                 reader.post("/RegisterTags", {{"tagIds", ids}});
                 screen.shows([&](OperatorScreen::Elements const& pushed) { return pushed.size() >= ids.size(); }, 60s);
             }
         }},
        // Sessions that never open their websocket, each with a session-local
        // text changing in long texts: every change waits for its session.
        {"pending_without_websocket", addLocalText,
         [](Context const& c) {
             for (int s = 0; s < 60 && c.timeLeft(); ++s) {
                 auto const session = c.session();
                 changeLocalText(c, session);
             }
         }},
        // Two sessions that never connect fill the room kept for websockets
        // not yet open with their text's changes, then new screens each
        // register the local text, which never changes for them, and open
        // their websockets: each must show its value.
        {"first_values_past_budget", addLocalText,
         [](Context const& c) {
             for (int s = 0; s < 2 && c.timeLeft(); ++s) changeLocalText(c, c.session());
             std::size_t shown = 0;
             std::size_t screens = 0;
             for (; screens < 10 && c.timeLeft(); ++screens) {
                 OperatorSession reader(c.port);
                 reader.post("/RegisterTags", {{"tagIds", {"3_14_0"}}});
                 OperatorScreen screen(reader);
                 if (screen.shows([](OperatorScreen::Elements const& pushed) { return pushed.contains("3_14_0"); },
                                  20s)) {
                     ++shown;
                 }
             }
             c.figures->more.emplace_back("screens_without_first_value", static_cast<double>(screens - shown), "count");
         }},
        // Sessions whose websockets open and never read, each with a
        // session-local text changing in long texts: every change waits in
        // its own websocket's queue, up to that queue's bound.
        {"websockets_not_reading", addLocalText,
         [](Context const& c) {
             std::vector<Socket> websockets;
             for (int s = 0; s < 60 && c.timeLeft(); ++s) {
                 auto const session = c.session();
                 auto socket = openUnreadWebsocket(c.port, session);
                 if (!socket) continue;
                 websockets.push_back(std::move(socket));
                 changeLocalText(c, session);
             }
             // What the queues hold while the sockets stay open.
             for (auto const until = Clock::now() + 5s; Clock::now() < until && c.timeLeft();) {
                 std::this_thread::sleep_for(100ms);
             }
         }},
        // Alert 2002 ends with its trigger: the alerts go to the log and
        // the lists' cache of ended alerts.
        {"alert_text_toggle_ended", [](Installation& i) { nameRecipeInAlert(i.projects / "ExamplePlant", 2002); },
         [](Context const& c) { toggleAlert(c, "2_15_0", 601); }},
        // Alert 2001 waits for its acknowledgement: every alert raised stays
        // open.
        {"alert_text_toggle_open", [](Installation& i) { nameRecipeInAlert(i.projects / "ExamplePlant", 2001); },
         [](Context const& c) { toggleAlert(c, LEVEL_HISTORY, 95); }},
        // Four clients opening sessions with every element registered, and
        // never a websocket: each new session ends the oldest.
        {"session_churn", {}, [](Context const& c) { sessionChurn(c, 4); }},
        // 300 addresses opening sessions, each on a new connection, from 16
        // clients as fast as they are answered.
        {"session_flood", {}, [](Context const& c) { sessionFlood(c, 300, 16); }},
        // 26,000 tag-editor changes, as fast as they are answered.
        {"definition_storm", enableTagEditor, [](Context const& c) { definitionStorm(c, 13'000); }, 10s},
        // The same on a project of 20,000 tags: every list is long.
        {"definition_storm_large", [](Installation& i) { largeProject(i, 20'000); },
         [](Context const& c) { definitionStorm(c, 13'000); }, 10s},
        // 20 changes of one default value on a project of 15 arrays of
        // 65,536 elements (983,040 elements, within "maxTagElements").
        {"definition_change_wide_arrays", [](Installation& i) { wideArrays(i, 15, 65'536); },
         [](Context const& c) { defaultValueChanges(c, 20); }},
        // Two clients asking for the tag editor's list of every tag, one
        // list after the other, on the same project.
        {"editor_list_wide_arrays", [](Installation& i) { wideArrays(i, 15, 65'536); },
         [](Context const& c) { listEveryTag(c, 2); }},
        // Three lists of 45,000 definitions created at once, each a body
        // of 15.75 MB, while an operator screen reads values.
        {"editor_post_many", enableTagEditor, [](Context const& c) { postManyDefinitions(c, 45'000, 3); }, 5s},
        // Eight loggers of 10 ms, each of the same eight text tags, and one
        // client writing texts of 256 KiB into those tags on four connections
        // as fast as it is answered.
        {"logger_text_flood", addTextLoggers, [](Context const& c) { floodLoggedTexts(c, 4, 256 * 1024); }},
        // Bodies of small values as large as the tag editor takes, from one
        // client, and from four at once.
        {"editor_small_values", enableTagEditor, [](Context const& c) { smallValueBodies(c, 1, 3); }, 5s},
        {"editor_small_values_4", enableTagEditor, [](Context const& c) { smallValueBodies(c, 4, 2); }, 5s},
        // Writes of one text of 16 MiB, from one client, and from four at
        // once.
        {"editor_long_text", enableTagEditor, [](Context const& c) { longTextBodies(c, 1, 3); }, 5s},
        {"editor_long_text_4", enableTagEditor, [](Context const& c) { longTextBodies(c, 4, 2); }, 5s},
        // 72 text tags of 60,000 bytes each, published on change: one time
        // series larger than the endpoint takes.
        {"telemetry_oversized",
         {},
         [](Context const& c) {
             auto const session = c.session();
             std::string const text(60'000, 't');
             for (int i = 0; i < 72 && c.timeLeft(); ++i) {
                 c.post(session, "/WriteTag",
                        {{"tagId", "3_" + std::to_string(20 + i) + "_0"}, {"value", text + std::to_string(i)}});
             }
             for (auto const until = Clock::now() + 20s; Clock::now() < until && c.timeLeft();) {
                 std::this_thread::sleep_for(100ms);
             }
         }},
    };
}

// The telemetry attack needs the connector loaded, pointed at an endpoint of
// the default message size, and cloud tags, which only the runtime tag file
// carries: a first start writes it, the second runs on it.
bool prepareTelemetry(Installation& installation, OstrelIot::Testing::DeviceTwinPeer const& twin) {
    auto const project = installation.projects / "ExamplePlant";
    for (int i = 0; i < 72; ++i) {
        addTag(project, merker(project, "MachineName", 20 + i, 2000 + i, "Cloud" + std::to_string(i), 1, true));
    }
    {
        auto first = installation.start({}, "first");
        if (!first->waitForLog("system: Started service tessal-webserver", 60s)) return false;
        first->stop();
    }
    auto const runtimeFile = project / "TagsRuntime.json";
    if (!fs::exists(runtimeFile)) return false;
    auto runtime = json::parse(readTextFile(runtimeFile));
    auto& list = runtime.is_array() ? runtime : runtime.begin().value();
    for (auto& tag : list) {
        if (tag.value("name", "").starts_with("Cloud")) tag["publishType"] = "Change";
    }
    writeTextFile(runtimeFile, runtime.dump(4));
    writeTextFile(installation.userData / "configuration" / "global-configuration.json",
                  R"({"service_grpc-connector": "0x010005"})");
    writeTextFile(installation.userData / "configuration" / "grpc-connector-configuration.json",
                  json{{"grpcEndpoint", twin.endpoint()}}.dump());
    return true;
}

// Writes measured per attack at least, time allowing.
constexpr std::size_t MIN_WRITES = 200;

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

Figures measure(Attack const& attack, std::chrono::seconds budget) {
    Figures figures;
    figures.name = attack.name;
    Installation installation;
    installation.writeOperatorConfiguration({{"maxBodySize", 1024 * 1024}});
    std::unique_ptr<OstrelIot::Testing::DeviceTwinPeer> twin;
    if (std::string_view(attack.name) == "telemetry_oversized") {
        twin = std::make_unique<OstrelIot::Testing::DeviceTwinPeer>();
        twin->keepRequests(false);
        if (!prepareTelemetry(installation, *twin)) {
            fmt::print("{}: the telemetry project could not be prepared\n", attack.name);
            return figures;
        }
    }
    if (attack.prepare) attack.prepare(installation);
    auto program = installation.start();
    auto const port = program->operatorPort(60s);
    if (!port || !eventually([&] { return static_cast<bool>(OperatorSession(*port)); }, 60s)) {
        fmt::print("{}: the program did not start:\n{}\n", attack.name, program->logTail(20));
        return figures;
    }
    // Settled: the services have their definitions, the first batches went.
    std::this_thread::sleep_for(3s);
    Context context{installation, *program, *port, Clock::now() + budget, &figures};
    auto const operatorSession = context.session();
    auto resident = program->residentSampler(20ms);
    long const before = resident.start();
    std::atomic<bool> running{true};
    std::vector<double> latencies;
    std::vector<Clock::time_point> sentAt;
    std::atomic<std::size_t> written{0};
    std::size_t refused = 0;
    // The operator's screen is open before the attack, as an operator's
    // browser opens it right after its session: a session whose websocket
    // is not open yet may give way to a flood of new sessions, and node
    // takes a second or more to start on a loaded machine.
    OstrelIot::Testing::OperatorWebsocket operatorScreen("ws://127.0.0.1:" + std::to_string(context.port) +
                                                         "/?sessionId=" + std::to_string(operatorSession));
    if (!operatorScreen.opened()) fmt::print("{}: the operator's screen did not open\n", attack.name);
    std::vector<double> pushes;
    std::atomic<bool> watching{false};
    std::thread pusher([&] {
        OperatorSession watcher(*port);
        watcher.post("/RegisterTags", {{"tagIds", {PUSHED}}});
        OperatorScreen screen(watcher);
        // The screen is up once it shows the registration's current value:
        // the first push must not be charged with starting node.
        bool const up =
            screen.shows([](OperatorScreen::Elements const& pushed) { return pushed.contains(PUSHED); }, 60s);
        if (!up) fmt::print("{}: the watching screen never showed its registration\n", attack.name);
        watching = true;
        for (int i = 1; running; ++i) {
            auto const sent = Clock::now();
            watcher.post("/WriteTag", {{"tagId", PUSHED}, {"value", i}});
            bool const shown = screen.shows(
                [i](OperatorScreen::Elements const& pushed) { return OperatorScreen::is(pushed, PUSHED, i); }, 30s);
            pushes.push_back(shown ? std::chrono::duration<double, std::milli>(Clock::now() - sent).count() : 30'000.0);
            std::this_thread::sleep_for(100ms);
        }
    });
    std::thread writer([&] {
        for (int i = 0; running; ++i) {
            auto const sent = Clock::now();
            auto const answer =
                context.post(operatorSession, "/WriteTag", {{"tagId", WRITTEN}, {"value", i % 2 == 0}}, 30s);
            auto const took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            // A write that got no answer counts as the longest wait.
            latencies.push_back(answer ? took : 30'000.0);
            if (answer && answer->status != 200 && ++refused <= 3) {
                fmt::print("{}: a write was answered {}: {}\n", attack.name, answer->status,
                           answer->body.substr(0, 200));
            }
            sentAt.push_back(sent);
            ++written;
            std::this_thread::sleep_for(20ms);
        }
    });
    eventually([&] { return watching.load(); }, 90s);
    context.deadline = Clock::now() + budget;
    // A 99th percentile of a few writes is their slowest, which says little:
    // an attack over before the writer has measured enough runs again, on
    // top of what its earlier runs left, within its time.
    do {
        attack.run(context);
    } while (written < MIN_WRITES && context.timeLeft() && program->alive());
    auto const ended = Clock::now();
    if (attack.after.count() > 0) {
        figures.more.emplace_back("busy_after", busySeconds(*program, 600s), "s");
        std::this_thread::sleep_for(attack.after);
    }
    running = false;
    writer.join();
    pusher.join();
    resident.stop();
    if (attack.after.count() > 0) {
        std::vector<double> after;
        for (std::size_t i = 0; i < latencies.size(); ++i) {
            if (sentAt[i] >= ended) after.push_back(latencies[i]);
        }
        figures.writeP99AfterMs = percentile(after, 0.99);
    }
    figures.alive = program->alive();
    figures.rssGrowthMb = static_cast<double>(resident.growth()) / 1024.0;
    figures.writeP99Ms = percentile(latencies, 0.99);
    figures.writes = latencies.size();
    figures.writesRefused = refused;
    figures.pushP99Ms = percentile(pushes, 0.99);
    // A stall that comes every few seconds is a few writes in a hundred:
    // the longest wait shows it whole.
    figures.writeMaxMs = percentile(latencies, 1.0);
    figures.pushMaxMs = percentile(pushes, 1.0);
    fmt::print(
        "{}: resident {} MB before, at most {} MB during; {} writes, p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms; {} "
        "pushes, p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms; {}\n",
        attack.name, before / 1024, resident.highest() / 1024, latencies.size(), percentile(latencies, 0.5),
        figures.writeP99Ms, figures.writeMaxMs, pushes.size(), percentile(pushes, 0.5), figures.pushP99Ms,
        figures.pushMaxMs, figures.alive ? "alive" : "ended: " + program->exitDescription());
    if (figures.alive) {
        // A stop held by what the attack left (tasks, queues) shows here.
        auto const asked = Clock::now();
        if (!program->stop(150s)) fmt::print("{}: the program did not stop within 150 s\n", attack.name);
        figures.more.emplace_back("stop", std::chrono::duration<double>(Clock::now() - asked).count(), "s");
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    auto const budget = std::chrono::seconds(argc > 1 ? std::stoi(argv[1]) : 60);
    std::vector<std::string> const chosen(argv + std::min(argc, 2), argv + argc);
    std::vector<Figures> all;
    for (auto const& attack : attacks()) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), attack.name) == chosen.end()) continue;
        try {
            all.push_back(measure(attack, budget));
        } catch (std::exception const& error) {
            fmt::print("{}: failed: {}\n", attack.name, error.what());
        }
    }
    for (auto const& f : all) {
        fmt::print("{}_alive: {} bool\n", f.name, f.alive ? 1 : 0);
        fmt::print("{}_rss_growth: {:.1f} MB\n", f.name, f.rssGrowthMb);
        fmt::print("{}_write_p99: {:.1f} ms\n", f.name, f.writeP99Ms);
        fmt::print("{}_write_max: {:.1f} ms\n", f.name, f.writeMaxMs);
        fmt::print("{}_push_p99: {:.1f} ms\n", f.name, f.pushP99Ms);
        fmt::print("{}_push_max: {:.1f} ms\n", f.name, f.pushMaxMs);
        fmt::print("{}_writes: {} count\n", f.name, f.writes);
        fmt::print("{}_writes_refused: {} count\n", f.name, f.writesRefused);
        if (f.writeP99AfterMs) fmt::print("{}_write_p99_after: {:.1f} ms\n", f.name, *f.writeP99AfterMs);
        for (auto const& [key, value, unit] : f.more) fmt::print("{}_{}: {:.1f} {}\n", f.name, key, value, unit);
    }
    return 0;
}
