// The settings loader's steps: file variants, readers by ending, environment, defaults, checks.
#include "commons/config/configurator.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/config/fixture.hpp"

namespace gw::configurator {

// Lets the tests call two steps of Configurator by themselves. Each call builds a new Configurator
// from the given Config, so a change to the Config counts at the next call. The type stands
// outside the unnamed namespace, so other files can name it.
struct ConfiguratorTestPeer {
    static std::vector<std::string> files(Config& c, const std::vector<std::string>& in) {
        return Configurator(c).getConfigurationFiles(in);
    }

    static std::string prefix(Config& c) { return Configurator(c).getENVPrefix(); }
};

namespace {

using test::EnvGuard;
using test::TempDir;

struct Leaf {
    std::string Name;
    std::uint8_t Port{};
};
// Registers the fields with their annotations. A Port still zero after files and variables becomes
// 5, which the tests check in a nested record and in list elements.
GW_RECORD(Leaf, GW_FIELD(Leaf, Name, ""), GW_FIELD(Leaf, Port, R"(default:"5")"))

struct HostPart {
    std::string Host;
};
GW_RECORD(HostPart, GW_FIELD(HostPart, Host, ""))

struct ZonePart {
    std::string Zone;
};
GW_RECORD(ZonePart, GW_FIELD(ZonePart, Zone, ""))

struct Rec {
    std::string Addr;
    bool Tls{};
    std::uint8_t Small{};
    std::int64_t Big{};
    std::string Special;
    std::string Strict;
    std::string Loose;
    Leaf Server;
    HostPart Named;  // embedded
    ZonePart Anon;   // embedded, anonymous
    std::vector<Leaf> Items;
    std::vector<std::string> Tags;
};
// The fields cover one rule each: Special has a variable name of its own, Strict pairs "required"
// with a default, Loose spells the flag with a capital letter, Named and Anon differ only in the
// anonymous annotation, and Big has neither default nor annotation, so it shows plainly which file
// was read last.
GW_RECORD(Rec, GW_FIELD(Rec, Addr, R"(json:"addr")"), GW_FIELD(Rec, Tls, R"(default:"false")"),
          GW_FIELD(Rec, Small, R"(default:"7")"), GW_FIELD(Rec, Big, ""),
          GW_FIELD(Rec, Special, R"(env:"MY_SPECIAL")"),
          GW_FIELD(Rec, Strict, R"(required:"true" default:"given")"),
          GW_FIELD(Rec, Loose, R"(required:"True")"), GW_FIELD(Rec, Server, R"(json:"server")"),
          GW_EMBED(Rec, Named, ""), GW_EMBED(Rec, Anon, R"(anonymous:"true")"),
          GW_FIELD(Rec, Items, ""), GW_FIELD(Rec, Tags, ""))

struct Required {
    std::string Addr;
    Leaf Inner;
};
// Addr has no default, so a load fails unless a file, a variable or the caller fills it. Inner has
// nothing required, so it may be emptied.
GW_RECORD(Required, GW_FIELD(Required, Addr, R"(required:"true")"), GW_FIELD(Required, Inner, ""))

struct LeafRequired {
    std::string Name;
};
// The required field sits one level down in Holder, which shows that the check reaches into nested
// records.
GW_RECORD(LeafRequired, GW_FIELD(LeafRequired, Name, R"(required:"true")"))

struct Holder {
    LeafRequired Part;
};
GW_RECORD(Holder, GW_FIELD(Holder, Part, ""))

// Runs `fn` with standard output captured; gives what it wrote.
template <class F>
std::string captureStdout(F&& fn) {
    ::testing::internal::CaptureStdout();
    // GoogleTest allows one capture of standard output at a time, so `fn` must not start another.
    fn();
    return ::testing::internal::GetCapturedStdout();
}

class Loader : public ::testing::Test {
  protected:
    EnvGuard env;
    TempDir dir;
};

// Checks how the name of a variant file is formed, and that only a regular file, or a link to one,
// is accepted as the variant.
TEST_F(Loader, VariantPathsAndMissingVariant) {
    struct Row {
        std::string file;  // relative to the temp dir
        std::string name;
        std::string create;  // the file to create, or ""
        bool dirInstead;     // create it as a directory
        std::string want;    // the variant's path, or "" for the error
    };

    // The variant's name goes in before the last ending: "x.tar.gz" with "prod" gives
    // "x.tar.prod.gz". A dot in a directory name is no ending, so "a.b/settings" gets its variant
    // at the very end. In ".hidden" the whole name counts as the ending, which gives
    // ".dev.hidden".
    const std::vector<Row> rows = {
        {"config.json", "development", "config.development.json", false, "config.development.json"},
        {"config.json", "example", "config.example.json", false, "config.example.json"},
        {"settings", "development", "settings.development", false, "settings.development"},
        {"a.b/settings", "test", "a.b/settings.test", false, "a.b/settings.test"},
        {"x.tar.gz", "prod", "x.tar.prod.gz", false, "x.tar.prod.gz"},
        {".hidden", "dev", ".dev.hidden", false, ".dev.hidden"},
        {"config.json", "development", "", false, ""},
        {"config.json", "development", "config.development.json", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file + " / " + row.name);
        // Each row needs an empty directory: the last two expect a failure for
        // "config.development.json", which the first row creates.
        TempDir d;
        if (!row.create.empty()) {
            row.dirInstead ? d.Mkdir(row.create) : d.Write(row.create, "{}");
        }
        auto got = getConfigurationFileWithENVPrefix(d.Path(row.file), row.name);
        // Two rows want the error: one creates no file, and the other puts a directory under the
        // variant's exact name, so a name that merely exists is not enough.
        if (row.want.empty()) {
            ASSERT_FALSE(got.has_value());
            // The error names the file asked for, not the candidate.
            EXPECT_EQ(got.error().Error(), "failed to find file " + d.Path(row.file));
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, d.Path(row.want));
        }
    }
    // A symbolic link to a regular file counts; one to nothing does not.
    dir.Write("real.json", "{}");
    std::filesystem::create_symlink(dir.Path("real.json"), dir.Path("l.development.json"));
    EXPECT_TRUE(getConfigurationFileWithENVPrefix(dir.Path("l.json"), "development").has_value());
    // create_symlink does not require its target to exist, so the dangling link itself is made
    // without an error.
    std::filesystem::create_symlink(dir.Path("none.json"), dir.Path("m.development.json"));
    EXPECT_FALSE(getConfigurationFileWithENVPrefix(dir.Path("m.json"), "development").has_value());
}

TEST_F(Loader, FileOrderAndMessages) {
    struct Row {
        std::string what;
        std::vector<std::string> create;  // files (or "dir:" directories) to create
        std::vector<std::string> given;
        std::vector<std::string> want;
        std::string out;  // standard output, with @ standing for the temp dir
    };

    // Files are read from the last given to the first, each directly followed by its variant.
    // Later readings overwrite earlier ones, so the file given first has the last word, and a
    // variant beats its own base file. The example file steps in, with a message, where neither
    // base nor variant is there.
    const std::vector<Row> rows = {
        {"two files with variants: last given is read first",
         {"a.json", "a.development.json", "b.json", "b.development.json"},
         {"a.json", "b.json"},
         {"b.json", "b.development.json", "a.json", "a.development.json"},
         ""},
        {"variant without its base file: read, no message",
         {"a.development.json"},
         {"a.json"},
         {"a.development.json"},
         ""},
        {"example file as the fall-back",
         {"a.example.json"},
         {"a.json"},
         {"a.example.json"},
         "Failed to find configuration @/a.json, using example file @/a.example.json\n"},
        {"base present: no example", {"a.json", "a.example.json"}, {"a.json"}, {"a.json"}, ""},
        {"nothing at all", {}, {"a.json"}, {}, "Failed to find configuration @/a.json\n"},
        {"a directory counts as missing",
         {"dir:a.json"},
         {"a.json"},
         {},
         "Failed to find configuration @/a.json\n"},
        {"messages in reading order",
         {},
         {"a.json", "b.json"},
         {},
         "Failed to find configuration @/b.json\nFailed to find configuration @/a.json\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir d;
        for (const std::string& f : row.create) {
            // The marker is four characters long, so "dir:a.json" makes a directory named
            // "a.json".
            f.starts_with("dir:") ? d.Mkdir(f.substr(4)) : d.Write(f, "{}");
        }
        std::vector<std::string> given;
        for (const std::string& g : row.given) {
            given.push_back(d.Path(g));
        }
        // An untouched Config gives the environment "development", which is why the variants in
        // the rows carry that name.
        Config c;
        std::vector<std::string> got;
        // captureStdout returns only the printed text, so the list of files leaves the lambda
        // through `got`.
        const std::string out = captureStdout([&] { got = ConfiguratorTestPeer::files(c, given); });
        std::vector<std::string> want;
        for (const std::string& w : row.want) {
            want.push_back(d.Path(w));
        }
        // The vectors are compared in order, since the reading order is the point of the test.
        EXPECT_EQ(got, want);
        std::string wantOut = row.out;
        for (std::size_t at = wantOut.find('@'); at != std::string::npos; at = wantOut.find('@')) {
            // Path("") ends in a slash, which is cut off because the expected text has its own
            // after the @. With the directory "/tmp/x", "@/a.json" becomes "/tmp/x/a.json". The
            // search starts again from the front after each replacement, so the loop relies on the
            // directory's path holding no @.
            wantOut.replace(at, 1, d.Path("").substr(0, d.Path("").size() - 1));
        }
        EXPECT_EQ(out, wantOut);
    }
}

// Both settings follow one ranking: the Config field, then the variable, then the built-in value.
// The steps build on each other: a weaker source stays set while a stronger one is added, so each
// check shows which of them wins. Keep their order.
TEST_F(Loader, EnvironmentAndPrefixChoice) {
    Config c;
    EXPECT_EQ(Configurator(c).GetEnvironment(), "development");
    // A variable that is set but empty counts as unset.
    EnvGuard::Set("CONFIGOR_ENV", "");
    EXPECT_EQ(Configurator(c).GetEnvironment(), "development");
    EnvGuard::Set("CONFIGOR_ENV", "production");
    EXPECT_EQ(Configurator(c).GetEnvironment(), "production");
    c.Environment = "staging";
    EXPECT_EQ(Configurator(c).GetEnvironment(), "staging");

    EXPECT_EQ(ConfiguratorTestPeer::prefix(c), "Configurator");
    EnvGuard::Set("CONFIGOR_ENV_PREFIX", "App");
    EXPECT_EQ(ConfiguratorTestPeer::prefix(c), "App");
    c.ENVPrefix = "Mine";
    EXPECT_EQ(ConfiguratorTestPeer::prefix(c), "Mine");
}

// Runs this test binary again with `argv0` as its first command-line word
// (or with no words at all) and gives what the child printed.
std::string environmentOfChild(const std::vector<std::string>& argv) {
    // pipe fills in the read end first and the write end second: the child prints into fds[1] and
    // the parent reads from fds[0].
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    // A process gets its command-line words when it starts, so trying another program path takes a
    // new process. The child points its standard output at the pipe, marks itself with
    // GW_PRINT_ENVIRONMENT and starts this binary again. There `childMode`, at the end of the
    // file, prints the answer before main.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        // The forked child runs no other thread.
        ::setenv("GW_PRINT_ENVIRONMENT", "1", 1);  // NOLINT(concurrency-mt-unsafe)
        ::unsetenv("CONFIGOR_ENV");                // NOLINT(concurrency-mt-unsafe)
        // execv wants an array of plain char pointers. They point into the strings of `argv`,
        // which outlive the call.
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));  // NOLINT: execv's signature
        }
        // The null pointer ends the list for execv. With an empty `argv` it is the sole entry,
        // which is the case of no words at all.
        args.push_back(nullptr);
        ::execv("/proc/self/exe", args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // read gives 0 once no write end of the pipe is open. The parent has closed its own copy
    // above, without which this loop would wait forever; the child's copies go when it exits. One
    // read may bring only part of the text, so the pieces are appended.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Waiting collects the ended child, so that no zombie is left. The status is not looked at: a
    // child that could not start the binary prints nothing, and the empty text then fails the
    // caller's comparison.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST_F(Loader, TestEnvironmentFromProgramPath) {
    // Only this path has a directory named exactly "_test" with a slash on both sides. "_tests"
    // goes on with another letter, "_test/app" has no slash in front, and the last child gets no
    // path, so those three fall back to "development".
    EXPECT_EQ(environmentOfChild({"/tmp/build/_test/app"}), "test");
    EXPECT_EQ(environmentOfChild({"/tmp/build/_tests/app"}), "development");
    EXPECT_EQ(environmentOfChild({"_test/app"}), "development");
    EXPECT_EQ(environmentOfChild({}), "development");
}

TEST_F(Loader, ReadersByEnding) {
    struct Row {
        std::string name;
        std::string content;
        bool ok;
        std::string addr;
        std::string err;  // expected error text, when it is fixed
    };

    // A known ending fixes the reader, with no second try: YAML text in "c.json" fails. Without a
    // known ending, TOML, JSON and YAML text are all accepted. Endings are compared by case, so
    // "config.JSON" counts as unknown and its YAML text is read. The TOML line in "c.yaml" is
    // valid YAML, but a single scalar and not a mapping, so it fails too.
    const std::vector<Row> rows = {
        {"c.json", R"({"addr":"json:1"})", true, "json:1", ""},
        {"c.yaml", "addr: yaml:1\n", true, "yaml:1", ""},
        {"c.yml", "addr: yml:1\n", true, "yml:1", ""},
        {"c.toml", "Addr = \"toml:1\"\n", true, "toml:1", ""},
        {"settings", "Addr = \"toml:2\"\n", true, "toml:2", ""},
        {"settings", R"({"addr":"json:2"})", true, "json:2", ""},
        {"settings", "addr: yaml:2\n", true, "yaml:2", ""},
        {"config.JSON", "addr: yaml:3\n", true, "yaml:3", ""},
        {"c.json", "addr: yaml:4\n", false, "", ""},
        {"c.yaml", "Addr = \"toml:3\"\n", false, "", ""},
        {"c.toml", R"({"addr":"json:3"})", false, "", ""},
        {"settings", "[[[", false, "", "failed to decode config"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + ": " + row.content);
        TempDir d;
        const std::string path = d.Write(row.name, row.content);
        // A new record for each row, so that an address from an earlier row cannot pass for this
        // one's.
        Rec r;
        Result<void> err = processFile(Target::Of(r), path);
        // The comparison also fails when a file loads that should not. There is no error to ask
        // for then, so the message checks first.
        EXPECT_EQ(err.has_value(), row.ok) << (err ? "" : err.error().Error());
        if (row.ok) {
            EXPECT_EQ(r.Addr, row.addr);
        }
        // Only the row that no reader can decode has a fixed text; the other failing rows leave
        // `err` empty and check just the failure.
        if (!row.err.empty()) {
            ASSERT_FALSE(err);
            EXPECT_EQ(err.error().Error(), row.err);
        }
    }
    Rec r;
    auto err = processFile(Target::Of(r), dir.Path("missing.json"));
    ASSERT_FALSE(err);
    EXPECT_THAT(err.error().Error(), ::testing::HasSubstr("missing.json"));
    // A directory fails although its name ends in ".json" and exists.
    EXPECT_FALSE(processFile(Target::Of(r), dir.Mkdir("adir.json")).has_value());
}

TEST_F(Loader, LayersFilesThenEnvironmentThenDefaults) {
    const std::string a = dir.Write("a.json", R"({"addr":"a","Big":1,"server":{"Name":"a"}})");
    dir.Write("a.development.json", R"({"Big":2})");
    dir.Write("b.json", R"({"addr":"b","Big":3,"Small":9,"server":{"Name":"b","Port":0}})");
    EnvGuard::Set("Configurator_Small", "11");
    Rec r;
    // The reading order is b.json, a.json, a.development.json. Big goes 3, 1, 2. Small is 9 from
    // b.json, stays so because the other two lack it, and becomes 11 from the variable. Port is 0
    // after the files and is then filled like a field never set.
    ASSERT_TRUE(Load(r, {a, dir.Path("b.json")}));
    EXPECT_EQ(r.Addr, "a");  // a.json is read after b.json
    EXPECT_EQ(r.Big, 2);     // and its variant after it
    EXPECT_EQ(r.Small, 11);  // the environment after the files
    EXPECT_EQ(r.Server.Name, "a");
    EXPECT_EQ(r.Server.Port, 5);  // an explicit zero takes the default
    EXPECT_EQ(r.Strict, "given");

    // The first failing file ends the load: no later file, variable or default applies.
    dir.Write("bad.json", R"({"Big":"text"})");
    Rec partial;
    // bad.json is given last and so read first, and its text does not fit the number Big. That is
    // why Addr stays blank although a.json is sound, and Small stays 0 although its variable still
    // says 11 and its default is 7.
    auto err = Load(partial, {a, dir.Path("bad.json")});
    ASSERT_FALSE(err);
    EXPECT_EQ(partial.Addr, "");
    EXPECT_EQ(partial.Small, 0);
    EXPECT_EQ(partial.Strict, "");
}

TEST_F(Loader, VariableNames) {
    struct Row {
        std::string what;
        std::vector<std::pair<std::string, std::string>> vars;
        std::string prefixVar;  // CONFIGOR_ENV_PREFIX, when set
        std::string field;      // which value to check
        std::string want;
    };

    // A variable's name is the prefix and the declared field names joined by "_", with the index
    // for a list element: Items[1].Name is "Configurator_Items_1_Name". That spelling is tried
    // first, then the same in upper case. Records and lists can also be set whole, as YAML text;
    // the variables of their fields and elements are applied after that and win.
    const std::vector<Row> rows = {
        {"joined name", {{"Configurator_Addr", "j"}}, "", "Addr", "j"},
        {"upper-case name", {{"CONFIGURATOR_ADDR", "u"}}, "", "Addr", "u"},
        {"joined name beats upper case",
         {{"Configurator_Addr", "j"}, {"CONFIGURATOR_ADDR", "u"}},
         "",
         "Addr",
         "j"},
        {"empty counts as unset",
         {{"Configurator_Addr", ""}, {"CONFIGURATOR_ADDR", "u"}},
         "",
         "Addr",
         "u"},
        {"other case is not tried", {{"configurator_addr", "x"}}, "", "Addr", ""},
        {"nested record field", {{"CONFIGURATOR_SERVER_NAME", "n"}}, "", "Server.Name", "n"},
        {"embedded record adds its declared name",
         {{"Configurator_Named_Host", "h"}},
         "",
         "Named.Host",
         "h"},
        {"embedded record: not without its name",
         {{"Configurator_Host", "h"}},
         "",
         "Named.Host",
         ""},
        {"anonymous embedded record adds nothing",
         {{"CONFIGURATOR_ZONE", "z"}},
         "",
         "Anon.Zone",
         "z"},
        {"anonymous: not with its name", {{"Configurator_Anon_Zone", "z"}}, "", "Anon.Zone", ""},
        {"env annotation: that name only", {{"MY_SPECIAL", "s"}}, "", "Special", "s"},
        {"env annotation: no prefixed name", {{"Configurator_Special", "s"}}, "", "Special", ""},
        {"custom prefix", {{"App_Addr", "p"}, {"Configurator_Addr", "no"}}, "App", "Addr", "p"},
        {"custom prefix upper-cased", {{"APP_ADDR", "p"}}, "App", "Addr", "p"},
        {"'-' means no prefix", {{"Addr", "d"}, {"Configurator_Addr", "no"}}, "-", "Addr", "d"},
        {"'-': upper case",
         {{"SERVER_NAME", "d"}, {"CONFIGURATOR_SERVER_NAME", "no"}},
         "-",
         "Server.Name",
         "d"},
        {"list element index", {{"Configurator_Items_1_Name", "i1"}}, "", "Items.1.Name", "i1"},
        {"list element index upper-cased",
         {{"CONFIGURATOR_ITEMS_0_NAME", "i0"}},
         "",
         "Items.0.Name",
         "i0"},
        {"whole record as a YAML mapping",
         {{"CONFIGURATOR_SERVER", "{name: whole, port: 9}"}},
         "",
         "Server.Name",
         "whole"},
        {"a field's variable beats its record's",
         {{"CONFIGURATOR_SERVER", "{name: whole}"}, {"Configurator_Server_Name", "field"}},
         "",
         "Server.Name",
         "field"},
        {"whole list of records",
         {{"Configurator_Items", "[{name: l0}, {name: l1}, {name: l2}]"}},
         "",
         "Items.2.Name",
         "l2"},
        {"list element's variable after the list's",
         {{"Configurator_Items", "[{name: l0}, {name: l1}]"}, {"Configurator_Items_1_Name", "e"}},
         "",
         "Items.1.Name",
         "e"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // One guard per row, because the rows rely on a clean start: "other case is not tried"
        // wants a blank Addr although earlier rows set Configurator_Addr.
        EnvGuard guard;
        for (const auto& [k, v] : row.vars) {
            EnvGuard::Set(k, v);
        }
        if (!row.prefixVar.empty()) {
            EnvGuard::Set("CONFIGOR_ENV_PREFIX", row.prefixVar);
        }
        Rec r;
        // Two elements exist before the load, so that the variables with index 0 and 1 have
        // something to fill. A variable for the whole list brings its own length: three entries
        // there make Items.2 valid.
        r.Items.resize(2);
        Result<void> err = Load(r);
        ASSERT_TRUE(err) << err.error().Error();
        std::string got;
        if (row.field == "Addr") {
            got = r.Addr;
        } else if (row.field == "Special") {
            got = r.Special;
        } else if (row.field == "Server.Name") {
            got = r.Server.Name;
        } else if (row.field == "Named.Host") {
            got = r.Named.Host;
        } else if (row.field == "Anon.Zone") {
            got = r.Anon.Zone;
        } else if (row.field.starts_with("Items.")) {
            // "Items." is six characters long, so position 6 holds the index. A single digit is
            // read, which limits the rows to the indexes 0 to 9.
            const std::size_t i = static_cast<std::size_t>(row.field[6] - '0');
            // Stops the test before the access below if the load left the list too short.
            ASSERT_LT(i, r.Items.size());
            got = r.Items[i].Name;
            EXPECT_EQ(r.Items[i].Port, 5);  // the element's own default
        }
        EXPECT_EQ(got, row.want);
    }
}

// The prefix in the Config must beat the one in the variable. "-" in the Config means no prefix,
// so the plain "Addr" is looked up; had the variable won, "Configurator_Addr" would be sought and
// the field left blank. The load goes through a Configurator because that is what takes the
// Config.
TEST_F(Loader, ExplicitPrefixOfTheLoaderConfig) {
    EnvGuard::Set("Addr", "none");
    EnvGuard::Set("CONFIGOR_ENV_PREFIX", "Configurator");
    Config c;
    c.ENVPrefix = "-";
    Rec r;
    ASSERT_TRUE(Configurator(c).Load(r));
    EXPECT_EQ(r.Addr, "none");
}

TEST_F(Loader, ValuesDefaultsAndRequired) {
    struct Row {
        std::string what;
        std::vector<std::pair<std::string, std::string>> vars;
        std::string err;  // "" for success
    };

    // Variables are decoded as YAML, which explains most rows. An unquoted "[::1]:8080" opens a
    // YAML list, so such an address needs quotes. 300 is above 255, the largest value of Port's
    // type. "~" is YAML's null and empties Inner, which is fine as nothing in it is required,
    // while "5" is a scalar where a mapping is needed.
    const std::vector<Row> rows = {
        {"required and blank", {}, "Addr is required, but blank"},
        {"required and set", {{"Configurator_Addr", "x"}}, ""},
        {"required, empty variable", {{"Configurator_Addr", ""}}, "Addr is required, but blank"},
        {"required field of a nested record",
         {{"Configurator_Addr", "x"}, {"Configurator_Inner", "~"}},
         ""},
        {"bad value in a variable",
         {{"Configurator_Addr", "x"}, {"Configurator_Inner_Port", "300"}},
         "yaml"},
        {"unquoted IPv6 address", {{"Configurator_Addr", "[::1]:8080"}}, "yaml"},
        {"quoted IPv6 address", {{"Configurator_Addr", "'[::1]:8080'"}}, ""},
        {"whole record that is not a mapping",
         {{"Configurator_Addr", "x"}, {"Configurator_Inner", "5"}},
         "yaml"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EnvGuard guard;
        for (const auto& [k, v] : row.vars) {
            EnvGuard::Set(k, v);
        }
        Required r;
        Result<void> err = Load(r);
        if (row.err.empty()) {
            EXPECT_TRUE(err) << err.error().Error();
        } else {
            ASSERT_FALSE(err);
            // Only the start is compared: what follows "yaml" is detail that the rows do not fix.
            EXPECT_THAT(err.error().Error(), ::testing::StartsWith(row.err));
        }
    }
    Required ok;
    // The inner quotes belong to the value and are taken off by the YAML decoding, so the field
    // ends up without them.
    EnvGuard::Set("Configurator_Addr", "'[::1]:8080'");
    ASSERT_TRUE(Load(ok));
    EXPECT_EQ(ok.Addr, "[::1]:8080");
    EXPECT_EQ(ok.Inner.Port, 5);

    // Only the exact text "true" makes a field required; a default satisfies it.
    Rec r;
    ASSERT_TRUE(Load(r));
    EXPECT_EQ(r.Strict, "given");
    EXPECT_EQ(r.Loose, "");
    EXPECT_EQ(r.Small, 7);

    // A whole-record variable "~" empties the record; its required field then fails.
    Holder h;
    // Stands for a value that was there before the variables are applied.
    h.Part.Name = "from a file";
    EnvGuard::Set("Configurator_Part", "~");
    auto err = Load(h);
    ASSERT_FALSE(err);
    // The message gives the field's own name, without the record "Part" around it.
    EXPECT_EQ(err.error().Error(), "Name is required, but blank");
    EnvGuard::Set("Configurator_Part", "  ");  // only blanks: unchanged
    // The load before this one emptied the name, so it is set again to have something to keep.
    h.Part.Name = "kept";
    EXPECT_TRUE(Load(h));
    EXPECT_EQ(h.Part.Name, "kept");
}

TEST_F(Loader, OnlyRecordsCanBeLoaded) {
    int notARecord = 0;
    // Load compiles for any of these types, and the check for a record happens at run time, giving
    // an error instead of a build failure.
    auto err = Load(notARecord);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Error(), "invalid config, should be struct");
    std::string text;
    // Calls the inner step directly, which shows that it makes the same check itself and does not
    // lean on Load for it.
    EXPECT_EQ(processTags(Target::Of(text), {}).error().Error(),
              "invalid config, should be struct");
}

TEST(PrefixForStruct, Table) {
    const record::Desc& desc = record::DescOf<Rec>();
    // Gives a reference into the descriptor's own list, so nothing is copied. A name that is not
    // there throws, which GoogleTest reports as a failure of the test.
    auto field = [&](std::string_view name) -> const record::Field& {
        for (const record::Field& f : desc.fields) {
            if (f.name == name) {
                return f;
            }
        }
        throw std::runtime_error("no field");
    };
    const std::vector<std::string> base = {"P", "Q"};
    // A nested record adds its name, and so does an embedded one: P, Q becomes P, Q, Named. Only
    // the anonymous one leaves the prefix as it was, even when that is empty.
    EXPECT_EQ(getPrefixForStruct(base, field("Server")),
              (std::vector<std::string>{"P", "Q", "Server"}));
    EXPECT_EQ(getPrefixForStruct(base, field("Named")),
              (std::vector<std::string>{"P", "Q", "Named"}));
    EXPECT_EQ(getPrefixForStruct(base, field("Anon")), base);
    EXPECT_EQ(getPrefixForStruct({}, field("Anon")), std::vector<std::string>{});
}

}  // namespace
}  // namespace gw::configurator

// The child of TestEnvironmentFromProgramPath: print the environment name and stop.
namespace {
// NOLINTNEXTLINE(cert-err58-cpp): a failure here ends the child, which is the point
const bool childMode = [] {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): runs before main, single-threaded
    if (std::getenv("GW_PRINT_ENVIRONMENT") != nullptr) {
        // An untouched Config, with CONFIGOR_ENV removed before the binary was started again,
        // leaves the program path to decide the name.
        gw::configurator::Config c;
        // No line break is added, since the parent compares the output with the bare name.
        std::fputs(gw::configurator::Configurator(c).GetEnvironment().c_str(), stdout);
        // _Exit runs no destructors and need not write out buffered text, so the flush has to come
        // first. The child ends here, before main and any test could run and start further
        // children.
        std::fflush(stdout);
        std::_Exit(0);
    }
    // In a normal run the variable is missing and start-up simply goes on; the value is there only
    // to give the constant an initializer that runs.
    return true;
}();
}  // namespace
