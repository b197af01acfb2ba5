// The names that tie the grammar table to the record extraction: every option's key (its long name and the
// kind of value it takes) and every command's name, declared once and used by both, so that a misspelt name
// or a value read as the wrong type does not compile.
#pragma once

#include <string_view>

namespace vyn::cli {

enum class ValueKind {
    Flag,  // takes no value; true when given
    Path,  // any bytes, never empty
    Text,  // valid UTF-8, may be empty
    U64,   // decimal, optional leading "+"
    I32,   // decimal, optional leading "+" or "-"
    Bool,  // exactly "true" or "false"
};

template <ValueKind K>
struct OptionKey {
    std::string_view long_name;  // without the leading "--"
};

namespace opt {

inline constexpr OptionKey<ValueKind::Path> kConfig{"config"};
inline constexpr OptionKey<ValueKind::Text> kDashboardUrl{"dashboard-url"};
inline constexpr OptionKey<ValueKind::Flag> kDaemon{"daemon"};
inline constexpr OptionKey<ValueKind::Path> kPidFile{"pid-file"};
inline constexpr OptionKey<ValueKind::U64> kLimit{"limit"};
inline constexpr OptionKey<ValueKind::Text> kApiKey{"api-key"};
inline constexpr OptionKey<ValueKind::Bool> kEnableTelemetry{"enable-telemetry"};
inline constexpr OptionKey<ValueKind::Text> kTransferId{"transfer-id"};
// jobs
inline constexpr OptionKey<ValueKind::Text> kName{"name"};
inline constexpr OptionKey<ValueKind::Text> kSource{"source"};
inline constexpr OptionKey<ValueKind::Text> kDestination{"destination"};
inline constexpr OptionKey<ValueKind::Text> kProtocol{"protocol"};
inline constexpr OptionKey<ValueKind::Text> kSchedule{"schedule"};
inline constexpr OptionKey<ValueKind::Flag> kEnabled{"enabled"};
inline constexpr OptionKey<ValueKind::I32> kMaxRetries{"max-retries"};
inline constexpr OptionKey<ValueKind::U64> kRetryBackoffMs{"retry-backoff-ms"};
inline constexpr OptionKey<ValueKind::Text> kEncryption{"encryption"};
inline constexpr OptionKey<ValueKind::Text> kId{"id"};
// service
inline constexpr OptionKey<ValueKind::Flag> kUser{"user"};
inline constexpr OptionKey<ValueKind::Path> kBinaryPath{"binary-path"};
inline constexpr OptionKey<ValueKind::Path> kConfigPath{"config-path"};
inline constexpr OptionKey<ValueKind::Text> kDescription{"description"};

}  // namespace opt

namespace cmd {

inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kListTransfers = "list-transfers";
inline constexpr std::string_view kConfigure = "configure";
inline constexpr std::string_view kJobs = "jobs";
inline constexpr std::string_view kDeadLetters = "dead-letters";
inline constexpr std::string_view kRetry = "retry";
inline constexpr std::string_view kService = "service";

namespace jobs {
inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kList = "list";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kEnable = "enable";
inline constexpr std::string_view kDisable = "disable";
inline constexpr std::string_view kRunNow = "run-now";
}  // namespace jobs

namespace service {
inline constexpr std::string_view kInstall = "install";
inline constexpr std::string_view kUninstall = "uninstall";
inline constexpr std::string_view kStatus = "status";
}  // namespace service

}  // namespace cmd

}  // namespace vyn::cli
