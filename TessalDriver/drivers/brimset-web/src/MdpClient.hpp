#pragma once

#include <czmq.h>

#include <cstdint>

// Client side of the Majordomo protocol (MDP/0.1) over one ZeroMQ DEALER
// socket: a request goes out as an empty frame, "MDPC01", the service name
// and the request frames; the reply comes back with the same envelope, which
// mdp_client_recv strips.
//
// A client is used by one thread at a time. Creating the first one tells
// CZMQ to leave the process's signal handling alone.
struct mdp_client_t;

// maxFrameBytes: the socket refuses a frame announced larger than this as
// soon as its size arrives, before it takes any of it, and drops the link
// (ZMQ_MAXMSGSIZE, which only counts for connections made after it is set).
// Otherwise a peer announcing 4 GiB makes the socket reserve that and hold
// whatever it streams until the receive times out.
mdp_client_t* mdp_client_new(char const* endpoint, int verbose, std::int64_t maxFrameBytes);
void mdp_client_destroy(mdp_client_t** client);
void mdp_client_setsockopt(mdp_client_t* client, int option, int value);
// Receive and send timeouts, ms.
void mdp_client_set_timeout(mdp_client_t* client, int timeout);
// Whether the peer dropped the link (or the socket dropped it, a frame
// being too large) since the last call; the socket connects again by
// itself, but the request it carried is lost.
bool mdp_client_dropped(mdp_client_t* client);
// Takes the message over (*message is NULL afterwards).
int mdp_client_send(mdp_client_t* client, char const* service, zmsg_t** message);
// The reply without its envelope, or NULL when the timeout passed or the
// envelope was not a Majordomo reply. The two out-parameters, when given,
// receive nothing: the connector never asks for them.
zmsg_t* mdp_client_recv(mdp_client_t* client, char** command, char** service);
// The reply of a received message (taken over) without its envelope, or
// NULL when the envelope is not that of a Majordomo reply.
zmsg_t* mdp_client_unwrap(zmsg_t* reply);
