/*
 * Reads and writes the framing of a stream: a magic with a version byte, then containers made of a
 * type byte, a four-byte size and the data. A reader checks the stream header first, then
 * alternates ReadContainerHeader with consuming exactly size bytes, since nothing here skips the
 * data and the next header is found by position alone. Format failures carry the fixed errors
 * below, so callers can match the kind while the text gives the detail.
 */
#include "brask/protocol/container.h"

#include <fmt/format.h>

namespace vq::brask::protocol {

const core::Error ErrWrongStreamHeader = core::Error::Fixed("wrong stream header");
const core::Error ErrUnsupportedProtocolVersion = core::Error::Fixed("unsupported protocol version");
const core::Error ErrWriteContainer = core::Error::Fixed("WriteContainer error");
const core::Error ErrDstIsNil = core::Error::Fixed("dst is nil");
const core::Error ErrContainerTooLarge = core::Error::Fixed("container too large");
const core::Error ErrSecondMessageContainer = core::Error::Fixed("stream holds a second message container");

bool IsMultipleValueType(CType t) { return t == CType::AttachmentInfo || t == CType::SMTPRecipients; }

ContainersSet NewContainersSet(std::initializer_list<CType> types) {
    ContainersSet s;
    // The type's code is the bit index: a byte can't exceed the 256 bits, and a type listed twice
    // sets the same bit, so Size counts it once.
    for (CType t : types) s.bits_.set(static_cast<uint8_t>(t));
    return s;
}

namespace {
// Matches ErrWrongStreamHeader, so a reader sees a bad version and a bad magic as the same kind of
// error; the version itself, such as 0x3, is only in the cause's text.
// ErrUnsupportedProtocolVersion is used on the writing side.
core::Error wrongVersion(uint8_t v) {
    return core::Error::WithCause(ErrWrongStreamHeader,
                                  core::Error::New(fmt::format("unsupported protocol version: 0x{:x}", v)));
}
}  // namespace

core::Result<std::string> ReadAndCheckStreamHeader(core::Reader& r) {
    std::string header(kStreamHeaderSize, '\0');
    if (auto st = core::ReadFull(r, header.data(), header.size()); !st)
        return core::Fail(core::Wrap(st.error(), "failed to read stream magic and version (4 bytes)"));
    if (std::string_view(header).substr(0, 3) != std::string_view(kStreamMagic, 3))
        return core::Fail(ErrWrongStreamHeader);
    auto v = static_cast<uint8_t>(header[3]);
    if (v != 1 && v != 2) return core::Fail(wrongVersion(v));
    return header;
}

core::Result<ProtocolVersion> GetProtocolVersion(std::string_view header) {
    // The length check guards the access to header[3]; the magic is not looked at again here.
    if (header.size() != kStreamHeaderSize)
        return core::Fail(fmt::format("wrong stream magic and version length: {}", header.size()));
    auto v = static_cast<uint8_t>(header[3]);
    if (v != 1 && v != 2) return core::Fail(wrongVersion(v));
    return v;
}

core::Status WriteStreamHeader(ProtocolVersion v, core::Writer& w) {
    std::string_view header;
    if (v == 1) header = StreamHeaderV1;
    else if (v == 2) header = StreamHeaderV2;
    else
        return core::Fail(core::Wrapf(ErrUnsupportedProtocolVersion, "{}", unsigned{v}));
    return core::WriteAll(w, header.data(), header.size());
}

core::Result<ContainerHeader> ReadContainerHeader(core::Reader& r) {
    unsigned char b[kContainerHeaderSize];
    VQ_TRY(core::ReadFull(r, reinterpret_cast<char*>(b), sizeof b));
    // Big-endian: bytes 00 01 00 02 give 65538. Each byte is widened to uint32_t before the shift,
    // because a byte of 0x80 or more shifted by 24 as a promoted int would run into the sign bit.
    // No limit is applied to the size here, so callers must bound it before allocating.
    uint32_t size = (uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | uint32_t{b[4]};
    return ContainerHeader{static_cast<CType>(b[0]), size};
}

core::Status WriteContainer(core::Writer& w, CType t, uint32_t size, std::optional<std::string_view> data) {
    // The text puts the cause first, as in "short write: WriteContainer error", while the error
    // still matches ErrWriteContainer.
    auto headerFailed = [](const core::Error& err) {
        return core::Error::WithCauseText(ErrWriteContainer, err, err.Message() + ": " + ErrWriteContainer.Message());
    };
    const char typeByte = static_cast<char>(t);
    if (auto st = core::WriteAll(w, &typeByte, 1); !st) return core::Fail(headerFailed(st.error()));
    const char sizeBytes[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                               static_cast<char>(size >> 8), static_cast<char>(size)};
    if (auto st = core::WriteAll(w, sizeBytes, sizeof sizeBytes); !st) return core::Fail(headerFailed(st.error()));
    // Absent data differs from empty data: an empty view goes on to a write of zero bytes, which
    // succeeds if the writer reports no error and a count of 0.
    if (!data) return core::Ok();

    // Write is called directly rather than through WriteAll because the error text needs the count
    // of bytes that did go out.
    core::WriteResult res = w.Write(data->data(), data->size());
    if (res.err || res.n != data->size()) {
        core::Error cause = res.err ? *res.err : core::Error::New("short write");
        return core::Fail(core::Error::WithCauseText(
            ErrWriteContainer, cause,
            fmt::format("wirtten {} bytes but expect - {}; error - {}; {}", res.n, data->size(), cause.Message(),
                        ErrWriteContainer.Message())));
    }
    return core::Ok();
}

std::string CTypeStr(CType t) {
    const char* name = nullptr;
    // There is no default case: ReadContainerHeader casts whatever byte it reads, so a code
    // outside the enum leaves name null and prints as UNKNOWN with its hex value.
    switch (t) {
        case CType::PublicKeyFingerprint: name = "PublicKeyFingerprint"; break;
        case CType::MAC: name = "MAC"; break;
        case CType::EncryptedSymmetricKey: name = "EncryptedSymmetricKey"; break;
        case CType::EmailDirection: name = "EmailDirection"; break;
        case CType::EncryptedEmailMessage: name = "EncryptedEmailMessage"; break;
        case CType::RemoteClientHostname: name = "RemoteClientHostname"; break;
        case CType::RemoteClientIP: name = "RemoteClientIP"; break;
        case CType::ClassificationReason: name = "ClassificationReason"; break;
        case CType::EmailIngestionTime: name = "EmailIngestionTime"; break;
        case CType::RspamdUID: name = "RspamdUID"; break;
        case CType::EmailMessage: name = "EmailMessage"; break;
        case CType::AttachmentInfo: name = "AttachmentInfo"; break;
        case CType::SMTPHelo: name = "SMTPHelo"; break;
        case CType::SMTPAuth: name = "SMTPAuth"; break;
        case CType::SenderScriptInfo: name = "SenderScriptInfo"; break;
        case CType::SMTPRecipients: name = "SMTPRecipients"; break;
        case CType::SMTPMailFrom: name = "SMTPMailFrom"; break;
        case CType::EmailSubject: name = "EmailSubject"; break;
        case CType::SenderObject: name = "SenderObject"; break;
        case CType::EncryptedRemoteClientHostname: name = "EncryptedRemoteClientHostname"; break;
        case CType::EncryptedRemoteClientIP: name = "EncryptedRemoteClientIP"; break;
        case CType::EncryptedSMTPRecipientTo: name = "EncryptedSMTPRecipientTo"; break;
        case CType::EncryptedSMTPMailFrom: name = "EncryptedSMTPMailFrom"; break;
        case CType::EncryptedSMTPHelo: name = "EncryptedSMTPHelo"; break;
        case CType::EncryptedSMTPAuth: name = "EncryptedSMTPAuth"; break;
        case CType::EncryptedEmailDirection: name = "EncryptedEmailDirection"; break;
        case CType::EncryptedContOfCont: name = "EncryptedContOfCont"; break;
        case CType::UnencryptedContOfCont: name = "UnencryptedContOfCont"; break;
    }
    return fmt::format("{}(0x{:x})", name ? name : "UNKNOWN", static_cast<unsigned>(t));
}

core::Error errForCType(CType t, std::string_view msg, const core::Error& cause) {
    return core::Wrapf(cause, "{}: {}", CTypeStr(t), msg);
}

}  // namespace vq::brask::protocol
