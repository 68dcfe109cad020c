#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OstrelIot::Testing {

// The controller's IEC runtime behind its Majordomo broker, as the web
// driver sees it: a ROUTER socket on an ephemeral loopback port that takes
// MDP/0.1 client requests for the service "rte" and answers them as the
// runtime's worker would ("GET apps", "GET apps?id=…&q=variables",
// "POST apps?id=…&varId=…&action=var_update"). Runs on a thread of its own;
// every setter and query may be called from the test's thread.
class IecRuntimeTestPeer {
public:
    using Record = std::map<std::string, std::string>;

    enum class Mode {
        Normal,
        // Requests are taken and never answered.
        NoReply,
        // Every reply carries status "404", with the body it would have had.
        NotFound,
        // A reply is held back until the next request arrives, then sent
        // just before that request's own reply.
        Late,
        // Writes are taken and never answered; every other request is.
        NoWriteReply,
    };

    IecRuntimeTestPeer();
    ~IecRuntimeTestPeer();
    IecRuntimeTestPeer(IecRuntimeTestPeer const&) = delete;
    IecRuntimeTestPeer& operator=(IecRuntimeTestPeer const&) = delete;

    int port() const { return boundPort; }
    std::string endpoint() const;

    void setMode(Mode mode);
    // The applications in reply order; each record is one MessagePack map.
    void setApplications(std::vector<Record> applications);
    // The variables of one application; a write changes the "value" of the
    // record whose "id" it names.
    void setVariables(std::string const& applicationId, std::vector<Record> variables);
    // The body of one application's variables reply as these MessagePack
    // bytes, until setVariables gives it records again.
    void setRawVariables(std::string const& applicationId, std::string body);
    // Replaces the body of every "GET" reply with these MessagePack bytes.
    void setRawBody(std::string body);
    // Writes get status "500" while set.
    void refuseWrites(bool refuse);

    // The frames of every request received, after the Majordomo envelope.
    std::vector<std::vector<std::string>> requests() const;
    std::string value(std::string const& applicationId, std::string const& name) const;

    struct State;

private:
    std::shared_ptr<State> state;
    void* actor = nullptr;
    int boundPort = 0;
};

// MessagePack helpers for bodies the runtime would never send.
std::string packRecords(std::vector<IecRuntimeTestPeer::Record> const& records);
// An array of as many copies of one packed element as fit in the bytes.
std::string packFilledArray(std::string const& element, std::size_t bytes);

// A variable of the application's "main" section, as the runtime lists it.
IecRuntimeTestPeer::Record iecVariable(std::string id, std::string name, std::string value, std::string datatype);
// The longest list of variables whose body fits in the bytes, each about
// 150 bytes packed as the runtime lists it; the first is Speed = 7.25.
std::vector<IecRuntimeTestPeer::Record> variablesFilling(std::size_t bytes);

}  // namespace OstrelIot::Testing
