/*
 * Feeds small YAML, JSON, TOML and dotenv texts through the settings reader and checks the tree
 * and the record that come out. A text is parsed into a JSON tree with lower-case keys,
 * environment variables may then replace leaves of that tree in place, and Decode turns the result
 * into a QuarantineConfig. Some tests stop at the tree to pin typing, key merging and limits,
 * while others go on to the record. Overrides must be applied after parsing and before decoding,
 * since they work on the tree and the record is filled from it.
 */
#include "config/settings.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/decode.h"
#include "helpers.h"

using namespace vq;
using namespace vq::config;
using namespace vq::config::testing;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Runs reading and decoding as one step. An error of either stage comes back through the same
// result, so a caller can check an unsupported extension, a parse error or a bad value such as a
// duration without unit in one place.
core::Result<QuarantineConfig> decodeFile(const std::string& path) {
    json::value tree = VQ_TRY(ReadSettingsFile(path));
    QuarantineConfig c;
    VQ_TRY(Decode(tree, c));
    return c;
}

TEST(Settings, EveryFormatReadsIntoTheSameRecord) {
    ScratchDir dir;
    const QuarantineConfig want = FullConfig();
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"q.yaml", kFullYaml}, {"q.yml", kFullYaml},    {"q.json", kFullJson},
        {"q.toml", kFullToml}, {"q.env", kFullDotenv}, {"q.dotenv", kFullDotenv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeFile(dir.write(c.name, c.text));
        ASSERT_TRUE(r) << r.error().Message();
        // Dotenv values reach the tree as text, whereas the other formats can carry numbers and
        // lists. Equality across all six names therefore also proves that Decode turns such text
        // into the same typed fields.
        EXPECT_EQ(*r, want);
        // Field by field where a mismatch would otherwise be hard to read.
        EXPECT_EQ(r->MTA.Timeout, 15s);
        EXPECT_EQ(r->Tessarin.Plugins, want.Tessarin.Plugins);
        // The value itself contains an equals sign and an underscore. In the dotenv form only the
        // name may be split on underscores, and the value has to survive whole.
        EXPECT_EQ(r->Storage.QuarantineConnSuffix, "_txlock=immediate");
    }
}

TEST(Settings, TreeKeysAreLowerCase) {
    auto tree = ParseSettings(kFullYaml, FileFormat::Yaml);
    ASSERT_TRUE(tree) << tree.error().Message();
    const auto& root = tree->as_object();
    // This has to be an ASSERT: at() throws on a missing key, so going on without "logger" would
    // end the test in an exception instead of a readable failure.
    ASSERT_TRUE(root.contains("logger"));
    EXPECT_TRUE(root.at("logger").as_object().contains("addcaller"));
    EXPECT_EQ(root.at("mta").at("exim").at("binary"), json::value("/usr/sbin/exim4"));
    EXPECT_FALSE(root.contains("MTA"));
}

TEST(Settings, ExtensionChoosesTheFormatCaseSensitively) {
    struct Case {
        const char* path;
        const char* ext;
        std::optional<FileFormat> format;
    } cases[] = {
        {"/etc/q/config.yaml", "yaml", FileFormat::Yaml},
        {"config.yml", "yml", FileFormat::Yaml},
        {"c.json", "json", FileFormat::Json},
        {"c.toml", "toml", FileFormat::Toml},
        {".env", "env", FileFormat::Dotenv},
        {"c.dotenv", "dotenv", FileFormat::Dotenv},
        {"c.YAML", "YAML", std::nullopt},
        {"c.Json", "Json", std::nullopt},
        {"c.ini", "ini", std::nullopt},
        {"c.tar.yaml", "yaml", FileFormat::Yaml},
        {"/etc/q.d/config", "", std::nullopt},  // the dot of a directory is no extension
        {"config", "", std::nullopt},
        {"config.", "", std::nullopt},
    };
    // The extension is what follows the last dot of the file name, without the dot and with its
    // case kept: "c.tar.yaml" gives "yaml". A leading dot counts too, so ".env" gives "env",
    // unlike std::filesystem, which sees no extension there. The format lookup then matches
    // exactly, which is why "YAML" finds none.
    for (const auto& c : cases) {
        EXPECT_EQ(FileExtension(c.path), c.ext) << c.path;
        EXPECT_EQ(FormatForExtension(FileExtension(c.path)), c.format) << c.path;
    }
    ScratchDir dir;
    // The content is valid YAML, so the refusal can come only from the name. The message quotes
    // the extension as written, in capitals.
    auto r = ReadSettingsFile(dir.write("c.YAML", kValidYaml));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unsupported config file extension \"YAML\"");
}

TEST(Settings, YamlTypesPlainScalarsAndKeepsQuotedOnesText) {
    auto tree = ParseSettings(R"(a:
  int: 10
  hex: 0x10
  neg: -3
  float: 1.5
  exp: 1e3
  inf: .inf
  yes: true
  caps: FALSE
  nul: ~
  nul2: null
  empty:
  word: yes
  quoted: "10"
  single: 'true'
  tagged: !!str 12
  dur: 10s
)",
                              FileFormat::Yaml);
    ASSERT_TRUE(tree) << tree.error().Message();
    const auto& a = tree->at("a").as_object();
    EXPECT_EQ(a.at("int"), json::value(10));
    EXPECT_EQ(a.at("hex"), json::value(16));
    EXPECT_EQ(a.at("neg"), json::value(-3));
    EXPECT_EQ(a.at("float"), json::value(1.5));
    // Boost.JSON does not treat a double and an integer as equal, so this also proves that an
    // exponent makes a double: 1e3 is 1000.0 here, not the integer 1000.
    EXPECT_EQ(a.at("exp"), json::value(1000.0));
    EXPECT_TRUE(a.at("inf").is_double());
    EXPECT_EQ(a.at("yes"), json::value(true));
    EXPECT_EQ(a.at("caps"), json::value(false));
    EXPECT_TRUE(a.at("nul").is_null());
    EXPECT_TRUE(a.at("nul2").is_null());
    EXPECT_TRUE(a.at("empty").is_null());
    // Only true and false, in whatever case the reader accepts, become booleans. The older YAML
    // word yes stays text, both as this value and as the key of the entry checked above.
    EXPECT_EQ(a.at("word"), json::value("yes"));
    EXPECT_EQ(a.at("quoted"), json::value("10"));
    EXPECT_EQ(a.at("single"), json::value("true"));
    // The explicit !!str tag has the effect of quotes: without it, the plain 12 would become a
    // number.
    EXPECT_EQ(a.at("tagged"), json::value("12"));
    EXPECT_EQ(a.at("dur"), json::value("10s"));

    // So a bare YAML number is nanoseconds, while the quoted digits are a text without unit.
    ScratchDir dir;
    auto bare = decodeFile(dir.write("a.yaml", "mta:\n  timeout: 1000\n"));
    ASSERT_TRUE(bare) << bare.error().Message();
    EXPECT_EQ(bare->MTA.Timeout, 1000ns);
    auto quoted = decodeFile(dir.write("b.yaml", "mta:\n  timeout: \"1000\"\n"));
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().Message(), "'mta.timeout': time: missing unit in duration \"1000\"");
}

TEST(Settings, KeysThatDifferOnlyByCaseNameOneSetting) {
    auto tree = ParseSettings("MTA:\n  type: exim\nmta:\n  Timeout: 5s\n  TYPE: postfix\n", FileFormat::Yaml);
    ASSERT_TRUE(tree) << tree.error().Message();
    // The two maps are merged, not replaced: type comes from the first, Timeout is added from the
    // second, and TYPE overwrites type because the later value wins. Serialized objects keep
    // insertion order, so type stays in front although its value was written last.
    EXPECT_EQ(json::serialize(*tree), R"({"mta":{"type":"postfix","timeout":"5s"}})");

    struct Case {
        const char* text;
        FileFormat format;
    } conflicts[] = {
        {"mta: exim\nMTA:\n  type: postfix\n", FileFormat::Yaml},
        {R"({"mta": {"type": "exim"}, "Mta": 1})", FileFormat::Json},
        {"MTA=exim\nMTA_TYPE=postfix\n", FileFormat::Dotenv},
    };
    // A scalar and a map under one name cannot be merged, whichever comes first. In the dotenv
    // case, MTA sets mta to text and MTA_TYPE then needs mta to be a map.
    for (const auto& c : conflicts) {
        auto r = ParseSettings(c.text, c.format);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().Message().find("conflicting keys mta"), std::string::npos) << r.error().Message();
    }
}

TEST(Settings, DotenvNamesSplitIntoKeyPaths) {
    auto tree = ParseSettings("STORAGE_ROOTDIR=/a\nmta.exim.binary=/b\nMta_Postfix.ReinjectSocket=/c\nA__B=1\n_=x\n",
                              FileFormat::Dotenv);
    ASSERT_TRUE(tree) << tree.error().Message();
    // Names split at both underscores and dots, and empty pieces are dropped: A__B becomes a then
    // b, and a lone underscore leaves no key at all. The third line joins the mta map that the
    // second one created. Values stay text, hence "1" in quotes.
    EXPECT_EQ(json::serialize(*tree),
              R"({"storage":{"rootdir":"/a"},"mta":{"exim":{"binary":"/b"},"postfix":{"reinjectsocket":"/c"}},)"
              R"("a":{"b":"1"}})");
}

// A text nested n levels deep (the root map being the first) in each format.
std::string nested(FileFormat f, size_t n) {
    // Needs n of at least 2: n - 1 would wrap around for zero, and the TOML form always has one
    // table below the root. With n = 3, YAML and JSON get two lists around the 1.
    std::string s;
    switch (f) {
        case FileFormat::Yaml:
            s = "a: " + std::string(n - 1, '[') + "1" + std::string(n - 1, ']') + "\n";
            break;
        case FileFormat::Json:
            s = std::string(n - 1, '[');
            s = "{\"a\": " + s + "1" + std::string(n - 1, ']') + "}";
            break;
        case FileFormat::Toml:
            // Tables a.a...a, n - 1 of them under the root.
            s = "[a";
            // Adds n - 2 further names to the first a. For n = 3 the header is [a.a], which makes
            // two tables below the root, and x is a scalar that adds no level.
            for (size_t i = 1; i + 1 < n; ++i) s += ".a";
            s += "]\nx = 1\n";
            break;
        case FileFormat::Dotenv:
            s = "A";
            // Gives n name pieces, the last of which is the key of the scalar. For n = 3, A_A_A=1
            // is the root map with two maps inside it, three levels in all.
            for (size_t i = 1; i < n; ++i) s += "_A";
            s += "=1\n";
            break;
    }
    return s;
}

TEST(Settings, EveryReaderRefusesNestingPastOneLimit) {
    for (auto f : {FileFormat::Yaml, FileFormat::Json, FileFormat::Toml, FileFormat::Dotenv}) {
        SCOPED_TRACE(static_cast<int>(f));
        // Checking the limit itself and one level more pins the boundary exactly: an off-by-one in
        // one reader would fail here for that format alone.
        auto atLimit = ParseSettings(nested(f, kMaxNesting), f);
        ASSERT_TRUE(atLimit) << atLimit.error().Message() << "\n" << nested(f, kMaxNesting);
        auto past = ParseSettings(nested(f, kMaxNesting + 1), f);
        ASSERT_FALSE(past) << nested(f, kMaxNesting + 1);
        EXPECT_TRUE(core::Is(past.error(), ErrTooDeep)) << past.error().Message();
        EXPECT_NE(past.error().Message().find("nested deeper than 32 levels of maps and lists"), std::string::npos)
            << past.error().Message();
    }
    // What yaml-cpp would otherwise nest much deeper.
    auto deep = ParseSettings("a: " + std::string(5000, '[') + std::string(5000, ']') + "\n", FileFormat::Yaml);
    ASSERT_FALSE(deep);
}

TEST(Settings, YamlAliasesInsideTheirAnchorOrFanningOutAreRefused) {
    struct Case {
        const char* text;
        const core::Error& want;
        const char* message;
    } cases[] = {
        {"a: &x [1, 2, *x]\n", ErrAliasCycle, "line 1: an alias refers to the map or list that contains it"},
        {"a: &x {b: *x}\n", ErrAliasCycle, "line 1: an alias refers to the map or list that contains it"},
        {"a:\n  b: &x\n    c: [1, {d: *x}]\n", ErrAliasCycle, "line 2: an alias refers to the map or list that contains it"},
        {"a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
         "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
         "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
         ErrTooManyValues, "more than 100000 values once aliases are expanded"},
    };
    for (const auto& c : cases) {
        auto r = ParseSettings(c.text, FileFormat::Yaml);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(core::Is(r.error(), c.want)) << r.error().Message();
        EXPECT_EQ(r.error().Message(), c.message);
    }
    // Aliases that only share a node are expanded into copies.
    auto shared = ParseSettings("s: &s {rootdir: /q}\nstorage: *s\ncleaner: *s\nl: [*s, *s]\n", FileFormat::Yaml);
    ASSERT_TRUE(shared) << shared.error().Message();
    // Because each alias becomes a copy, an override of storage.rootdir changes neither s nor
    // cleaner.
    EXPECT_EQ(json::serialize(*shared),
              R"({"s":{"rootdir":"/q"},"storage":{"rootdir":"/q"},"cleaner":{"rootdir":"/q"},)"
              R"("l":[{"rootdir":"/q"},{"rootdir":"/q"}]})");
}

TEST(Settings, MalformedFilesFail) {
    struct Case {
        const char* text;
        FileFormat format;
        const char* wantPart;
    } cases[] = {
        {"a: [1, 2\n", FileFormat::Yaml, "yaml-cpp: error at line"},
        {"- a\n- b\n", FileFormat::Yaml, "the top level of the file must be a map"},
        {"[1]: x\n", FileFormat::Yaml, "line 1: a map key must be a scalar"},
        {"{\"a\": 1,\n \"b\": }", FileFormat::Json, "line 2, column"},
        {"[1, 2]", FileFormat::Json, "the top level of the file must be an object"},
        {"", FileFormat::Json, "line 1, column 1"},
        {"[a]\nx = \n", FileFormat::Toml, "line 2, column"},
        {"A=\"open\n", FileFormat::Dotenv, "line 1: unterminated quoted value"},
    };
    for (const auto& c : cases) {
        auto r = ParseSettings(c.text, c.format);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().Message().find(c.wantPart), std::string::npos) << r.error().Message();
    }
    // An empty YAML or TOML file is an empty configuration.
    for (auto f : {FileFormat::Yaml, FileFormat::Toml, FileFormat::Dotenv}) {
        auto r = ParseSettings("", f);
        ASSERT_TRUE(r);
        EXPECT_EQ(json::serialize(*r), "{}");
    }
}

TEST(Settings, OverrideNames) {
    EXPECT_EQ(EnvOverrideName({"storage", "rootdir"}), "STORAGE_ROOTDIR");
    EXPECT_EQ(EnvOverrideName({"mta", "exim", "binary"}), "MTA_EXIM_BINARY");
    // A dot inside a key also becomes an underscore, so the variable name alone does not tell
    // whether A_B came from one key or from two.
    EXPECT_EQ(EnvOverrideName({"a.b", "c"}), "A_B_C");
}

TEST(Settings, EnvOverridesOnlyTheKeysTheFileHolds) {
    EnvGuard env;
    // The closing Unset matters as much as the values: a CLEANER_TTLHOURS inherited from the shell
    // that runs the tests would otherwise replace the 24 expected from the file.
    env.Set("STORAGE_ROOTDIR", "/from-env")          // file key: overrides
        .Set("CLEANER_ROOTDIR", "")                  // empty: never overrides
        .Set("MTA_TIMEOUT", "30s")                   // the file lacks the key: no effect
        .Set("MTA_EXIM_BINARY", "/env/exim")         // nested key
        .Set("TESSARIN_PLUGINS", "rate,age")         // a list leaf takes the text
        .Set("SENTRY_DSN", "https://env@dsn/2")      // a null leaf is still a key of the file
        .Set("LOGGER", "not-a-section")              // sections are not leaves
        .Set("UNKNOWN_KEY", "v")                     // unknown keys of the file are kept and overridden
        .Unset("CLEANER_TTLHOURS");
    auto tree = ParseSettings(R"(Storage:
  RootDir: /from-file
cleaner:
  rootdir: /from-file
  ttlhours: 24
mta:
  type: exim
  exim:
    binary: /usr/sbin/exim
tessarin:
  plugins: [whitelist]
sentry:
  dsn:
logger:
  level: info
unknown:
  key: file
)",
                              FileFormat::Yaml);
    ASSERT_TRUE(tree) << tree.error().Message();
    ApplyEnvOverrides(*tree);
    EXPECT_EQ(tree->at("storage").at("rootdir"), json::value("/from-env"));
    EXPECT_EQ(tree->at("unknown").at("key"), json::value("v"));
    EXPECT_TRUE(tree->at("logger").is_object());

    QuarantineConfig c;
    // Succeeds although the tree still holds the section named unknown, so keys without a field in
    // the record are no decoding error.
    ASSERT_TRUE(Decode(*tree, c));
    EXPECT_EQ(c.Storage.RootDir, "/from-env");
    EXPECT_EQ(c.Cleaner.RootDir, "/from-file");
    EXPECT_EQ(c.Cleaner.TTLHours, 24);
    // MTA_TIMEOUT is set to 30s, but overrides start from the leaves of the tree and mta has no
    // timeout there, so the field of the fresh record stays zero.
    EXPECT_EQ(c.MTA.Timeout, 0ns);
    EXPECT_EQ(c.MTA.Exim.Binary, "/env/exim");
    // The override replaced the list by the text "rate,age", and Decode splits that text at the
    // comma.
    EXPECT_EQ(c.Tessarin.Plugins, (std::vector<std::string>{"rate", "age"}));
    EXPECT_EQ(c.Sentry.Dsn, "https://env@dsn/2");
    EXPECT_EQ(c.Logger.Level, "info");
}

TEST(Settings, EnvOverrideValuesAreDecodedLoosely) {
    EnvGuard env;
    env.Set("CLEANER_TTLHOURS", "72").Set("SENTRY_ENABLED", "T").Set("MTA_TIMEOUT", "1m").Set("CLEANER_FACTOR", "2.5");
    auto tree = ParseSettings(R"({"cleaner": {"ttlhours": 24, "factor": 1}, "sentry": {"enabled": false},
                                  "mta": {"timeout": 5000}})",
                              FileFormat::Json);
    ASSERT_TRUE(tree);
    ApplyEnvOverrides(*tree);
    QuarantineConfig c;
    ASSERT_TRUE(Decode(*tree, c));
    // Overrides put text where the file had typed values, and the target field decides how it is
    // read: "T" becomes true, and "2.5" is accepted although the file held the integer 1.
    EXPECT_EQ(c.Cleaner.TTLHours, 72);
    EXPECT_TRUE(c.Sentry.Enabled);
    EXPECT_EQ(c.MTA.Timeout, 1min);
    EXPECT_EQ(c.Cleaner.Factor, 2.5);

    env.Set("CLEANER_TTLHOURS", "72h");
    // Overrides can be applied again to the same tree: the leaf now holds the text "72" from the
    // first pass and is replaced by "72h". Loose decoding still demands a whole integer, so the
    // unit makes it fail, and the error names the key path.
    ApplyEnvOverrides(*tree);
    auto st = Decode(*tree, c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "'cleaner.ttlhours': cannot parse \"72h\" as an integer");
}

}  // namespace
