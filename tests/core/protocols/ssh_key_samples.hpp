// Public key blobs made by ssh-keygen, for the tests of key and known_hosts reading.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "core/protocols/ssh_wire.hpp"

namespace vyn::test {

inline std::string key_blob(std::string_view base64) {
    return base64_decode(base64).value_or("");
}

inline const std::string kEd = key_blob("AAAAC3NzaC1lZDI1NTE5AAAAID2C/V23OT1N7p5GVG5agyRomI15QsMC6F2q9J+O16eO");
inline const std::string kOtherEd = key_blob("AAAAC3NzaC1lZDI1NTE5AAAAIK8JI3Q1MJ5LW5nrJX/uD0ITsyVVThL7tq86jewGrcQA");
inline const std::string kEcdsa = key_blob(
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBO8LLejVWoR6FeMffpZhqz/27to1m1hX+uj4lOZNUkLxZLYJBrVpj+gAzWB37B"
    "OQ2X7wtXbanKQ+uPBrROb/lr8=");
inline const std::string kRsa = key_blob(
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC3uR6tUNniPN8/IOQJ4+PDNlaCM1nQTxhAf/Vlwem5H/Ddjj+fyXAWV7XxJjU+5dOe90zQceTRquwpUIm3cT"
    "HgWP2f85JrGmQWmk12MXENjrakvsf+puoA9MFtASGaPH0lBQAF0bdkHBP4E3n88F1dUVQc7TSfsXfaRpdUfr54BQ==");

// The fields of a key blob, its type first.
inline std::vector<std::string> fields(std::string_view blob) {
    std::vector<std::string> out;
    while (auto field = take_ssh_string(blob)) out.emplace_back(*field);
    return out;
}

}  // namespace vyn::test
