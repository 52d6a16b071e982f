// Setup API frame: reply writer, JSON text helpers, guard, form readers, route table.
#include "common/setup_json.h"

#include <cstdio>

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

void add_setup_routes(httplib::Server& server, std::span<const SetupRoute> routes,
                      SetupGuard guard) {
  for (const SetupRoute& route : routes) {
    SetupHandler handler = route.handler;
    if (route.refusal != nullptr) {
      handler = [guard, refusal = std::string(route.refusal), inner = route.handler](
                    const httplib::Request& req, httplib::Response& res) {
        if (!guard(req)) {
          send_json(res, refusal, 403);
          return;
        }
        inner(req, res);
      };
    }
    if (route.method == SetupRoute::kGet) server.Get(route.pattern, handler);
    else server.Post(route.pattern, handler);
  }
}
