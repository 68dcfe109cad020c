#include "ostrel/tessal-webserver/Session.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::TessalWebserver {

Session::Session(std::uint32_t id, std::string remoteAddress, std::size_t pendingLimit)
    : id_(id), remoteAddress_(std::move(remoteAddress)), pendingLimit(pendingLimit), lastRequestTime_(Clock::now()) {}

void Session::sendMessageToClient(Message message) {
    if (connection_) {
        connection_->send(std::move(message));
        return;
    }
    if (pendingLimit == 0) return;
    if (pendingMessages.size() >= pendingLimit) {
        if (droppedMessages == 0) {
            spdlog::warn("tessal-webserver: Session {} has {} messages waiting for its websocket; dropping the oldest",
                         id_, pendingMessages.size());
        }
        pendingMessages.pop_front();
        ++droppedMessages;
    }
    pendingMessages.push_back(std::move(message));
}

void Session::sendMessageToClient(std::string message) {
    sendMessageToClient(std::make_shared<std::string const>(std::move(message)));
}

void Session::initWebsocketConnection(Web::WebsocketConnectionPtr connection) {
    connection_ = std::move(connection);
    if (droppedMessages > 0) {
        spdlog::warn("tessal-webserver: Session {} dropped {} messages before its websocket opened", id_,
                     droppedMessages);
        droppedMessages = 0;
    }
    auto waiting = std::move(pendingMessages);
    pendingMessages.clear();
    for (auto& message : waiting) connection_->send(std::move(message));
}

void Session::closeWebsocket(std::uint16_t code, std::string const& reason) {
    if (!connection_) return;
    auto connection = std::move(connection_);
    connection_.reset();
    connection->close(code, reason);
}

}  // namespace OstrelIot::TessalWebserver
