// The OpenHome side of the renderer: service names, types and start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Config;

// "Product", "Playlist", "Info", "Time", "Volume", in that order.
const std::vector<std::string>& openhome_service_names();
// True for one of those names, compared exactly.
bool is_openhome_name(std::string_view service);
// "urn:av-openhome-org:service:" + name + ":1".
std::string openhome_service_type(const std::string& name);
// When OpenHome is on: loads the playlist and starts its save thread.
void start_openhome(const Config& config, const std::string& ip);
