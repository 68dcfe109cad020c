#pragma once

#include "ListAnswers.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/ChangesOnDisk.hpp"
#include "ostrel/web/AnswerWorker.hpp"
#include "ostrel/web/Router.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver {

// The loaded driver services ("driver-<name>", addressed as <name>): their
// list, their configuration with connections (read and replace), their
// trusted server certificates and the tags they offer for a connection.
class DriverHandling {
public:
    // What a connection parameter that holds a secret shows instead of it.
    // Sent back, it keeps the stored secret while the parameters that name
    // the connection's peer stay as they were.
    static constexpr char const* SECRET_MASK = "********";

    // `files` writes the drivers' configuration and certificate files away
    // from the loop: a change is answered once they hold it.
    // The certificates, read from the drivers' folders, are listed on `lists`.
    DriverHandling(std::shared_ptr<IBroker> broker, Web::Router& routes, std::shared_ptr<ChangesOnDisk> files,
                   ListAnswers& lists);

private:
    void onGetDrivers(Web::Request const& request, Web::Response& response);
    void onGetDriverConfig(Web::Request const& request, Web::Response& response);
    void onUpdateDriverConfig(Web::Request const& request, Web::Response& response);
    void onGetTrustedServerCertificates(Web::Request const& request, Web::Response& response);
    void onAddTrustedServerCertificate(Web::Request const& request, Web::Response& response);
    void onDeleteTrustedServerCertificate(Web::Request const& request, Web::Response& response);
    void onBrowse(Web::Request const& request, Web::Response& response);

    std::vector<std::string> getServiceNames() const;
    std::shared_ptr<IService> findDriver(std::string const& name) const;

    // Answers what `write` returns once it has run on the files' thread;
    // 500 when it raises, 503 when too many changes wait.
    void writeThenAnswer(Web::Response::Later const& answer, std::function<Web::Response()> write);
    // A refusal with its reason, as the later answer.
    static void answerNow(Web::Response::Later const& later, unsigned status, std::string const& reason);
    // 200, or 400 with the refusal.
    static Web::Response certificateAnswer(bool taken, char const* refusal);

    static constexpr char const* NO_SUCH_DRIVER = "there is no such driver";

    std::shared_ptr<IBroker> broker;
    std::shared_ptr<ChangesOnDisk> files;
    ListAnswers& lists;
    // A driver asked for the tags it offers may wait for its device: never
    // on the server's loop.
    Web::AnswerWorker browsing{ServiceName{"tag-editor-browse"}};
};

}  // namespace OstrelIot::TagEditorWebserver
