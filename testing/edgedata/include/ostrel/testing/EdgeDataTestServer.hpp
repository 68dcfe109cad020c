#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace OstrelIot::Testing {

// A small edge-data server on a Unix socket: it declares data points, pages
// them to a client's discover requests (20 a page, readable ones first),
// answers keep-alives, pushes value events and records what the client
// writes. It speaks the wire format from its own code, so it checks the
// client rather than mirroring it. One client at a time.
class EdgeDataTestServer {
public:
    enum Access : std::uint32_t { READABLE = 1, WRITEABLE = 2, BOTH = 3 };

    // The value's bits as the type reads them (the first four bytes for
    // 32-bit types).
    struct Point {
        std::string name;
        std::uint32_t handle = 0;
        std::uint32_t type = 0;
        std::uint32_t access = READABLE;
        std::uint32_t quality = 0;
        std::uint64_t bits = 0;
        std::int64_t timestamp = 0;
    };

    // What a client wrote, as it arrived.
    struct Write {
        std::uint32_t handle = 0;
        std::uint32_t type = 0;
        std::uint32_t access = 0;
        std::uint32_t quality = 0;
        std::optional<std::uint64_t> bits;  // none when the value table was absent
        std::int64_t timestamp = 0;
        bool hasName = false;
    };

    struct FrameRecord {
        std::uint32_t type = 0;
        std::uint32_t length = 0;
        std::uint32_t sequence = 0;
        std::uint8_t flags = 0;
    };

    // Listens on `path` (mode 0660, owned by this process's user and group).
    explicit EdgeDataTestServer(std::filesystem::path path);
    ~EdgeDataTestServer();
    EdgeDataTestServer(EdgeDataTestServer const&) = delete;
    EdgeDataTestServer& operator=(EdgeDataTestServer const&) = delete;

    std::filesystem::path const& path() const { return socketPath; }

    // Declared points are paged to the next discover requests.
    void declare(Point point);
    void declare(std::vector<Point> const& points);

    // Pushes a value event as a request; true when the client answered it.
    bool pushEvent(std::uint32_t handle, std::uint32_t type, std::uint64_t bits, std::uint32_t quality,
                   std::int64_t timestamp);
    struct Event {
        std::uint32_t handle = 0;
        std::uint32_t type = 0;
        std::uint64_t bits = 0;
        std::uint32_t quality = 0;
        std::int64_t timestamp = 0;
    };
    // Pushes value events back to back, without waiting for each reply;
    // true when the client answered the last one. For load: the replies
    // are forgotten afterwards.
    bool pushEvents(std::vector<Event> const& events);
    // Sends raw bytes to the client, for frames a proper server never sends.
    bool sendRaw(std::vector<std::uint8_t> const& bytes);
    // A request of any type with an empty payload; the reply's header, if
    // one came within `limit`.
    std::optional<FrameRecord> request(std::uint32_t type, std::chrono::milliseconds limit);

    // Stops reading and answering while connected, so the client's time
    // limits are what ends the link.
    void goSilent();
    // Keeps reading, but answers no request of this frame type (1 discover,
    // 2 a client's write) from now on, also on later connections, until
    // answerAll: a server that takes as long as it likes over one kind of
    // request while the rest of the link goes on.
    void holdReplies(std::uint32_t type);
    void answerAll();
    // Closes the client's connection (the server keeps listening).
    void dropClient();
    // Stops listening and drops the client; start() listens again on the
    // same path.
    void stop();
    void start();

    bool waitForClient(std::chrono::milliseconds limit);
    bool waitForClientGone(std::chrono::milliseconds limit);
    bool waitForWrites(std::size_t count, std::chrono::milliseconds limit);
    bool waitForFrames(std::size_t count, std::chrono::milliseconds limit);

    std::vector<Write> writes() const;
    // Every frame the client sent since it connected, in order.
    std::vector<FrameRecord> frames() const;
    std::size_t connections() const;
    bool clientConnected() const;

private:
    void listenOnPath();
    void run();
    void serve(int client);
    void handle(int client, FrameRecord const& header, std::vector<std::uint8_t> const& payload);
    bool sendFrame(std::uint32_t type, std::uint32_t sequence, std::uint8_t flags, std::uint8_t const* payload,
                   std::uint32_t length);
    std::vector<std::uint8_t> discoverPage();

    std::filesystem::path socketPath;
    int listener = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::thread thread;
    std::atomic<bool> ending{false};
    std::atomic<bool> silent{false};
    // The frame type whose requests go unanswered; 0: none (keep-alives
    // are always answered).
    std::atomic<std::uint32_t> heldType{0};

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Point> readable;
    std::vector<Point> writeable;
    std::size_t readCursor = 0;
    std::size_t writeCursor = 0;
    int client = -1;
    std::size_t connectionCount = 0;
    std::uint32_t sequence = 0;
    std::vector<Write> written;
    std::vector<FrameRecord> received;
    // Replies to the server's own requests, by sequence.
    std::vector<FrameRecord> replies;
    std::uint32_t lastReply = 0;
    // While events are pushed in bulk, replies are counted, not kept.
    std::atomic<bool> bulk{false};
    std::mutex sendMutex;
};

}  // namespace OstrelIot::Testing
