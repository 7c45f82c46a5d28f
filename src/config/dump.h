// Writing a settings tree back out, for build-config. Pure encoders plus one file writer; safe
// from any thread.
//
//   yaml, yml  YAML, map keys sorted; texts that would read back as another type are quoted
//   json       JSON indented by two spaces, keys sorted
//   env        one NAME=value line per leaf, NAME being the key path upper-cased and joined by
//              "_"; lines sorted by the key in lower case; lists joined with ","; nulls left out;
//              a duration key given as a number of nanoseconds written as a duration text
//              ("1000" alone would not read back); a value holding whitespace, "#", a quote or
//              a backslash double-quoted with \" \\ \n \r escapes.
// Every format reads back through ParseSettings to a tree that decodes to the same record.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/result.h"

namespace vq::config {

core::Result<std::string> EncodeSettings(const boost::json::value& tree, std::string_view extension);

// Creates the file with mode 0600 (before the file-creation mask) or truncates it, refuses a
// symbolic link in its place, writes content and syncs it to disk.
core::Status WriteSettingsFile(const std::string& path, std::string_view content);

}  // namespace vq::config
