#pragma once

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/IConnectionConfigurable.hpp"
#include "ostrel/broker/TagWriteCheck.hpp"
#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/PEMCertificateInformation.hpp"
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/WriteTagRequest.hpp"
#include "ostrel/driver/ICertificateReader.hpp"
#include "ostrel/driver/IDriver.hpp"
#include "ostrel/driver/IMessageBuffer.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace OstrelIot {

// The name of a driver service ("driver-modbus"): the value a tag
// definition's `driver` must hold for the tag to belong to that driver.
struct DriverName {
    std::string value;
};

// The bridge between one driver and the tag world, one per started driver
// service. It hands the driver its own tag definitions, parameters, data
// folder and connections; turns the driver's values into scaled,
// range-marked, change-filtered tag updates for the message buffer; turns
// tag writes into device writes in the device's range; converts imports; and
// keeps the driver's trusted server certificates.
//
// Threads and locking. The value path runs on the driver thread (and on the
// thread that stops the driver, for its error placeholders); definitions on
// the definition store's thread or the service's start; writes on any
// writer's thread; connections and certificates on the host's or the tag
// editor's thread. `mutex` guards everything the bridge changes after
// construction: `started`, the own-tag table, the change filter, the stored
// definitions and connections. It is held across the driver's queuing calls
// (definitions, registration, connections, writes), which only post onto the
// driver thread, so that the driver sees definition changes in the order the
// table changed. It is never held across:
//  - the broker's definition query in start(), a blocking call into the
//    definition store's thread, which may at that moment be delivering a
//    definitions event to this bridge;
//  - the message buffer, so that the bridge's lock and the buffer's lock are
//    never nested;
//  - the driver's start and stop (stop joins the driver thread, whose value
//    path takes this mutex) and its import (which may talk to a device).
// The driver service serialises start, the certificate operations and
// destruction among themselves, and never calls the bridge while destroying
// it.
class DriverBase {
public:
    DriverBase(DriverName driverName, ConfigurationMap configuration, std::unique_ptr<IDriver> driver,
               std::unique_ptr<IMessageBuffer> messageBuffer, std::shared_ptr<IBroker> broker,
               std::unique_ptr<IDirectoryHelper> directoryHelper, std::unique_ptr<IFileHandling> fileHandling,
               std::unique_ptr<ICertificateReader> certificateReader);
    // Stops the driver, then releases the buffer (unpublished values are
    // lost) and the driver.
    ~DriverBase();
    DriverBase(DriverBase const&) = delete;
    DriverBase& operator=(DriverBase const&) = delete;

    // Folder, parameters, the driver's start, definitions (stored ones
    // again, else the definition store's) and stored connections.
    void start();
    // Takes the tags whose `driver` is this driver's name; a list without
    // any leaves everything as it was.
    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions);
    // The same with the list shared: the bridge keeps a share for restarts.
    void tagDefinitionListUpdated(TagDefinitionList const& definitions);
    // Writes of other drivers' tags are ignored; a value without content for
    // an own tag fails with "Value is not of the given type". A value of
    // another kind than the tag's is converted where the meaning is plain
    // (convertToTagType), as the tag cache does for internal tags; one that
    // does not convert is refused with a warning and not written.
    // A write of the project's own writers.
    void writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index);
    // One order, each write with its writer: the driver queues each
    // writer's writes apart. False when the driver's queue refused the
    // writes of its own tags.
    bool writeTags(std::vector<WriteTagRequest> const& requests);
    // Why a write of the request would be refused here, with the reason
    // its refusal logs ("has 3 element(s), no element 3", the conversion's,
    // the driver's: "is read-only", "70000 is outside -32768 to 32767");
    // nothing for another driver's tag or a write that would be queued. A
    // writer that answers a client asks first: the write is only queued.
    // With it, in the same check, whether an own tag's write that is not
    // refused goes to the device held to the tag's range, and what the tag
    // shows then.
    WriteVerdict checkWrite(WriteTagRequest const& request) const;
    std::optional<std::string> refusedWrite(WriteTagRequest const& request) const {
        return checkWrite(request).refused;
    }
    // Why the driver will never read or write a tag of that definition
    // (IDriver::refusedDefinition); nothing for another driver's tag.
    std::optional<std::string> refusedDefinition(TagDefinition const& definition) const;
    // The ids of the own tags of the last definitions event with any.
    std::unordered_set<std::string> ownTagIds() const;
    // Hands the connections to the driver and keeps them for restarts.
    void setConnections(Connections const& newConnections);
    Connections getConnections() const;
    bool hasImport();
    std::vector<TagDefinition> import(std::string const& content);

    std::vector<PEMCertificateInformation> getPEMCertificates();
    // Stores a new certificate and restarts the driver; false when the name
    // is taken or not a plain file name, the text is no certificate, or
    // storing or restarting failed.
    bool addPEMCertificate(PEMCertificateInformation const& certificate);
    bool removePEMCertificate(std::string const& name);

    ConfigurationMap const& getConfiguration() const { return configuration; }
    // The tags the bridge keeps a record of, for measurements and tests.
    std::size_t tagsKept() const {
        std::lock_guard lock(mutex);
        return tags.size();
    }
    std::filesystem::path const& getDataDirectory() const { return dataDirectory; }
    std::filesystem::path const& getTrustedServersDirectory() const { return trustedServersDirectory; }

private:
    struct LastElement {
        TagValue value;
        TagState state = TagState::DRIVER_BUSY;
        bool seen = false;
    };
    // What the value and write paths need of one own tag, and the last
    // published value and state of each of its elements. Kept across
    // definition changes while the tag stays, so that new definitions do
    // not publish its unchanged value again; gone with the tag.
    // Name, type and range are read in the definition itself, in the shared
    // list the bridge keeps (`ownDefinitionsSource`), not copied per tag.
    struct TagRecord {
        // Its first definition in the last definitions event that had own
        // tags; null when the tag is not among them.
        TagDefinition const* definition = nullptr;
        // The definition's scaling range, when it has a usable one.
        TagDefinitionNumericValues const* range = nullptr;
        std::uint32_t elementCount = 1;
        // Element 0 (the tag id is the key of the record).
        LastElement element0;
        // Elements 1 .. elementCount - 1.
        std::vector<LastElement> more;
        // Elements beyond the tag's size, should a driver report any; made
        // only then, so that every other tag carries no empty map.
        std::unique_ptr<std::map<std::uint32_t, LastElement>> beyond;
        // A text of the device was cut to the tag's length, and a line said so.
        bool textCutTold = false;
        // A number that is none (NaN, an infinity) was refused, and a line
        // said so; said again once the tag has had a number since.
        bool notANumberTold = false;
        LastElement& at(std::uint32_t index);
    };
    // A node container: the positions below point into it. Holds the tags
    // of the last definitions event that had own tags, no others.
    using TagRecords = std::unordered_map<std::string, TagRecord>;
    using TagEntry = TagRecords::value_type;

    void onTagUpdated(TagUpdatedMessage message);
    // A request checked against its tag and the driver: the write in the
    // device's units, or why it is refused (and the kind, for the limiter of
    // lines); neither for another driver's tag.
    struct Checked {
        std::optional<DriverWrite> write;
        std::string reason;
        char const* kind = "";
        std::optional<HeldWrite> held;
    };
    Checked check(WriteTagRequest const& request) const;
    // The driver's write for an own tag, in the device's range; nothing for
    // another driver's tag or one the tag refuses (with a line).
    std::optional<DriverWrite> deviceWrite(WriteTagRequest const& request) const;
    TagEntry* findOwnTag(TagUpdatedMessage const& message);
    // Every element of the message, scaled, without time stamp.
    void convertValues(TagUpdatedMessage const& message, TagEntry& entry, std::vector<TagFieldValue>& elements) const;
    // A device's NaN or infinity is no value a tag can show: the element
    // shows an error with the placeholder, and a line says why.
    void refuseNumbersThatAreNone(std::string const& tagId, TagRecord& tag, std::vector<TagFieldValue>& elements) const;
    // Cuts the texts to the tag's "maxLength" characters before they reach
    // the tag cache.
    void keepTextsWithinLength(std::string const& tagId, TagRecord& tag, std::vector<TagFieldValue>& elements) const;
    static void scaleReadValue(TagFieldValue& element, TagDefinitionNumericValues const& range);
    static double scaleWriteValue(double value, TagDefinitionNumericValues const& range);
    static bool hasChanged(TagRecord& tag, TagFieldValue const& element);
    // The definitions of this driver in the list; reads no state of the
    // driver, so needs no lock.
    std::vector<TagDefinition const*> ownOf(std::vector<TagDefinition> const& definitions) const;
    void applyDefinitions(TagDefinitionList const& definitions, std::vector<TagDefinition const*> own);
    void handDefinitionsToDriver();
    void doSetConnections(Connections const& newConnections);
    void restartDriver();

    bool started = false;
    DriverName driverName;
    ConfigurationMap const configuration;
    Connections connections;
    std::unique_ptr<IDriver> driver;
    std::unique_ptr<IMessageBuffer> messageBuffer;
    std::shared_ptr<IBroker> broker;
    std::unique_ptr<IDirectoryHelper> directoryHelper;
    std::unique_ptr<IFileHandling> fileHandling;
    TagRecords tags;
    // The own tags by their position in the list the driver was last given:
    // the position a message carries finds its tag without a lookup by id.
    // A repeated id has the record of its first definition at every position.
    std::vector<TagEntry*> tagAt;
    // The last event that had own tags, converted again and handed to the
    // driver when it restarts. A share of the list every service holds: the
    // driver keeps its own converted copy, a second one here would double it.
    TagDefinitionList ownDefinitionsSource;
    // This driver's definitions in that list, in its order.
    std::vector<TagDefinition const*> ownDefinitions;
    // The driver has that list and has not been stopped since.
    bool driverHasDefinitions = false;
    std::uint64_t definitionEvents = 0;
    std::filesystem::path dataDirectory;
    std::filesystem::path trustedServersDirectory;
    std::unique_ptr<ICertificateReader> certificateReader;
    mutable std::mutex mutex;
};

}  // namespace OstrelIot
