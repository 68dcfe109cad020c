/*
 * Wraps Majordomo requests around one ZeroMQ DEALER socket and watches that socket for lost
 * connections. Creating a client sets the socket's limits and starts its monitor before
 * connecting, so the first connection is covered too. Sending puts the envelope in front of the
 * caller's frames; receiving waits up to the timeout, then hands the message to the unwrapping
 * step, which checks the envelope and removes it. Disconnections queue up on the monitor until
 * somebody asks for them.
 */
#include "MdpClient.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {
constexpr char const* MDP_CLIENT_HEADER = "MDPC01";
constexpr int DEFAULT_TIMEOUT_MS = 2500;

void leaveSignalsToTheProcess() {
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}
}  // namespace

struct mdp_client_t {
    zsock_t* socket = nullptr;
    // The other end of the socket's monitor: its disconnections.
    zsock_t* monitor = nullptr;
    int verbose = 0;
};

namespace {
// The socket's disconnections come to an in-process PAIR socket of their
// own, read without waiting by mdp_client_dropped.
void watchDisconnections(mdp_client_t* client) {
    static std::atomic<unsigned long> clients{0};
    std::string const address = "inproc://mdp-client-monitor-" + std::to_string(clients++);
    // Failing here or below leaves monitor null: the client still works, but mdp_client_dropped
    // then answers false.
    if (zmq_socket_monitor(zsock_resolve(client->socket), address.c_str(), ZMQ_EVENT_DISCONNECTED) != 0) return;
    client->monitor = zsock_new(ZMQ_PAIR);
    if (client->monitor == nullptr) return;
    zsock_set_linger(client->monitor, 0);
    if (zsock_connect(client->monitor, "%s", address.c_str()) != 0) zsock_destroy(&client->monitor);
}
}  // namespace

mdp_client_t* mdp_client_new(char const* endpoint, int verbose, std::int64_t maxFrameBytes) {
    // Has to come before the first zsock_new, which initialises CZMQ and would install its signal
    // handlers.
    leaveSignalsToTheProcess();
    auto* client = new mdp_client_t;
    client->verbose = verbose;
    client->socket = zsock_new(ZMQ_DEALER);
    if (client->socket == nullptr) {
        delete client;
        return nullptr;
    }
    zsock_set_rcvtimeo(client->socket, DEFAULT_TIMEOUT_MS);
    zsock_set_sndtimeo(client->socket, DEFAULT_TIMEOUT_MS);
    zmq_setsockopt(zsock_resolve(client->socket), ZMQ_MAXMSGSIZE, &maxFrameBytes, sizeof maxFrameBytes);
    watchDisconnections(client);
    // An unreachable runtime shows only as missing replies, as with TCP's
    // lazy connect; a malformed endpoint leaves a socket that never answers.
    zsock_connect(client->socket, "%s", endpoint);
    return client;
}

void mdp_client_destroy(mdp_client_t** client) {
    if (client == nullptr || *client == nullptr) return;
    if ((*client)->monitor != nullptr) {
        // A null address ends the monitoring, which needs the socket still open.
        zmq_socket_monitor(zsock_resolve((*client)->socket), nullptr, 0);
        zsock_destroy(&(*client)->monitor);
    }
    zsock_destroy(&(*client)->socket);
    delete *client;
    *client = nullptr;
}

// Passes the value as an int, so it suits int-sized options only; ZMQ_MAXMSGSIZE takes 64 bits and
// is set directly in mdp_client_new.
void mdp_client_setsockopt(mdp_client_t* client, int option, int value) {
    zmq_setsockopt(zsock_resolve(client->socket), option, &value, sizeof value);
}

void mdp_client_set_timeout(mdp_client_t* client, int timeout) {
    zsock_set_rcvtimeo(client->socket, timeout);
    zsock_set_sndtimeo(client->socket, timeout);
}

bool mdp_client_dropped(mdp_client_t* client) {
    if (client->monitor == nullptr) return false;
    bool dropped = false;
    void* events = zsock_resolve(client->monitor);
    // Each event is two frames: its number and value, then the endpoint.
    while (true) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        // Fails at once when no event is queued, which ends the loop. Emptying the queue keeps an
        // old disconnection from being reported again by the next call.
        if (zmq_msg_recv(&frame, events, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&frame);
            break;
        }
        if (zmq_msg_size(&frame) >= sizeof(std::uint16_t)) {
            std::uint16_t number = 0;
            std::memcpy(&number, zmq_msg_data(&frame), sizeof number);
            if (number == ZMQ_EVENT_DISCONNECTED) dropped = true;
        }
        bool const more = zmq_msg_more(&frame);
        zmq_msg_close(&frame);
        // The endpoint's frame came with it: a message arrives whole.
        if (more) {
            zmq_msg_t endpoint;
            zmq_msg_init(&endpoint);
            zmq_msg_recv(&endpoint, events, 0);
            zmq_msg_close(&endpoint);
        }
    }
    return dropped;
}

int mdp_client_send(mdp_client_t* client, char const* service, zmsg_t** message) {
    zmsg_t* request = *message;
    *message = nullptr;
    // Each push goes to the front, so the envelope is built backwards: "GET apps" for service
    // "rte" leaves as empty, "MDPC01", "rte", "GET apps".
    zmsg_pushstr(request, service);
    zmsg_pushstr(request, MDP_CLIENT_HEADER);
    zmsg_pushmem(request, nullptr, 0);
    return zmsg_send(&request, client->socket);
}

zmsg_t* mdp_client_recv(mdp_client_t* client, char** command, char** service) {
    if (command != nullptr) *command = nullptr;
    if (service != nullptr) *service = nullptr;
    zmsg_t* reply = zmsg_recv(client->socket);
    if (reply == nullptr) return nullptr;
    return mdp_client_unwrap(reply);
}

zmsg_t* mdp_client_unwrap(zmsg_t* reply) {
    // Envelope: empty frame, header, service name.
    if (zmsg_size(reply) < 3) {
        zmsg_destroy(&reply);
        return nullptr;
    }
    // With at least three frames present, none of these pops gives NULL.
    zframe_t* empty = zmsg_pop(reply);
    zframe_t* header = zmsg_pop(reply);
    zframe_t* name = zmsg_pop(reply);
    // The service name is removed but not compared.
    bool const valid = zframe_size(empty) == 0 && zframe_streq(header, MDP_CLIENT_HEADER);
    zframe_destroy(&empty);
    zframe_destroy(&header);
    zframe_destroy(&name);
    // zmsg_destroy also nulls reply, so a bad envelope returns NULL below.
    if (!valid) zmsg_destroy(&reply);
    return reply;
}
