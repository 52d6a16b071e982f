// The updater's suite update: started detached by the update client with the verified
// installer, it installs it silently, brings back the services that ran before, rolls
// back to the previous version on failure, writes update-result.json and removes
// updating.json. One thread; nothing is printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct InstallResult {
  bool ok = false;
  std::string message;  // empty when ok
};

// The suite's services, in the order they are brought back.
const std::vector<std::string>& suite_service_names();

// Exit codes: 0 installed, 1 failed (rollback or not), 2 bad arguments, 3 another updater.
int run_suite_update(const std::vector<std::string>& args);

// Checks the installer (SHA-256 in lower case and size) on a private copy, runs that copy
// silently in the Updates folder, deletes both, and waits for each listed service to run.
InstallResult install_suite(const std::string& installer, const std::string& sha256, uint64_t size,
                            const std::vector<std::string>& services, const std::string& updates_dir);

// The file's SHA-256 as 64 lower-case digits and its size; false when it cannot be read.
bool file_sha256_and_size(const std::string& path, std::string* sha256, uint64_t* size);

// Runs an installer file with the silent switches and its log in folder; the exit code,
// or -1 when it could not start or did not end within timeout_ms (it is then killed with
// its whole process group and waited for). *start_error holds the start's error number.
int run_installer(const std::string& installer, const std::string& folder, uint32_t timeout_ms,
                  uint32_t* start_error);

// Deletes a file, trying at most 5 times with a pause of a second between tries.
void delete_with_retries(const std::string& path);
