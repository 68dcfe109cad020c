#include "PLCConnector.hpp"

#include "MdpClient.hpp"

#include <fmt/format.h>
#include <msgpack.hpp>

#include "ostrel/core/HeapBytes.hpp"

#include <cstdio>
#include <iostream>
#include <optional>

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

// What unpacking a body would take, measured without unpacking it: the
// unpacker's zone gets an object for every element (two for a map entry)
// and a copy of every text; a block larger than the zone's chunk of 8 KiB
// gets a chunk of its own, 8 KiB doubled until the block fits, so up to
// twice its size. Stops as soon as the limit is passed, or the nesting
// goes deeper than the unpacker would follow (parsing keeps a record for
// every level), or a count says more elements than the body has bytes: the
// unpacker refuses such a body as it refuses any that is no MessagePack.
class UnpackedBytes : public msgpack::null_visitor {
public:
    UnpackedBytes(std::size_t bodyBytes, std::size_t limit) : bodyBytes(bodyBytes), limit(limit) {}

    bool visit_str(char const*, std::uint32_t size) { return take(size); }
    bool visit_bin(char const*, std::uint32_t size) { return take(size); }
    bool visit_ext(char const*, std::uint32_t size) { return take(size); }
    bool start_array(std::uint32_t elements) {
        return ++depth <= MAX_BODY_DEPTH && elements <= bodyBytes &&
               take(std::size_t{elements} * sizeof(msgpack::object));
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool start_map(std::uint32_t entries) {
        return ++depth <= MAX_BODY_DEPTH && entries <= bodyBytes / 2 &&
               take(std::size_t{entries} * sizeof(msgpack::object_kv));
    }
    bool end_map() {
        --depth;
        return true;
    }

    // The bytes so far; past the limit when the body was measured no further.
    std::size_t bytes = ZONE_CHUNK_BYTES;
    bool tooLarge() const { return bytes > limit; }

private:
    static constexpr std::size_t ZONE_CHUNK_BYTES = MSGPACK_ZONE_CHUNK_SIZE;

    bool take(std::size_t size) {
        std::size_t block = size;
        if (size > ZONE_CHUNK_BYTES) {
            block = ZONE_CHUNK_BYTES;
            while (block < size) block *= 2;
        }
        bytes += block;
        return bytes <= limit;
    }

    std::size_t bodyBytes;
    std::size_t limit;
    std::size_t depth = 0;
};

// Unpacks a reply body; nothing when what it would take unpacked passes the
// limit. The body is outside bytes: the unpacker reserves room for an
// array's or a map's elements as soon as it reads their count, so a few
// bytes claiming four billion elements would ask for hundreds of
// gigabytes. Every element takes at least one byte of the body (a map entry
// two), which bounds every count by the body's size; raises when a count,
// a text or the nesting goes beyond.
std::optional<msgpack::object_handle> unpackBody(zframe_t* body, std::size_t limit, std::size_t& unpackedBytes) {
    auto const* data = reinterpret_cast<char const*>(zframe_data(body));
    auto const size = zframe_size(body);
    UnpackedBytes measure(size, limit);
    msgpack::parse(data, size, measure);
    if (measure.tooLarge()) return std::nullopt;
    unpackedBytes = measure.bytes;
    msgpack::unpack_limit const limits(size, size / 2, size, size, size, MAX_BODY_DEPTH);
    return msgpack::unpack(data, size, nullptr, nullptr, limits);
}

// What a record holds on the heap as a node of its list.
std::size_t recordBytes(IecApplication const& record) {
    return OstrelIot::heapBlockBytes(2 * sizeof(void*) + sizeof record) + OstrelIot::heapBytes(record.id) +
           OstrelIot::heapBytes(record.type) + OstrelIot::heapBytes(record.pluginType);
}
std::size_t recordBytes(IecVariable const& record) {
    return OstrelIot::heapBlockBytes(2 * sizeof(void*) + sizeof record) + OstrelIot::heapBytes(record.id) +
           OstrelIot::heapBytes(record.type) + OstrelIot::heapBytes(record.name) + OstrelIot::heapBytes(record.value) +
           OstrelIot::heapBytes(record.datatype) + OstrelIot::heapBytes(record.section);
}

// Decodes the next frame of the reply (the body) and appends a record made
// by read from every map of its array with at least minEntries entries. A
// body that is missing or not MessagePack leaves everything as it was; so
// does one whose unpacked objects and records would pass
// MAX_UNPACKED_BYTES, which gives false.
template <class Record, class Read>
bool decodeBody(zmsg_t* reply, std::uint32_t minEntries, std::list<Record>* records, Read read) {
    zframe_t* body = zmsg_pop(reply);
    if (body == nullptr) return true;
    bool withinBound = true;
    try {
        std::size_t bytes = 0;
        auto const handle = unpackBody(body, PLCConnector::MAX_UNPACKED_BYTES, bytes);
        withinBound = handle.has_value();
        std::list<Record> taken;
        if (withinBound && handle->get().type == msgpack::type::ARRAY) {
            auto const& array = handle->get().via.array;
            for (std::uint32_t i = 0; i < array.size && withinBound; ++i) {
                auto const& element = array.ptr[i];
                if (element.type != msgpack::type::MAP || element.via.map.size < minEntries) continue;
                taken.push_back(read(element.via.map));
                bytes += recordBytes(taken.back());
                withinBound = bytes <= PLCConnector::MAX_UNPACKED_BYTES;
            }
        }
        if (withinBound) records->splice(records->end(), taken);
    } catch (std::exception const&) {
    }
    zframe_destroy(&body);
    return withinBound;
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
    mdp_client_set_timeout(client, timeoutMs);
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
        if (mdp_client_dropped(client) && troubleReport) troubleReport(endpoint, Trouble::LinkDropped);
        // The late reply, should it come, goes to a socket that is gone.
        mdp_client_destroy(&client);
        createClient();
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
    bool const decoded = decodeBody(reply, APPLICATION_MIN_ENTRIES, applications, [](msgpack::object_map const& map) {
        return readRecord<IecApplication>(map, [](IecApplication& record, msgpack::object const& key) {
            if (keyIs(key, "id")) return &record.id;
            if (keyIs(key, "type")) return &record.type;
            if (keyIs(key, "pluginType")) return &record.pluginType;
            return static_cast<std::string*>(nullptr);
        });
    });
    return decoded ? result : UNPACKED_TOO_LARGE;
}

int PLCConnector::readVariables(zmsg_t* reply, std::list<IecVariable>* variables) {
    int const result = checkstatuscode(reply);
    bool const decoded = decodeBody(reply, VARIABLE_MIN_ENTRIES, variables, [](msgpack::object_map const& map) {
        return readRecord<IecVariable>(map, [](IecVariable& record, msgpack::object const& key) {
            if (keyIs(key, "id")) return &record.id;
            if (keyIs(key, "type")) return &record.type;
            if (keyIs(key, "name")) return &record.name;
            if (keyIs(key, "value")) return &record.value;
            if (keyIs(key, "datatype")) return &record.datatype;
            if (keyIs(key, "section")) return &record.section;
            return static_cast<std::string*>(nullptr);
        });
    });
    return decoded ? result : UNPACKED_TOO_LARGE;
}

int PLCConnector::reportUnpacked(int result) {
    if (result != UNPACKED_TOO_LARGE) return result;
    if (troubleReport) troubleReport(endpoint, Trouble::UnpackedTooLarge);
    return -1;
}

int PLCConnector::GetApplications(std::list<IecApplication>* applications) {
    zmsg_t* reply = request("GET", "apps", "");
    if (reply == nullptr) return -1;
    int const result = reportUnpacked(readApplications(reply, applications));
    zmsg_destroy(&reply);
    return result;
}

int PLCConnector::GetApplicationVariables(std::list<IecVariable>* variables, std::string const& applicationId) {
    zmsg_t* reply = request("GET", "apps", "id=" + applicationId + "&q=variables");
    if (reply == nullptr) return -1;
    int const result = reportUnpacked(readVariables(reply, variables));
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
            std::size_t bytes = 0;
            auto const handle = unpackBody(body, MAX_UNPACKED_BYTES, bytes);
            // Past the bound: nothing to print.
            msgpack::object const object = handle ? handle->get() : msgpack::object();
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
