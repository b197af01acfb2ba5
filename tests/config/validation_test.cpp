// The four configuration checks and their order.
#include <gtest/gtest.h>

#include "config/agent_config.hpp"

namespace vyn {
namespace {

using E = ValidationError;
using W = ValidationWarning;

// Starting point that gives neither an error nor a warning, which the "valid" case proves by
// changing nothing. Every case below alters a copy of it, so a reported finding comes from the
// altered field alone.
AgentConfig base() {
    AgentConfig c;
    c.app_version = "0.3.0";
    c.dashboard_url = "https://d.test";
    // Six prefix characters plus ten digits make 16, the shortest length the cases below accept;
    // the 15-character key is refused.
    c.api_key = std::string(VYN_API_KEY_PREFIX_1) + "0123456789";
    c.bandwidth_limit_mbps = 10;
    c.log_level = "info";
    return c;
}

TEST(Validation, CasesInCheckOrder) {
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so a change depends on
        // nothing but the config passed in.
        void (*change)(AgentConfig&);
        // Both lists are compared element by element, so they must be written in the order in
        // which the checks run.
        std::vector<E> errors;
        std::vector<W> warnings;
    };
    const std::vector<Case> cases = {
        {"valid", [](AgentConfig&) {}, {}, {}},
        {"all absent",
         [](AgentConfig& c) {
             // Clears what base() filled in and puts back only app_version. The expected lists
             // then show the difference between absent fields: a missing key is an error, while a
             // missing URL, bandwidth limit or log level only warns.
             c = AgentConfig{};
             c.app_version = "0.3.0";
         },
         {E::InvalidApiKey},
         {W::DashboardUrlNotSet, W::BandwidthLimitNotSet, W::LogLevelNotSet}},
        {"capital scheme", [](AgentConfig& c) { c.dashboard_url = "HTTPS://d.test"; }, {E::InvalidDashboardUrl}, {}},
        {"ftp scheme", [](AgentConfig& c) { c.dashboard_url = "ftp://d.test"; }, {E::InvalidDashboardUrl}, {}},
        {"empty url", [](AgentConfig& c) { c.dashboard_url = ""; }, {E::InvalidDashboardUrl}, {}},
        {"bare http", [](AgentConfig& c) { c.dashboard_url = "http://"; }, {}, {}},
        {"15 chars", [](AgentConfig& c) { c.api_key = std::string(15, 'k'); }, {E::InvalidApiKey}, {}},
        {"16 blanks", [](AgentConfig& c) { c.api_key = std::string(16, ' '); }, {E::InvalidApiKey}, {}},
        {"16 no prefix", [](AgentConfig& c) { c.api_key = std::string(16, 'k'); }, {}, {W::ApiKeyFormatWarning}},
        {"15 blanks and a letter",
         [](AgentConfig& c) { c.api_key = std::string(15, ' ') + "k"; },
         {},
         {W::ApiKeyFormatWarning}},
        {"prefix after blanks",
         [](AgentConfig& c) { c.api_key = std::string("   ") + VYN_API_KEY_PREFIX_2 + "0123456789"; },
         {},
         {}},
        {"bandwidth 1", [](AgentConfig& c) { c.bandwidth_limit_mbps = 1; }, {}, {}},
        {"bandwidth 100000", [](AgentConfig& c) { c.bandwidth_limit_mbps = 100000; }, {}, {}},
        {"bandwidth 0", [](AgentConfig& c) { c.bandwidth_limit_mbps = 0; }, {E::InvalidBandwidthLimit}, {}},
        {"bandwidth 100001", [](AgentConfig& c) { c.bandwidth_limit_mbps = 100001; }, {E::BandwidthLimitTooHigh}, {}},
        {"INFO", [](AgentConfig& c) { c.log_level = "INFO"; }, {E::InvalidLogLevel}, {}},
        {"Info", [](AgentConfig& c) { c.log_level = "Info"; }, {E::InvalidLogLevel}, {}},
        {" info", [](AgentConfig& c) { c.log_level = " info"; }, {E::InvalidLogLevel}, {}},
        {"warning", [](AgentConfig& c) { c.log_level = "warning"; }, {E::InvalidLogLevel}, {}},
        // Values no request can carry: the HTTP client would refuse every one before sending it.
        {"line feed in url",
         [](AgentConfig& c) { c.dashboard_url = "https://d.test\n"; },
         {E::DashboardUrlControlCharacters},
         {}},
        {"carriage return in url",
         [](AgentConfig& c) { c.dashboard_url = "https://d.test\r/x"; },
         {E::DashboardUrlControlCharacters},
         {}},
        {"escape in url",
         [](AgentConfig& c) { c.dashboard_url = "https://d\x1b.test"; },
         {E::DashboardUrlControlCharacters},
         {}},
        {"C1 next-line in url",
         [](AgentConfig& c) { c.dashboard_url = "https://d.test/\xc2\x85"; },
         {E::DashboardUrlControlCharacters},
         {}},
        {"bad scheme and a line feed",
         [](AgentConfig& c) { c.dashboard_url = "ftp://d.test\n"; },
         {E::InvalidDashboardUrl},
         {}},
        {"line feed in key",
         [](AgentConfig& c) { c.api_key = std::string(VYN_API_KEY_PREFIX_1) + "0123456789\n"; },
         {E::ApiKeyControlCharacters},
         {}},
        {"CR LF inside key without prefix",
         [](AgentConfig& c) { c.api_key = "0123456789\r\nX-Y: z"; },
         {E::ApiKeyControlCharacters},
         {}},
        {"tab in key",
         [](AgentConfig& c) { c.api_key = std::string(VYN_API_KEY_PREFIX_1) + "01234\t56789"; },
         {E::ApiKeyControlCharacters},
         {}},
        {"DEL in key",
         [](AgentConfig& c) { c.api_key = std::string(VYN_API_KEY_PREFIX_1) + "0123456789\x7f"; },
         {E::ApiKeyControlCharacters},
         {}},
        {"short key with a line feed", [](AgentConfig& c) { c.api_key = "short\n"; }, {E::InvalidApiKey}, {}},
        {"no-break space in key is no control",
         [](AgentConfig& c) {
             // The literal is split because a hex escape takes in every hex digit that follows:
             // joined, \xa0 would swallow 56789 too. The bytes c2 a0 encode U+00A0, which lies
             // just past the C1 controls (U+0080 to U+009F), so the key passes.
             c.api_key = std::string(VYN_API_KEY_PREFIX_1) +
                         "01234\xc2\xa0"
                         "56789";
         },
         {},
         {}},
        {"several",
         [](AgentConfig& c) {
             // Breaks four fields at once to show that validation goes on after the first error
             // and reports in the order URL, key, bandwidth, log level. A bad value gives its
             // error without the "not set" warning for that field.
             c.dashboard_url = "x";
             c.api_key.reset();
             c.bandwidth_limit_mbps = 0;
             c.log_level = "loud";
         },
         {E::InvalidDashboardUrl, E::InvalidApiKey, E::InvalidBandwidthLimit, E::InvalidLogLevel},
         {}},
    };
    // A fresh config for each case keeps one change from leaking into the next. The case name is
    // printed on failure, as the loop gives no other hint of which row broke.
    for (const auto& c : cases) {
        AgentConfig config = base();
        c.change(config);
        auto report = config.validate();
        EXPECT_EQ(report.errors, c.errors) << c.name;
        EXPECT_EQ(report.warnings, c.warnings) << c.name;
        // Only errors make a config invalid. "16 no prefix" carries a warning and must still count
        // as valid.
        EXPECT_EQ(report.is_valid(), c.errors.empty()) << c.name;
    }
}

TEST(Validation, Texts) {
    // The figure in this text has to agree with the limit tested above, where 100000 passes and
    // 100001 is too high.
    EXPECT_EQ(display(E::BandwidthLimitTooHigh),
              "bandwidth_limit_mbps exceeds maximum reasonable value (100000 Mbps = 100 Gbps)");
    // The expected text is built from the macro, so it follows whatever default URL the build
    // defines.
    EXPECT_EQ(display(W::DashboardUrlNotSet),
              std::string("dashboard_url is not set, using default (") + VYN_DEFAULT_DASHBOARD_URL + ")");
    EXPECT_EQ(display(W::ApiKeyFormatWarning), std::string("api_key format is unusual (expected ") +
                                                   VYN_API_KEY_PREFIX_1 + " or " + VYN_API_KEY_PREFIX_2 + " prefix)");
    EXPECT_EQ(display(E::DashboardUrlControlCharacters), "dashboard_url must not contain control characters");
    EXPECT_EQ(display(E::ApiKeyControlCharacters), "api_key must not contain control characters");
    // The length cases rest on six-character prefixes: with a shorter one, the ten digits in
    // base() would no longer reach 16 characters.
    EXPECT_EQ(std::string(VYN_API_KEY_PREFIX_1).size(), 6u);
    EXPECT_EQ(std::string(VYN_API_KEY_PREFIX_2).size(), 6u);
}

TEST(Validation, KeyPrefixesAreTheShortNameAMarkAndAnUnderscore) {
    // A stale build cache keeps old prefixes: this names them.
    EXPECT_STREQ(VYN_API_KEY_PREFIX_1, "vynlk_");
    EXPECT_STREQ(VYN_API_KEY_PREFIX_2, "vyntk_");
    struct Case {
        const char* key;
        bool warned;
    };
    // The keys are 18 or 19 characters long, so the length rule cannot interfere. A moved
    // underscore, an extra underscore and capitals each lead to the warning: the prefix must match
    // exactly, including case.
    for (const auto& c : std::vector<Case>{{"vynlk_0123456789ab", false},
                                           {"vyntk_0123456789ab", false},
                                           {"vyn_lk0123456789ab", true},
                                           {"vyn_tk_0123456789ab", true},
                                           {"VYNLK_0123456789ab", true}}) {
        AgentConfig config = base();
        config.api_key = c.key;
        auto report = config.validate();
        EXPECT_TRUE(report.errors.empty()) << c.key;
        // Both branches spell out the vector type because the conditional operator needs a common
        // type, which bare braces do not have.
        EXPECT_EQ(report.warnings, c.warned ? std::vector<W>{W::ApiKeyFormatWarning} : std::vector<W>{}) << c.key;
    }
}

}  // namespace
}  // namespace vyn
