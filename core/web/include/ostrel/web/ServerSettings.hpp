#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot {
class ByteBudget;
struct ClientBudgets;
}

namespace OstrelIot::Web {

struct ServerSettings {
    // Start of the layer's log lines ("{logName}: ..."), the owning service's name.
    std::string logName = "web";
    // Time to receive a request's header; also how long a kept-alive
    // connection may stay idle before the next request.
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(5);
    // Time to receive a request's body, and to write its answer.
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(300);
    // Time a request's body, or a websocket message that has begun, may go
    // without a byte arriving: as long as a header may take. A client that
    // stalls ends its connection instead of holding its slot and its part of
    // the body budget for the whole body time.
    std::chrono::milliseconds bodyIdleTimeout = std::chrono::seconds(5);
    // Least rate of a request's body, in bytes a second, after its first
    // bodyIdleTimeout: a body that comes slower ends its connection. A byte
    // every second or two keeps a body from going idle, and would keep its
    // connection's slot for the whole body time; a body that comes
    // at the rate gets a second more for each bodyMinRate bytes. 1 KiB/s
    // is below the slowest link a screen or a tool uses, and the bodies the
    // servers take (commands and settings of a few KiB) come whole within
    // the idle time first. 0 for none.
    std::size_t bodyMinRate = 1024;
    // Time for the TLS handshake, and for the websocket handshake and close.
    // A TLS connection first waits, within it, for its client's first bytes
    // holding only its socket; its TLS state (some 70 KB) is made once they
    // came, and then has the time again for the handshake.
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(5);
    // Largest request body; a larger one is answered 413 and the connection
    // closed, without the body being read into memory.
    std::size_t bodyLimit = 16 * 1024 * 1024;
    // Request body bytes the whole server holds at once, charged as they
    // arrive (an announced length costs nothing until its bytes come). A
    // request whose body would pass it is answered 503 and its connection
    // closed, so that clients sending large bodies slowly cannot make the
    // process hold their sum. One remote address holds at most an eighth of
    // it (at least one body of the largest size): a client with a few
    // addresses cannot take it all, and everybody else's requests still fit.
    // A small body (at most 16 KiB, and at most a quarter of the budget
    // over maxConnections) is charged to a room of small bodies instead
    // (every connection's at once, an address its connections' worth,
    // within the process's, ClientBudgets::smallBodies): large bodies of
    // many addresses that fill the budget never refuse an ordinary write,
    // session or registration.
    std::size_t bodyBudget = 64 * 1024 * 1024;
    // Answer body bytes the whole server holds for clients that have not
    // read them yet, charged when an answer is handed to its connection and
    // given back when its write ends or the connection closes. Each route
    // caps its own answer, but clients that ask for large answers on many
    // connections and read slowly would make the process hold their sum. An
    // answer that would pass it is not held: its connection gets 503 and is
    // closed. Answers already being written are never cut. An answer made
    // as its connection drains (Response::rest) is charged the parts it
    // holds made and unwritten, well under a MiB, not its whole size; a
    // file (Response::file) is charged nothing, it costs a small buffer.
    // Six pages of the largest size (8 MiB): what clients that never read
    // make the process hold stays within a few tens of MB.
    std::size_t answerBudget = 48 * 1024 * 1024;
    // Answer body bytes held for one remote address, within answerBudget:
    // two pages of the largest size. A client that asks for more on its
    // many connections and reads slowly gets 503 for its own answers, and
    // the rest of the budget stays for everybody else's (a page of the
    // largest size finds room beside two such clients); its last quarter
    // for addresses that hold little (ByteBudget's reserve), so that a few
    // clients cannot leave a newcomer without room.
    std::size_t answerBytesPerAddress = 16 * 1024 * 1024;
    // A budget that the answers lie within besides answerBudget (core's
    // ByteBudget nesting), for a server whose other holders of what clients
    // make it keep (a session's messages, grids, registrations) share one
    // bound with its answers: each holder's bound alone lets a client that
    // fills them all make the process hold their sum. None by default.
    std::shared_ptr<ByteBudget const> answersWithin{};
    // The process's budgets (core's ClientBudgets), shared by every server:
    // its request bodies lie within their body budget, its answers (or
    // answersWithin) and the messages waiting on its websockets within
    // their answer budget, each address group's share holding across the
    // servers. Each server's own budgets alone, multiplied by the servers,
    // would let a client that fills them all make the process hold their
    // sum. None: the server's own budgets alone (a server tested by itself).
    std::shared_ptr<ClientBudgets> clientBudgets{};
    // Open connections, websockets included. Past the cap a new connection
    // is accepted and closed at once (the operating system would otherwise
    // keep it waiting in the listen queue), and a warning is logged once per
    // burst: descriptors and the memory of idle connections stay bounded.
    std::size_t maxConnections = 512;
    // Open connections from one remote address, within maxConnections and
    // never more than half of it, whatever is set. One client holding every
    // slot would shut everybody else out; past its share its newest
    // connection is closed at once, logged once per burst.
    std::size_t maxConnectionsPerAddress = 64;
    // Largest request header; a larger one closes the connection.
    std::size_t headerLimit = 64 * 1024;
    // Largest message a websocket client may send. The servers' front ends
    // send keep-alives and short commands; a larger message closes the
    // websocket (1009) before it is held.
    std::size_t websocketMessageLimit = 4 * 1024;
    // Messages waiting to be written on one websocket. A client that stops
    // reading would otherwise grow the server's memory without bound; at the
    // limit its connection is closed.
    std::size_t websocketQueueLimit = 4096;
    // Bytes of the messages waiting on one websocket; the same for a client
    // that reads too slowly for a few large messages.
    std::size_t websocketQueueBytes = 64 * 1024 * 1024;
    // Bytes waiting on all the server's websockets together. Each queue's
    // own bound times the connections a server takes would let clients that
    // open websockets and never read make the process hold their sum. A
    // payload that several connections share (one push to many screens)
    // counts once while any of them holds it. Past the budget the connection
    // with the most bytes waiting, the one that does not read, is closed;
    // connections that read keep their messages. Far above what screens
    // that read ever have waiting together.
    std::size_t websocketQueueBudget = 32 * 1024 * 1024;
    // Names, besides its own, by which the device is reached (a DNS name,
    // an address behind a router). Every server refuses, with 421 before
    // any route or endpoint sees it, a request whose Host is none of the
    // device's names: its host name, "localhost", an IP address, or one of
    // these. A page that a rebound DNS name brought into a browser cannot
    // so reach the device under the page's name.
    std::vector<std::string> allowedHostNames{};
    // For servers a browser reaches: a request or websocket upgrade with an
    // Origin of another site, and a POST, PUT, PATCH, DELETE or upgrade with
    // a Referer of another site, is answered 403 before a route or an
    // endpoint sees it. "Another site" is any other than the one the
    // request's Host names (which is a name of the device, see above).
    bool refuseForeignOrigins = true;
    // For servers a browser reaches: a POST, PUT, PATCH or DELETE without
    // Origin passes only when it declares a JSON body (415 otherwise).
    // Browsers send the Origin of the page with every such request, and a
    // page can send form and text bodies to another site without the
    // browser asking first, but never a JSON one; tools that send no Origin
    // send JSON.
    bool jsonWithoutOrigin = true;
    // For servers whose routes take JSON only: a POST, PUT, PATCH or DELETE
    // with a body that is not declared JSON is answered 415, Origin or not.
    bool jsonBodiesOnly = false;
};

// Certificate chain (PEM, server certificate first) and private key (PEM)
// of a TLS server.
struct TlsFiles {
    std::string certificateChainFile;
    std::string privateKeyFile;
};

}  // namespace OstrelIot::Web
