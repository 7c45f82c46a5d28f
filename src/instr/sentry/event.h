// One crash-report event as the client builds it, the before-send filter that every event
// passes, and its encoding as a Sentry envelope. Pure functions, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/gofmt.h"
#include "instr/sentry/sentry.h"

namespace vq::instr::sentry {

struct ExceptionValue {
    std::string type;
    std::string value;
};

struct Event {
    std::string eventId;  // 32 hex digits
    core::SysTime timestamp;
    std::string level;    // "info", "error", "fatal"
    std::string message;  // message events only
    std::vector<ExceptionValue> exceptions;  // innermost cause first, as the protocol wants
    bool panic = false;   // an unhandled exception: its mechanism says so
    std::string serverName;
    std::string release;
    std::string environment;
    std::map<std::string, std::string> tags;
    std::vector<std::string> fingerprint;
    std::optional<RequestInfo> request;
};

// Request bodies in reports are cut to this many bytes.
inline constexpr size_t kMaxRequestBodyBytes = 4096;

// Runs the service's filter over an event; nothing when the event must not leave. origin is
// the error that the report came from, when it came from one.
std::optional<Event> BeforeSend(Event event, const std::optional<core::Error>& origin,
                                const std::string& localIP);

// The first max bytes of text, shortened further so that no UTF-8 character is split.
std::string CutUtf8(std::string text, size_t max);

// The event as an envelope: header line, item header line, event JSON.
std::string EncodeEnvelope(const Event& event, core::SysTime sentAt);

// A fresh event id (random UUID, hex digits only).
std::string NewEventId();

// Client name sent in the envelope and the auth header.
std::string ClientName();

}  // namespace vq::instr::sentry
