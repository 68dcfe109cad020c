/*
 * Sorts OPC UA status codes into good, uncertain and bad by their top two bits, and gives names to
 * the codes the stack works with. The three tests ignore the code and flag bits, so together they
 * cover every 32-bit value, and exactly one of them holds for each. The constants have all flag
 * bits clear, so comparing with == matches only a code without flags, while the severity tests
 * also hold for a code that carries them.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace OstrelIot::OpcUa {

// An OPC UA status code: the top two bits give the severity (00 Good,
// 01 Uncertain, 10 Bad), the next 14 the code, the low 16 bits flags.
using StatusCode = std::uint32_t;

// Both severity bits must be clear. 0x00000400 is good here although it differs from
// StatusCodes::Good, so test success with this function rather than by equality.
constexpr bool isGood(StatusCode code) { return (code & 0xC0000000u) == 0; }
// Both bits are compared, not just the lower one: 0x40000000 passes, while 0xC0000000 keeps both
// bits after the mask and fails.
constexpr bool isUncertain(StatusCode code) { return (code & 0xC0000000u) == 0x40000000u; }
// Only the top bit counts, so severity 11, which has no meaning assigned above, is treated as bad
// as well: 0xC0000000 gives true.
constexpr bool isBad(StatusCode code) { return (code & 0x80000000u) != 0; }

// The symbolic name of a status code from the standard table, looked up
// without the flag bits when the exact code has no name; "Unknown
// StatusCode" for a code the table does not hold.
std::string_view statusCodeName(StatusCode code);

// The codes the stack itself produces or checks for.
namespace StatusCodes {
// Zero is the plain success code, without flags.
inline constexpr StatusCode Good = 0x00000000;
// From here on each constant has severity 10. 0x80010000 splits into severity 10, code 0x0001 and
// flags 0x0000.
inline constexpr StatusCode BadUnexpectedError = 0x80010000;
inline constexpr StatusCode BadInternalError = 0x80020000;
inline constexpr StatusCode BadOutOfMemory = 0x80030000;
inline constexpr StatusCode BadCommunicationError = 0x80050000;
inline constexpr StatusCode BadEncodingError = 0x80060000;
inline constexpr StatusCode BadDecodingError = 0x80070000;
inline constexpr StatusCode BadEncodingLimitsExceeded = 0x80080000;
// The list is not in numeric order, as 0x80B80000 stands before 0x80090000, so search all of it
// before adding a code.
inline constexpr StatusCode BadRequestTooLarge = 0x80B80000;
inline constexpr StatusCode BadResponseTooLarge = 0x80B90000;
inline constexpr StatusCode BadUnknownResponse = 0x80090000;
inline constexpr StatusCode BadTimeout = 0x800A0000;
inline constexpr StatusCode BadServiceUnsupported = 0x800B0000;
inline constexpr StatusCode BadServerNotConnected = 0x800D0000;
inline constexpr StatusCode BadCertificateInvalid = 0x80120000;
inline constexpr StatusCode BadSecurityChecksFailed = 0x80130000;
inline constexpr StatusCode BadUserAccessDenied = 0x801F0000;
inline constexpr StatusCode BadIdentityTokenInvalid = 0x80200000;
inline constexpr StatusCode BadIdentityTokenRejected = 0x80210000;
inline constexpr StatusCode BadSecureChannelIdInvalid = 0x80220000;
inline constexpr StatusCode BadSessionIdInvalid = 0x80250000;
inline constexpr StatusCode BadSessionClosed = 0x80260000;
inline constexpr StatusCode BadSessionNotActivated = 0x80270000;
inline constexpr StatusCode BadNodeIdUnknown = 0x80340000;
inline constexpr StatusCode BadIndexRangeInvalid = 0x80360000;
inline constexpr StatusCode BadNotWritable = 0x803B0000;
inline constexpr StatusCode BadNotSupported = 0x803D0000;
inline constexpr StatusCode BadSecurityModeRejected = 0x80540000;
inline constexpr StatusCode BadSecurityPolicyRejected = 0x80550000;
inline constexpr StatusCode BadTypeMismatch = 0x80740000;
inline constexpr StatusCode BadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr StatusCode BadTcpMessageTooLarge = 0x80800000;
inline constexpr StatusCode BadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr StatusCode BadSecureChannelClosed = 0x80860000;
inline constexpr StatusCode BadSecureChannelTokenUnknown = 0x80870000;
inline constexpr StatusCode BadSequenceNumberInvalid = 0x80880000;
inline constexpr StatusCode BadProtocolVersionUnsupported = 0x80BE0000;
inline constexpr StatusCode BadInvalidArgument = 0x80AB0000;
inline constexpr StatusCode BadConnectionRejected = 0x80AC0000;
inline constexpr StatusCode BadDisconnect = 0x80AD0000;
inline constexpr StatusCode BadConnectionClosed = 0x80AE0000;
inline constexpr StatusCode BadInvalidState = 0x80AF0000;
inline constexpr StatusCode BadSubscriptionIdInvalid = 0x80280000;
inline constexpr StatusCode BadTooManyPublishRequests = 0x80780000;
inline constexpr StatusCode BadNoSubscription = 0x80790000;
inline constexpr StatusCode BadRequestTimeout = 0x80850000;
inline constexpr StatusCode BadCertificateTimeInvalid = 0x80140000;
inline constexpr StatusCode BadCertificateUriInvalid = 0x80170000;
inline constexpr StatusCode BadCertificateUseNotAllowed = 0x80180000;
inline constexpr StatusCode BadCertificateUntrusted = 0x801A0000;
inline constexpr StatusCode BadResourceUnavailable = 0x80040000;
inline constexpr StatusCode BadNonceInvalid = 0x80240000;
inline constexpr StatusCode BadApplicationSignatureInvalid = 0x80580000;
}  // namespace StatusCodes

}  // namespace OstrelIot::OpcUa
