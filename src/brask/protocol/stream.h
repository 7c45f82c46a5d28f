// Stream: one e-mail with its metadata containers, read from and written as a Brask stream.
// A Stream owns its bytes and has no lock: use one from one task at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brask/protocol/container.h"
#include "core/io.h"
#include "core/result.h"
#include "instr/log/log.h"

namespace vq::brask::protocol {

// How many message containers a copy lets through.
enum class MessageContainers {
    Any,
    // A second one is refused (ErrSecondMessageContainer) before any byte of it is written: a
    // stored stream must hold exactly one message, or a reader could not tell which one it is.
    AtMostOne,
};

class Stream {
public:
    // An empty Stream whose log records are discarded, as NewStream gives.
    Stream() = default;

    // Version of the stream that was read, or that Write writes.
    protocol::ProtocolVersion ProtocolVersion = 0;
    std::string PublicKeyFp;
    // The message, when a reader was given no destination for it.
    std::string EmailMessage;
    // Size declared by the last message container read.
    int64_t EmailMessageSize = 0;
    // Attachments and recipients, every value in arrival order.
    std::map<CType, std::vector<std::string>> MultipleValuesContainers;
    // Every other kept type; a repeated type keeps its last value.
    std::map<CType, std::string> SingleValueContainers;

    // Raw bytes of a kept type (payloads such as JSON are decoded by their users); empty when
    // the type was not kept.
    const std::string& GetSingleContainerValue(CType t) const;
    const std::vector<std::string>& GetMultipleContainerValue(CType t) const;
    // Sets the value of a single-value type (not the fingerprint, the message or a list type,
    // which have fields of their own).
    void SetContainerValue(CType t, std::string value);

    // Reads a whole stream from src and writes a reduced stream with the same version to dst:
    // the header, then in arrival order every container of dstSet and every message container.
    // The message is copied in chunks and never held here; dstSet containers are not kept.
    // Succeeds only when the input ended cleanly after a container and every required type
    // was seen. dst must not be null (ErrDstIsNil). `messages` says how many message
    // containers may go through.
    core::Status FillFromAndWrite(core::Reader& src, const ContainersSet& required, const ContainersSet& optional,
                                  core::Writer* dst, const ContainersSet& dstSet,
                                  MessageContainers messages = MessageContainers::Any);
    // Reads a whole stream from src into this Stream. With a dst the message bytes alone are
    // appended to it in chunks; without one the message is kept in EmailMessage.
    core::Status FillFrom(core::Reader& src, const ContainersSet& required, const ContainersSet& optional,
                          core::Writer* dst = nullptr);
    // Writes this Stream as a complete stream: header, fingerprint, non-empty single and
    // multiple values, and the message container last, always.
    core::Status Write(core::Writer& w) const;

private:
    friend Stream NewStreamWithLogger(const instr::log::Logger& logger);

    core::Status readContainers(core::Reader& src, const ContainersSet& required, const ContainersSet& optional,
                                const ContainersSet* dstSet, core::Writer* dst, MessageContainers messages);
    void keep(CType t, std::string value);
    void debug(const char* msg, const ContainerHeader& h) const;

    std::optional<instr::log::Logger> logger_;  // none: log records are discarded
};

// An empty Stream whose log records are discarded.
Stream NewStream();
// An empty Stream logging through a child of logger tagged "component" = "Stream".
Stream NewStreamWithLogger(const instr::log::Logger& logger);

}  // namespace vq::brask::protocol
