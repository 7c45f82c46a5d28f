// The settings tree: every configuration format is read into one JSON tree whose map keys are
// in lower case, environment overrides are applied to its leaves, and the record is decoded
// from it. The readers are pure functions; ApplyEnvOverrides reads the process environment.
//
// YAML, JSON and TOML files hold the sections as nested maps. YAML scalars that are not quoted
// are typed the way YAML's core schema types them (null, true/false, integers, floats), quoted
// ones are texts. Map keys that differ only by case name the same setting: two maps are merged,
// two values keep the later one, and a map against a value is an error.
//
// A dotenv configuration file is flat, so each name is split into a key path at every "." and
// every "_" and lower-cased: STORAGE_ROOTDIR, storage.rootdir and Storage_RootDir all name
// storage.rootdir, and MTA_EXIM_BINARY names mta.exim.binary. No section or field name holds an
// "_", so the split is unambiguous for every known key; empty parts ("A__B") are dropped. This is
// the inverse of the override names and of the env dump, so a dumped env file reads back to the
// same record. Its values are all texts; the loose decoding rules turn them into numbers,
// booleans, durations and lists.
//
// Every reader refuses a tree nested deeper than kMaxNesting levels of maps and lists (the root
// map is the first level; a dotenv name of n parts is n levels), so that what one format reads
// the others can write back and read again. YAML aliases are expanded into copies: an alias
// inside the node that it names is refused, and so is a file that expands to more than
// kMaxYamlValues values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/result.h"

namespace vq::config {

enum class FileFormat { Yaml, Json, Toml, Dotenv };

inline constexpr size_t kMaxNesting = 32;
inline constexpr size_t kMaxYamlValues = 100000;

inline const core::Error ErrTooDeep = core::Error::Fixed(
    "nested deeper than " + std::to_string(kMaxNesting) + " levels of maps and lists");
inline const core::Error ErrAliasCycle = core::Error::Fixed("an alias refers to the map or list that contains it");
inline const core::Error ErrTooManyValues =
    core::Error::Fixed("more than " + std::to_string(kMaxYamlValues) + " values once aliases are expanded");

// The text after the last "." of the path's last element; "" when it has none.
std::string FileExtension(std::string_view path);
// "yaml"/"yml", "json", "toml", "env"/"dotenv", compared case-sensitively.
std::optional<FileFormat> FormatForExtension(std::string_view extension);

// Parses file content into a tree whose root is always a JSON object.
core::Result<boost::json::value> ParseSettings(std::string_view content, FileFormat format);
// The value that a plain (unquoted) YAML scalar stands for: null, a boolean, a number or a text.
boost::json::value ResolveYamlScalar(const std::string& plain);

// Reads the file in the format that its extension names.
core::Result<boost::json::value> ReadSettingsFile(const std::string& path);

// The variable that overrides a key: its parts joined by "_", upper case, "." as "_".
std::string EnvOverrideName(const std::vector<std::string>& keyPath);
// Replaces each leaf (any value that is not a map, lists and nulls included) by the text of its
// override variable when that variable is set and not empty. Keys the tree lacks are untouched.
void ApplyEnvOverrides(boost::json::value& tree);

// The settings that initConfig read, overrides applied (an empty object before it ran).
const boost::json::value& EffectiveSettings();
void SetEffectiveSettings(boost::json::value tree);

}  // namespace vq::config
