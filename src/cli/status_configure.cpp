/*
 * Shows the agent's configuration and changes it from the command line. Both commands load the
 * file first and stop on a load error. The configure path then applies the given options to the
 * copy in memory, validates the whole and only then saves it to the path it was loaded from. Text
 * from the configuration or the user is escaped before it is printed, and the API key is masked.
 */
#include "cli/status_configure.hpp"

#include <iostream>
#include <vector>

#include "app/prologue.hpp"
#include "common/text.hpp"
#include "dashboard/reachability.hpp"

namespace vyn::cli {
namespace {

// Keeps "no path given" apart from a given one: nullopt leaves the choice of file to
// resolve_config_path.
std::optional<std::string> as_text(const OptionalPath& path) {
    return path ? std::optional<std::string>(path->string()) : std::nullopt;
}

void print_list(const std::vector<ValidationError>& errors, std::ostream& os) {
    for (auto e : errors) os << "  - " << display(e) << "\n";
}

void print_warnings(const std::vector<ValidationWarning>& warnings, std::ostream& os) {
    // Returns before the header, so callers can pass an empty list without printing a bare
    // "Warnings:" line.
    if (warnings.empty()) return;
    os << "\nWarnings:\n";
    for (auto w : warnings) os << "  - " << display(w) << "\n";
}

}  // namespace

std::string or_not_configured(const std::optional<std::string>& text) {
    return text ? *text : "Not configured";
}

std::string mask_api_key(std::string_view key) {
    // Counts characters, not bytes, so a multi-byte character is neither counted twice nor cut in
    // half. A key of 8 characters gives "...", while "abcdefghi" with 9 gives "abcd...".
    if (char_count(key) <= 8) return "...";
    // Escaping comes after the cut: done before it, the cut could split an escape sequence.
    return escape_controls(take_chars(key, 4)) + "...";
}

Result<AgentConfig, app::CommandError> print_current_config_validation(Result<AgentConfig, ConfigError> loaded,
                                                                       std::ostream& err) {
    if (loaded) return std::move(loaded).value();
    const ConfigError& e = loaded.error();
    // Only validation errors are listed here; any other load failure prints nothing at this point
    // and travels in the returned error alone.
    if (auto* v = std::get_if<ConfigError::ValidationErrors>(&e.value)) {
        err << "Current configuration has validation errors:\n";
        print_list(v->errors, err);
        print_warnings(v->warnings, err);
        err.flush();
    }
    return Err(app::CommandError::config(e));
}

Result<void, app::CommandError> run_status(const OptionalPath& config, std::ostream& out, std::ostream& err) {
    auto loaded = app::load_command_config(config, err);
    if (!loaded) return Err(std::move(loaded).error());
    const AgentConfig& c = *loaded;
    // Unset values are shown too: a missing URL reads "Not configured" and a missing telemetry
    // setting counts as "Disabled".
    out << "Vyn Agent Status\n"
        << "================\n"
        << "Version: " << escape_controls(c.app_version) << "\n"
        << "Dashboard: " << escape_controls(or_not_configured(c.dashboard_url)) << "\n"
        << "Telemetry: " << (c.telemetry_enabled.value_or(false) ? "Enabled" : "Disabled") << "\n";
    out.flush();
    return ok();
}

Result<void, app::CommandError> run_configure(const CliCommand::Configure& options, std::ostream& out,
                                              std::ostream& err) {
    auto path = resolve_config_path(as_text(options.config));
    // The file must load and validate before an option is applied, so a failure here leaves it
    // untouched.
    auto loaded = print_current_config_validation(AgentConfig::load(path), err);
    if (!loaded) return Err(std::move(loaded).error());
    AgentConfig config = std::move(loaded).value();

    if (options.dashboard_url) {
        const std::string& url = *options.dashboard_url;
        out << "Setting dashboard URL to: " << escape_controls(url) << "\n";
        out << "Checking dashboard reachability...\n";
        out.flush();
        // The check only informs: an unreachable dashboard gives a warning and the URL is still
        // set, so an agent can be configured while the dashboard is down.
        if (auto reachable = dashboard::check_dashboard_reachable(url); reachable) {
            out << "Dashboard is reachable.\n";
        } else {
            err << "Warning: Dashboard reachability check failed: " << escape_controls(reachable.error()) << "\n";
            err << "The URL will be saved, but the agent may not be able to connect.\n";
            err.flush();
        }
        // The raw URL is stored; the escaped form is for the terminal only.
        config.dashboard_url = url;
    }
    if (options.api_key) {
        out << "Setting API key: " << mask_api_key(*options.api_key) << "\n";
        config.api_key = *options.api_key;
    }
    // Tests whether the option was given, not its value: an explicit false must still switch
    // telemetry off.
    if (options.enable_telemetry) {
        out << "Setting telemetry to: " << (*options.enable_telemetry ? "enabled" : "disabled") << "\n";
        config.telemetry_enabled = *options.enable_telemetry;
    }
    out.flush();

    // Validates the merged result rather than single options, since it is the whole configuration
    // that gets saved. This must stay ahead of the save.
    ValidationReport report = config.validate();
    if (!report.is_valid()) {
        err << "\nConfiguration validation failed:\n";
        print_list(report.errors, err);
        print_warnings(report.warnings, err);
        err.flush();
        return Err(
            app::CommandError::message("Configuration validation failed. Please fix the errors above and try again."));
    }
    // Warnings alone do not block the save, so they go to `out` with the normal output; next to
    // errors they go to `err`.
    print_warnings(report.warnings, out);

    if (auto saved = config.save(path); !saved) return Err(app::CommandError::config_save(saved.error()));
    out << "Configuration saved to: " << escape_controls(path.string()) << "\n";
    out.flush();
    return ok();
}

Result<void, app::CommandError> run_status_command(const CliCommand::Status& status) {
    return run_status(status.config, std::cout, std::cerr);
}

Result<void, app::CommandError> run_configure_command(const CliCommand::Configure& configure) {
    return run_configure(configure, std::cout, std::cerr);
}

}  // namespace vyn::cli
