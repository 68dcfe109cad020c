#pragma once

#include "Ports.hpp"
#include "TransferFolder.hpp"

#include "ostrel/core/IDirectoryHandling.hpp"
#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace OstrelIot::ProjectStreamer {

// The upload server: receives a project from the engineering tool as a
// stream of files (FileRequest), installs it into the projects folder once
// its last file has arrived and then reports its name. Runs on the service's
// loop; the constructor binds and throws when it cannot.
//
// One upload at a time: the transfer folder is one. A new connection takes
// over from the one before, whose upload fails; a tool that lost its old
// connection without the device noticing can so always start again. A
// connection that sends nothing for the idle time is closed, and what it
// left in the transfer folder removed.
//
// A complete upload is installed on a worker of its own: the files are
// flushed to the disk before the project is reported, which takes as long
// as the disk does, and the loop also serves discovery and the status API.
// The connection is read no further until the install has ended, so that
// what the tool sends next (another project, the end of the connection)
// comes after it, as the tool expects.
//
// Anyone may connect, without credentials, as often as they like: the lines
// each connection writes (its start, the one it replaces, its failure) go
// through a LogRepeatLimiter, whose clock is `clock`; each kind of failure
// has a budget of its own, so that a flood of one kind hides no other. One
// upload at a time stays far below the budgets and is logged whole.
class StreamServer {
public:
    using Clock = LogRepeatLimiter::Clock;

    StreamServer(std::shared_ptr<ServiceAsioHandler> loop, StreamServerPort port,
                 std::shared_ptr<IFileHandling> fileHandling, std::shared_ptr<IDirectoryHandling> directoryHandling,
                 std::unique_ptr<IDirectoryHelper> directoryHelper,
                 boost::asio::ip::address const& address = anyIpv4Address(),
                 std::chrono::milliseconds idleTimeout = std::chrono::minutes(1),
                 std::function<Clock::time_point()> clock = Clock::now);
    ~StreamServer();
    StreamServer(StreamServer const&) = delete;
    StreamServer& operator=(StreamServer const&) = delete;

    // The installed project's name, after each successful upload.
    void setOnNewProject(std::function<void(std::string const&)> callback) { onNewProject = std::move(callback); }
    // An upload failed: nothing was installed.
    void setOnUploadFailed(std::function<void()> callback) { onUploadFailed = std::move(callback); }

    std::uint16_t port() const { return boundPort; }
    std::filesystem::path const& transferFolder() const { return transfer->path(); }

private:
    class Connection;

    void accept();
    void read(std::shared_ptr<Connection> const& connection);
    void watchIdle(std::shared_ptr<Connection> const& connection);
    void sendAcknowledgements(std::shared_ptr<Connection> const& connection);
    void endConnection(std::shared_ptr<Connection> const& connection);
    void onTransferCompleted();
    void installed(std::string const& name, std::optional<std::string> const& failure);
    void failUpload(std::string_view cause, std::string const& reason);
    // Empty: leave the line of this cause out; otherwise the limiter's note
    // to add to it.
    std::optional<std::string> admitLine(std::string_view cause) { return connectionLines.admit(cause, clock()); }

    std::shared_ptr<ServiceAsioHandler> loop;
    std::function<void(std::string const&)> onNewProject = [](std::string const&) {};
    std::function<void()> onUploadFailed = [] {};
    std::unique_ptr<IDirectoryHelper> directoryHelper;
    std::shared_ptr<IFileHandling> fileHandling;
    std::shared_ptr<IDirectoryHandling> directoryHandling;
    std::chrono::milliseconds idleTimeout;
    std::function<Clock::time_point()> clock;
    LogRepeatLimiter connectionLines;
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t boundPort = 0;
    std::shared_ptr<Connection> current;
    // Completions queued before the server went away must not touch it.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // Installs handed to the worker and not yet ended; each complete upload
    // waits for its install in a folder of its own, numbered.
    std::size_t installsRunning = 0;
    std::uint64_t uploadsCompleted = 0;
    std::unique_ptr<ServiceAsioHandler> installer;
    // Removes the copies the transfer folder sets aside, on a thread of its
    // own: they count as free space until removed, and behind an install a
    // removal would wait as long as the disk takes for the whole project,
    // while the next upload fills the space it counted on.
    std::unique_ptr<ServiceAsioHandler> remover;
    std::shared_ptr<TransferFolder> transfer;
};

}  // namespace OstrelIot::ProjectStreamer
