// The start-up wait for the network: until a LAN address is up (however long that takes)
// and then until the internet is reachable, for at most a given time. Runs on the
// thread of the run routine before anything binds a socket; one wait at a time.
#pragma once

#include <cstdint>
#include <string>

// Waits for a LAN address (the wanted one when not empty; never a loopback address) and
// then at most internet_wait_sec, counted while a LAN address is present, for internet
// access; woken by network changes and at least every 15 s. Logs its progress
// (category "network") and, when it has to wait, one line on standard output.
// The environment variable ORVEL_TEST_WAIT_SCALE (a factor above 0 and at most 1)
// shortens the 15 s passes and the internet wait for tests; the log keeps the nominal
// seconds.
void wait_for_network(const std::string& wanted, uint32_t internet_wait_sec);

// Wakes a running wait so that it looks at the network again at once; nothing when no
// wait runs. Any thread.
void on_network_change();
