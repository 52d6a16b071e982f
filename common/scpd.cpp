// SCPD writer.
#include "common/scpd.h"

// Builds UPnP service descriptions as XML text from tables of actions and state variables. The
// small builders fill the action table, which connection_manager_scpd_actions does for one
// standard service, and scpd_xml walks both tables in order and appends the elements. It does not
// check that an argument's related variable exists in the variable table, so the caller has to
// keep the two in step.
ScpdAction scpd_action(std::string name, std::vector<ScpdArgument> arguments) {
  return {std::move(name), std::move(arguments)};
}

ScpdArgument scpd_in_argument(const std::string& name, const std::string& related) {
  return {name, "in", related};
}

ScpdArgument scpd_out_argument(const std::string& name, const std::string& related) {
  return {name, "out", related};
}

std::string scpd_xml(const std::vector<ScpdAction>& actions,
                     const std::vector<ScpdStateVariable>& variables,
                     std::string_view declaration) {
  // The declaration has to come first, since XML allows nothing before it.
  std::string out(declaration);
  out += '\n';
  out += "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion><actionList>";
  for (const ScpdAction& a : actions) {
    out += "<action><name>" + a.name + "</name><argumentList>";
    // An action without arguments still gets its argumentList element, which is then empty.
    for (const ScpdArgument& arg : a.arguments) {
      out += "<argument><name>" + arg.name + "</name><direction>" + arg.direction +
             "</direction><relatedStateVariable>" + arg.related_state_variable +
             "</relatedStateVariable></argument>";
    }
    out += "</argumentList></action>";
  }
  out += "</actionList>";
  // With no variables the serviceStateTable element is left out altogether.
  if (!variables.empty()) {
    out += "<serviceStateTable>";
    for (const ScpdStateVariable& v : variables) {
      out += v.send_events ? "<stateVariable sendEvents=\"yes\">"
                           : "<stateVariable sendEvents=\"no\">";
      out += "<name>" + v.name + "</name><dataType>" + v.data_type + "</dataType>";
      if (!v.allowed_values.empty()) {
        out += "<allowedValueList>";
        for (const std::string& value : v.allowed_values) {
          out += "<allowedValue>" + value + "</allowedValue>";
        }
        out += "</allowedValueList>";
      }
      // A step is written only inside a range, so has_step without has_range has no effect.
      // Minimum 0, maximum 100 and step 1 give all three elements.
      if (v.has_range) {
        out += "<allowedValueRange><minimum>" + std::to_string(v.minimum) +
               "</minimum><maximum>" + std::to_string(v.maximum) + "</maximum>";
        if (v.has_step) out += "<step>" + std::to_string(v.step) + "</step>";
        out += "</allowedValueRange>";
      }
      out += "</stateVariable>";
    }
    out += "</serviceStateTable>";
  }
  out += "</scpd>";
  return out;
}


std::vector<ScpdAction> connection_manager_scpd_actions() {
  const auto in = scpd_in_argument;
  const auto out = scpd_out_argument;
  // The second text of each pair names a state variable, which the caller's variable table must
  // spell the same way. ConnectionID and PeerConnectionID share one variable.
  const std::vector<ScpdAction> actions = {
      scpd_action("GetProtocolInfo",
                  {out("Source", "SourceProtocolInfo"), out("Sink", "SinkProtocolInfo")}),
      scpd_action("GetCurrentConnectionIDs", {out("ConnectionIDs", "CurrentConnectionIDs")}),
      scpd_action("GetCurrentConnectionInfo",
                  {in("ConnectionID", "A_ARG_TYPE_ConnectionID"),
                   out("RcsID", "A_ARG_TYPE_RcsID"),
                   out("AVTransportID", "A_ARG_TYPE_AVTransportID"),
                   out("ProtocolInfo", "A_ARG_TYPE_ProtocolInfo"),
                   out("PeerConnectionManager", "A_ARG_TYPE_ConnectionManager"),
                   out("PeerConnectionID", "A_ARG_TYPE_ConnectionID"),
                   out("Direction", "A_ARG_TYPE_Direction"),
                   out("Status", "A_ARG_TYPE_ConnectionStatus")}),
  };
  return actions;
}
