// The updater's USB driver mode ("--tamsel"): checks the maker's manifest for the Orvel
// Tamsel driver product, downloads and verifies its installer, runs it silently and checks
// the installed version afterwards. Runs from its own copy in the driver folder; reports
// on the console ("Orvel Tamsel update: ...") and in the driver folder's result file.
#pragma once

#include <string>

// The exit code of the mode (see the console lines for what happened).
int run_driver_update();

// The installed driver's version from the uninstall entry (64-bit view, then 32-bit);
// empty when it is not installed.
std::string installed_driver_version();

// The driver folder: the suite's shared folder + "/OrvelTamsel Updates".
std::string driver_folder();
