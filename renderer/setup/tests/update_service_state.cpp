// The service state the update route's tests run in.
#include "common/service.h"

void renderer_runs_as_service_for_tests() { service_state_reset_for_tests(true, nullptr); }
