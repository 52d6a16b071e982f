// The settings form of the setup page turned into changes of a Config read afresh from the
// ini file: every field it knows is checked, valid ones are stored, and each bad field
// leaves one message in the error map. The caller saves nothing while the map is not
// empty. Any thread; no state.
#pragma once

#include <cstdint>
#include <string>

#include "common/config/config.h"
#include "engine/ram_budget.h"
#include "renderer/setup/eq_settings.h"

namespace httplib {
struct Request;
}

// The memory figures now: total and free from the system, installed raised to total when
// it is smaller (and total when unknown).
RamFigures setup_ram_figures();

// The integer field key into *field when it is a whole base-10 number (leading blanks and a
// sign allowed) inside low..high, or 0 when zero_allowed; otherwise the range message.
// Nothing when the key is absent.
void check_int_field(const httplib::Request& request, const std::string& key, int64_t low,
                     int64_t high, bool zero_allowed, int32_t* field, SetupErrors& errors);
void check_int_field(const httplib::Request& request, const std::string& key, int64_t low,
                     int64_t high, bool zero_allowed, uint32_t* field, SetupErrors& errors);

// Applies the form to config (in the fixed key order), collecting messages in errors.
void apply_settings_form(const httplib::Request& request, Config& config, SetupErrors& errors);
