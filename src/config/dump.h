// Writing a settings tree back out, for build-config. Pure encoders plus one file writer; safe
// from any thread.
//
//   yaml, yml  YAML, map keys sorted; texts that would read back as another type, or that end
//              in a carriage return, are quoted; a key longer than 1024 characters as written
//              (quotes and escapes included) is written after "? "
//   json       JSON indented by two spaces, keys sorted; a whole float of 2^53 or more at an
//              integer or duration key written as the integer that it decodes to, and -0 as -0.0
//   env        one NAME=value line per leaf, NAME being the key path upper-cased and joined by
//              "_"; lines sorted by the key in lower case; lists joined with ","; nulls left out;
//              a duration key given as a number of nanoseconds written as a duration text
//              ("1000" alone would not read back); a value holding whitespace, "#", a quote or
//              a backslash double-quoted with \" \\ \n \r escapes.
// Every format reads back through ParseSettings to a tree that decodes to the same record (or,
// for a tree that does not decode, to one that does not decode either), and dumping that tree
// again gives the same text. What a format cannot write so, it refuses, naming the key, with
// one of the errors below:
//   yaml  ErrNotUtf8: a text or key that is not UTF-8 (the emitter would replace its bytes)
//   json  ErrNotUtf8, as for yaml (JSON readers refuse it);
//         ErrNotFinite: NaN and infinities;
//         ErrKindNotTaken: a value of a kind that its key never takes, such as a float for a
//         boolean (written as "1", it would read back as a boolean)
//   env   ErrNotAName: a key part that is empty or holds "_", "." or a character that ends a
//         name, since names are split at "_" and "." on reading;
//         ErrListItem: a list item holding "," or being a map or a list, and the list of one
//         empty text (it would read back as no item);
//         ErrKindNotTaken, as for json (a boolean for a text key would read back as a text)
// The trees that ParseSettings returns are never nested too deep for any format to read back.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/result.h"
#include "helpers/fs.h"

namespace vq::config {

inline const core::Error ErrNotUtf8 = core::Error::Fixed("text is not valid UTF-8");
inline const core::Error ErrNotFinite = core::Error::Fixed("not a finite number");
inline const core::Error ErrKindNotTaken = core::Error::Fixed("a value of a kind that its key does not take");
inline const core::Error ErrNotAName = core::Error::Fixed("cannot be written as a variable name");
inline const core::Error ErrListItem = core::Error::Fixed("cannot be written as one comma-separated text");

core::Result<std::string> EncodeSettings(const boost::json::value& tree, std::string_view extension);

// Writes content into a new file of mode 0600 (whatever the file-creation mask) beside path,
// syncs it and renames it over path, so that path holds either its old content or the whole new
// one, owner-only; a file replaced keeps its owner and group (when they cannot be given, the
// old file stays). Refuses a symbolic link in path's place. Errors name path.
core::Status WriteSettingsFile(helpers::FileOps& fs, const std::string& path, std::string_view content);

}  // namespace vq::config
