// Setup API frame: reply writer, JSON text helpers, guard, form readers, route table.
#include "common/setup_json.h"

#include <cstdio>

#include "common/host_guard.h"
#include "common/http_range.h"

void send_json(httplib::Response& response, const std::string& body, int status) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(body, "application/json; charset=utf-8");
}

const char* json_bool(bool flag) { return flag ? "true" : "false"; }

std::string json_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string json_text(std::string_view text) { return "\"" + json_escaped(text) + "\""; }

std::string json_text_array(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += json_text(texts[i]);
  }
  return out + "]";
}

std::string json_real(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

bool from_setup_page(const httplib::Request& request) {
  return request.has_header("X-Setup") && request.get_header_value("X-Setup") == "1";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_form_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 &&
               hex_value(part[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool body_is_form_text(const httplib::Request& request) {
  if (request.body.empty()) return false;
  // The library has parsed an url-encoded body into params already; multipart bodies are
  // not forms of the setup pages.
  const std::string type = request.get_header_value("Content-Type");
  return type.rfind("application/x-www-form-urlencoded", 0) != 0 &&
         type.rfind("multipart/", 0) != 0;
}

}  // namespace

httplib::Params parse_form_text(std::string_view text) {
  httplib::Params out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(at, end - at);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace(decode_form_part(pair), std::string());
      } else {
        out.emplace(decode_form_part(pair.substr(0, eq)), decode_form_part(pair.substr(eq + 1)));
      }
    }
    at = end + 1;
  }
  return out;
}

httplib::Params form_fields(const httplib::Request& request) {
  httplib::Params out = request.params;
  if (body_is_form_text(request)) {
    for (auto& field : parse_form_text(request.body)) out.insert(std::move(field));
  }
  return out;
}

bool has_field(const httplib::Request& request, const std::string& name) {
  if (request.has_param(name.c_str())) return true;
  return body_is_form_text(request) && parse_form_text(request.body).count(name) > 0;
}

std::string field_text(const httplib::Request& request, const std::string& name) {
  // The parameter maps are multimaps in arrival order: the first value comes first.
  if (request.has_param(name.c_str())) return request.get_param_value(name.c_str());
  if (!body_is_form_text(request)) return {};
  const httplib::Params body = parse_form_text(request.body);
  const auto it = body.find(name);
  return it == body.end() ? std::string() : it->second;
}

bool field_flag(const httplib::Request& request, const std::string& name) {
  const std::string value = field_text(request, name);
  return value == "1" || value == "true" || value == "on";
}

bool setup_request_allowed(const httplib::Request& request) {
  return from_setup_page(request) && httpserver::names_this_pc(request);
}

namespace {

// An answer given before the body was read: the connection cannot carry another request.
void refuse_unread(httplib::Response& response, const std::string& body, int status) {
  send_json(response, body, status);
  response.set_header("Connection", "close");
}

// The same refusal wording for a body too large: "error" where the route's refusal
// names its reason so, "message" otherwise.
std::string too_large_body(const std::string& refusal) {
  const bool error_member = refusal.find("\"error\"") != std::string::npos;
  return std::string(R"({"ok":false,")") + (error_member ? "error" : "message") +
         R"(":"the request is too large"})";
}

// Reads a setup POST's body into the request, at most kSetupBodyMax bytes, and an
// url-encoded one into its parameters as the library would. False when it is too large
// (or a form the pages never send); *read_failed when the connection failed first.
bool read_setup_body(const httplib::Request& request, const httplib::ContentReader& reader,
                     bool* read_failed) {
  *read_failed = false;
  if (request.is_multipart_form_data()) return false;
  if (request.has_header("Content-Length") &&
      request.get_header_value<uint64_t>("Content-Length") > kSetupBodyMax) {
    return false;
  }
  std::string body;
  bool too_large = false;
  // A request without a length or chunks has no body: nothing is waited for.
  const bool chunked = request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
  const auto append = [&](const char* data, size_t length) {
    if (body.size() + length > kSetupBodyMax) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  };
  const bool read = (!chunked && !request.has_header("Content-Length")) || reader(append);
  if (too_large) return false;
  if (!read) {
    *read_failed = true;
    return false;
  }
  // The library hands handlers its own request object as const; the body and fields are
  // filled in place, as its own reading would have left them.
  auto& mutable_request = const_cast<httplib::Request&>(request);
  if (request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    for (auto& field : parse_form_text(body)) mutable_request.params.insert(std::move(field));
  }
  mutable_request.body = std::move(body);
  return true;
}

}  // namespace

void add_setup_routes(httplib::Server& server, std::span<const SetupRoute> routes,
                      SetupGuard guard, const char* host_refusal) {
  for (const SetupRoute& route : routes) {
    const std::string refusal = route.refusal ? route.refusal : "";
    const std::string foreign = route.refusal ? route.refusal : host_refusal;
    // What the head alone decides: true when the request was refused (the answer is set).
    auto refused = [guard, route_host = route.host, refusal, foreign](
                       const httplib::Request& req, httplib::Response& res) {
      httpserver::serve_whole(req);
      if (route_host == SetupRoute::kThisPc && !httpserver::names_this_pc(req)) {
        refuse_unread(res, foreign, 403);
        return true;
      }
      if (!refusal.empty() && !guard(req)) {
        refuse_unread(res, refusal, 403);
        return true;
      }
      return false;
    };
    if (route.method == SetupRoute::kGet) {
      server.Get(route.pattern, [refused, inner = route.handler](const httplib::Request& req,
                                                                 httplib::Response& res) {
        if (!refused(req, res)) inner(req, res);
      });
      continue;
    }
    server.Post(route.pattern,
                [refused, inner = route.handler, large = too_large_body(foreign)](
                    const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
                  if (refused(req, res)) return;
                  bool read_failed = false;
                  if (!read_setup_body(req, reader, &read_failed)) {
                    if (read_failed) {
                      res.status = 400;
                      res.set_header("Connection", "close");
                    } else {
                      refuse_unread(res, large, 413);
                    }
                    return;
                  }
                  inner(req, res);
                });
  }
}
