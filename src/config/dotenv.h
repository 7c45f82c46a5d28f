// dotenv files: the env file that start-up loads into the process environment, and the dotenv
// form of the configuration file. Parsing is pure; LoadEnvFile changes the process environment
// and must run before other threads start.
//
// Syntax, one setting a line:
//   NAME=value            value runs to the end of the line; blanks around it are dropped, and
//                         " #" (a "#" after a blank) starts a comment
//   export NAME=value     the "export " prefix is accepted and ignored
//   NAME="a \"b\"\n"      double quotes: \n \r \t \" \\ are escapes, any other backslash is kept
//                         as it stands; the value may span lines
//   NAME='raw text'       single quotes: taken literally, no escapes
//   # comment             whole-line comments and blank lines are skipped
// A name is any run of characters other than blanks, "=", "#" and quotes. A later line for the
// same name replaces the earlier value. Errors name the line but never echo a value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vq::config {

using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

// The settings in file order (a repeated name keeps its first position and its last value).
core::Result<DotenvEntries> ParseDotenv(std::string_view content);

// Reads the file and sets each of its variables that the process environment does not hold
// yet, so a variable that is already set (even to "") keeps its value. A missing file (and the
// empty path) gives an error that matches core::ErrNotExist; nothing is set when the file
// cannot be read or parsed.
core::Status LoadEnvFile(const std::string& path);

}  // namespace vq::config
