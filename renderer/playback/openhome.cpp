#include "renderer/playback/openhome.h"

const std::vector<std::string>& openhome_service_names() {
  static const std::vector<std::string> names = {"Product", "Playlist", "Info", "Time", "Volume"};
  return names;
}

bool is_openhome_name(std::string_view service) {
  for (const std::string& name : openhome_service_names()) {
    if (name == service) return true;
  }
  return false;
}

std::string openhome_service_type(const std::string& name) {
  return "urn:av-openhome-org:service:" + name + ":1";
}

// The playlist service is not part of this build yet; there is nothing to start.
void start_openhome(const Config&, const std::string&) {}
