// The small state the media server's setup routes and their handlers share.
#include "server/setup/setup_common.h"

#include <httplib.h>

#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"
#include "server/host/server_config.h"
#include "server/host/server_service.h"

namespace {

std::mutex folders_mutex;  // guards published_folders
std::vector<std::string> published_folders;

std::mutex hooks_mutex;  // guards restart_for_tests
// Empty means that the real restart_server runs.
std::function<void()> restart_for_tests;

using Request = httplib::Request;
using Response = httplib::Response;

}  // namespace

bool is_setup_request(const Request& request) { return setup_request_allowed(request); }

const std::string& setup_instance_id() {
  // Registration calls this before the server listens, which ties the value to startup and not to
  // the first status request. The next process gets another value, and that change is what the
  // page waits for.
  static const std::string id = std::to_string(platform::current_process_id()) + "-" +
                                std::to_string(platform::monotonic_ms());
  return id;
}

void publish_library_folders(const std::vector<std::string>& folders) {
  std::lock_guard<std::mutex> lock(folders_mutex);
  if (&folders != &published_folders) published_folders = folders;
}

std::vector<std::string> current_library_folders() {
  std::lock_guard<std::mutex> lock(folders_mutex);
  // Returns a copy made under the lock, so a caller can walk the list while a settings save
  // replaces it.
  return published_folders;
}

std::string effective_log_path(const ServerConfig& config) {
  return config.logFile.empty() ? default_server_log_path() : config.logFile;
}

std::string server_setup_page_url(const Request& request, int port) {
  return "http://" + request.local_addr + ":" + std::to_string(port) + "/setup";
}

void server_schedule_restart() {
  std::function<void()> restart;
  {
    // The hook is copied under the lock and run after its release; a hook that called
    // set_restart_for_tests would otherwise block on the same mutex.
    std::lock_guard<std::mutex> lock(hooks_mutex);
    restart = restart_for_tests;
  }
  if (!restart) restart = restart_server;
  // The thread owns its copy of the function, so a later change of the hook cannot disturb a
  // restart under way.
  std::thread(std::move(restart)).detach();
}

void set_restart_for_tests(std::function<void()> restart) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  restart_for_tests = std::move(restart);
}

