#include "DriverHandling.hpp"

#include "ostrel/core/DefinitionBounds.hpp"

#include "ostrel/broker/IConnectionConfiguratorService.hpp"
#include "ostrel/broker/IServiceManagementService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/broker/ITrustedServerCertificatesConfiguratorService.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/PEMCertificateInformationConverter.hpp"
#include "ostrel/core/QueryHelper.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace OstrelIot::TagEditorWebserver {

namespace {

constexpr std::string_view DRIVER_PREFIX = "driver-";

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Passwords, and keys in name or content, never leave the process: the
// configuration front end sees the mask and sends it back unchanged.
bool isSecret(std::string const& name, TagValue const& value) {
    auto const lower = lowerCase(name);
    if (lower.find("password") != std::string::npos || lower.find("key") != std::string::npos) return true;
    return value.isText() && value.get<std::string>().find("PRIVATE KEY") != std::string::npos;
}

ConfigurationMap masked(ConfigurationMap parameters) {
    for (auto& [name, value] : parameters) {
        if (value.hasValue && isSecret(name, value)) value = TagValue(DriverHandling::SECRET_MASK);
    }
    return parameters;
}

// A parameter that says which peer a connection reaches: its address (a
// URL, a host, an IP address, a port or serial port, a socket) or its
// server. Read by name, as secrets are: a name this misses would let a
// stored secret follow a changed address, so the parts are broad, and a
// parameter they take in for nothing only asks for the secret again.
bool namesPeer(std::string const& name) {
    auto const lower = lowerCase(name);
    for (std::string_view const part : {"url", "uri", "host", "address", "endpoint", "server", "port", "socket"}) {
        if (lower.find(part) != std::string::npos) return true;
    }
    return lower == "ip";
}

// The first parameter naming the peer that the change gives another value,
// adds or leaves out; nothing when the peer stays the same.
std::optional<std::string> changedPeerParameter(ConfigurationMap const& given, ConfigurationMap const& stored) {
    for (auto const& [name, value] : given) {
        if (!namesPeer(name)) continue;
        auto const before = stored.find(name);
        if (before == stored.end() || !(before->second == value)) return name;
    }
    for (auto const& [name, value] : stored) {
        if (namesPeer(name) && !given.contains(name)) return name;
    }
    return std::nullopt;
}

// A mask that comes back stands for the stored secret of the same settings
// (the same connection name, or the driver's own), for the peer it was
// stored for only: with the address or server changed the stored secret
// would go to another peer (a password to whatever server the new URL
// names), and the change is refused until the secret is given again. A mask
// with no secret stored under that name (a connection renamed or new, a
// secret taken out of the file meanwhile) has nothing to stand for: kept
// out, it would store the settings without their secret and drop the one
// the old name held; it is refused too. The mask itself is never stored as
// a secret. `whose` names the settings in the refusal.
void restoreSecrets(ConfigurationMap& parameters, ConfigurationMap const& stored, std::string const& whose) {
    for (auto& [name, value] : parameters) {
        if (!value.isText() || value.get<std::string>() != DriverHandling::SECRET_MASK) continue;
        auto const kept = stored.find(name);
        if (kept == stored.end()) {
            throw ListAnswers::Refused(
                fmt::format("{}: \"{}\" is masked, but no secret is stored under that name (a connection's secret "
                            "stays with its name); give it again",
                            whose, cutForLog(name)));
        }
        if (auto const changed = changedPeerParameter(parameters, stored)) {
            throw ListAnswers::Refused(fmt::format(
                "{}: \"{}\" is masked, but \"{}\" changed: a stored secret goes only to the peer it was given "
                "for; give it again",
                whose, cutForLog(name), cutForLog(*changed)));
        }
        value = kept->second;
    }
}

// Certificates are stored as "<name>.pem" in the driver's trusted folder: a
// name is one plain file name, never a path.
bool isPlainFileName(std::string const& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace

DriverHandling::DriverHandling(std::shared_ptr<IBroker> broker, Web::Router& routes,
                               std::shared_ptr<ChangesOnDisk> files, ListAnswers& lists)
    : broker(std::move(broker)), files(std::move(files)), lists(lists) {
    auto bind = [this](void (DriverHandling::*operation)(Web::Request const&, Web::Response&)) {
        return [this, operation](Web::Request const& request, Web::Response& response) {
            (this->*operation)(request, response);
        };
    };
    routes.add("^/api/drivers/?$", "GET", bind(&DriverHandling::onGetDrivers));
    routes.add("^/api/drivers/([^/]+)/?$", "GET", bind(&DriverHandling::onGetDriverConfig));
    routes.add("^/api/drivers/([^/]+)/?$", "PUT", bind(&DriverHandling::onUpdateDriverConfig));
    routes.add("^/api/drivers/([^/]+)/trustedServerCertificates/?$", "GET",
               bind(&DriverHandling::onGetTrustedServerCertificates));
    routes.add("^/api/drivers/([^/]+)/trustedServerCertificates/?$", "POST",
               bind(&DriverHandling::onAddTrustedServerCertificate));
    routes.add("^/api/drivers/([^/]+)/trustedServerCertificates/([^/]+)/?$", "DELETE",
               bind(&DriverHandling::onDeleteTrustedServerCertificate));
    routes.add("^/api/drivers/([^/]+)/browse/?$", "GET", bind(&DriverHandling::onBrowse));
}

std::vector<std::string> DriverHandling::getServiceNames() const {
    std::vector<std::string> names;
    for (auto const& weak : broker->getServiceManagementService()->getAllServices()) {
        if (auto const service = weak.lock()) names.push_back(service->serviceName());
    }
    return names;
}

std::shared_ptr<IService> DriverHandling::findDriver(std::string const& name) const {
    auto const serviceName = std::string(DRIVER_PREFIX) + lowerCase(name);
    for (auto const& weak : broker->getServiceManagementService()->getAllServices()) {
        auto service = weak.lock();
        if (service && service->serviceName() == serviceName) return service;
    }
    return nullptr;
}

void DriverHandling::onGetDrivers(Web::Request const&, Web::Response& response) {
    auto list = nlohmann::json::array();
    for (auto const& name : getServiceNames()) {
        if (name.find(DRIVER_PREFIX) != std::string::npos) list.push_back(name.substr(DRIVER_PREFIX.size()));
    }
    response.answerJson(200, list.dump());
}

// A driver restarting (after new settings, on the host's loop) answers no
// settings and no connections for a moment: shown, they would read as a
// driver without any, and a front end that saves what it read would store
// that. The answer is then 503, to be asked again.
void DriverHandling::onGetDriverConfig(Web::Request const& request, Web::Response& response) {
    auto const driver = findDriver(request.pathMatch.at(1));
    if (!driver) return response.refuse(404, NO_SUCH_DRIVER);
    auto const restarting = [&driver] { return !driver->started(); };
    if (restarting()) return response.refuse(503, "the driver is restarting");
    auto const current = driver->currentConfig();
    auto const stored = broker->getConnectionConfiguratorService()->getConnections(driver->serviceName());
    if (restarting() || current.empty()) return response.refuse(503, "the driver is restarting");
    auto configuration = ConfigurationHelper::configToJson(masked(current));
    auto connections = nlohmann::json::object();
    for (auto const& [name, parameters] : stored) {
        connections[name] = ConfigurationHelper::configToJson(masked(parameters));
    }
    configuration["connections"] = std::move(connections);
    response.answerJson(200, configuration.dump());
}

// The restart itself is queued by the broker on the host's loop: this loop
// does not wait for the driver to stop and start.
namespace {

// A driver's settings as a body gives them, its secrets still masked.
struct DriverSettings {
    ConfigurationMap configuration;
    Connections connections;
};

DriverSettings readDriverSettings(std::string const& text) {
    auto body = parseJsonBody(text);
    if (!body.is_object()) throw std::invalid_argument("not an object");
    DriverSettings settings;
    if (auto const given = body.find("connections"); given != body.end()) {
        auto add = [&](std::string const& name, nlohmann::json const& value) {
            if (!value.is_object()) throw std::invalid_argument("a connection is not an object");
            if (settings.connections.size() >= DefinitionBounds::MAX_DRIVER_CONNECTIONS) {
                throw ListAnswers::Refused(fmt::format("\"connections\" holds more than {} connections",
                                                       DefinitionBounds::MAX_DRIVER_CONNECTIONS));
            }
            if (value.size() > DefinitionBounds::MAX_CONNECTION_PARAMETERS) {
                throw ListAnswers::Refused(fmt::format("a connection holds {} parameters, at most {}", value.size(),
                                                       DefinitionBounds::MAX_CONNECTION_PARAMETERS));
            }
            settings.connections[name] = ConfigurationHelper::jsonToConfig(value);
        };
        if (given->is_object()) {
            for (auto const& [name, value] : given->items()) add(name, value);
        } else if (given->is_array()) {
            for (std::size_t i = 0; i < given->size(); ++i) add(std::to_string(i), (*given)[i]);
        } else if (!given->is_null()) {
            throw std::invalid_argument("connections are neither an object nor a list");
        }
        body.erase("connections");
    }
    settings.configuration = ConfigurationHelper::jsonToConfig(body);
    auto bytes = DefinitionBounds::settingsBytes(settings.configuration);
    for (auto const& [name, parameters] : settings.connections) {
        bytes += name.size() + DefinitionBounds::settingsBytes(parameters);
    }
    if (bytes > DefinitionBounds::MAX_DRIVER_SETTINGS_BYTES) {
        throw ListAnswers::Refused(
            fmt::format("the settings take {} bytes, at most {}", bytes, DefinitionBounds::MAX_DRIVER_SETTINGS_BYTES));
    }
    return settings;
}

}  // namespace

// The body is read on `lists`, off the loop, in the order of the requests;
// the driver is looked up again on the loop, where it may have gone.
void DriverHandling::onUpdateDriverConfig(Web::Request const& request, Web::Response& response) {
    if (!findDriver(request.pathMatch.at(1))) return response.refuse(404, NO_SUCH_DRIVER);
    lists.change<DriverSettings>(
        request, response, &readDriverSettings,
        [this, name = request.pathMatch.at(1)](DriverSettings& settings, Web::Response::Later const& later) {
            auto const driver = findDriver(name);
            if (!driver) return answerNow(later, 404, NO_SUCH_DRIVER);
            try {
                auto const serviceName = driver->serviceName();
                auto const stored = broker->getConnectionConfiguratorService()->getConnections(serviceName);
                for (auto& [connection, parameters] : settings.connections) {
                    auto const before = stored.find(connection);
                    restoreSecrets(parameters, before == stored.end() ? ConfigurationMap{} : before->second,
                                   "connection " + quotedForLog(connection));
                }
                restoreSecrets(settings.configuration, driver->currentConfig(), "the driver's settings");
                // The configuration and the connections as one change, on the
                // files' thread, one change after the other, and the answer
                // waits for it: both files written (the project's and the
                // device's) before the driver takes anything, and neither
                // changed when either cannot take them. The restart runs
                // later on the host's loop. Settings past a file's bound are
                // the request's fault (400); a file or disk that cannot take
                // them is not (500).
                writeThenAnswer(later, [broker = broker, serviceName, configuration = std::move(settings.configuration),
                                        connections = std::move(settings.connections)] {
                    auto const notChanged = [&serviceName](unsigned status, std::exception const& error) {
                        spdlog::warn("tag-editor-webserver: The settings of {} were not changed: {}", serviceName,
                                     cutForLog(error.what()));
                        Web::Response refused;
                        refused.refuse(status, "settings not changed: " + cutForLog(error.what()));
                        return refused;
                    };
                    try {
                        broker->getServiceManagementService()->reconfigureService(serviceName, configuration,
                                                                                  connections);
                    } catch (FileTooLarge const& error) {
                        return notChanged(400, error);
                    } catch (NoSuchDriver const& error) {
                        return notChanged(404, error);
                    } catch (std::exception const& error) {
                        return notChanged(500, error);
                    }
                    Web::Response done;
                    done.answer(200);
                    return done;
                });
            } catch (ListAnswers::Refused const& refused) {
                answerNow(later, 400, refused.what());
            } catch (std::exception const& error) {
                answerNow(later, 400, "settings not read: " + readableJsonError(error.what()));
            }
        });
}

void DriverHandling::answerNow(Web::Response::Later const& later, unsigned status, std::string const& reason) {
    Web::Response response;
    response.refuse(status, reason);
    later(std::move(response));
}

void DriverHandling::writeThenAnswer(Web::Response::Later const& answer, std::function<Web::Response()> write) {
    auto made = std::make_shared<Web::Response>();
    files->enqueue(
        [answer, write = std::move(write), made] {
            ChangesOnDisk::Change change;
            change.write = [write, made] { *made = write(); };
            // On the editor's loop, after the write.
            change.answer = [answer, made](bool written) {
                if (!written) made->refuse(500, "the change could not be written to the disk");
                answer(std::move(*made));
            };
            return std::optional(std::move(change));
        },
        [answer] {
            Web::Response response;
            response.refuse(503, "changes wait for the disk already, try again");
            answer(std::move(response));
        });
}

// What a certificate change that the driver did (or did not) take answers.
Web::Response DriverHandling::certificateAnswer(bool taken, char const* refusal) {
    Web::Response response;
    if (taken) {
        response.answer(200);
    } else {
        response.refuse(400, refusal);
    }
    return response;
}

void DriverHandling::onGetTrustedServerCertificates(Web::Request const& request, Web::Response& response) {
    auto const driver = findDriver(request.pathMatch.at(1));
    if (!driver) return response.refuse(404, NO_SUCH_DRIVER);
    // "null" when the driver has none.
    lists.answer<PEMCertificateInformation>(
        response,
        [certificates = broker->getTrustedServerCertificatesConfiguratorService(), name = driver->serviceName()] {
            return certificates->getTrustedServerCertificates(name);
        },
        [](JsonText& out, PEMCertificateInformation const& certificate) {
            out += PEMCertificateInformationConverter::toJson(certificate).dump();
        },
        "null");
}

// A malformed body is reported before the driver is looked for (400, then
// 404). The body is read on `lists`, and a removal takes the same way, so
// that the certificates change in the order of the requests.
void DriverHandling::onAddTrustedServerCertificate(Web::Request const& request, Web::Response& response) {
    lists.change<PEMCertificateInformation>(
        request, response,
        [](std::string const& body) {
            auto certificate = PEMCertificateInformationConverter::fromJson(parseJsonBody(body));
            if (!isPlainFileName(certificate.name)) throw std::invalid_argument("not a plain file name");
            return certificate;
        },
        [this, name = request.pathMatch.at(1)](PEMCertificateInformation& certificate,
                                               Web::Response::Later const& later) {
            auto const driver = findDriver(name);
            if (!driver) return answerNow(later, 404, NO_SUCH_DRIVER);
            writeThenAnswer(later, [broker = broker, serviceName = driver->serviceName(), certificate]() mutable {
                return certificateAnswer(
                    broker->getTrustedServerCertificatesConfiguratorService()->addPEMCertificate(serviceName,
                                                                                                 certificate),
                    "certificate not added: the driver did not take it (its log says why)");
            });
        });
}

void DriverHandling::onDeleteTrustedServerCertificate(Web::Request const& request, Web::Response& response) {
    if (!findDriver(request.pathMatch.at(1))) return response.refuse(404, NO_SUCH_DRIVER);
    auto const& name = request.pathMatch.at(2);
    if (!isPlainFileName(name)) return response.refuse(400, "certificate not removed: not a plain file name");
    lists.change<std::string>(
        request, response, [name](std::string const&) { return name; },
        [this, driverName = request.pathMatch.at(1)](std::string& certificate, Web::Response::Later const& later) {
            auto const driver = findDriver(driverName);
            if (!driver) return answerNow(later, 404, NO_SUCH_DRIVER);
            writeThenAnswer(later, [broker = broker, serviceName = driver->serviceName(), certificate] {
                return certificateAnswer(
                    broker->getTrustedServerCertificatesConfiguratorService()->removePEMCertificate(serviceName,
                                                                                                    certificate),
                    "certificate not removed: the driver did not remove it (its log says why)");
            });
        });
}

void DriverHandling::onBrowse(Web::Request const& request, Web::Response& response) {
    auto const driver = findDriver(request.pathMatch.at(1));
    auto const tags = std::dynamic_pointer_cast<ITagService>(driver);
    if (!tags) return response.refuse(404, NO_SUCH_DRIVER);
    auto connection = QueryHelper::extractQueryParameter("connection", request.query).value_or("");
    browsing.queue(response, [tags, connection = std::move(connection)](Web::Response::Later const& later,
                                                                        Web::AnswerWorker::Stopping const&) {
        Web::Response answer;
        try {
            auto list = nlohmann::json::array();
            for (auto const& definition : tags->import(connection)) {
                list.push_back(TagDefinitionConverter::toJson(definition));
            }
            answer.answerJson(200, list.dump());
        } catch (std::exception const&) {
            // The driver logs what failed.
            answer.refuse(500, "the driver could not list its tags (its log says why)");
        }
        later(std::move(answer));
    });
}

}  // namespace OstrelIot::TagEditorWebserver
