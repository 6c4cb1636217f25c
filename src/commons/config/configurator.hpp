// The layered settings loader: fills a described record from settings files
// (each followed by its environment variant, with an example file as the
// fall-back), then from environment variables, then from per-field defaults,
// checking required fields on the way. What applies to a field is declared in
// its tag text (env, default, required, anonymous), so the loader knows no
// particular record.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "commons/config/target.hpp"
#include "commons/err.hpp"
#include "commons/record.hpp"

namespace gw::configurator {

/// The loader's own settings.
struct Config {
    std::string Environment;  // environment name; empty: CONFIGOR_ENV, else by program path
    std::string ENVPrefix;    // prefix of variable names; empty: CONFIGOR_ENV_PREFIX, else
                              // "Configurator"; "-": no prefix
};

/// The loader. It keeps nothing between calls apart from its Config: every
/// Load reads the file system and the environment anew.
///
/// @par Thread Safety
/// Load reads the process environment with getenv and writes the record it
/// is given; it runs on the main thread before any other thread exists.
class Configurator {
  public:
    explicit Configurator(Config& config) : config(config) {}

    /// The whole layered load into `target`; the first path has the highest
    /// priority. The first error is returned at once; the record keeps
    /// whatever the steps before it gave.
    Result<void> Load(const Target& target, const std::vector<std::string>& files);

    template <class T>

    requires(!std::is_same_v<std::remove_cv_t<T>, Target>) Result<void> Load(
        T& value, const std::vector<std::string>& files = {}) {
        return Load(Target::Of(value), files);
    }

    /// The environment name: Config's Environment, else CONFIGOR_ENV, else
    /// "test" when the program path contains "/_test/", else "development".
    [[nodiscard]] std::string GetEnvironment() const;

  private:
    friend struct ConfiguratorTestPeer;

    [[nodiscard]] std::string getENVPrefix() const;
    [[nodiscard]] std::vector<std::string> getConfigurationFiles(
        const std::vector<std::string>& files) const;

    Config& config;
};

/// Makes a Configurator over an empty Config and loads `value` with it.
template <class T>
Result<void> Load(T& value, const std::vector<std::string>& files = {}) {
    Config config;
    return Configurator(config).Load(value, files);
}

/// The path by which the program was started (its first command-line word,
/// read from /proc/self/cmdline); empty when it was started without one.
std::string ProgramPath();

// ---- the loader's steps, for its own use and its tests ----

/// The variant of `file` for `name` ("config.json", "development" ->
/// "config.development.json"; "settings" -> "settings.development") if it
/// names an existing regular file; else "failed to find file <file>".
Result<std::string> getConfigurationFileWithENVPrefix(const std::string& file,
                                                      const std::string& name);

/// Reads one settings file into the record with the reader its ending selects
/// (".yaml"/".yml", ".toml", ".json"; any other ending: TOML, then JSON, then YAML).
Result<void> processFile(const Target& target, const std::string& file);

/// Applies environment variables, defaults and required checks to every
/// field of the record, recursively into records and list elements.
Result<void> processTags(const Target& target, const std::vector<std::string>& prefixes);

/// The prefix list for the nested record of `field`: unchanged for an
/// embedded record annotated anonymous:"true", else with the declared name added.
std::vector<std::string> getPrefixForStruct(const std::vector<std::string>& prefixes,
                                            const record::Field& field);

}  // namespace gw::configurator
