// Service descriptions (SCPD documents) written from an action table and a state-variable
// table, by string concatenation without white space. Table texts are plain ASCII words
// and are written unescaped. No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ScpdArgument {
  std::string name;
  std::string direction;  // "in" or "out"
  std::string related_state_variable;
};

struct ScpdAction {
  std::string name;
  std::vector<ScpdArgument> arguments;
};

struct ScpdStateVariable {
  std::string name;
  std::string data_type;
  std::vector<std::string> allowed_values;
  bool has_range = false;
  int32_t minimum = 0;
  int32_t maximum = 0;
  bool has_step = false;
  int32_t step = 0;
  bool send_events = false;
};

ScpdAction scpd_action(std::string name, std::vector<ScpdArgument> arguments);
ScpdArgument scpd_in_argument(const std::string& name, const std::string& related);
ScpdArgument scpd_out_argument(const std::string& name, const std::string& related);
// The whole SCPD document: the declaration, one line feed, the scpd element.
std::string scpd_xml(const std::vector<ScpdAction>& actions,
                     const std::vector<ScpdStateVariable>& variables,
                     std::string_view declaration = "<?xml version=\"1.0\"?>");

// The three actions of ConnectionManager:1 (GetProtocolInfo, GetCurrentConnectionIDs,
// GetCurrentConnectionInfo) with their arguments, as both programs describe them.
std::vector<ScpdAction> connection_manager_scpd_actions();
