#pragma once

#include <czmq.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>

struct mdp_client_t;

namespace Connector {

struct IecApplication {
    std::string id;
    std::string type;
    std::string pluginType;
};

struct IecVariable {
    std::string id;
    std::string type;
    std::string name;
    std::string value;
    std::string datatype;
    std::string section;
};

// The client of the IEC runtime's request/reply API behind its Majordomo
// broker. Every operation blocks until the reply or the 250 ms timeout;
// results are 0 for success and -1 for failure. Not for concurrent use.
//
// A request that timed out may still be answered later. Its reply would sit
// on the socket and pass for the reply of the next request, so after a
// timeout the socket is replaced: the late reply goes to a peer that no
// longer exists.
//
// The largest reply the connector uses is the list of one application's
// variables with their values, fetched whole by every poll: about 150 bytes
// a variable as the runtime lists it (six short texts under their keys), so
// 4 MiB holds some 25,000 variables, more than twice the 10,000 of a large
// PLC project. The socket refuses a frame announced larger than that before
// it takes any of it, and drops the link; the request then ends as one that
// timed out. Every frame of a reply counts on its own.
class PLCConnector {
public:
    static constexpr int TIMEOUT_MS = 250;
    static constexpr std::int64_t MAX_REPLY_BYTES = 4 << 20;
    // Called with the endpoint when the runtime dropped the link (or the
    // link was dropped for a reply over MAX_REPLY_BYTES) while a request
    // waited: once per outage, from one answered request to the next.
    using DropReport = std::function<void(std::string const& endpoint)>;

    PLCConnector() = default;
    ~PLCConnector();
    PLCConnector(PLCConnector const&) = delete;
    PLCConnector& operator=(PLCConnector const&) = delete;

    int connect(std::string const& endpoint);
    int disconnect();
    bool isconnected() const { return connected; }
    void onLinkDropped(DropReport report) { dropReport = std::move(report); }

    // The reply without the Majordomo envelope, or nullptr after the timeout.
    zmsg_t* sendrequest(std::string const& service, std::string const& method, std::string const& path,
                        std::string const& query, std::string const& body);
    // Removes the status and the frame after it; 0 when the status is "200".
    static int checkstatuscode(zmsg_t* reply);
    // The records of a reply (without its envelope) to the list of
    // applications or of one application's variables, appended to the list;
    // the result is that of checkstatuscode. The reply stays the caller's.
    static int readApplications(zmsg_t* reply, std::list<IecApplication>* applications);
    static int readVariables(zmsg_t* reply, std::list<IecVariable>* variables);

    int GetApplications(std::list<IecApplication>* applications);
    int GetApplicationVariables(std::list<IecVariable>* variables, std::string const& applicationId);
    int SetApplicationVariableValue(std::string applicationId, std::string variableId, std::string value);
    int GetIoBuses();
    int GetIoBus(std::string const& busId);
    int GetIoBusDevice(std::string const& busId, std::string const& deviceId);

private:
    void createClient();
    // The reply of one request to the runtime's service, or nullptr.
    zmsg_t* request(std::string const& method, std::string const& path, std::string const& query,
                    std::string const& body = {});
    int printQuery(std::string const& path, std::string const& query, int printKind);

    bool connected = false;
    mdp_client_t* client = nullptr;
    std::string endpoint;
    DropReport dropReport;
    // The current outage was reported.
    bool dropReported = false;
};

}  // namespace Connector
