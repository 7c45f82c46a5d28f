// Readers of numbers and switches from query parameters. They never fail a request: an empty
// text gives the zero value, a malformed one the zero value and one error line in the log.
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

#include "instr/log/log.h"

namespace vq::apiserver::util {

// A signed 64-bit base-10 integer with an optional sign, or the failure in Go's form:
// "<fn>: parsing \"<value>\": invalid syntax" (or "value out of range"); "" is invalid syntax.
core::Result<int64_t> ParseSigned(std::string_view value, std::string_view fn);
// The message of such a failure.
std::string NumError(std::string_view fn, std::string_view value, std::string_view reason);

// A signed 64-bit base-10 integer with an optional sign.
int64_t ParseInt(std::string_view value, std::string_view name, const instr::log::Logger& logger);
int64_t ParseInt64(std::string_view value, std::string_view name, const instr::log::Logger& logger);
// "1", "t", "true" and "0", "f", "false", in any case.
bool ParseBoolean(std::string_view value, std::string_view name, const instr::log::Logger& logger);

}  // namespace vq::apiserver::util
