// The layered settings loader: files and their variants, environment variables, defaults, checks.
#include "commons/config/configurator.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commons/config/text.hpp"
#include "commons/config/toml.hpp"
#include "commons/config/yaml.hpp"
#include "commons/json/reader.hpp"

namespace gw::configurator {
namespace {

constexpr const char* envName = "CONFIGOR_ENV";
constexpr const char* envPrefixName = "CONFIGOR_ENV_PREFIX";
constexpr std::string_view defaultPrefix = "Configurator";
// An empty prefix already means "look further" in getENVPrefix, so having no prefix needs a text
// of its own. Load compares the final prefix with it, whether it came from Config or from the
// environment.
constexpr std::string_view noPrefix = "-";
constexpr std::string_view testPathMark = "/_test/";
constexpr std::string_view errNotStruct = "invalid config, should be struct";
constexpr std::string_view errDecode = "failed to decode config";
constexpr std::string_view errRequired = " is required, but blank";

// The value of an environment variable; empty when it is unset.
std::string getEnv(const std::string& name) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): settings load before any other thread exists
    const char* v = std::getenv(name.c_str());
    // A null result must not reach the std::string constructor. Unset and set-to-empty variables
    // both come back as empty text, which is what the callers test for.
    return v == nullptr ? std::string() : std::string(v);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};

    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);  // symbolic links followed
}

// The loader's messages about missing files go to standard output, flushed
// at once: a pipe would hold them until exit, and a fatal exit runs no
// on-exit steps.
void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Result<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Err("open " + path + ": " +
                   std::error_code(errno, std::generic_category()).message());
    }
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before it read anything, so the read is simply
            // repeated.
            if (errno == EINTR) {
                continue;
            }
            // close may overwrite errno, so the code of the failed read is kept before the
            // descriptor is released.
            const int e = errno;
            ::close(fd);
            return Err("read " + path + ": " +
                       std::error_code(e, std::generic_category()).message());
        }
        if (n == 0) {
            break;
        }
        // A read may return fewer bytes than asked for, so only a result of 0 ends the loop. No
        // file size is consulted, which lets the same function read /proc files, whose reported
        // size is 0.
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Err is constructible from a text too, so the value is named explicitly.
    return Result<std::string>(boost::system::in_place_value, std::move(content));
}

Result<void> decodeJSON(std::string_view content, const Target& target) {
    // The description pointer is dereferenced below and belongs to records only, so the kind has
    // to be checked first.
    if (target.kind != record::Kind::Record) {
        return Err("json: only a record can be decoded");
    }
    return json::Decode(content, *target.desc, target.p);
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '_';
        }
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string ProgramPath() {
    // The first NUL-terminated word of the command line is argv[0].
    auto content = readFile("/proc/self/cmdline");
    if (!content) {
        return {};
    }
    const std::string& words = *content;
    // Without a NUL, find gives npos and substr returns the whole text; empty content gives an
    // empty path.
    return words.substr(0, words.find('\0'));
}

std::string Configurator::GetEnvironment() const {
    if (!config.Environment.empty()) {
        return config.Environment;
    }
    if (std::string env = getEnv(envName); !env.empty()) {
        return env;
    }
    if (ProgramPath().find(testPathMark) != std::string::npos) {
        return "test";
    }
    return "development";
}

std::string Configurator::getENVPrefix() const {
    if (!config.ENVPrefix.empty()) {
        return config.ENVPrefix;
    }
    if (std::string prefix = getEnv(envPrefixName); !prefix.empty()) {
        return prefix;
    }
    return std::string(defaultPrefix);
}

Result<std::string> getConfigurationFileWithENVPrefix(const std::string& file,
                                                      const std::string& name) {
    // The extension: from the last "." of the last "/"-separated element.
    std::string ext;
    // The scan runs backwards and stops at the last "/", so a dot in a directory name is not taken
    // for an extension: "conf.d/settings" has none and becomes "conf.d/settings.test". Testing i
    // before the decrement keeps the unsigned index from wrapping on an empty name.
    for (std::size_t i = file.size(); i-- > 0 && file[i] != '/';) {
        if (file[i] == '.') {
            ext = file.substr(i);
            break;
        }
    }
    std::string candidate = ext.empty()
                                ? file + "." + name
                                : file.substr(0, file.size() - ext.size()) + "." + name + ext;
    if (isRegularFile(candidate)) {
        return Result<std::string>(boost::system::in_place_value, std::move(candidate));
    }
    return Err("failed to find file " + file);
}

std::vector<std::string> Configurator::getConfigurationFiles(
    const std::vector<std::string>& files) const {
    std::vector<std::string> out;
    // The first path given has the highest priority, so it is read last.
    for (std::size_t i = files.size(); i-- > 0;) {
        const std::string& file = files[i];
        bool found = false;
        if (isRegularFile(file)) {
            out.push_back(file);
            found = true;
        }
        // The variant goes right after its base file, so it is read later and its values win. With
        // the files a.json and b.json and the environment "test", the full order is b.json,
        // b.test.json, a.json, a.test.json.
        if (auto variant = getConfigurationFileWithENVPrefix(file, GetEnvironment())) {
            out.push_back(*variant);
            found = true;
        }
        // The example file is a fall-back only when both the file and its variant are absent.
        // Finding none of the three is reported but is no error: loading goes on, and processTags
        // then complains about required fields left blank.
        if (!found) {
            if (auto example = getConfigurationFileWithENVPrefix(file, "example")) {
                say("Failed to find configuration " + file + ", using example file " + *example +
                    "\n");
                out.push_back(*example);
            } else {
                say("Failed to find configuration " + file + "\n");
            }
        }
    }
    return out;
}

Result<void> processFile(const Target& target, const std::string& file) {
    auto content = readFile(file);
    if (!content) {
        return content.error();
    }
    const std::string_view path = file;
    // The comparison is case-sensitive, so a name ending in ".JSON" falls through to the trial of
    // each reader below.
    if (path.ends_with(".yaml") || path.ends_with(".yml")) {
        return yaml::Decode(*content, target);
    }
    if (path.ends_with(".toml")) {
        return toml::Decode(*content, target);
    }
    if (path.ends_with(".json")) {
        return decodeJSON(*content, target);
    }
    // Any other ending: each reader in turn on the same record; the first that reads it wins.
    if (toml::Decode(*content, target)) {
        return Ok();
    }
    if (decodeJSON(*content, target)) {
        return Ok();
    }
    if (yaml::Decode(*content, target)) {
        return Ok();
    }
    // The readers' own messages are dropped here, since the ending does not tell which format was
    // meant.
    return Err(errDecode);
}

std::vector<std::string> getPrefixForStruct(const std::vector<std::string>& prefixes,
                                            const record::Field& field) {
    // An embedded record tagged this way adds no name of its own, so its fields get variable names
    // as if declared in the enclosing record. Under the prefix "Configurator", a record field DB
    // otherwise extends the list to Configurator, DB.
    if (field.embedded && record::TagLookup(field.tag, "anonymous") == "true") {
        return prefixes;
    }
    std::vector<std::string> out = prefixes;
    out.emplace_back(field.name);
    return out;
}

Result<void> processTags(const Target& target, const std::vector<std::string>& prefixes) {
    if (target.kind != record::Kind::Record) {
        return Err(errNotStruct);
    }
    for (const record::Field& field : target.desc->fields) {
        const Target value = Target::OfField(field, target.p);

        std::vector<std::string> names;
        // A name in the env tag replaces the derived names altogether, and no prefix is put before
        // it.
        if (std::string_view env = record::TagLookup(field.tag, "env"); !env.empty()) {
            names.emplace_back(env);
        } else {
            std::vector<std::string> parts = prefixes;
            parts.emplace_back(field.name);
            std::string joined = join(parts);
            names.push_back(ToUpper(joined));
            // The joined name goes in front, so the declared spelling is tried before the
            // upper-case one: for the prefix "Configurator" and the field Port, first
            // Configurator_Port, then CONFIGURATOR_PORT. The move must come after ToUpper has read
            // the text.
            names.insert(names.begin(), std::move(joined));
        }
        for (const std::string& name : names) {
            // A variable set to the empty text counts as unset.
            if (std::string v = getEnv(name); !v.empty()) {
                // The variable's text is decoded as YAML straight into this one field, replacing
                // what the files gave; a text that does not decode ends the load.
                if (auto r = yaml::Decode(v, value); !r) {
                    return r;
                }
                break;
            }
        }

        // Being unset is judged by the value alone, so a zero value read from a file also takes
        // the default. The required check is reached only by fields without a default.
        if (value.IsZero()) {
            if (std::string_view def = record::TagLookup(field.tag, "default"); !def.empty()) {
                if (auto r = yaml::Decode(def, value); !r) {
                    return r;
                }
            } else if (record::TagLookup(field.tag, "required") == "true") {
                return Err(std::string(field.name) + std::string(errRequired));
            }
        }

        // Nested fields are handled after the record itself, so a variable for an inner field
        // overrides what a variable or default for the whole record has just set.
        if (field.kind == record::Kind::Record) {
            if (auto r = processTags(value, getPrefixForStruct(prefixes, field)); !r) {
                return r;
            }
        } else if (field.kind == record::Kind::List && field.list != nullptr) {
            const record::ListOps& ops = *field.list;
            if (ops.elemKind != record::Kind::Record) {
                continue;  // only record elements have fields of their own
            }
            const std::vector<std::string> base = getPrefixForStruct(prefixes, field);
            // The size is taken after variables and defaults were applied to the list itself, so
            // elements they created are visited too. Each index becomes part of the name, as in
            // Configurator_Servers_0_Host; such variables fill existing elements but add none.
            for (std::size_t i = 0; i < ops.size(value.p); ++i) {
                std::vector<std::string> elemPrefixes = base;
                elemPrefixes.push_back(std::to_string(i));
                if (auto r = processTags(Target::OfElement(ops, value.p, i), elemPrefixes); !r) {
                    return r;
                }
            }
        }
    }
    return Ok();
}

Result<void> Configurator::Load(const Target& target, const std::vector<std::string>& files) {
    // Files come in rising priority and are decoded into the same record. Tags must be processed
    // after all of them, because variables override files and defaults fill only what is still
    // zero.
    for (const std::string& file : getConfigurationFiles(files)) {
        if (auto r = processFile(target, file); !r) {
            return r;
        }
    }
    const std::string prefix = getENVPrefix();
    if (prefix == noPrefix) {
        return processTags(target, {});
    }
    return processTags(target, {prefix});
}

}  // namespace gw::configurator
