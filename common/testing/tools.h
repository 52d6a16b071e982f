// Other programs the tests run at run time (encoders, reference decoders): found on PATH,
// run to their end. A test whose tool is missing skips.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fixtures {

// The path of a program found on PATH, or none.
std::optional<std::string> find_tool(const std::string& name);
// Runs a program to its end (at most 60 s); true when it exits with 0.
bool run_tool(const std::string& program, const std::vector<std::string>& args);

}  // namespace fixtures
