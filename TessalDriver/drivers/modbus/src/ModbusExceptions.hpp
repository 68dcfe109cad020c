#pragma once

#include <stdexcept>

namespace OstrelIot::DriverModbus {

// The link to the device is gone (time-out, reset, broken pipe): the driver
// reports the connection as lost and reconnects.
class LostConnectionException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The device answered, but not with what was asked (an exception reply, a
// malformed frame), or the request could not be made: only the tags of that
// request are affected.
class ReadWriteException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A reply that does not fit the request: the wrong transaction id (a reply
// the device sent twice, or a late one), a bad checksum, another unit, a
// malformed frame. Whatever follows it on the link is out of step with the
// requests until the link is cleared.
class FramingException : public ReadWriteException {
public:
    using ReadWriteException::ReadWriteException;
};

// The device answered with an exception that refuses the addresses of the
// request (2, illegal data address; 3, illegal data value): a block read
// that spans registers the device has not.
class AddressRefusedException : public ReadWriteException {
public:
    using ReadWriteException::ReadWriteException;
};

// A connection's parameters cannot be used as they are (a number that is
// none, or out of its range): the text says which and why, for the
// connection's failure line.
class ConnectionSettingError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace OstrelIot::DriverModbus
