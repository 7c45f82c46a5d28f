// Where a stored e-mail lives below the storage root, and a file's modification time.
// BuildDirPath/BuildFilePath are the only way an id becomes a path: an id that is not made of
// hexadecimal digits and "-" never reaches the file system. Pure functions, any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/gofmt.h"
#include "core/result.h"

namespace vq::helpers {

// Shortest id accepted: a UUID in its text form.
inline constexpr size_t kIdLength = 36;

// root/<id[0:2]>/<id[2:4]>, cleaned. Error: "wrong hash '<id>', should be size of 36".
core::Result<std::string> BuildDirPath(std::string_view root, std::string_view id);
// root/<id[0:2]>/<id[2:4]>/<id>, cleaned; the same check and error.
core::Result<std::string> BuildFilePath(std::string_view root, std::string_view id);

// Joins the non-empty elements with "/" and cleans the result the way a Go path join does
// (repeated separators, "." and ".." segments; "." when nothing is left).
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::string CleanPath(std::string_view path);
// The directory part of a path, cleaned ("." for a bare name).
std::string DirPath(std::string_view path);


}  // namespace vq::helpers
