// A stand-in for the updater program: writes how it was started (each argument, its
// working folder and its environment, one line each) to the file that
// ORVEL_FAKE_UPDATER_RECORD names, whole, through a rename, then ends with 0.
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv, char** envp) {
  const char* record = nullptr;
  for (char** e = envp; *e; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("ORVEL_FAKE_UPDATER_RECORD=")) record = *e + entry.find('=') + 1;
  }
  if (!record) return 1;
  const std::string temp = std::string(record) + ".part";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
    out << "cwd " << std::filesystem::current_path().string() << "\n";
    for (char** e = envp; *e; ++e) out << "env " << *e << "\n";
  }
  std::filesystem::rename(temp, record);
  return 0;
}
