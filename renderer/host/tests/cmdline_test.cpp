// Start-up settings: options, the first-run ini file and its UUID, the usage text of the
// real program, and the start-up message queues.
#include "renderer/host/cmdline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "common/log.h"
#include "common/settings_file.h"
#include "platform/tests/test_support.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/system.h"
#include "common/config/ini_file.h"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// "uuid:" + 8-4-4-4-12 lower-case hexadecimal digits, version 4, variant 8-b.
bool is_device_uuid(const std::string& text) {
  // 41 is the 5 characters of "uuid:" plus 36 for the digits and dashes.
  if (text.size() != 41 || !text.starts_with("uuid:")) return false;
  for (size_t i = 5; i < text.size(); ++i) {
    const char c = text[i];
    // Positions count from the start of the whole text: the first eight digits are at 5 to 12, so
    // the dashes fall at 13, 18, 23 and 28, and the last twelve digits at 29 to 40.
    const bool dash_place = i == 13 || i == 18 || i == 23 || i == 28;
    // Checks both ways at once: a dash in a digit's place fails, and so does a digit in a dash's
    // place.
    if (dash_place != (c == '-')) return false;
    if (!dash_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 19 is the first digit of the third group, which holds the version, and index 24 the
  // first of the fourth group, which holds the variant.
  return text[19] == '4' && std::string_view("89ab").find(text[24]) != std::string_view::npos;
}

std::string read_text(const std::string& path) {
  // A file that cannot be read gives a text that names its path, so a comparison fails with a
  // readable message instead of looking like an empty file.
  return platform::read_file(path).value_or("<missing " + path + ">");
}

std::string golden(const std::string& name) {
  // The expected files are read from the source tree, not from the build folder.
  return read_text(std::string(ORVEL_SOURCE_DIR) + "/common/config/tests/data/" + name);
}

// Loads the settings from a data folder (and an executable folder) with these arguments;
// collects the warnings the load queued.
struct Loaded {
  Config config;
  std::vector<std::string> warnings;
};
// Puts the program name in front, since argument 0 is not an option, and runs the load between two
// resets. The warning queue is shared by the whole process, so without them the leftovers of one
// test would show up in the next.
Loaded load(std::vector<const char*> args, const std::string& data_dir,
            const std::string& exe_dir) {
  args.insert(args.begin(), "Halvex");
  reset_startup_warnings();
  Loaded out;
  out.config = load_config_in(static_cast<int>(args.size()), args.data(), data_dir, exe_dir);
  out.warnings = take_startup_warnings();
  reset_startup_warnings();
  return out;
}

// Runs the built program with arguments; returns its exit code and standard output.
struct RunResult {
  // Stays -1 when the pipe, the start or the wait fails, so a run that did not end properly cannot
  // pass for exit code 0.
  int exit_code = -1;
  std::string out;
};
// Gives the child the write end of a pipe as its standard output, reads that pipe first and only
// then waits for the exit. Each failure leaves the matching part of the result at its initial
// value.
RunResult run_halvex(const std::vector<std::string>& args) {
  RunResult result;
  platform::PipeHandle read_end, write_end;
  if (platform::pipe_create(&read_end, &write_end) != platform::kPipeOk) return result;
  platform::SpawnOptions options;
  options.program = std::string(ORVEL_BINARY_DIR) + "/renderer/Halvex";
  options.args = args;
  options.stdout_fd = write_end;
  platform::Process process;
  const int spawned = platform::process_spawn(options, &process);
  // The parent's copy of the write end has to go before the read: while it is open the pipe has no
  // end of stream, and the read would last until its time limit.
  platform::pipe_close(write_end);
  if (spawned == platform::kProcessOk) {
    char buffer[8192];
    size_t got = 0;
    // The output is normally shorter than the buffer, so the read ends at the end of the stream
    // and got tells how much arrived. Anything past 8192 bytes would not be part of the result.
    platform::pipe_read_exact(read_end, buffer, sizeof buffer, 10000, &got);
    result.out.assign(buffer, got);
    if (platform::process_wait(process, 10000) == platform::kProcessOk) {
      result.exit_code = process.exit_code;
    } else {
      // A program still running after 10 seconds is ended and then waited for again before its
      // handle is closed; exit_code keeps its -1.
      platform::process_terminate(process);
      platform::process_wait(process, 10000);
    }
    platform::process_close(process);
  }
  platform::pipe_close(read_end);
  return result;
}

}  // namespace

TEST(ApplyCommandLine, OptionsSetTheirMembers) {
  using Check = std::function<void(const Config&)>;
  // One command line with the warnings it must queue and a check of the settings it leaves. Each
  // case starts from a fresh Config, so members an option does not touch have their defaults.
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> warnings;
    Check check;
  } cases[] = {
      {{"--list-devices"}, {},
       [](const Config& c) {
         EXPECT_TRUE(c.listDevices);
         EXPECT_FALSE(c.listDevicesFull);
       }},
      {{"--list-devices-full", "--list-devices"}, {},
       [](const Config& c) {
         EXPECT_TRUE(c.listDevices);
         // The plain option after the full one does not take the full listing back.
         EXPECT_TRUE(c.listDevicesFull);
       }},
      {{"--engine", "--eq-selftest", "--selftest-dop", "--install-service",
        "--uninstall-service", "--mute"},
       {},
       [](const Config& c) {
         // These options take no value and do not exclude each other at this stage: all six end up
         // set from one command line.
         EXPECT_TRUE(c.engineMode);
         EXPECT_TRUE(c.eqSelftest);
         EXPECT_TRUE(c.selftestDop);
         EXPECT_TRUE(c.installService);
         EXPECT_TRUE(c.uninstallService);
         EXPECT_TRUE(c.mute);
       }},
      {{"--engine-selftest", "/music/a b.flac", "--selftest-rate", "96000",
        "--selftest-container", "3", "--selftest-seek", "12abc"},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.engineSelftest, "/music/a b.flac");
         EXPECT_EQ(c.selftestRate, 96000u);
         EXPECT_EQ(c.selftestContainer, 3u);
         // "12abc" gives 12: reading stops at the first character that is not a digit, and the
         // rest is dropped without a warning.
         EXPECT_EQ(c.selftestSeek, 12u);
       }},
      {{"--wait-pid", "4242", "--restart-service-after", "77", "--volume", "-12"}, {},
       [](const Config& c) {
         EXPECT_EQ(c.waitPid, 4242u);
         EXPECT_EQ(c.restartServiceAfter, 77u);
         // The volume is signed, so "-12" is taken as it stands, while an unsigned option reads no
         // digits from a text that begins with a minus.
         EXPECT_EQ(c.volume, -12);
       }},
      {{"--wait-pid", "-5", "--selftest-rate", " 7", "--volume", "99999999999"}, {},
       [](const Config& c) {
         EXPECT_EQ(c.waitPid, 0u);  // leading digits only
         // The blank in " 7" is not skipped, so there are no leading digits and the value is 0.
         EXPECT_EQ(c.selftestRate, 0u);
         // A number too large for the member is held at its limit instead of wrapping round; the
         // next case shows the same for an unsigned option.
         EXPECT_EQ(c.volume, INT32_MAX);
       }},
      {{"--wait-pid", "99999999999"}, {},
       [](const Config& c) { EXPECT_EQ(c.waitPid, UINT32_MAX); }},
      {{"--wait-pid"}, {"Missing value for --wait-pid"},
       [](const Config& c) { EXPECT_EQ(c.waitPid, 0u); }},
      {{"--engine-selftest"}, {"Missing value for --engine-selftest"},
       [](const Config& c) { EXPECT_TRUE(c.engineSelftest.empty()); }},
      {{"--wait-pid", "--mute"}, {},  // the next argument is the value, whatever it is
       [](const Config& c) {
         // "--mute" is used up as the value. It has no leading digits, so waitPid is 0, and as a
         // value was present no warning is queued.
         EXPECT_EQ(c.waitPid, 0u);
         EXPECT_FALSE(c.mute);
       }},
      {{"--bogus", "--ENGINE", "--volume=5", "--bogus"},
       {"Ignoring command-line argument --bogus -- all settings are made on the setup page.",
        "Ignoring command-line argument --ENGINE -- all settings are made on the setup page.",
        "Ignoring command-line argument --volume=5 -- all settings are made on the setup page."},
       [](const Config& c) {
         // Names must match whole and in the same case, so "--ENGINE" and "--volume=5" are
         // unknown. The second "--bogus" adds nothing: four arguments give three warnings. The
         // volume keeps its default of -1.
         EXPECT_FALSE(c.engineMode);
         EXPECT_EQ(c.volume, -1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    std::vector<const char*> argv = c.args;
    argv.insert(argv.begin(), "Halvex");
    Config config;
    reset_startup_warnings();
    // Unknown options and missing values only queue warnings; the result is still kRun.
    EXPECT_EQ(apply_command_line(config, static_cast<int>(argv.size()), argv.data()),
              CommandLineResult::kRun);
    EXPECT_EQ(take_startup_warnings(), c.warnings);
    reset_startup_warnings();
    c.check(config);
  }
}

TEST(ApplyCommandLine, HelpStopsTheWalk) {
  for (const char* help : {"--help", "-h", "-?", "/?"}) {
    // The help option stands between two others: the walk ends there, so "--engine" behind it must
    // not be applied.
    const char* argv[] = {"Halvex", "--mute", help, "--engine"};
    Config config;
    EXPECT_EQ(apply_command_line(config, 4, argv), CommandLineResult::kHelp) << help;
    EXPECT_FALSE(config.engineMode);
  }
}

TEST(HasModeOption, ModesSkipTheFirstRunDefaults) {
  // The change is a plain function pointer, which a lambda without captures converts to. It sets
  // one member on a default Config, so each row shows the effect of that member alone.
  struct Case {
    const char* what;
    void (*change)(Config&);
    bool mode;
  } cases[] = {
      {"none", [](Config&) {}, false},
      {"list", [](Config& c) { c.listDevices = true; }, true},
      {"engine", [](Config& c) { c.engineMode = true; }, true},
      {"selftest", [](Config& c) { c.engineSelftest = "x.flac"; }, true},
      {"eq selftest", [](Config& c) { c.eqSelftest = true; }, true},
      {"install", [](Config& c) { c.installService = true; }, true},
      {"uninstall", [](Config& c) { c.uninstallService = true; }, true},
      {"restart", [](Config& c) { c.restartServiceAfter = 1; }, true},
      {"restart 0", [](Config& c) { c.restartServiceAfter = 0; }, false},
      {"wait pid", [](Config& c) { c.waitPid = 5; }, false},
      {"volume", [](Config& c) { c.volume = 3; }, false},
  };
  // A restartServiceAfter of 0 counts as not given. waitPid and volume only adjust a normal run,
  // so they are no modes and the first-run defaults still apply with them.
  for (const Case& c : cases) {
    Config config;
    c.change(config);
    EXPECT_EQ(has_mode_option(config), c.mode) << c.what;
  }
}

TEST(LoadConfig, FirstRunWritesTheDefaultsWithANewUdn) {
  // Two separate folders, so that the data folder is not the executable's; the test after this one
  // covers the shared folder.
  TempDir data, exe;
  const Loaded first = load({"--volume", "40", "--bogus"}, data.str(), exe.str());
  const Config& c = first.config;
  EXPECT_EQ(c.iniPath, data.file("Halvex.ini"));
  EXPECT_TRUE(is_device_uuid(c.udn)) << c.udn;
  EXPECT_EQ(c.friendlyName, "Orvel Dravik Network Renderer (" + platform::computer_name() + ")");
  EXPECT_EQ(c.imagesDir, exe.file("images"));
  EXPECT_EQ(c.logFile, "");  // the data folder is not the executable's
  EXPECT_EQ(c.volume, 40);
  EXPECT_EQ(first.warnings,
            std::vector<std::string>{"Ignoring command-line argument --bogus -- all settings "
                                     "are made on the setup page."});

  std::string expected = golden("first_run.ini");
  const size_t at = expected.find("uuid:@UDN@");
  ASSERT_NE(at, std::string::npos);
  // The expected file has the placeholder "uuid:@UDN@", 10 characters long, where the generated
  // UUID goes. With that replaced, the rest of the file must match exactly.
  expected.replace(at, 10, c.udn);
  EXPECT_EQ(read_text(c.iniPath), expected);

  // The second start has to read the UUID back from the file; a new one would make the renderer a
  // different device to control points.
  const Loaded second = load({}, data.str(), exe.str());
  EXPECT_EQ(second.config.udn, c.udn);
  EXPECT_EQ(read_text(c.iniPath), expected);  // nothing more written
  EXPECT_TRUE(second.warnings.empty());
}

TEST(LoadConfig, FirstRunBesideTheExecutableLogsThere) {
  TempDir dir;
  const Config c = load({}, dir.str(), dir.str()).config;
  EXPECT_EQ(c.logFile, dir.file("Halvex.log"));
  // Reading the file again shows that the log path was written to the ini file and not just set in
  // memory.
  EXPECT_EQ(reload_config(c.iniPath).logFile, dir.file("Halvex.log"));
}

TEST(LoadConfig, MissingUdnIsAppended) {
  TempDir data, exe;
  const std::string ini = data.file("Halvex.ini");
  // Two edge cases in one text: "udn=" is present but empty, which counts as missing, and the last
  // line has no line end.
  const std::string old_text = "[UPnP]\r\nfriendlyName=Den\r\nudn=\r\nhttpPort=8400";
  ASSERT_TRUE(platform::write_file_replace(ini, old_text, platform::ReplaceMode::kReplaceOnly));
  const Config first = load({}, data.str(), exe.str()).config;
  EXPECT_TRUE(is_device_uuid(first.udn)) << first.udn;
  EXPECT_EQ(first.friendlyName, "Den");
  EXPECT_EQ(first.httpPort, 8400u);
  // The added text begins with a line break, since "httpPort=8400" would otherwise run into
  // "udn=". The empty entry stays where it was.
  EXPECT_EQ(read_text(ini), old_text + "\r\nudn=" + first.udn + "\r\n");

  const Config second = load({}, data.str(), exe.str()).config;
  // The file now has two udn entries, and the later, filled one has to win; otherwise each start
  // would add another.
  EXPECT_EQ(second.udn, first.udn);
  EXPECT_EQ(read_text(ini), old_text + "\r\nudn=" + first.udn + "\r\n");
}

TEST(LoadConfig, MissingUdnGoesBeforeTheDacSectionsAndStays) {
  TempDir data, exe;
  const std::string ini = data.file("Halvex.ini");
  // The new entry must land in this general part. At the end of the file it would belong to the
  // [DAC Speakers] section and would not be found as the device's UUID.
  const std::string general = "[UPnP]\r\nfriendlyName=Den\r\n";
  const std::string dacs = "\r\n[DAC Speakers]\r\nlatencyMs=20\r\n";
  ASSERT_TRUE(platform::write_file_replace(ini, general + dacs, platform::ReplaceMode::kReplaceOnly));
  const Config first = load({}, data.str(), exe.str()).config;
  ASSERT_TRUE(is_device_uuid(first.udn)) << first.udn;
  // It goes right after the last general line and before the blank line that sets off the DAC
  // section, so the section itself is unchanged.
  const std::string expected = general + "udn=" + first.udn + "\r\n" + dacs;
  EXPECT_EQ(read_text(ini), expected);
  // Two more starts, because an entry that is written but not found again would show up as a new
  // UUID and a longer file each time.
  for (int start = 2; start <= 3; ++start) {
    const Config again = load({}, data.str(), exe.str()).config;
    EXPECT_EQ(again.udn, first.udn) << "start " << start;
    EXPECT_EQ(again.dacs.at("Speakers").latencyMs, 20) << "start " << start;
    EXPECT_EQ(read_text(ini), expected) << "start " << start;
  }
}

TEST(LoadConfig, StartRemovesTheTemporaryFileOfAKilledWriter) {
  TempDir data, exe;
  const std::string ini = data.file("Halvex.ini");
  ASSERT_TRUE(write_config_file(Config(), ini));
  // A writer killed with -9 half-way through its temporary file.
  platform::SpawnOptions killed;
  killed.program = "/bin/sh";
  // The argument after the script becomes $0, here the ini path, and $$ is the shell's own process
  // id. The file left behind is therefore Halvex.ini.tmp.<pid>.0, with the id of a process that no
  // longer runs.
  killed.args = {"-c", "printf '[UPnP]' > \"$0.tmp.$$.0\"; kill -9 $$", ini};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(killed, &p), 0);
  // The shell must have ended and been waited for before the load, or its process id could still
  // count as running.
  platform::process_wait(p, 10000);
  platform::process_close(p);
  // This name carries the id of the test process, which is alive, so the clean-up has to leave the
  // file alone.
  const std::string own = ini + ".tmp." + std::to_string(platform::current_process_id()) + ".99";
  ASSERT_TRUE(platform::write_file_replace(own + "x", "x", platform::ReplaceMode::kReplaceOnly));
  fs::rename(own + "x", own);  // as if a write of this process were under way
  // The ini file, the dead writer's file and this process's own file; without this check the test
  // could pass with nothing to remove.
  ASSERT_EQ(std::distance(fs::directory_iterator(data.path), fs::directory_iterator()), 3);

  load({}, data.str(), exe.str());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data.path))
    names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Halvex.ini", fs::path(own).filename().string()}));
}

TEST(LoadConfig, ModesWriteNothing) {
  TempDir data, exe;
  // A mode skips the first-run defaults: the members that a normal start fills in stay empty, and
  // no ini file appears.
  const Config c = load({"--engine"}, data.str(), exe.str()).config;
  EXPECT_TRUE(c.engineMode);
  EXPECT_EQ(c.udn, "");
  EXPECT_EQ(c.friendlyName, "");
  EXPECT_EQ(c.imagesDir, "");
  EXPECT_FALSE(fs::exists(data.path / "Halvex.ini"));
  // A self-test option without its file is no mode: the normal run's defaults apply.
  const Config normal = load({"--engine-selftest"}, data.str(), exe.str()).config;
  EXPECT_FALSE(normal.udn.empty());
}

TEST(LoadConfig, UnwritableFirstRunKeepsRunningOnDefaults) {
  TempDir exe;
  // The parent folders do not exist and the load does not create them, so writing the ini file
  // fails. The UUID is still made, but there is nowhere to keep it for the next start.
  const std::string data = exe.file("no/such/folder");
  const Loaded loaded = load({}, data, exe.str());
  EXPECT_TRUE(is_device_uuid(loaded.config.udn));
  EXPECT_EQ(loaded.warnings,
            std::vector<std::string>{"Could not create " + data +
                                     "/Halvex.ini -- running on defaults; the device UUID "
                                     "will change on every start."});
}

TEST(Program, HelpPrintsTheUsageAndEnds) {
  const std::string program = std::string(ORVEL_BINARY_DIR) + "/renderer/Halvex";
  // The test needs the finished program, which is a build target of its own; without it the test
  // is skipped, not failed.
  if (!fs::exists(program)) GTEST_SKIP() << "build the Halvex target first: " << program;
  TempDir data;
  const std::optional<std::string> saved = platform::get_env("ProgramData");
  // The child inherits this environment, so its data folder would lie under the temporary folder,
  // where the last check looks for an ini file.
  setenv("ProgramData", data.str().c_str(), 1);
  // The last command line puts help behind a mode and an unknown option: help still wins, and
  // nothing but the usage text is printed.
  const std::vector<std::vector<std::string>> runs = {
      {"--help"}, {"-h"}, {"-?"}, {"/?"}, {"--list-devices", "--bogus", "--help", "--engine"}};
  for (const std::vector<std::string>& args : runs) {
    const RunResult result = run_halvex(args);
    EXPECT_EQ(result.exit_code, 0) << args[0];
    EXPECT_EQ(result.out, usage_text()) << args[0];
  }
  // The environment belongs to the whole test process, so the old value is put back, or the
  // variable removed if there was none.
  if (saved) {
    setenv("ProgramData", saved->c_str(), 1);
  } else {
    unsetenv("ProgramData");
  }
  EXPECT_FALSE(fs::exists(data.path / "Halvex" / "Halvex.ini"));
}

TEST(UsageText, Lines) {
  const std::string text = usage_text();
  EXPECT_TRUE(text.starts_with("Orvel Dravik Network Renderer -- "));
  const std::string rest =
      "\n\nStart it with no options. Every setting is made on the setup page:\n\n"
      "    http://<this PC>:8300/renderer/setup\n\n"
      "which control points open from their renderer-setup link. Settings are\n"
      "kept in Halvex.ini next to the exe, created on first run.\n";
  EXPECT_TRUE(text.ends_with(rest)) << text;
  // The first line break of the text is also the start of the fixed rest, which means that the
  // heading is a single line.
  EXPECT_EQ(text.find('\n'), text.size() - rest.size());
}

TEST(StartupQueues, LoggedOnceTheLogIsOpen) {
  TempDir data, exe;
  // This load creates the ini file, so the load below finds it and queues only the warning about
  // "--bogus".
  load({}, data.str(), exe.str());  // first run: nothing to warn about
  reset_startup_warnings();
  const char* argv[] = {"Halvex", "--bogus"};
  // Called directly and not through load(), which would take the queued warning away before the
  // log is opened.
  load_config_in(2, argv, data.str(), exe.str());
  // Empties the report queue of anything left by earlier code, so only the two entries added next
  // are logged.
  take_cpu_report();
  cpu_report_add(false, "Test CPU: 4 cores, 8 threads; layout: x");
  cpu_report_add(true, "core layout not written: unknown");

  const bool was_on = logging_on();
  set_logging(true);
  testing::internal::CaptureStderr();
  log_startup_warnings();
  log_cpu_report();
  // With the log open, a warning goes straight to it, so it comes after the queued messages in the
  // expected order.
  config_warning("later warning");
  log_cpu_report();  // emptied: nothing twice
  const std::string err = testing::internal::GetCapturedStderr();
  set_logging(was_on);
  reset_startup_warnings();

  std::vector<std::string> lines;
  for (size_t start = 0; start < err.size();) {
    const size_t end = err.find('\n', start);
    // drop "[date time] " so only level, category and text remain
    const std::string line = err.substr(start, end - start);
    // The first "] " closes the time stamp; two characters further the level begins, as in "[WARN]
    // [main] ...".
    lines.push_back(line.substr(line.find("] ") + 2));
    start = end + 1;
  }
  const std::vector<std::string> expected = {
      "[WARN] [main] Ignoring command-line argument --bogus -- all settings are made on the "
      "setup page.",
      "[INFO] [cpu] Test CPU: 4 cores, 8 threads; layout: x",
      "[WARN] [cpu] core layout not written: unknown",
      "[WARN] [config] later warning",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(take_cpu_report().empty());
}
