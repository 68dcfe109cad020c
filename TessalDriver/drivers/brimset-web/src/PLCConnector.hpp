#pragma once

#include <czmq.h>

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
class PLCConnector {
public:
    static constexpr int TIMEOUT_MS = 250;

    PLCConnector() = default;
    ~PLCConnector();
    PLCConnector(PLCConnector const&) = delete;
    PLCConnector& operator=(PLCConnector const&) = delete;

    int connect(std::string const& endpoint);
    int disconnect();
    bool isconnected() const { return connected; }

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
};

}  // namespace Connector
