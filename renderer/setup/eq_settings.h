// The EQ side of the setup API: the EQ as settings JSON, the EQ fields of the settings
// form (subsonic filter and band lists, ranges, the limit on the curve's total boost), the
// comparison of two channels, and POST /renderer/api/eq-enabled, which switches the running
// engine's EQ at once and saves the choice. Any thread; no state.
#pragma once

#include <map>
#include <string>

#include "common/config/config.h"

namespace httplib {
struct Request;
struct Response;
}

// Field key -> message, keys in byte order; one message per key, a later one replaces.
using SetupErrors = std::map<std::string, std::string>;

// {"enabled","separate","preamp","L","R"} of one EQ.
std::string eq_json(bool enabled, bool separate, const EqChannel& left, const EqChannel& right,
                    double preamp);
// {"bands":[...],"subsonic":{"on","hz","slope"}}.
std::string eq_channel_json(const EqChannel& channel);

// The whole text is one finite real number (an empty text, "nan", "inf" and an overflow
// are not).
bool whole_real(const std::string& text, double& out);

// The form field key ("eqSubsonicL"/"eqSubsonicR"): on,hz,slope into the channel; a
// message under "eqSubsonic" leaves the channel as it was. Nothing when the key is absent.
void parse_subsonic_field(const httplib::Request& request, const std::string& key,
                          EqChannel& channel, const std::string& label, SetupErrors& errors);
// The form field key ("eqBandsL"/"eqBandsR"): type,freq,gain,q,on;... replaces the
// channel's bands; the first bad band gives a message under "eqBands" and keeps the old ones.
void parse_bands_field(const httplib::Request& request, const std::string& key,
                       EqChannel& channel, const std::string& label, SetupErrors& errors);

// Equal subsonic filters and band by band equal bands (reals compared exactly).
bool eq_channel_equal(const EqChannel& a, const EqChannel& b);

// Empty when the curve of the channel's enabled bands and subsonic filter stays at or
// below +6.05 dB; otherwise the message naming the level and its frequency.
std::string eq_gain_limit_message(const EqChannel& channel);

// POST /renderer/api/eq-enabled (the guard is the route table's).
void set_eq_enabled(const Config& running, const httplib::Request& request,
                    httplib::Response& response);
