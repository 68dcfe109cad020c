#include "PLCConnector.hpp"

#include "MdpClient.hpp"

#include <fmt/format.h>
#include <msgpack.hpp>

#include <cstdio>
#include <iostream>

namespace Connector {

namespace {

constexpr char const* SERVICE = "rte";
constexpr std::uint32_t APPLICATION_MIN_ENTRIES = 3;
constexpr std::uint32_t VARIABLE_MIN_ENTRIES = 6;

// The runtime sends every field as a string; a number or a flag is shown as
// it reads, anything else leaves the field empty.
std::string fieldText(msgpack::object const& value) {
    switch (value.type) {
        case msgpack::type::STR: return std::string(value.via.str.ptr, value.via.str.size);
        case msgpack::type::BIN: return std::string(value.via.bin.ptr, value.via.bin.size);
        case msgpack::type::POSITIVE_INTEGER: return std::to_string(value.via.u64);
        case msgpack::type::NEGATIVE_INTEGER: return std::to_string(value.via.i64);
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: return fmt::format("{:g}", value.via.f64);
        case msgpack::type::BOOLEAN: return value.via.boolean ? "true" : "false";
        default: return {};
    }
}

bool keyIs(msgpack::object const& key, std::string_view name) {
    return key.type == msgpack::type::STR && std::string_view(key.via.str.ptr, key.via.str.size) == name;
}

// Nesting deeper than the runtime's lists of maps of texts ever go.
constexpr std::size_t MAX_BODY_DEPTH = 8;

// Unpacks a reply body. The body is outside bytes: the unpacker reserves
// room for an array's or a map's elements as soon as it reads their count,
// so a few bytes claiming four billion elements would ask for hundreds of
// gigabytes. Every element takes at least one byte of the body (a map entry
// two), which bounds every count by the body's size; raises when a count,
// a text or the nesting goes beyond.
msgpack::object_handle unpackBody(zframe_t* body) {
    auto const size = zframe_size(body);
    msgpack::unpack_limit const limit(size, size / 2, size, size, size, MAX_BODY_DEPTH);
    return msgpack::unpack(reinterpret_cast<char const*>(zframe_data(body)), size, nullptr, nullptr, limit);
}

// Decodes the next frame of the reply (the body) and hands every map of its
// array with at least minEntries entries to take. A body that is missing or
// not MessagePack leaves everything as it was.
template <class Take>
void decodeBody(zmsg_t* reply, std::uint32_t minEntries, Take take) {
    zframe_t* body = zmsg_pop(reply);
    if (body == nullptr) return;
    try {
        auto const handle = unpackBody(body);
        auto const& object = handle.get();
        if (object.type == msgpack::type::ARRAY) {
            for (std::uint32_t i = 0; i < object.via.array.size; ++i) {
                auto const& element = object.via.array.ptr[i];
                if (element.type != msgpack::type::MAP || element.via.map.size < minEntries) continue;
                take(element.via.map);
            }
        }
    } catch (std::exception const&) {
    }
    zframe_destroy(&body);
}

template <class Record, class Field>
Record readRecord(msgpack::object_map const& map, Field field) {
    Record record;
    for (std::uint32_t i = 0; i < map.size; ++i) {
        if (auto* target = field(record, map.ptr[i].key)) *target = fieldText(map.ptr[i].val);
    }
    return record;
}

}  // namespace

PLCConnector::~PLCConnector() { disconnect(); }

void PLCConnector::createClient() {
    client = mdp_client_new(endpoint.c_str(), 0, MAX_REPLY_BYTES);
    if (client == nullptr) return;
    mdp_client_setsockopt(client, ZMQ_LINGER, 0);
    mdp_client_set_timeout(client, TIMEOUT_MS);
}

int PLCConnector::connect(std::string const& newEndpoint) {
    if (connected) return -1;
    endpoint = newEndpoint;
    createClient();
    if (client == nullptr) return -1;
    connected = true;
    return 0;
}

int PLCConnector::disconnect() {
    if (!connected) return -1;
    mdp_client_destroy(&client);
    connected = false;
    return 0;
}

zmsg_t* PLCConnector::sendrequest(std::string const& service, std::string const& method, std::string const& path,
                                  std::string const& query, std::string const& body) {
    zmsg_t* message = zmsg_new();
    std::string line = method + " " + path;
    if (!query.empty()) line += "?" + query;
    if (!body.empty()) {
        zmsg_pushmem(message, body.data(), body.size());
        zmsg_pushmem(message, nullptr, 0);
    }
    zmsg_pushmem(message, line.data(), line.size());
    mdp_client_send(client, service.c_str(), &message);
    zmsg_destroy(&message);
    zmsg_t* reply = mdp_client_recv(client, nullptr, nullptr);
    if (reply == nullptr) {
        if (mdp_client_dropped(client) && !dropReported) {
            dropReported = true;
            if (dropReport) dropReport(endpoint);
        }
        // The late reply, should it come, goes to a socket that is gone.
        mdp_client_destroy(&client);
        createClient();
    } else {
        dropReported = false;
    }
    return reply;
}

int PLCConnector::checkstatuscode(zmsg_t* reply) {
    zframe_t* status = zmsg_pop(reply);
    zframe_t* ignored = zmsg_pop(reply);
    // A reply without the frame after the status is not a whole reply.
    int const result = status != nullptr && ignored != nullptr && zframe_streq(status, "200") ? 0 : -1;
    zframe_destroy(&status);
    zframe_destroy(&ignored);
    return result;
}

zmsg_t* PLCConnector::request(std::string const& method, std::string const& path, std::string const& query,
                              std::string const& body) {
    // No client: the socket could not be replaced after a timeout.
    if (!connected || client == nullptr) return nullptr;
    return sendrequest(SERVICE, method, path, query, body);
}

int PLCConnector::readApplications(zmsg_t* reply, std::list<IecApplication>* applications) {
    int const result = checkstatuscode(reply);
    decodeBody(reply, APPLICATION_MIN_ENTRIES, [&](msgpack::object_map const& map) {
        applications->push_back(readRecord<IecApplication>(map, [](IecApplication& record, msgpack::object const& key) {
            if (keyIs(key, "id")) return &record.id;
            if (keyIs(key, "type")) return &record.type;
            if (keyIs(key, "pluginType")) return &record.pluginType;
            return static_cast<std::string*>(nullptr);
        }));
    });
    return result;
}

int PLCConnector::readVariables(zmsg_t* reply, std::list<IecVariable>* variables) {
    int const result = checkstatuscode(reply);
    decodeBody(reply, VARIABLE_MIN_ENTRIES, [&](msgpack::object_map const& map) {
        variables->push_back(readRecord<IecVariable>(map, [](IecVariable& record, msgpack::object const& key) {
            if (keyIs(key, "id")) return &record.id;
            if (keyIs(key, "type")) return &record.type;
            if (keyIs(key, "name")) return &record.name;
            if (keyIs(key, "value")) return &record.value;
            if (keyIs(key, "datatype")) return &record.datatype;
            if (keyIs(key, "section")) return &record.section;
            return static_cast<std::string*>(nullptr);
        }));
    });
    return result;
}

int PLCConnector::GetApplications(std::list<IecApplication>* applications) {
    zmsg_t* reply = request("GET", "apps", "");
    if (reply == nullptr) return -1;
    int const result = readApplications(reply, applications);
    zmsg_destroy(&reply);
    return result;
}

int PLCConnector::GetApplicationVariables(std::list<IecVariable>* variables, std::string const& applicationId) {
    zmsg_t* reply = request("GET", "apps", "id=" + applicationId + "&q=variables");
    if (reply == nullptr) return -1;
    int const result = readVariables(reply, variables);
    zmsg_destroy(&reply);
    return result;
}

int PLCConnector::SetApplicationVariableValue(std::string applicationId, std::string variableId, std::string value) {
    zmsg_t* reply =
        request("POST", "apps", "id=" + applicationId + "&varId=" + variableId + "&action=var_update", value);
    if (reply == nullptr) return -1;
    int const result = checkstatuscode(reply);
    zmsg_destroy(&reply);
    return result;
}

namespace {
enum PrintKind { PRINT_ONLY, PRINT_ARRAY_OF_MAPS, PRINT_MAP_TYPES };
}

int PLCConnector::printQuery(std::string const& path, std::string const& query, int printKind) {
    zmsg_t* reply = request("GET", path, query);
    if (reply == nullptr) return -1;
    int const result = checkstatuscode(reply);
    if (zframe_t* body = zmsg_pop(reply)) {
        try {
            auto const handle = unpackBody(body);
            auto const& object = handle.get();
            std::cout << object << '\n';
            if (printKind == PRINT_ARRAY_OF_MAPS && object.type == msgpack::type::ARRAY) {
                for (std::uint32_t i = 0; i < object.via.array.size; ++i) {
                    auto const& element = object.via.array.ptr[i];
                    if (element.type != msgpack::type::MAP) continue;
                    for (std::uint32_t j = 0; j < element.via.map.size; ++j) {
                        std::cout << "Key: " << fieldText(element.via.map.ptr[j].key)
                                  << ", Value: " << fieldText(element.via.map.ptr[j].val) << '\n';
                    }
                }
            } else if (printKind == PRINT_MAP_TYPES && object.type == msgpack::type::MAP) {
                for (std::uint32_t j = 0; j < object.via.map.size; ++j) {
                    std::cout << "Key: " << fieldText(object.via.map.ptr[j].key)
                              << ", Type: " << static_cast<int>(object.via.map.ptr[j].val.type) << '\n';
                }
            }
        } catch (std::exception const&) {
        }
        zframe_destroy(&body);
    }
    zmsg_destroy(&reply);
    return result;
}

int PLCConnector::GetIoBuses() { return printQuery("io", "", PRINT_ARRAY_OF_MAPS); }
int PLCConnector::GetIoBus(std::string const& busId) { return printQuery("io", "id=" + busId, PRINT_MAP_TYPES); }
int PLCConnector::GetIoBusDevice(std::string const& busId, std::string const& deviceId) {
    return printQuery("io/devices", "busId=" + busId + "&devId=" + deviceId, PRINT_ONLY);
}

}  // namespace Connector
