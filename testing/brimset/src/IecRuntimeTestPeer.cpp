/*
 * Answers Majordomo client requests from an actor thread that owns the ROUTER socket. For each
 * message, run() strips the envelope, records the frames, has answer() work out status and body,
 * and sends or holds back the reply. The test's thread changes the data and the mode through
 * State, whose mutex both sides take, so a setter acts from the next request handled. The
 * constructor returns only after the bind was tried, and the destructor ends the actor before
 * State goes.
 */
#include "ostrel/testing/IecRuntimeTestPeer.hpp"

#include <czmq.h>
#include <msgpack.hpp>

#include <sstream>
#include <stdexcept>

namespace OstrelIot::Testing {

struct IecRuntimeTestPeer::State {
    mutable std::mutex mutex;
    Mode mode = Mode::Normal;
    std::vector<Record> applications;
    std::map<std::string, std::vector<Record>> variables;
    std::map<std::string, std::string> rawVariables;
    std::string rawBody;
    // A flag of its own, because an empty rawBody is a body a test may ask for.
    bool hasRawBody = false;
    bool refuseWrites = false;
    std::vector<std::vector<std::string>> requests;
    int port = -1;
};

IecRuntimeTestPeer::Record iecVariable(std::string id, std::string name, std::string value, std::string datatype) {
    return {{"id", std::move(id)},
            {"type", "VAR"},
            {"name", std::move(name)},
            {"value", std::move(value)},
            {"datatype", std::move(datatype)},
            {"section", "main"}};
}

std::string packRecords(std::vector<IecRuntimeTestPeer::Record> const& records) {
    std::stringstream buffer;
    msgpack::pack(buffer, records);
    return buffer.str();
}

std::string packFilledArray(std::string const& element, std::size_t bytes) {
    // The head takes 5 bytes, the 0xdd mark and a count of four. With 20 bytes and an element of
    // 3, (20 - 5) / 3 gives 5 copies. Needs at least 5 bytes and an element that isn't empty.
    auto const count = static_cast<std::uint32_t>((bytes - 5) / element.size());
    std::string body = "\xdd";
    // MessagePack wants the count with its highest byte first: 5 becomes 00 00 00 05.
    for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((count >> shift) & 0xff);
    body.reserve(body.size() + count * element.size());
    for (std::uint32_t i = 0; i < count; ++i) body += element;
    return body;
}

std::vector<IecRuntimeTestPeer::Record> variablesFilling(std::size_t bytes) {
    std::vector<IecRuntimeTestPeer::Record> variables{iecVariable("1", "Speed", "7.25", "REAL")};
    // The array's head at its largest, then each record as the list packs it.
    std::size_t packed = 5 + packRecords(variables).size() - 1;
    while (true) {
        auto const number = std::to_string(variables.size() + 1);
        auto variable = iecVariable(number, "Application.Plant.Line_4.Station_12.Drive_" + number + ".ActualPosition",
                                    "1234.5678", "LREAL");
        packed += packRecords({variable}).size() - 1;
        // The record that would go over the limit is dropped. The first one is returned even when
        // the limit is too small for it.
        if (packed > bytes) return variables;
        variables.push_back(std::move(variable));
    }
}

namespace {

using Record = IecRuntimeTestPeer::Record;

// Splits "id=3&q=variables" into id → 3 and q → variables. A part without "=" is skipped, the last
// of two equal keys wins, and nothing is percent-decoded.
std::map<std::string, std::string> parseQuery(std::string const& query) {
    std::map<std::string, std::string> parts;
    std::size_t start = 0;
    while (start <= query.size()) {
        // Without a further "&", find gives npos, which min turns into the end of the text; start
        // then passes the size and the loop ends.
        auto const end = std::min(query.find('&', start), query.size());
        auto const pair = query.substr(start, end - start);
        auto const equals = pair.find('=');
        if (equals != std::string::npos) parts[pair.substr(0, equals)] = pair.substr(equals + 1);
        start = end + 1;
    }
    return parts;
}

std::string frameText(zframe_t* frame) {
    // Takes the length from the frame, whose data has no terminator and may contain zero bytes.
    return std::string(reinterpret_cast<char const*>(zframe_data(frame)), zframe_size(frame));
}

// Status and body of one request, and what it changes.
std::pair<std::string, std::string> answer(IecRuntimeTestPeer::State& state, std::vector<std::string> const& frames) {
    std::string const line = frames.empty() ? std::string() : frames[0];
    auto const blank = line.find(' ');
    // Without a blank the whole line counts as the method and the target is empty, which ends in
    // "400".
    auto const method = line.substr(0, blank);
    auto const target = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    auto const mark = target.find('?');
    auto const path = target.substr(0, mark);
    auto const query = parseQuery(mark == std::string::npos ? std::string() : target.substr(mark + 1));
    // Chosen before the body is built, so that a "404" reply in NotFound mode still carries what a
    // good one would.
    std::string const status = state.mode == IecRuntimeTestPeer::Mode::NotFound ? "404" : "200";

    if (method == "POST" && path == "apps" && query.count("action") && query.at("action") == "var_update") {
        if (state.refuseWrites) return {"500", ""};
        auto& records = state.variables[query.count("id") ? query.at("id") : ""];
        // The request line is frame 0 and the new value frame 2; with fewer frames the value
        // becomes empty.
        std::string const body = frames.size() >= 3 ? frames[2] : std::string();
        bool found = false;
        for (auto& record : records) {
            if (record["id"] == (query.count("varId") ? query.at("varId") : "")) {
                // In NotFound mode the record is found but keeps its value, so the refusal is a
                // real one.
                if (status == "200") record["value"] = body;
                found = true;
            }
        }
        return {found ? status : "404", ""};
    }
    if (method == "GET" && path == "apps") {
        // Goes before the query is looked at, so the raw body replaces the application list as
        // well as the variables.
        if (state.hasRawBody) return {status, state.rawBody};
        if (query.empty()) return {status, packRecords(state.applications)};
        if (query.count("q") && query.at("q") == "variables" && query.count("id")) {
            auto const raw = state.rawVariables.find(query.at("id"));
            if (raw != state.rawVariables.end()) return {status, raw->second};
            auto const found = state.variables.find(query.at("id"));
            if (found == state.variables.end()) return {"404", packRecords({})};
            return {status, packRecords(found->second)};
        }
    }
    return {"400", ""};
}

// The actor's thread. The socket is made, used and destroyed here, since ZeroMQ sockets must not
// be shared between threads.
void run(zsock_t* pipe, void* argument) {
    auto& state = *static_cast<IecRuntimeTestPeer::State*>(argument);
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    int const port = zsock_bind(router, "tcp://127.0.0.1:*");
    zsock_set_linger(router, 0);
    {
        // The port has to be stored before the signal below, as the constructor reads it as soon
        // as zactor_new returns. A failed bind is signalled too, with a negative port, so that the
        // constructor can throw instead of waiting.
        std::lock_guard lock(state.mutex);
        state.port = port;
    }
    // zactor_new returns once the actor signals.
    zsock_signal(pipe, 0);
    if (port < 0) {
        zsock_destroy(&router);
        return;
    }
    zmsg_t* heldBack = nullptr;
    zpoller_t* poller = zpoller_new(pipe, router, nullptr);
    while (true) {
        void* ready = zpoller_wait(poller, -1);
        // The pipe becomes readable when zactor_destroy asks the actor to stop; a null result
        // means the wait was interrupted.
        if (ready == pipe || ready == nullptr) break;
        zmsg_t* request = zmsg_recv(router);
        if (request == nullptr) continue;
        // identity, empty, "MDPC01", service, request frames
        zframe_t* identity = zmsg_pop(request);
        zframe_t* empty = zmsg_pop(request);
        char* header = zmsg_popstr(request);
        char* service = zmsg_popstr(request);
        // The pointers are null when the message was too short, so they are tested before header
        // becomes a string.
        bool const valid = identity && empty && header && service && std::string(header) == "MDPC01";
        std::vector<std::string> frames;
        for (zframe_t* frame = zmsg_first(request); frame != nullptr; frame = zmsg_next(request)) {
            frames.push_back(frameText(frame));
        }
        zmsg_destroy(&request);
        if (valid) {
            // Held until the reply is sent or kept, so a setter can't change the mode or the data
            // halfway through a request.
            std::lock_guard lock(state.mutex);
            state.requests.push_back(frames);
            // Sent whatever the mode is now, so a reply held in Late mode still arrives after a
            // switch to another one. Sending sets heldBack to null.
            if (heldBack != nullptr) zmsg_send(&heldBack, router);
            bool const isWrite = !frames.empty() && frames[0].rfind("POST", 0) == 0;
            if (state.mode != IecRuntimeTestPeer::Mode::NoReply &&
                !(state.mode == IecRuntimeTestPeer::Mode::NoWriteReply && isWrite)) {
                auto const [status, body] = answer(state, frames);
                zmsg_t* reply = zmsg_new();
                // A ROUTER socket sends to the peer named by the first frame. The append takes the
                // frame over and nulls identity, so the destroy below does nothing for it.
                zmsg_append(reply, &identity);
                zmsg_addmem(reply, nullptr, 0);
                zmsg_addstr(reply, "MDPC01");
                zmsg_addstr(reply, service);
                zmsg_addstr(reply, status.c_str());
                zmsg_addmem(reply, nullptr, 0);
                zmsg_addmem(reply, body.data(), body.size());
                if (state.mode == IecRuntimeTestPeer::Mode::Late) {
                    heldBack = reply;
                } else {
                    zmsg_send(&reply, router);
                }
            }
        }
        zframe_destroy(&identity);
        zframe_destroy(&empty);
        zstr_free(&header);
        zstr_free(&service);
    }
    // A reply still held when the peer stops is dropped unsent.
    zmsg_destroy(&heldBack);
    zpoller_destroy(&poller);
    zsock_destroy(&router);
}

}  // namespace

IecRuntimeTestPeer::IecRuntimeTestPeer() : state(std::make_shared<State>()) {
    // Turns off CZMQ's own handling of interrupt signals, so that they act on the test program as
    // usual.
    zsys_handler_set(nullptr);
    actor = zactor_new(run, state.get());
    {
        std::lock_guard lock(state->mutex);
        boundPort = state->port;
    }
    if (boundPort <= 0) throw std::runtime_error("IEC runtime test peer: couldn't bind a loopback port");
}

IecRuntimeTestPeer::~IecRuntimeTestPeer() {
    auto* running = static_cast<zactor_t*>(actor);
    // Waits for the actor to end. This has to happen before the state member is released, because
    // the thread holds only a plain pointer to it.
    zactor_destroy(&running);
}

std::string IecRuntimeTestPeer::endpoint() const { return "tcp://127.0.0.1:" + std::to_string(boundPort); }

void IecRuntimeTestPeer::setMode(Mode mode) {
    std::lock_guard lock(state->mutex);
    state->mode = mode;
}

void IecRuntimeTestPeer::setApplications(std::vector<Record> applications) {
    std::lock_guard lock(state->mutex);
    state->applications = std::move(applications);
}

void IecRuntimeTestPeer::setVariables(std::string const& applicationId, std::vector<Record> variables) {
    std::lock_guard lock(state->mutex);
    state->variables[applicationId] = std::move(variables);
    // answer() looks at the raw bytes first, so they would hide the new records if they stayed.
    state->rawVariables.erase(applicationId);
}

void IecRuntimeTestPeer::setRawVariables(std::string const& applicationId, std::string body) {
    std::lock_guard lock(state->mutex);
    state->rawVariables[applicationId] = std::move(body);
}

void IecRuntimeTestPeer::setRawBody(std::string body) {
    std::lock_guard lock(state->mutex);
    state->rawBody = std::move(body);
    state->hasRawBody = true;
}

void IecRuntimeTestPeer::refuseWrites(bool refuse) {
    std::lock_guard lock(state->mutex);
    state->refuseWrites = refuse;
}

std::vector<std::vector<std::string>> IecRuntimeTestPeer::requests() const {
    std::lock_guard lock(state->mutex);
    // Returns a copy made under the lock, so the caller can go through it while more requests
    // arrive.
    return state->requests;
}

std::string IecRuntimeTestPeer::value(std::string const& applicationId, std::string const& name) const {
    std::lock_guard lock(state->mutex);
    auto const found = state->variables.find(applicationId);
    if (found == state->variables.end()) return {};
    for (auto const& record : found->second) {
        auto const nameAt = record.find("name");
        // The first record of that name counts. An unknown application or name gives an empty
        // string, but a record without a "value" makes at() throw.
        if (nameAt != record.end() && nameAt->second == name) return record.at("value");
    }
    return {};
}

}  // namespace OstrelIot::Testing
