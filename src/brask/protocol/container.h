// The Brask stream format's building blocks: container types, container sets, the four-byte
// stream header and the five-byte container header, with their readers and writers.
// Everything here is stateless or immutable after start-up and safe from any thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/error.h"
#include "core/result.h"

namespace vq::brask::protocol {

// Version byte of a stream; 1 and 2 are defined and share one layout.
using ProtocolVersion = uint8_t;

// A container's type byte. Codes outside this list are legal on the wire and are skipped.
enum class CType : uint8_t {
    PublicKeyFingerprint = 0x22,
    MAC = 0x23,
    EncryptedSymmetricKey = 0x25,
    EmailDirection = 0x44,
    EncryptedEmailMessage = 0x45,
    RemoteClientHostname = 0x48,
    RemoteClientIP = 0x49,
    ClassificationReason = 0x52,
    EmailIngestionTime = 0x54,
    RspamdUID = 0x55,
    EmailMessage = 0x65,
    AttachmentInfo = 0x66,
    SMTPHelo = 0x68,
    SMTPAuth = 0x69,
    SenderScriptInfo = 0x70,
    SMTPRecipients = 0x72,
    SMTPMailFrom = 0x73,
    EmailSubject = 0x74,
    SenderObject = 0x75,
    EncryptedRemoteClientHostname = 0x80,
    EncryptedRemoteClientIP = 0x81,
    EncryptedSMTPRecipientTo = 0x82,
    EncryptedSMTPMailFrom = 0x83,
    EncryptedSMTPHelo = 0x88,
    EncryptedSMTPAuth = 0x89,
    EncryptedEmailDirection = 0x90,
    EncryptedContOfCont = 0xF0,
    UnencryptedContOfCont = 0xFF,
};

// Types whose every value a Stream keeps, in arrival order (attachments and recipients).
bool IsMultipleValueType(CType t);

// A set of container types: tells a reader which containers to keep.
class ContainersSet {
public:
    ContainersSet() = default;
    bool Has(CType t) const { return bits_.test(static_cast<uint8_t>(t)); }
    size_t Size() const { return bits_.count(); }

private:
    friend ContainersSet NewContainersSet(std::initializer_list<CType> types);
    std::bitset<256> bits_;
};

ContainersSet NewContainersSet(std::initializer_list<CType> types);

inline constexpr char kStreamMagic[3] = {'\xEA', '\xFF', '\xE6'};
// The full headers of the two versions.
inline constexpr std::string_view StreamHeaderV1{"\xEA\xFF\xE6\x01", 4};
inline constexpr std::string_view StreamHeaderV2{"\xEA\xFF\xE6\x02", 4};
inline constexpr size_t kStreamHeaderSize = 4;
inline constexpr size_t kContainerHeaderSize = 5;

// A container other than the message that is kept in memory may declare at most this many
// bytes; a larger one is refused before anything is allocated for it (ErrContainerTooLarge).
inline constexpr uint32_t MaxMetadataContainerSize = 16u << 20;

// Fixed errors of the package. Callers compare against them through any wrapping.
extern const core::Error ErrWrongStreamHeader;           // "wrong stream header"
extern const core::Error ErrUnsupportedProtocolVersion;  // "unsupported protocol version"
extern const core::Error ErrWriteContainer;              // "WriteContainer error"
extern const core::Error ErrDstIsNil;                    // "dst is nil"
extern const core::Error ErrContainerTooLarge;           // "container too large"
// A copy that lets through at most one message container met a second one.
extern const core::Error ErrSecondMessageContainer;      // "stream holds a second message container"

// Reads exactly the 4 header bytes and checks the magic and the version.
core::Result<std::string> ReadAndCheckStreamHeader(core::Reader& r);
// The version of a header that ReadAndCheckStreamHeader accepted.
core::Result<ProtocolVersion> GetProtocolVersion(std::string_view header);
// Writes the header of version 1 or 2 in one write.
core::Status WriteStreamHeader(ProtocolVersion v, core::Writer& w);

struct ContainerHeader {
    CType type;
    uint32_t size;
};
// Reads exactly 5 bytes. The read error comes back unchanged: core::ErrEOF when the input ended
// before the header, core::ErrUnexpectedEOF when it ended inside it.
core::Result<ContainerHeader> ReadContainerHeader(core::Reader& r);

// Writes the type byte, the big-endian size and, when given, the data (which must hold size
// bytes). Without data only the header goes out, and the caller streams the data after it.
core::Status WriteContainer(core::Writer& w, CType t, uint32_t size,
                            std::optional<std::string_view> data = std::nullopt);

// "EmailMessage(0x65)", "UNKNOWN(0x1)".
std::string CTypeStr(CType t);

// "<CTypeStr>: <msg>: <cause>", the cause staying matchable.
core::Error errForCType(CType t, std::string_view msg, const core::Error& cause);

}  // namespace vq::brask::protocol
