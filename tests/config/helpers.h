// Shared fixtures of the configuration tests: the scratch folder and file reader of all tests,
// scoped environment variables, and one complete configuration written in each supported format.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/scratch.h"

namespace vq::config::testing {

using vqtest::ReadFile;
using vqtest::ScratchDir;

// Sets (or unsets) variables for one test and puts the previous values back afterwards.
// Variables that the code under test may set (LoadEnvFile) are named with Track().
class EnvGuard {
public:
    // Restores from the newest entry to the oldest, because a name may have been saved more than
    // once. If X was "a" and the test calls Set(X, "1") and then Set(X, "2"), the entries are "a"
    // and "1"; going backwards writes "1" and then "a", while going forwards would leave "1"
    // behind.
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            // The final argument 1 makes setenv overwrite, without which the value set by the test
            // would survive. An entry without a value stands for a variable that did not exist,
            // and it is removed rather than set to an empty text, since programs can tell the two
            // apart.
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    EnvGuard& Set(const std::string& name, const std::string& value) {
        // Has to come before setenv, or the guard would save the new value as the old one.
        Track(name);
        ::setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }
    // Saves the variable first, as Set does, and returns the guard so that calls can be chained. A
    // name that is not set is fine: unsetenv succeeds and the saved entry says that there was
    // nothing to put back.
    EnvGuard& Unset(const std::string& name) {
        Track(name);
        ::unsetenv(name.c_str());
        return *this;
    }
    // Saves the present value without changing it. Call it before the code under test runs,
    // because a call afterwards would record that code's value as the one to restore. Repeated
    // calls for one name are allowed and each adds an entry.
    EnvGuard& Track(const std::string& name) {
        const char* v = ::getenv(name.c_str());
        // The text is copied at once, since the pointer from getenv may become invalid when the
        // environment changes. A null pointer becomes an entry without a value, whereas a variable
        // set to an empty text is kept as an empty text.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        return *this;
    }

private:
    // Name and earlier value in the order of the calls. The order matters to the destructor, so
    // entries must not be sorted or merged into a map that keeps the latest value.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Inside a death-test statement: the service prints to standard output, the death-test
// matcher reads standard error.
inline void StdoutToStderr() { ::dup2(STDERR_FILENO, STDOUT_FILENO); }

// One complete configuration, every field set to a value other than zero where the type allows.
inline QuarantineConfig FullConfig() {
    using namespace std::chrono_literals;
    // The same values are written out again in the YAML, JSON, TOML and dotenv texts of this
    // header, so a change to a field here has to be repeated in all four.
    QuarantineConfig c;
    // These lists fill the fields by position. Reordering fields of the same type in a record
    // would still compile and would put the values in the wrong places.
    c.Logger = {"debug", true, {"stdout", "/var/log/q.log"}};
    // The empty text is the connection suffix of the activity monitor, which the text forms spell
    // out as an empty value too. The two connection limits differ (8 and 2), so a mix-up between
    // them is noticed.
    c.Storage = {"/var/q", "q.db", "_txlock=immediate", "am.db", "", 8, 2};
    c.Server = {"v1", "127.0.0.1:8080", "/run/q.sock", "tok-1", "/etc/q/jwt"};
    // The 90 minutes appear as "1h30m" in the texts. The 48 hours are a number in YAML and a
    // quoted text in JSON, and both must decode to the integer 48.
    c.Cleaner = {"/var/q", 0.75, 90min, 51200, 48, 100, 4h};
    c.Stat = {5min, "https://stat.example", false, "127.0.0.1:11334", "/run/rspamd.sock"};
    c.Environment = {"/etc/srv", "/etc/vrid", "/etc/vridtoken", "/etc/incoming.json", 30min};
    // The enabled flag is spelled differently across the texts: a quoted "true" in YAML, a bare
    // true in JSON and TOML, and 1 in the dotenv form.
    c.Sentry = {true, "https://key@sentry.example/1", false, "prod"};
    c.Notifications = {true, "/run/n.sock", "/usr/bin/n", 45min};
    c.BraskNode = {"https://node.example", "node-token"};
    // The two inner lists are the nested exim and postfix records, each with a single path. The 15
    // seconds are written as 15000000000 nanoseconds in JSON and as "15s" elsewhere.
    c.MTA = {"postfix", 15s, {"/usr/sbin/exim4"}, {"/var/spool/postfix/public/r"}};
    // The outer braces are the record, the inner ones its list. Vectors compare item by item, so
    // the three names must come back in this order, also from the forms that give them as one text
    // separated by commas.
    c.Tessarin = {{"whitelist", "rate", "age"}};
    c.SenderObject = {true};
    // The flags have opposite values, so exchanging them changes the record.
    c.Runtime = {false, true};
    return c;
}

// FullConfig in YAML, keys in mixed case as people write them.
inline const char* kFullYaml = R"(Logger:
  Level: debug
  AddCaller: true
  OutputPaths: [stdout, /var/log/q.log]
storage:
  RootDir: /var/q
  quarantineIndexName: q.db
  quarantineconnsuffix: "_txlock=immediate"
  activitymonitorindexname: am.db
  activitymonitorconnsuffix: ""
  maxconnections: 8
  maxidleconnections: "2"
server:
  apiversion: v1
  address: 127.0.0.1:8080
  socketaddress: /run/q.sock
  rspamdtoken: tok-1
  jwtsecretfile: /etc/q/jwt
cleaner:
  rootdir: /var/q
  factor: 0.75
  interval: 1h30m
  avgmailsizebytes: 51200
  ttlhours: 48
  batchsize: 100
  optimizedbinterval: 4h
stat:
  pushinterval: 5m
  statserver: https://stat.example
  insecure: false
  rspamdctladdress: 127.0.0.1:11334
  rspamdsocketaddress: /run/rspamd.sock
environment:
  serverrecordfile: /etc/srv
  vridfile: /etc/vrid
  vridtokenfile: /etc/vridtoken
  incomingconfigfile: /etc/incoming.json
  checkinterval: 30m
sentry:
  enabled: "true"
  dsn: https://key@sentry.example/1
  debug: false
  environment: prod
notifications:
  enabled: true
  socketpath: /run/n.sock
  scriptpath: /usr/bin/n
  interval: 45m
brasknode:
  url: https://node.example
  token: node-token
MTA:
  Type: postfix
  Timeout: 15s
  Exim:
    Binary: /usr/sbin/exim4
  postfix:
    reinjectsocket: /var/spool/postfix/public/r
tessarin:
  plugins:
    - whitelist
    - rate
    - age
senderobject:
  cacheenabled: true
runtime:
  usehttppprof: false
  useroutercache: 1
)";

// FullConfig in JSON; the timeout is given as nanoseconds and the list as one text.
inline const char* kFullJson = R"({
  "Logger": {"Level": "debug", "AddCaller": true, "OutputPaths": ["stdout", "/var/log/q.log"]},
  "Storage": {"RootDir": "/var/q", "QuarantineIndexName": "q.db", "QuarantineConnSuffix": "_txlock=immediate",
              "ActivityMonitorIndexName": "am.db", "ActivityMonitorConnSuffix": "",
              "MaxConnections": 8, "MaxIdleConnections": 2},
  "Server": {"APIVersion": "v1", "Address": "127.0.0.1:8080", "SocketAddress": "/run/q.sock",
             "RspamdToken": "tok-1", "JWTSecretFile": "/etc/q/jwt"},
  "Cleaner": {"RootDir": "/var/q", "Factor": 0.75, "Interval": "1h30m", "AvgMailSizeBytes": 51200,
              "TTLHours": "48", "BatchSize": 100, "OptimizeDBInterval": "4h"},
  "Stat": {"PushInterval": "5m", "StatServer": "https://stat.example", "Insecure": false,
           "RspamdCtlAddress": "127.0.0.1:11334", "RspamdSocketAddress": "/run/rspamd.sock"},
  "Environment": {"ServerRecordFile": "/etc/srv", "VRIDFile": "/etc/vrid", "VRIDTokenFile": "/etc/vridtoken",
                  "IncomingConfigFile": "/etc/incoming.json", "CheckInterval": "30m"},
  "Sentry": {"Enabled": true, "Dsn": "https://key@sentry.example/1", "Debug": false, "Environment": "prod"},
  "Notifications": {"Enabled": true, "SocketPath": "/run/n.sock", "ScriptPath": "/usr/bin/n", "Interval": "45m"},
  "BraskNode": {"Url": "https://node.example", "Token": "node-token"},
  "MTA": {"Type": "postfix", "Timeout": 15000000000,
          "Exim": {"Binary": "/usr/sbin/exim4"}, "Postfix": {"ReinjectSocket": "/var/spool/postfix/public/r"}},
  "Tessarin": {"Plugins": "whitelist,rate,age"},
  "SenderObject": {"CacheEnabled": true},
  "Runtime": {"UseHttpPprof": false, "UseRouterCache": true}
}
)";

// FullConfig in TOML. Durations are quoted because TOML has no type for them, and the nested
// records are tables of their own, [mta.exim] and [mta.postfix]. TOML keys are case-sensitive, so
// the mixed case of [BraskNode] with Url and Token needs a reader that folds names to lower case
// like the other sections.
inline const char* kFullToml = R"(# the service configuration
[logger]
level = "debug"
addcaller = true
outputpaths = ["stdout", "/var/log/q.log"]

[storage]
rootdir = "/var/q"
quarantineindexname = "q.db"
quarantineconnsuffix = "_txlock=immediate"
activitymonitorindexname = "am.db"
activitymonitorconnsuffix = ""
maxconnections = 8
maxidleconnections = 2

[server]
apiversion = "v1"
address = "127.0.0.1:8080"
socketaddress = "/run/q.sock"
rspamdtoken = "tok-1"
jwtsecretfile = "/etc/q/jwt"

[cleaner]
rootdir = "/var/q"
factor = 0.75
interval = "1h30m"
avgmailsizebytes = 51200
ttlhours = 48
batchsize = 100
optimizedbinterval = "4h"

[stat]
pushinterval = "5m"
statserver = "https://stat.example"
insecure = false
rspamdctladdress = "127.0.0.1:11334"
rspamdsocketaddress = "/run/rspamd.sock"

[environment]
serverrecordfile = "/etc/srv"
vridfile = "/etc/vrid"
vridtokenfile = "/etc/vridtoken"
incomingconfigfile = "/etc/incoming.json"
checkinterval = "30m"

[sentry]
enabled = true
dsn = "https://key@sentry.example/1"
debug = false
environment = "prod"

[notifications]
enabled = true
socketpath = "/run/n.sock"
scriptpath = "/usr/bin/n"
interval = "45m"

[BraskNode]
Url = "https://node.example"
Token = "node-token"

[mta]
type = "postfix"
timeout = "15s"

[mta.exim]
binary = "/usr/sbin/exim4"

[mta.postfix]
reinjectsocket = "/var/spool/postfix/public/r"

[tessarin]
plugins = ["whitelist", "rate", "age"]

[senderobject]
cacheenabled = true

[runtime]
usehttppprof = false
useroutercache = true
)";

// FullConfig as a dotenv configuration file, both key spellings mixed.
inline const char* kFullDotenv = R"(# the service configuration
LOGGER_LEVEL=debug
LOGGER_ADDCALLER=true
LOGGER_OUTPUTPATHS=stdout,/var/log/q.log
storage.rootdir=/var/q
storage.quarantineindexname=q.db
STORAGE_QUARANTINECONNSUFFIX=_txlock=immediate
STORAGE_ACTIVITYMONITORINDEXNAME=am.db
STORAGE_ACTIVITYMONITORCONNSUFFIX=
STORAGE_MAXCONNECTIONS=8
STORAGE_MAXIDLECONNECTIONS=2

SERVER_APIVERSION=v1
SERVER_ADDRESS=127.0.0.1:8080
SERVER_SOCKETADDRESS=/run/q.sock
SERVER_RSPAMDTOKEN="tok-1"
SERVER_JWTSECRETFILE=/etc/q/jwt
CLEANER_ROOTDIR=/var/q
CLEANER_FACTOR=0.75
CLEANER_INTERVAL=1h30m
CLEANER_AVGMAILSIZEBYTES=51200
CLEANER_TTLHOURS=48
CLEANER_BATCHSIZE=100
CLEANER_OPTIMIZEDBINTERVAL=4h
STAT_PUSHINTERVAL=5m
STAT_STATSERVER=https://stat.example
STAT_INSECURE=false
STAT_RSPAMDCTLADDRESS=127.0.0.1:11334
STAT_RSPAMDSOCKETADDRESS=/run/rspamd.sock
ENVIRONMENT_SERVERRECORDFILE=/etc/srv
ENVIRONMENT_VRIDFILE=/etc/vrid
ENVIRONMENT_VRIDTOKENFILE=/etc/vridtoken
ENVIRONMENT_INCOMINGCONFIGFILE=/etc/incoming.json
ENVIRONMENT_CHECKINTERVAL=30m
SENTRY_ENABLED=1
SENTRY_DSN='https://key@sentry.example/1'
SENTRY_DEBUG=false
SENTRY_ENVIRONMENT=prod
export NOTIFICATIONS_ENABLED=true
NOTIFICATIONS_SOCKETPATH=/run/n.sock
NOTIFICATIONS_SCRIPTPATH=/usr/bin/n
NOTIFICATIONS_INTERVAL=45m   # every three quarters of an hour
BraskNode_Url=https://node.example
BRASKNODE_TOKEN=node-token
MTA_TYPE=postfix
MTA_TIMEOUT=15s
MTA_EXIM_BINARY=/usr/sbin/exim4
mta.postfix.reinjectsocket=/var/spool/postfix/public/r
TESSARIN_PLUGINS=whitelist,rate,age
SENDEROBJECT_CACHEENABLED=true
RUNTIME_USEHTTPPPROF=false
RUNTIME_USEROUTERCACHE=true
)";

// A small configuration that passes every rule; the starting point of the start-up tests.
inline const char* kValidYaml = R"(storage:
  rootdir: /var/q
cleaner:
  rootdir: /var/q
  ttlhours: 24
)";

}  // namespace vq::config::testing
