/*
 * Checks that a settings tree dumped as YAML, JSON or dotenv text either reads back as the same
 * record or is refused with an error that names the key, and that a dump on disk replaces its
 * target whole. The first tests call EncodeSettings on trees built in memory and pass the text on
 * to ParseSettings and Decode. The DumpFile tests call DumpConfig, which takes no tree: it writes
 * the effective settings held by the process, so initConfig or SetEffectiveSettings has to run
 * before it. Disk errors are injected through the file operations object that DumpConfig is given.
 */
#include "config/dump.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/decode.h"
#include "config/dotenv.h"
#include "config/settings.h"
#include "helpers.h"
#include "support/fault_fs.h"

using namespace vq;
using namespace vq::config;
using namespace vq::config::testing;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Sections and keys stand out of alphabetical order, so both tests that share the tree can see the
// sorting. The escapes in the token are JSON's, since a raw string leaves them alone: after
// json::parse the token holds a blank, a hash, both kinds of quotes, one backslash and a real
// newline.
const char* kSmallTree = R"({
    "storage": {"rootdir": "/var/q"},
    "mta": {"type": "exim", "timeout": 1500000000, "exim": {"binary": "/usr/sbin/exim"}, "postfix": {}},
    "tessarin": {"plugins": ["whitelist", "rate"]},
    "server": {"rspamdtoken": "a b#c\"d'e\\f\ng"},
    "logger": {"outputpaths": [], "level": null},
    "cleaner": {"factor": 0.5, "ttlhours": 24, "interval": "1h"},
    "sentry": {"enabled": true}
})";

// Comparing the whole text pins the final newline as well. Map keys are sorted at each level, but
// list items keep their order, so "whitelist" stays before "rate". Empty containers stay on one
// line, and the timeout remains the plain number of nanoseconds.
TEST(Dump, JsonIsIndentedByTwoSpacesWithSortedKeys) {
    auto out = EncodeSettings(json::parse(kSmallTree), "json");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, R"({
  "cleaner": {
    "factor": 0.5,
    "interval": "1h",
    "ttlhours": 24
  },
  "logger": {
    "level": null,
    "outputpaths": []
  },
  "mta": {
    "exim": {
      "binary": "/usr/sbin/exim"
    },
    "postfix": {},
    "timeout": 1500000000,
    "type": "exim"
  },
  "sentry": {
    "enabled": true
  },
  "server": {
    "rspamdtoken": "a b#c\"d'e\\f\ng"
  },
  "storage": {
    "rootdir": "/var/q"
  },
  "tessarin": {
    "plugins": [
      "whitelist",
      "rate"
    ]
  }
}
)");
}

// A name is the key's path in upper case joined with "_", so mta.exim.binary becomes
// MTA_EXIM_BINARY. The empty map mta.postfix has no line, like the null level. Of all the values
// just the token needs quotes, because of its blank, hash, quotes, backslash and newline; the
// timeout of 1500000000 nanoseconds is 1.5 seconds.
TEST(Dump, EnvHasOneSortedLinePerSetting) {
    auto out = EncodeSettings(json::parse(kSmallTree), "env");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out,
              "CLEANER_FACTOR=0.5\n"
              "CLEANER_INTERVAL=1h\n"
              "CLEANER_TTLHOURS=24\n"
              "LOGGER_OUTPUTPATHS=\n"  // the empty list; the null level has no line
              "MTA_EXIM_BINARY=/usr/sbin/exim\n"
              "MTA_TIMEOUT=1.5s\n"  // nanoseconds as a duration text, which reads back
              "MTA_TYPE=exim\n"
              "SENTRY_ENABLED=true\n"
              "SERVER_RSPAMDTOKEN=\"a b#c\\\"d'e\\\\f\\ng\"\n"
              "STORAGE_ROOTDIR=/var/q\n"
              "TESSARIN_PLUGINS=whitelist,rate\n");
}

TEST(Dump, YamlQuotesTextsThatWouldReadBackAsOtherTypes) {
    // The texts t, n, nul, tilde, e and f would each be taken for a boolean, number, null or
    // nothing if written plain, while "10s" can be read as nothing but text. The real number,
    // boolean and null beside them must stay unquoted.
    auto tree = json::parse(R"({"a": {"t": "true", "n": "123", "nul": "null", "tilde": "~", "e": "", "f": "1.5",
                                      "plain": "10s", "num": 123, "flt": 2.0, "b": false, "z": null, "l": [], "m": {}}})");
    auto out = EncodeSettings(tree, "yaml");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_NE(out->find("t: \"true\""), std::string::npos) << *out;
    EXPECT_NE(out->find("n: \"123\""), std::string::npos) << *out;
    EXPECT_NE(out->find("plain: 10s"), std::string::npos) << *out;
    auto back = ParseSettings(*out, FileFormat::Yaml);
    ASSERT_TRUE(back) << back.error().Message();
    // Boost.JSON compares the kind along with the content, so the text "123" coming back as the
    // number 123 fails here, and so does the float 2.0 coming back as an integer.
    EXPECT_EQ(*back, tree) << *out;
    EXPECT_EQ(*EncodeSettings(tree, "yml"), *out);
}

TEST(Dump, EveryFormatReadsBackToTheSameRecord) {
    // The full configuration with texts that need care in each format.
    auto parsed = ParseSettings(kFullJson, FileFormat::Json);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    json::value tree = *parsed;
    auto& o = tree.as_object();
    // Blanks at either end are lost by a reader that trims plain values, so each form has to
    // protect them.
    o["storage"].as_object()["rootdir"] = "  /lead and trail  ";
    o["cleaner"].as_object()["rootdir"] = "  /lead and trail  ";
    o["server"].as_object()["rspamdtoken"] = "tok#1 \"q\" 'single' back\\slash\nnew\r\tline";
    // The next values are texts that look like something else: a boolean, a number, an assignment,
    // nothing at all, a comment, a null. Each belongs to a text field and must still be text after
    // the trip.
    o["server"].as_object()["address"] = "true";
    o["server"].as_object()["apiversion"] = "123";
    o["server"].as_object()["socketaddress"] = "=a=b";
    o["brasknode"].as_object()["token"] = "";
    o["sentry"].as_object()["dsn"] = "#only-comment";
    o["stat"].as_object()["statserver"] = "null";
    o["logger"].as_object()["level"] = "~";
    o["notifications"].as_object()["scriptpath"] = "ünïcode/路径";
    o["environment"].as_object()["vridfile"] = "$HOME/x";
    o["cleaner"].as_object()["interval"] = 1;            // 1 ns
    o["environment"].as_object()["checkinterval"] = 2.5e9;  // a float number of nanoseconds
    o["cleaner"].as_object()["factor"] = 1e-7;
    // 9223372036854775807 has more digits than a double can hold, so a dump or a reader that
    // passed integers through floating point would change it.
    o["cleaner"].as_object()["avgmailsizebytes"] = INT64_MAX;
    // No item holds a comma: the env form joins items with "," and refuses such a list, which
    // RefusesWhatItsFormatCannotWriteBack covers.
    o["tessarin"].as_object()["plugins"] = json::array{"a b", " c", "#d", "e\"f"};

    // The reference record is decoded from the tree itself. Records are compared rather than trees
    // because the env form turns every value into text and durations into another spelling, which
    // Decode brings back to equal fields. Checking the plugins here makes sure that the awkward
    // items reached the record before any dump is judged against it.
    QuarantineConfig want;
    ASSERT_TRUE(Decode(tree, want));
    ASSERT_EQ(want.Tessarin.Plugins, (std::vector<std::string>{"a b", " c", "#d", "e\"f"}));

    struct Case {
        const char* ext;
        FileFormat format;
    } cases[] = {{"yaml", FileFormat::Yaml}, {"json", FileFormat::Json}, {"env", FileFormat::Dotenv}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        auto text = EncodeSettings(tree, c.ext);
        ASSERT_TRUE(text) << text.error().Message();
        auto back = ParseSettings(*text, c.format);
        ASSERT_TRUE(back) << back.error().Message() << "\n" << *text;
        QuarantineConfig got;
        auto st = Decode(*back, got);
        ASSERT_TRUE(st) << st.error().Message() << "\n" << *text;
        EXPECT_EQ(got, want) << *text;
        EXPECT_EQ(got.Server.RspamdToken, want.Server.RspamdToken);
        EXPECT_EQ(got.Storage.RootDir, "  /lead and trail  ");
    }

    // The env dump also loads into the process environment with the same texts.
    auto envText = EncodeSettings(tree, "env");
    // ParseDotenv gives the bare names and texts, without the mapping to keys that ParseSettings
    // adds, so this shows what a process would find in its environment.
    auto entries = ParseDotenv(*envText);
    ASSERT_TRUE(entries);
    std::map<std::string, std::string> vars(entries->begin(), entries->end());
    EXPECT_EQ(vars["SERVER_RSPAMDTOKEN"], "tok#1 \"q\" 'single' back\\slash\nnew\r\tline");
    EXPECT_EQ(vars["SENTRY_DSN"], "#only-comment");
    EXPECT_EQ(vars["BRASKNODE_TOKEN"], "");
    // Numbers of nanoseconds come out as duration texts: 1 gives "1ns", 2.5e9 gives "2.5s", and
    // the 15000000000 in kFullJson gives "15s".
    EXPECT_EQ(vars["CLEANER_INTERVAL"], "1ns");
    EXPECT_EQ(vars["ENVIRONMENT_CHECKINTERVAL"], "2.5s");
    EXPECT_EQ(vars["MTA_TIMEOUT"], "15s");
}

// A dump that would read back differently has to fail instead of being written. Each row checks
// the identity of the error and the complete message, which is built from the format, the dotted
// key path and the reason; bytes of a key that are not UTF-8 are shown as \xff escapes.
TEST(Dump, RefusesWhatItsFormatCannotWriteBack) {
    struct Case {
        const char* tree;  // JSON, or YAML when it starts with "yaml:"
        const char* ext;
        const core::Error& want;
        const char* message;
    } cases[] = {
        // env: items joined with "," and split at every "," on reading.
        {R"({"tessarin": {"plugins": ["a,b", "c"]}})", "env", ErrListItem,
         "env: key \"tessarin.plugins\": a list item holding \",\" would read back as several"},
        {R"({"logger": {"outputpaths": [""]}})", "env", ErrListItem,
         "env: key \"logger.outputpaths\": a list of one empty text would read back as an empty list"},
        {R"({"x": {"l": [[1], 2]}})", "env", ErrListItem, "env: key \"x.l\": a list holding maps or lists cannot be one text"},
        // env: names are split at "_" and "." on reading.
        {R"({"sentry_dsn": "x"})", "env", ErrNotAName, "env: key \"sentry_dsn\" cannot be written as a variable name"},
        {R"({"mta": {"exim.binary": "/b"}})", "env", ErrNotAName,
         "env: key \"mta.exim.binary\" cannot be written as a variable name"},
        {R"({"storage": {"": "x"}})", "env", ErrNotAName, "env: key \"storage.\" cannot be written as a variable name"},
        {R"({"a b": {"c": 1}})", "env", ErrNotAName, "env: key \"a b.c\" cannot be written as a variable name"},
        // A kind that the key never takes does not decode; as text it would.
        {R"({"server": {"address": true}})", "env", ErrKindNotTaken,
         "env: key \"server.address\": expected a text, got a boolean"},
        {R"({"storage": {"rootdir": {}}})", "env", ErrKindNotTaken, "env: key \"storage.rootdir\": expected a text, got a map"},
        {R"({"mta": {"timeout": ["1s"]}})", "env", ErrKindNotTaken, "env: key \"mta.timeout\": expected a duration, got a list"},
        {R"({"tessarin": {"plugins": [true]}})", "env", ErrKindNotTaken,
         "env: key \"tessarin.plugins\": expected a list of texts, got a boolean in it"},
        {R"({"sentry": {"enabled": 1.0}})", "json", ErrKindNotTaken,
         "json: key \"sentry.enabled\": expected a boolean, got a number"},
        // Texts that are not UTF-8: the JSON reader refuses them, the YAML emitter replaces them.
        {"yaml:storage:\n  rootdir: \"/q\xff\"\n", "json", ErrNotUtf8, "json: key \"storage.rootdir\": text is not valid UTF-8"},
        {"yaml:storage:\n  rootdir: \"/q\xff\"\n", "yaml", ErrNotUtf8, "yaml: key \"storage.rootdir\": text is not valid UTF-8"},
        {"yaml:tessarin:\n  plugins: [ok, \"\xc3\"]\n", "yaml", ErrNotUtf8, "yaml: key \"tessarin.plugins\": text is not valid UTF-8"},
        {"yaml:\"\xff\xfe\": 1\n", "yaml", ErrNotUtf8, "yaml: key \"\\xff\\xfe\": text is not valid UTF-8"},
        {"yaml:\"\xff\xfe\": 1\n", "json", ErrNotUtf8, "json: key \"\\xff\\xfe\": text is not valid UTF-8"},
        {"yaml:a:\n  b: [1, .nan]\n", "json", ErrNotFinite, "json: key \"a.b\": unsupported value: NaN"},
    };
    for (const auto& c : cases) {
        std::string_view text = c.tree;
        SCOPED_TRACE(std::string(text) + " as " + c.ext);
        json::value tree;
        // JSON text cannot carry NaN, and its reader refuses broken UTF-8, so these trees come in
        // through the YAML reader. The substr(5) cuts off the five characters of "yaml:" and
        // leaves the document.
        if (text.starts_with("yaml:")) {
            auto parsed = ParseSettings(text.substr(5), FileFormat::Yaml);
            ASSERT_TRUE(parsed) << parsed.error().Message();
            tree = *parsed;
        } else {
            tree = json::parse(text);
        }
        auto out = EncodeSettings(tree, c.ext);
        ASSERT_FALSE(out) << *out;
        EXPECT_TRUE(core::Is(out.error(), c.want)) << out.error().Message();
        EXPECT_EQ(out.error().Message(), c.message);
    }
}

TEST(Dump, WritesBackWhatItUsedToChange) {
    // Each tree read back as another record, or not at all, before; now its dump reads back.
    struct Case {
        // The tree starts as YAML for every row, since that reader accepts the odd floats and
        // bytes. The written part ends with a newline, so a value followed by further digits does
        // not match. For 4.611686018427388e18, which is 2^62, the shortest digits padded with
        // zeros would give 4611686018427388000, which is 96 too many.
        const char* yaml;
        const char* ext;
        const char* written;  // a part of the dump
    } cases[] = {
        // The shortest digits of a float past 2^53 are not its value.
        {"cleaner:\n  ttlhours: 4.611686018427388e18\n", "json", "\"ttlhours\": 4611686018427387904\n"},
        {"cleaner:\n  ttlhours: 4.611686018427388e18\n", "env", "CLEANER_TTLHOURS=4611686018427387904\n"},
        {"mta:\n  timeout: 4.611686018427388e18\n", "json", "\"timeout\": 4611686018427387904\n"},
        // "-0" reads back as the integer 0, which dumps as "0".
        {"cleaner:\n  factor: -0.0\n", "json", "\"factor\": -0.0\n"},
        // Texts that are not UTF-8 are kept by the env form.
        {"storage:\n  rootdir: \"/q\xff\xfe\"\n", "env", "STORAGE_ROOTDIR=/q\xff\xfe\n"},
        // The JSON reader took these digits to the next float but one.
        {"cleaner:\n  factor: 2.0000000000000003e66\n", "json", "\"factor\": 2.0000000000000003E66\n"},
        // A plain text ending in a carriage return lost it, with the newline, to the line's end.
        {"storage:\n  rootdir: \"/q\\r\"\n", "yaml", "rootdir: \"/q\\r\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.yaml) + " as " + c.ext);
        auto tree = ParseSettings(c.yaml, FileFormat::Yaml);
        ASSERT_TRUE(tree) << tree.error().Message();
        QuarantineConfig want;
        ASSERT_TRUE(Decode(*tree, want));
        auto out = EncodeSettings(*tree, c.ext);
        ASSERT_TRUE(out) << out.error().Message();
        EXPECT_NE(out->find(c.written), std::string::npos) << *out;
        auto back = ParseSettings(*out, *FormatForExtension(c.ext));
        ASSERT_TRUE(back) << back.error().Message();
        QuarantineConfig got;
        ASSERT_TRUE(Decode(*back, got));
        EXPECT_EQ(got, want);
        // Floating-point comparison holds -0.0 and 0.0 equal, so the record comparison above
        // cannot notice a lost sign.
        EXPECT_EQ(std::signbit(got.Cleaner.Factor), std::signbit(want.Cleaner.Factor));
        // Encoding what was read back must give the identical text, which shows that the dump
        // settles after one pass.
        EXPECT_EQ(*EncodeSettings(*back, c.ext), *out);  // and a second dump is the same text
    }
    // A key of 300 control characters is 1202 characters once quoted and escaped, past what the
    // reader takes as a key without "? ".
    json::value longKey = json::object{{std::string(300, '\x01'), 1}, {std::string(1022, 'k'), 2}};
    auto yaml = EncodeSettings(longKey, "yaml");
    ASSERT_TRUE(yaml) << yaml.error().Message();
    // With a start position of 0, rfind can match at the beginning alone, so this is a prefix
    // test. The key of control characters sorts before the one of letters and therefore opens the
    // dump.
    EXPECT_EQ(yaml->rfind("? \"\\x01", 0), 0u) << *yaml;
    EXPECT_NE(yaml->find("\n" + std::string(1022, 'k') + ": 2\n"), std::string::npos) << *yaml;  // as before
    auto yamlBack = ParseSettings(*yaml, FileFormat::Yaml);
    ASSERT_TRUE(yamlBack) << yamlBack.error().Message();
    EXPECT_EQ(*yamlBack, longKey);

    // Below 2^53 the digits are the value, and whole floats keep the form that they had.
    auto out = EncodeSettings(json::parse(R"({"cleaner": {"ttlhours": 48.0, "factor": 2.0}})"), "json");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "{\n  \"cleaner\": {\n    \"factor\": 2,\n    \"ttlhours\": 48\n  }\n}\n");
}

TEST(Dump, UnsupportedExtensions) {
    for (const char* ext : {"yaml", "yml", "json", "env"}) EXPECT_TRUE(IsSupportedDumpExtension(ext)) << ext;
    // The match is exact: upper case, a leading dot and the longer word "dotenv" are all refused.
    // The empty object encodes in any supported format, so the extension is the one possible cause
    // of the failure.
    for (const char* ext : {"toml", "YAML", "Json", "dotenv", "", ".json"}) {
        EXPECT_FALSE(IsSupportedDumpExtension(ext)) << ext;
        EXPECT_FALSE(EncodeSettings(json::object(), ext)) << ext;
    }
}

TEST(Dump, JsonRefusesNumbersItCannotHold) {
    // YAML spells infinity as .inf, while JSON has no literal for it, so the value parses but
    // cannot be dumped.
    auto tree = ParseSettings("a: .inf\n", FileFormat::Yaml);
    ASSERT_TRUE(tree);
    auto out = EncodeSettings(*tree, "json");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "json: key \"a\": unsupported value: +Inf");
}

class DumpFile : public ::testing::Test {
protected:
    // With a umask of 0 the system removes no permission bits from new files, so a mode of 0600
    // seen later was set by the code under test. The umask belongs to the whole process, hence the
    // restore in TearDown.
    void SetUp() override { oldMask = ::umask(0); }
    void TearDown() override { ::umask(oldMask); }
    mode_t oldMask = 0;
    ScratchDir dir;
};

TEST_F(DumpFile, WritesTheEffectiveSettingsOwnerOnly) {
    EnvGuard env;
    // Clears what the runner may have set. CLEANER_ROOTDIR and MTA_TIMEOUT are saved a second time
    // by the Set calls that follow; the guard restores backwards and so ends with the runner's
    // values.
    for (const char* n : {"CLEANER_ROOTDIR", "CLEANER_TTLHOURS", "MTA_TYPE", "MTA_TIMEOUT"}) env.Unset(n);
    env.Set("STORAGE_ROOTDIR", "/over").Set("CLEANER_ROOTDIR", "/over").Set("MTA_TIMEOUT", "1m");
    // The file has no mta section, so MTA_TIMEOUT finds no key to override. Equal roots and 24
    // hours satisfy checkRequired; a failed rule would end the whole test process.
    auto cfg = dir.write("q.yaml", "Storage:\n  RootDir: /file\nCleaner:\n  RootDir: /file\n  TTLHours: 24\n"
                                    "Unknown:\n  Key: kept\n");
    ::testing::internal::CaptureStdout();
    initConfig(cfg, "");
    ::testing::internal::GetCapturedStdout();
    // The default did reach the record. Its absence from the dump below shows that the dump is
    // made from the settings tree and not from the record.
    ASSERT_EQ(Instance().MTA.Type, "exim");

    auto path = dir / "quarantine.json";
    ASSERT_TRUE(DumpConfig(*vq::helpers::SystemFileOps(), path, "json"));
    // File keys in lower case with the overrides; neither checkRequired's defaults nor the
    // variable for a key that the file lacks appear.
    EXPECT_EQ(ReadFile(path), R"({
  "cleaner": {
    "rootdir": "/over",
    "ttlhours": 24
  },
  "storage": {
    "rootdir": "/over"
  },
  "unknown": {
    "key": "kept"
  }
}
)");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permission bits together with setuid,
    // setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto envPath = dir / "quarantine.env";
    ASSERT_TRUE(DumpConfig(*vq::helpers::SystemFileOps(), envPath, "env"));
    EXPECT_EQ(ReadFile(envPath), "CLEANER_ROOTDIR=/over\nCLEANER_TTLHOURS=24\nSTORAGE_ROOTDIR=/over\nUNKNOWN_KEY=kept\n");
}

TEST_F(DumpFile, ReplacesAnExistingFileWithAnOwnerOnlyOne) {
    // The old content is far longer than the new dump, so an overwrite in place without truncation
    // would leave a tail of x. The mode 0644 set next must not carry over to the new file.
    auto path = dir.write("q.json", std::string(10000, 'x'));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    SetEffectiveSettings(json::parse(R"({"server": {"rspamdtoken": "secret"}})"));
    ASSERT_TRUE(DumpConfig(*vq::helpers::SystemFileOps(), path, "json"));
    EXPECT_EQ(ReadFile(path), "{\n  \"server\": {\n    \"rspamdtoken\": \"secret\"\n  }\n}\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The scratch folder holds just the target, so a count of one means that no temporary file
    // stayed beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "a temporary file was left";
}

TEST_F(DumpFile, AFailedWriteLeavesTheOldFileWhole) {
    SetEffectiveSettings(json::parse(R"({"server": {"rspamdtoken": "secret"}})"));
    struct Case {
        const char* name;
        vqtest::FaultFs::Op op;
        int err;
        std::string message;  // after the path
    } cases[] = {
        {"full disk at the sync", vqtest::FaultFs::Op::Fsync, ENOSPC, "sync "},
        {"rename refused", vqtest::FaultFs::Op::Rename, EIO, "rename "},
        {"owner and group cannot be given", vqtest::FaultFs::Op::Fchown, EPERM, "chown "},
    };
    for (const auto& c : cases) {
        auto path = dir.write("q.json", "old settings");
        // A new object for each row keeps the fault of one row out of the next.
        vqtest::FaultFs fs;
        fs.Inject(c.op, c.err, c.op == vqtest::FaultFs::Op::Fsync ? vqtest::FaultFs::OnFile() : vqtest::FaultFs::When{});
        auto st = DumpConfig(fs, path, "json");
        ASSERT_FALSE(st) << c.name;
        // The error names the step and the target path, not a temporary name. The system's own
        // text after the colon is left open.
        EXPECT_EQ(st.error().Message().rfind(c.message + path + ": ", 0), 0u) << c.name << ": " << st.error().Message();
        EXPECT_EQ(ReadFile(path), "old settings") << c.name;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.name << ": temporary file left";
    }
}

// The dump replaced may be the service user's: the new one keeps its owner and group.
TEST_F(DumpFile, AReplacedFileKeepsItsOwnerAndGroup) {
    // Giving a file to another uid needs privileges, so the test is skipped for ordinary users.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to own files as another uid";
    SetEffectiveSettings(json::parse(R"({"server": {"rspamdtoken": "secret"}})"));
    auto path = dir.write("q.json", "old settings");
    // The uid and gid differ from each other, so swapping them would show. Ownership is kept
    // across the replacement, but the mode is not: 0640 becomes 0600.
    ASSERT_EQ(::chown(path.c_str(), 65532, 65533), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(DumpConfig(*vq::helpers::SystemFileOps(), path, "json"));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65532u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(path), "{\n  \"server\": {\n    \"rspamdtoken\": \"secret\"\n  }\n}\n");

    // A new dump is the writer's own.
    auto fresh = dir / "new.json";
    ASSERT_TRUE(DumpConfig(*vq::helpers::SystemFileOps(), fresh, "json"));
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(DumpFile, RefusesASymbolicLinkAtTheTarget) {
    SetEffectiveSettings(json::parse(R"({"server": {"rspamdtoken": "secret"}})"));
    auto victim = dir.write("victim", "keep me");
    auto link = dir / "q.yaml";
    // A refusal has to leave both ends alone: the link's target keeps its content, which is
    // checked after the error.
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    auto st = DumpConfig(*vq::helpers::SystemFileOps(), link, "yaml");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "open " + link + ": refusing to write through a symbolic link");
    EXPECT_EQ(ReadFile(victim), "keep me");

    // A dangling link would otherwise create its target.
    auto dangling = dir / "d.env";
    auto notThere = dir / "created-through-link";
    ASSERT_EQ(::symlink(notThere.c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(DumpConfig(*vq::helpers::SystemFileOps(), dangling, "env"));
    EXPECT_NE(::access(notThere.c_str(), F_OK), 0);
}

TEST_F(DumpFile, ErrorsNameThePath) {
    SetEffectiveSettings(json::object());
    // The parent folder does not exist, so the open fails. The message carries the path that the
    // caller asked for.
    auto path = dir / "missing-dir/q.json";
    auto st = DumpConfig(*vq::helpers::SystemFileOps(), path, "json");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "open " + path + ": No such file or directory");
    // An unknown extension is refused with a message about the extension itself, without the
    // "open" prefix.
    st = DumpConfig(*vq::helpers::SystemFileOps(), dir / "q.toml", "toml");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "'toml' is unsupported extension for the config file");
}

}  // namespace
