// Lexical path helpers of the database files and of the message files that migrations touch.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vq::db {

// The shortest lexically equal path: repeated separators, "." and ".." resolved; "" gives ".".
std::string CleanPath(std::string_view p);
// The non-empty elements joined by "/" and cleaned; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of a path, cleaned ("." for a bare name).
std::string DirPath(std::string_view p);

// The stored message file of an e-mail: root/id[0:2]/id[2:4]/id. Only ids of at least 36
// hexadecimal digits and "-" are accepted, so no path outside the root is ever built.
// TODO: use BuildFilePath of the helpers package once it lands; this is the same layout.
core::Result<std::string> MessageFilePath(std::string_view root, std::string_view id);

}  // namespace vq::db
