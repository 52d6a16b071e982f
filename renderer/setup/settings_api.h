// GET and POST /renderer/api/settings: the settings as the ini file holds them (read
// afresh on every request) with the facts the page explains them with, and the save that
// validates the whole form, writes the ini file whole and restarts the audio engine alone
// or the whole renderer. The running Config is never changed here.
#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}
struct Config;

// The settings reply: version, paths, the UDN in use, RAM and CPU, and "settings" from the
// fresh record.
std::string settings_json(const Config& fresh, const Config& running);
// {"totalMb",...,"startError"} of the memory figures now and the engine's start report.
std::string ram_json();
// {"name","physical",...,"layoutText"} of this PC's processor.
std::string cpu_json();
// One member per saved DAC, in key order.
std::string profiles_json(const Config& config);

// GET /renderer/api/settings.
void get_settings(const Config& running, httplib::Response& response);
// POST /renderer/api/settings (the guard is the route table's). address: the address the
// server runs with, for the restartUrl when bindIp is empty.
void save_settings(const Config& running, const std::string& address,
                   const httplib::Request& request, httplib::Response& response);
