// The renderer's setup handlers compose their replies with the suite's setup reply helpers.
#pragma once

#include "common/setup_json.h"
