// CLI11 checks shared by the subcommands, so that each kind of value is
// refused in the same words wherever it is given.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "cli_util.h"

// Numeric IPv4 and IPv6 addresses.
inline CLI::Validator numeric_address_check() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            return numeric_ip_family(value) < 0 ? "not a numeric IPv4 or IPv6 address: " + value : std::string();
        },
        "IP");
}

// A UDP port, 1 to 65535, or 0 to 65535 when 0 (any free port) is allowed.
inline CLI::Validator port_check(bool zero_allowed) {
    return CLI::Validator([zero_allowed](std::string& value) { return port_text_error(value, zero_allowed); },
                          zero_allowed ? "0..65535" : "1..65535");
}
