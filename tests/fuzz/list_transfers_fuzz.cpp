// The dashboard's transfer rows as `list-transfers` prints them: the first byte is the limit, the rest the
// dashboard's reply to the listing, served by a stand-in dashboard on 127.0.0.1 to an agent with no local
// transfers. Whatever the rows hold, every printed line is free of control characters, the count in the
// heading is the number of rows, and each row ends in the two path cells of 30 characters each.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/list_transfers.hpp"
#include "db/database.hpp"
#include "fuzz_support.hpp"
#include "support/stand_in_dashboard.hpp"
#include "support/temp_dir.hpp"

namespace {

using vyn::fuzz::require;

constexpr std::string_view kDetailIndent = "            ";
constexpr size_t kPathWidth = 30;

// C0 controls, DEL and the C1 controls as UTF-8 writes them.
bool has_control_bytes(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The line's characters, each as its UTF-8 bytes.
std::vector<std::string_view> characters(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 1; i <= line.size(); ++i) {
        if (i == line.size() || (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
            out.push_back(line.substr(start, i - start));
            start = i;
        }
    }
    return out;
}

void check_printed(const std::string& out, const std::string& err, uint64_t limit) {
    for (const std::string* text : {&out, &err}) {
        for (const auto& line : vyn::fuzz::split(*text, '\n')) {
            require(!has_control_bytes(line), "every printed line is free of control characters");
        }
    }
    auto lines = vyn::fuzz::split(out, '\n');
    require(lines.size() >= 3 && lines.back().empty(), "the table has its heading and ends with a line end");
    unsigned long long shown = 0;
    require(std::sscanf(lines[0].c_str(), "Recent transfers (showing last %llu):", &shown) == 1,
            "the heading counts the rows");
    size_t rows = 0;
    for (size_t i = 3; i + 1 < lines.size(); ++i) {
        if (lines[i].starts_with(kDetailIndent)) continue;
        ++rows;
        const auto chars = characters(lines[i]);
        const size_t n = chars.size();
        require(n >= 12 + 1 + 20 + 1 + 2 * kPathWidth + 1 && chars[n - kPathWidth - 1] == " " &&
                    chars[n - 2 * kPathWidth - 2] == " ",
                "a row ends in two path cells of 30 characters");
    }
    require(rows == shown && rows <= limit, "one line per row shown, no more than the limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vyn::fuzz::silence_logs();
    static const vyn::test::TempDir dir;
    static auto db = vyn::Database::open(dir / "agent.db");
    require(db.ok(), "the database opens");
    // The stand-in keeps every request: a fresh one now and then keeps its memory small.
    static std::unique_ptr<vyn::test::StandInDashboard> dashboard;
    static size_t served = 0;
    if (served++ % 4096 == 0) {
        dashboard.reset();
        dashboard = std::make_unique<vyn::test::StandInDashboard>();
    }
    dashboard->reply(200, std::string(vyn::fuzz::as_text(data + 1, size - 1)));

    vyn::AgentConfig config;
    config.dashboard_url = dashboard->url();
    config.api_key = "fuzz-key";
    config.agent_id = "fuzz-agent";
    const uint64_t limit = data[0];
    std::ostringstream out;
    std::ostringstream err;
    const auto listed = vyn::cli::list_transfers(config, *db, limit, out, err);
    require(listed.ok(), "the listing of an empty local table succeeds");
    check_printed(out.str(), err.str(), limit);
    return 0;
}
