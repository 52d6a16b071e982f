// Helpers of the media server's UPnP tests: a media server HTTP server on a free port, set
// up as the run routine sets it up, and xmllint.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/net.h"
#include "platform/fs.h"
#include "platform/tests/testlan.h"
#include "server/content/http_server.h"
#include "server/host/server_config.h"

namespace contenttest {

// True when `xmllint --noout` accepts the document.
inline bool xmllint_accepts(const std::string& xml, const std::string& name) {
  const std::string path = std::string(ORVEL_BINARY_DIR) + "/content-" + name + ".xml";
  if (!platform::write_file_replace(path, xml, platform::ReplaceMode::kReplaceOnly)) return false;
  const int code = testlan::run_program("/usr/bin/xmllint", {"--noout", path});
  platform::delete_file(path);
  return code == 0;
}

inline ServerConfig test_server_config() {
  ServerConfig c;
  c.friendlyName = "Test Library";
  c.udn = "uuid:00000000-1111-2222-3333-444444444444";
  c.eventPort = 9401;
  c.configPath = "/tmp/Biblorn.ini";
  return c;
}

// Listens on host (127.0.0.1 unless told) and a free port until destroyed.
class MediaTestServer {
 public:
  explicit MediaTestServer(ServerConfig config = test_server_config(),
                           MediaServerActions actions = media_server_actions(),
                           const std::string& host = "127.0.0.1")
      : config_(std::move(config)), actions_(std::move(actions)) {
    configure_media_server(server_, config_, actions_);
    port_ = httpserver::bind_http_server(server_, host, 0);
    config_.httpPort = port_;  // read through the routes' reference
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~MediaTestServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Client client(const std::string& address = "127.0.0.1") const {
    httplib::Client c(address, port_);
    c.set_read_timeout(20, 0);
    return c;
  }
  int port() const { return port_; }

 private:
  ServerConfig config_;
  MediaServerActions actions_;
  httpserver::HttpServer server_;
  int port_ = -1;
  std::thread thread_;
};

// A SOAP POST of the action with the given argument elements.
inline httplib::Result post_action(httplib::Client& client, const std::string& service,
                                   const std::string& action, const std::string& arguments) {
  const std::string type = "urn:schemas-upnp-org:service:" + service + ":1";
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
      " xmlns:u=\"" + type + "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
  return client.Post("/ctl/" + service, {{"SOAPACTION", "\"" + type + "#" + action + "\""}}, body,
                     "text/xml; charset=\"utf-8\"");
}

// The whole raw answer to a SOAP POST of the action without arguments, over a connection
// of its own.
inline std::string raw_post(int port, const std::string& service, const std::string& action) {
  const Socket s = tcp_connect("127.0.0.1", port, 5000);
  if (s == kInvalidSocket) return {};
  const std::string body = "<s:Envelope><s:Body><u:" + action + "/></s:Body></s:Envelope>";
  send_all(s, "POST /ctl/" + service + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
              "SOAPACTION: \"urn:schemas-upnp-org:service:" + service + ":1#" + action +
              "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string answer = recv_all(s, 5000);
  close_socket(s);
  return answer;
}

}  // namespace contenttest
