#pragma once

#include <czmq.h>

#include <cstddef>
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
// timed out. Every frame of a reply counts on its own: the socket keeps the
// frames of a reply until its last one arrives, and no option of libzmq
// bounds them together, so a runtime sending frame after frame, each
// saying that more follow, is held until the request's timeout replaces
// the socket (130 to 340 MB in the 250 ms on loopback).
//
// A body within that bound can still become much more once unpacked: the
// unpacker makes an object of more than 20 bytes for every element, one
// byte of the body each at the least, and the connector a record of a few
// hundred bytes for every map of a dozen bytes. A body is measured before
// it is unpacked, and refused when its objects, their texts and the
// records taken from it would pass MAX_UNPACKED_BYTES. The runtime's
// largest list above takes some 21 MB (one of 10,000 variables some 8 MB),
// and 32 MiB holds some 55,000 variables of the shortest texts the runtime
// lists.
class PLCConnector {
public:
    static constexpr int TIMEOUT_MS = 250;
    static constexpr std::int64_t MAX_REPLY_BYTES = 4 << 20;
    static constexpr std::size_t MAX_UNPACKED_BYTES = 32 << 20;
    // What readApplications and readVariables give for a body past
    // MAX_UNPACKED_BYTES.
    static constexpr int UNPACKED_TOO_LARGE = -2;

    enum class Trouble {
        // The runtime dropped the link while a request waited, or the link
        // was dropped for a frame over MAX_REPLY_BYTES.
        LinkDropped,
        // A reply's body would have passed MAX_UNPACKED_BYTES.
        UnpackedTooLarge,
    };
    // Called with the endpoint each time; the caller says what it chooses.
    using TroubleReport = std::function<void(std::string const& endpoint, Trouble trouble)>;

    PLCConnector() = default;
    // With another timeout: a test that moves the largest reply on a loaded
    // machine, where 250 ms may not do.
    explicit PLCConnector(int timeoutMs) : timeoutMs(timeoutMs) {}
    ~PLCConnector();
    PLCConnector(PLCConnector const&) = delete;
    PLCConnector& operator=(PLCConnector const&) = delete;

    int connect(std::string const& endpoint);
    int disconnect();
    bool isconnected() const { return connected; }
    void onTrouble(TroubleReport report) { troubleReport = std::move(report); }

    // The reply without the Majordomo envelope, or nullptr after the timeout.
    zmsg_t* sendrequest(std::string const& service, std::string const& method, std::string const& path,
                        std::string const& query, std::string const& body);
    // Removes the status and the frame after it; 0 when the status is "200".
    static int checkstatuscode(zmsg_t* reply);
    // The records of a reply (without its envelope) to the list of
    // applications or of one application's variables, appended to the list;
    // the result is that of checkstatuscode, or UNPACKED_TOO_LARGE with the
    // list as it was. The reply stays the caller's.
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
    // The result of a read* member, reported when the body was too large.
    int reportUnpacked(int result);

    int const timeoutMs = TIMEOUT_MS;
    bool connected = false;
    mdp_client_t* client = nullptr;
    std::string endpoint;
    TroubleReport troubleReport;
};

}  // namespace Connector
