// The renderer's setup handlers compose their replies with the suite's setup reply helpers.
#pragma once

#include <string>

#include "common/setup_json.h"

// 500 {"ok":false,"message":"Could not write " + path}: the reply of a failed ini write.
void send_write_failed(httplib::Response& response, const std::string& path);
