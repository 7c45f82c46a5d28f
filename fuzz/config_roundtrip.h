// The property that the configuration fuzz targets check, one target a file format. Besides
// crashes, hangs and sanitizer reports, for any input:
//  - ParseSettings returns a tree or an error, and never throws;
//  - when it returns a tree, then for each dump format ("yaml", "json", "env") EncodeSettings
//    either refuses with one of the errors that dump.h lists for that format (ErrKindNotTaken
//    only for a tree that does not decode), or its output
//      - parses again in that format,
//      - decodes like the tree: both fail, or both give equal records (every field compared),
//      - and dumps again to the very same text (a dump is a fixed point).
// Environment overrides are not applied: they read the process environment.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/config.h"
#include "config/decode.h"
#include "config/dump.h"
#include "config/settings.h"

namespace vq::config::fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

// operator== of the record, except that a NaN factor equals a NaN factor (its sign and payload
// need not survive a text form), and that the sign of a zero factor counts.
inline bool sameRecord(QuarantineConfig a, QuarantineConfig b) {
    if (std::isnan(a.Cleaner.Factor) && std::isnan(b.Cleaner.Factor)) a.Cleaner.Factor = b.Cleaner.Factor = 0;
    if (std::signbit(a.Cleaner.Factor) != std::signbit(b.Cleaner.Factor)) return false;
    return a == b;
}

inline bool documentedRefusal(std::string_view ext, const core::Error& e, bool treeDecodes) {
    if (ext == "yaml") return e.Is(ErrNotUtf8);
    if (e.Is(ErrKindNotTaken)) return !treeDecodes;
    if (ext == "json") return e.Is(ErrNotUtf8) || e.Is(ErrNotFinite);
    if (ext == "env") return e.Is(ErrNotAName) || e.Is(ErrListItem);
    return false;
}

inline void checkRoundTrip(std::string_view input, FileFormat format) {
    auto tree = ParseSettings(input, format);
    if (!tree) return;
    if (!tree->is_object()) fail("the tree's root is not a map");

    QuarantineConfig want;
    const bool decodes = static_cast<bool>(Decode(*tree, want));

    struct Target {
        std::string_view ext;
        FileFormat format;
    } targets[] = {{"yaml", FileFormat::Yaml}, {"json", FileFormat::Json}, {"env", FileFormat::Dotenv}};
    for (const auto& t : targets) {
        const std::string ext(t.ext);
        auto text = EncodeSettings(*tree, t.ext);
        if (!text) {
            if (!documentedRefusal(t.ext, text.error(), decodes))
                fail(ext + " dump refused for a reason it does not document: " + text.error().Message());
            continue;
        }
        auto back = ParseSettings(*text, t.format);
        if (!back) fail(ext + " dump does not parse again: " + back.error().Message() + "\n" + *text);

        QuarantineConfig got;
        const bool backDecodes = static_cast<bool>(Decode(*back, got));
        if (backDecodes != decodes)
            fail(ext + (decodes ? " dump does not decode, the tree did\n" : " dump decodes, the tree did not\n") + *text);
        if (decodes && !sameRecord(got, want)) fail(ext + " dump decodes to another record\n" + *text);

        auto again = EncodeSettings(*back, t.ext);
        if (!again) fail(ext + " dump of the reloaded tree refused: " + again.error().Message() + "\n" + *text);
        if (*again != *text) fail(ext + " dump is not a fixed point\nfirst:\n" + *text + "\nsecond:\n" + *again);
    }
}

inline int RunOne(const uint8_t* data, size_t size, FileFormat format) {
    try {
        checkRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size), format);
    } catch (const std::exception& e) {
        fail(std::string("exception: ") + e.what());
    }
    return 0;
}

}  // namespace vq::config::fuzz
