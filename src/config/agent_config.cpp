// config.toml: reading with toml++ (strict types), writing our own text in the fixed key order,
// replacing the file atomically (common/file_replace) so a crash never leaves a truncated file that loses
// the keys.
#include "config/agent_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.hpp"
#include "common/file_replace.hpp"
#include "common/file_text.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace vyn {

// api_key stays unset, so this record does not pass validate(); bandwidth_limit_mbps and log_level
// stay unset too and only draw warnings there.
AgentConfig AgentConfig::defaults() {
    AgentConfig c;
    c.dashboard_url = kDefaultDashboardUrl;
    c.telemetry_enabled = true;
    c.app_version = kDefaultAppVersion;
    return c;
}

ValidationReport AgentConfig::validate() const {
    return validate_config(*this);
}

std::filesystem::path resolve_config_path(const std::optional<std::string>& explicit_path) {
    // A given path wins even if nothing exists there; there is no fallback to the per-user folder.
    if (explicit_path) return std::filesystem::path(*explicit_path);
    return agent_config_dir() / "config.toml";
}

// ---- errors -------------------------------------------------------------------------------

std::string ConfigError::display() const {
    if (auto* r = std::get_if<ReadError>(&value)) return "Failed to read config file: " + r->message;
    if (auto* p = std::get_if<ParseError>(&value)) return "Failed to parse config file: " + p->message;
    // The single findings are left out of this text; they are in `value`, and debug() lists them.
    return "Configuration validation failed";
}

std::string ConfigError::debug() const {
    if (auto* r = std::get_if<ReadError>(&value)) return "ReadError(" + debug_quote(r->message) + ")";
    if (auto* p = std::get_if<ParseError>(&value)) return "ParseError(" + debug_quote(p->message) + ")";
    // The variant has three alternatives and two are ruled out above, so std::get finds
    // ValidationErrors here. A fourth alternative would need its own test before this line, or
    // std::get would throw.
    const auto& v = std::get<ValidationErrors>(value);
    std::vector<std::string> errors, warnings;
    for (auto e : v.errors) errors.push_back(debug_name(e));
    for (auto w : v.warnings) warnings.push_back(debug_name(w));
    return "ValidationErrors { errors: " + debug_list(errors) + ", warnings: " + debug_list(warnings) + " }";
}

std::string ConfigSaveError::display() const {
    if (auto* s = std::get_if<SerializeError>(&value)) return "Failed to serialize config: " + s->message;
    return "Failed to write config file: " + std::get<WriteError>(value).message;
}

std::string ConfigSaveError::debug() const {
    if (auto* s = std::get_if<SerializeError>(&value)) return "SerializeError(" + debug_quote(s->message) + ")";
    return "WriteError(" + debug_quote(std::get<WriteError>(value).message) + ")";
}

// ---- reading ------------------------------------------------------------------------------

namespace {

// Words a value for the "invalid type" messages: `5` becomes "integer `5`". The as_ calls return
// null unless the node has exactly that type, and what is left after arrays and tables is a TOML
// date, time or date-time.
std::string describe(const toml::node& n) {
    if (auto s = n.as_string()) return "string " + debug_quote(s->get());
    if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", f->get());
    if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (n.is_array()) return "sequence";
    if (n.is_table()) return "map";
    return "datetime";
}

// The position is that of the value, not of its key: for `api_key = 5` at the start of a line the
// column is 11.
std::string located(const toml::node& n, const std::string& message) {
    const auto& src = n.source();
    return fmt::format("TOML parse error at line {}, column {}\n{}", src.begin.line, src.begin.column, message);
}

using FieldResult = Result<void, std::string>;

// An absent key succeeds and leaves `out` as it was, so the caller's field stays unset. Nothing is
// converted: a number or boolean under a text key is an error.
FieldResult read_text(const toml::table& t, const char* key, std::optional<std::string>& out) {
    const toml::node* n = t.get(key);
    if (!n) return ok();
    if (auto s = n->as_string()) {
        out = s->get();
        return ok();
    }
    return Err(located(*n, fmt::format("invalid type: {}, expected a string for key `{}`", describe(*n), key)));
}

}  // namespace

// Stops at the first fault, in the order of the code and not of the file: a wrongly typed
// log_level is reported before a missing app_version. Keys not looked up here are ignored, and
// app_version is the only required one.
Result<AgentConfig, std::string> parse_config_toml(const std::string& text) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // toml::parse reports syntax errors by throwing; they become the same "line, column" text
        // that located() builds for type errors, so callers see one format.
        const auto& src = e.source();
        return Err(fmt::format("TOML parse error at line {}, column {}\n{}", src.begin.line, src.begin.column,
                               e.description()));
    }

    AgentConfig c;
    // A key added to this list also needs its own line below, or `field` stays null and is
    // dereferenced in the read_text call. app_version is handled apart because its field is no
    // optional.
    for (const char* key : {"dashboard_url", "api_key", "agent_key", "machine_id", "agent_id", "log_level"}) {
        std::optional<std::string>* field = nullptr;
        std::string_view k = key;
        if (k == "dashboard_url") field = &c.dashboard_url;
        if (k == "api_key") field = &c.api_key;
        if (k == "agent_key") field = &c.agent_key;
        if (k == "machine_id") field = &c.machine_id;
        if (k == "agent_id") field = &c.agent_id;
        if (k == "log_level") field = &c.log_level;
        if (auto r = read_text(table, key, *field); !r) return Err(std::move(r).error());
    }

    if (const toml::node* n = table.get("telemetry_enabled")) {
        auto b = n->as_boolean();
        if (!b) {
            return Err(located(
                *n, fmt::format("invalid type: {}, expected a boolean for key `telemetry_enabled`", describe(*n))));
        }
        c.telemetry_enabled = b->get();
    }

    if (const toml::node* n = table.get("bandwidth_limit_mbps")) {
        auto i = n->as_integer();
        if (!i) {
            return Err(located(
                *n, fmt::format("invalid type: {}, expected u64 for key `bandwidth_limit_mbps`", describe(*n))));
        }
        // TOML integers are signed, so a negative one must be stopped before the cast: -1 would
        // become 18446744073709551615. Zero passes here and is refused by validate_config.
        if (i->get() < 0) {
            return Err(located(*n, fmt::format("invalid value: integer `{}`, expected u64 for key "
                                               "`bandwidth_limit_mbps`",
                                               i->get())));
        }
        c.bandwidth_limit_mbps = static_cast<uint64_t>(i->get());
    }

    const toml::node* version = table.get("app_version");
    if (!version) return Err(std::string("missing field `app_version`"));
    auto v = version->as_string();
    if (!v) {
        return Err(located(
            *version, fmt::format("invalid type: {}, expected a string for key `app_version`", describe(*version))));
    }
    c.app_version = v->get();
    return c;
}

Result<AgentConfig, ConfigError> AgentConfig::load(const std::filesystem::path& path) {
    struct stat st {};
    // The defaults return before validation on purpose: they hold no api_key, so the check below
    // would turn a first start without a file into an error.
    if (::stat(path.c_str(), &st) != 0) return defaults();

    auto text = read_small_utf8_file(path);
    if (!text) return Err(ConfigError{ConfigError::ReadError{std::move(text).error()}});

    auto parsed = parse_config_toml(*text);
    if (!parsed) return Err(ConfigError{ConfigError::ParseError{std::move(parsed).error()}});

    // Warnings travel only along with errors. When the record is valid they are dropped here, and
    // a caller that wants them has to call validate() on the result.
    ValidationReport report = parsed->validate();
    if (!report.is_valid()) {
        return Err(ConfigError{ConfigError::ValidationErrors{report.errors, report.warnings}});
    }
    return std::move(parsed).value();
}

// ---- writing ------------------------------------------------------------------------------

namespace {

// Builds a TOML basic string with its quotes: `a"b` becomes `"a\"b"`. Bytes from 0x80 up are
// copied unchanged, so the input must already be valid UTF-8, which to_toml checks first.
std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test;
        // the cast keeps UTF-8 text out of the escapes.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += '"';
    return out;
}

Result<void, std::string> write_text(int fd, const std::string& text) {
    auto written = write_all(fd, text);
    if (written) return ok();
    // An error of 0 carries no errno to describe, so it gets its own words.
    if (written.error() == 0) return Err(std::string("failed to write whole buffer"));
    return Err(os_error_text(written.error()));
}

}  // namespace

// An unset field writes no line, so it reads back as unset. app_version has no unset state and is
// written each time, as parse_config_toml demands it. On an error the partly built text is
// discarded.
Result<std::string, std::string> AgentConfig::to_toml() const {
    std::string out;
    auto text_line = [&](const char* key, const std::optional<std::string>& v) -> Result<void, std::string> {
        if (!v) return ok();
        if (!is_valid_utf8(*v)) return Err(fmt::format("invalid UTF-8 in the value of `{}`", key));
        out += fmt::format("{} = {}\n", key, toml_string(*v));
        return ok();
    };
    if (auto r = text_line("dashboard_url", dashboard_url); !r) return Err(r.error());
    if (auto r = text_line("api_key", api_key); !r) return Err(r.error());
    if (auto r = text_line("agent_key", agent_key); !r) return Err(r.error());
    if (telemetry_enabled) out += fmt::format("telemetry_enabled = {}\n", *telemetry_enabled ? "true" : "false");
    if (auto r = text_line("machine_id", machine_id); !r) return Err(r.error());
    if (auto r = text_line("agent_id", agent_id); !r) return Err(r.error());
    if (auto r = text_line("app_version", app_version); !r) return Err(r.error());
    if (bandwidth_limit_mbps) {
        // The reader gets integers back as signed 64-bit values, so anything above
        // 9223372036854775807 could not be loaded again.
        if (*bandwidth_limit_mbps > static_cast<uint64_t>(INT64_MAX)) {
            return Err(std::string("out-of-range value for TOML integer `bandwidth_limit_mbps`"));
        }
        out += fmt::format("bandwidth_limit_mbps = {}\n", *bandwidth_limit_mbps);
    }
    if (auto r = text_line("log_level", log_level); !r) return Err(r.error());
    return Ok(std::move(out));
}

// The record is not validated here: one without an api_key can be saved, but load() then refuses
// the file.
Result<void, ConfigSaveError> AgentConfig::save(const std::filesystem::path& requested) const {
    auto write_error = [](std::string m) { return Err(ConfigSaveError{ConfigSaveError::WriteError{std::move(m)}}); };

    // The text is complete before anything on disk is touched, so a value that cannot be
    // serialized leaves folder and file as they were.
    auto text = to_toml();
    if (!text) return Err(ConfigSaveError{ConfigSaveError::SerializeError{text.error()}});

    // A symbolic link stays and has its target replaced.
    const std::filesystem::path path = resolve_write_target(requested);
    // A path ending in a slash has no file name and names a folder, hence the EISDIR text.
    if (!path.has_filename()) return write_error(os_error_text(EISDIR));

    std::filesystem::path dir = path.parent_path();
    // A bare "config.toml" has an empty parent path, which stands for the current folder.
    if (dir.empty()) dir = ".";
    if (auto r = create_private_dirs(dir); !r) return write_error(r.error());

    // The file holds keys: private whatever the umask, also when it replaces a file others could read.
    auto file = FileReplacement::open(path, {.new_file_mode = 0600, .fixed_mode = 0600, .sync_folder = true});
    if (!file) return write_error(file.error().text);
    if (auto r = write_text(file->fd(), *text); !r) return write_error(r.error());
    // The commit comes after the whole text is written; a failed write returns above without
    // reaching it.
    if (auto r = file->commit(); !r) return write_error(r.error().text);
    return ok();
}

}  // namespace vyn
