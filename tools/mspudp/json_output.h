// The one JSON form of the commands that print a summary (demo, soak): an
// object with the command's own fields in a fixed order, then
//   "result": "pass" or "fail", and "failure": why it failed ("" on a pass).
// Printed on success and on failure alike, so that a consumer reads one form.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

// Keeps the fields in the order they are set.
using Json = nlohmann::ordered_json;

// The fields, then result and failure, as one line of JSON (no line end).
// Text that is not UTF-8 is written with replacement characters, never thrown at.
inline std::string result_json(Json fields, const std::string& failure) {
    fields["result"] = failure.empty() ? "pass" : "fail";
    fields["failure"] = failure;
    return fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
