/*
 * Takes project uploads over TCP and hands each complete one to a worker for installing. The
 * accept, read, timer and write handlers run on the loop and start one another again; reading
 * pauses while an install runs, and installed() resumes it. Received bytes go into the
 * connection's FileRequest, whose callbacks come back as an acknowledgement, a completed transfer
 * or a failed upload. `current` is the connection that may upload, and the handlers test the
 * shared `alive` flag before they touch the server.
 */
#include "StreamServer.hpp"

#include "ostrel/project-streamer/UploadFolders.hpp"

#include "FileRequest.hpp"
#include "ProjectInstaller.hpp"

#include "ostrel/core/LogText.hpp"
#include "ostrel/core/OstrelIotDirectory.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <system_error>

namespace OstrelIot::ProjectStreamer {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Larger than the tool's chunks: fewer trips through the loop per megabyte,
// which is what bounds the upload speed on a small board.
constexpr std::size_t READ_BUFFER_SIZE = 64 * 1024;
// Acknowledgements are all the same byte: they are counted, not queued, and
// written from this one buffer.
std::array<std::uint8_t, 4096> const ACKNOWLEDGEMENTS = [] {
    std::array<std::uint8_t, 4096> bytes{};
    bytes.fill(0x01);
    return bytes;
}();

// Runs the error_code form of an Asio call and throws its error with `what` in front, so that a
// failing constructor says whether open, bind or listen failed.
template <class Step>
void orThrow(char const* what, Step step) {
    boost::system::error_code error;
    step(error);
    if (error) throw boost::system::system_error(error, what);
}

}  // namespace

// One client's socket with its parser and write state. Pending reads and writes hold it by
// shared_ptr, so it outlives its place in `current` until their handlers have run.
class StreamServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    // The callbacks capture a plain `this`: the request is a member, and an owning pointer in it
    // would be a cycle that keeps the connection for ever. shared_from_this() needs an owner
    // first, so no file may be accepted during construction.
    Connection(tcp::socket socket, StreamServer& server)
        : socket(std::move(socket)),
          idle(*server.loop->ioContext),
          request(server.fileHandling, server.directoryHandling, server.transfer,
                  {.fileAccepted =
                       [this, &server] {
                           ++acknowledgementsOwed;
                           server.sendAcknowledgements(shared_from_this());
                       },
                   .transferCompleted = [&server] { server.onTransferCompleted(); },
                   .uploadFailed = [&server](std::string_view cause,
                                             std::string const& reason) { server.failUpload(cause, reason); }}) {}

    tcp::socket socket;
    asio::steady_timer idle;
    FileRequest request;
    std::unique_ptr<std::uint8_t[]> buffer = std::make_unique<std::uint8_t[]>(READ_BUFFER_SIZE);
    // Accepted files whose byte is not yet confirmed as written; lowered only when a write
    // completes.
    std::uint64_t acknowledgementsOwed = 0;
    // True while an async_write is under way: a second one on the same socket must not overlap it.
    bool writing = false;
    // Set once, by endConnection(). Handlers already queued at that moment test it and do nothing.
    bool ended = false;
    // Not read while an install it completed runs.
    bool waitingForInstall = false;
};

// The parameters are moved into members of the same name, so later initializers and the body reach
// them through `this->`. The acceptor needs `loop`, which is declared before it.
StreamServer::StreamServer(std::shared_ptr<ServiceAsioHandler> loop, StreamServerPort port,
                           std::shared_ptr<IFileHandling> fileHandling,
                           std::shared_ptr<IDirectoryHandling> directoryHandling,
                           std::unique_ptr<IDirectoryHelper> directoryHelper, asio::ip::address const& address,
                           std::chrono::milliseconds idleTimeout, std::function<Clock::time_point()> clock)
    : loop(std::move(loop)),
      directoryHelper(std::move(directoryHelper)),
      fileHandling(std::move(fileHandling)),
      directoryHandling(std::move(directoryHandling)),
      idleTimeout(idleTimeout),
      clock(std::move(clock)),
      acceptor(*this->loop->ioContext),
      installer(std::make_unique<ServiceAsioHandler>(ServiceName{"project-install"})),
      remover(std::make_unique<ServiceAsioHandler>(ServiceName{"project-discard"})) {
    tcp::endpoint const endpoint(address, port.value);
    orThrow("open", [&](auto& error) { acceptor.open(endpoint.protocol(), error); });
    // Takes effect only before bind. It lets a restarted service bind while connections of the
    // previous run still linger in the system.
    orThrow("set_option", [&](auto& error) { acceptor.set_option(tcp::acceptor::reuse_address(true), error); });
    orThrow("bind", [&](auto& error) { acceptor.bind(endpoint, error); });
    orThrow("listen", [&](auto& error) { acceptor.listen(128, error); });
    // Read back from the socket, because port 0 lets the system choose one.
    boundPort = acceptor.local_endpoint().port();
    transfer = std::make_shared<TransferFolder>(
        this->directoryHelper->getFolderLocation(OstrelIotDirectory::UserData) / TRANSFER_FOLDER, this->fileHandling,
        remover.get());
    spdlog::info("project-streamer: Started stream server on port {}", boundPort);
    accept();
}

StreamServer::~StreamServer() {
    // An install under way ends first: it is the one copy of the upload.
    installer->stop();
    // A copy set aside and not yet removed is the next start's to remove.
    remover->stop();
    *alive = false;
    // The owner that the callbacks reach may be gone already.
    onNewProject = [](std::string const&) {};
    // Replaced before the connection is ended below, since ending it can fail its upload and so
    // call this.
    onUploadFailed = [] {};
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // `ended` can stay unset here: the connection's pending handlers test `alive` first.
    if (current) {
        current->socket.close(ignored);
        current->request.onConnectionEnded();
    }
}

void StreamServer::accept() {
    // The handler owns a copy of the flag, not just `this`, so the flag can still be read after
    // the server is gone.
    acceptor.async_accept([this, alive = alive](boost::system::error_code const& error, tcp::socket socket) {
        if (!*alive) return;
        if (error) {
            // Closing the acceptor ends the pending accept this way; returning without a new
            // accept ends the chain.
            if (error == asio::error::operation_aborted) return;
            // Mostly a shortage of descriptors: it passes, and the tool must
            // find the port open again afterwards.
            spdlog::warn("project-streamer: Couldn't accept an upload connection, trying again in 1 s: {}",
                         error.message());
            // An immediate retry would fail again at once and keep the loop busy for as long as
            // the shortage lasts.
            loop->callInContextTimer(1000, [this, alive] {
                if (*alive) accept();
            });
            return;
        }
        if (current) {
            if (auto const note = admitLine("connection replaced")) {
                spdlog::warn("project-streamer: A new upload connection replaces the one before{}", *note);
            }
            // The copy matters: endConnection() takes a reference and resets `current`, which
            // would otherwise be the very pointer it works through.
            endConnection(std::shared_ptr<Connection>(current));
        }
        // Said when a tool connects, not while the server waits for one.
        if (auto const note = admitLine("transfer started")) {
            spdlog::info("project-streamer: streaming transfer started{}", *note);
        }
        boost::system::error_code ignored;
        // Acknowledgements are single bytes, which the system might otherwise hold back to gather
        // more. A failure costs only speed, so it is ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        current = std::make_shared<Connection>(std::move(socket), *this);
        watchIdle(current);
        read(current);
        accept();
    });
}

void StreamServer::read(std::shared_ptr<Connection> const& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->buffer.get(), READ_BUFFER_SIZE),
        [this, alive = alive, connection](boost::system::error_code const& error, std::size_t count) {
            // A read may have completed just before the connection was ended; its bytes must not
            // reach the parser any more.
            if (!*alive || connection->ended) return;
            if (error) {
                if (error != asio::error::eof && error != asio::error::operation_aborted) {
                    if (auto const note = admitLine("read error")) {
                        spdlog::warn("project-streamer: streaming read error {}-{}{}", error.value(), error.message(),
                                     *note);
                    }
                }
                endConnection(connection);
                return;
            }
            // Rearming cancels the wait before: the connection is not idle.
            watchIdle(connection);
            // The request's callbacks run inside this call, so a transfer may be complete and its
            // install counted by the time it returns. The test of installsRunning must therefore
            // come after it.
            auto const verdict = connection->request.onData({connection->buffer.get(), count});
            if (connection->ended) return;
            if (verdict == StreamVerdict::Close) {
                endConnection(connection);
                return;
            }
            // The count belongs to the server, not the connection: a client that replaces another
            // during an install has its first chunk parsed and then waits too.
            if (installsRunning > 0) {
                connection->waitingForInstall = true;
                // Nothing is expected of the tool meanwhile.
                connection->idle.cancel();
                return;
            }
            read(connection);
        });
}

// Holds the connection weakly, so a running timer does not keep a finished connection and its
// buffer in memory.
void StreamServer::watchIdle(std::shared_ptr<Connection> const& connection) {
    connection->idle.expires_after(idleTimeout);
    connection->idle.async_wait(
        [this, alive = alive, weak = std::weak_ptr<Connection>(connection)](boost::system::error_code const& error) {
            auto const connection = weak.lock();
            if (error || !*alive || !connection || connection->ended) return;
            if (auto const note = admitLine("idle")) {
                spdlog::warn("project-streamer: Closed an upload connection that sent nothing for {:g} s{}",
                             std::chrono::duration<double>(idleTimeout).count(), *note);
            }
            endConnection(connection);
        });
}

// Sends what is owed in one write at a time; files accepted meanwhile only raise the count. With
// 5000 owed, the first write takes 4096, its handler leaves 904 and calls this again, and the call
// after that finds 0 and stops.
void StreamServer::sendAcknowledgements(std::shared_ptr<Connection> const& connection) {
    if (connection->writing || connection->acknowledgementsOwed == 0 || connection->ended) return;
    connection->writing = true;
    auto const count =
        static_cast<std::size_t>(std::min<std::uint64_t>(connection->acknowledgementsOwed, ACKNOWLEDGEMENTS.size()));
    asio::async_write(connection->socket, asio::buffer(ACKNOWLEDGEMENTS.data(), count),
                      [this, alive = alive, connection](boost::system::error_code const& error, std::size_t sent) {
                          if (!*alive) return;
                          connection->writing = false;
                          if (error) return;  // the read sees the end of the connection
                          connection->acknowledgementsOwed -= sent;
                          sendAcknowledgements(connection);
                      });
}

// May be called more than once; only the first call acts. `ended` is set before the request is
// told, so a callback it makes cannot start another write.
void StreamServer::endConnection(std::shared_ptr<Connection> const& connection) {
    if (connection->ended) return;
    connection->ended = true;
    connection->idle.cancel();
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    connection->request.onConnectionEnded();
    if (current == connection) current.reset();
}

void StreamServer::onTransferCompleted() {
    // A connection may end an "upload" of one empty file at once.
    if (auto const note = admitLine("transfer end")) spdlog::info("project-streamer: streaming transfer end{}", *note);
    // Only a project folder (one with RorEdur) is installed; an upload whose
    // files sit elsewhere (below a folder of their own, say) would install
    // nothing, and must not be reported as a project that arrived.
    auto const configFile = transfer->path() / "RorEdur" / "config.js";
    if (!fileHandling->exists(configFile)) {
        transfer->discard();
        failUpload("no project", "The upload holds no project: there is no RorEdur/config.js at its top");
        return;
    }
    auto const name = readUploadedProjectName(configFile);
    if (name.empty()) {
        transfer->discard();
        failUpload("no project name", "The upload's RorEdur/config.js names no project");
        return;
    }
    // The files leave the transfer folder at once (a rename in the same
    // folder), so that the next project of the connection finds it empty.
    auto const staged = transfer->path().parent_path() / INSTALL_FOLDER / std::to_string(++uploadsCompleted);
    try {
        transfer->moveTo(staged);
    } catch (std::exception const& error) {
        transfer->discard();
        failUpload("install",
                   fmt::format("Couldn't install project {}: {}", quotedForLog(name), cutForLog(error.what())));
        return;
    }
    // Raised here and lowered in installed(), both on the loop, so the count needs no lock.
    ++installsRunning;
    // The worker gets copies of what it needs and merely passes `this` on; the server is touched
    // again only back on the loop, after `alive` is tested.
    installer->callInContext([staged, projects = directoryHelper->getFolderLocation(OstrelIotDirectory::Projects), name,
                              loop = loop, alive = alive, this] {
        std::optional<std::string> failure;
        try {
            installProject(staged, projects, name);
        } catch (std::exception const& error) {
            failure = fmt::format("Couldn't install project {}: {}", quotedForLog(name), cutForLog(error.what()));
        }
        loop->callInContext([name, failure, alive, this] {
            if (*alive) installed(name, failure);
        });
    });
}

void StreamServer::installed(std::string const& name, std::optional<std::string> const& failure) {
    --installsRunning;
    if (failure) {
        failUpload("install", *failure);
    } else {
        onNewProject(name);
        spdlog::info("project-streamer: streaming transfer done for {}", quotedForLog(name));
    }
    // With two installs queued, the first to end leaves the count at 1 and reading stays paused.
    // The connection resumed is the current one, which need not be the one that sent the project.
    if (installsRunning == 0 && current && current->waitingForInstall && !current->ended) {
        current->waitingForInstall = false;
        watchIdle(current);
        read(current);
    }
}

// The limiter can drop the log line, but the callback is made for every failure.
void StreamServer::failUpload(std::string_view cause, std::string const& reason) {
    if (auto const note = admitLine(cause)) {
        spdlog::error("project-streamer: Upload failed, nothing was installed: {}{}", reason, *note);
    }
    onUploadFailed();
}

}  // namespace OstrelIot::ProjectStreamer
