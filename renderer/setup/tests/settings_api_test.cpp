// The settings API over loopback HTTP: GET settings from the ini file, saves that are
// refused, that restart the audio engine alone (the fake engine of the host tests) or
// schedule a whole restart (the test's stand-in), parallel saves, the EQ switch, the engine
// restart route and the new UDN, and the device scan with a fake listing child, the cache
// and the DAC probe.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "common/config/ini_file.h"
#include "common/settings_file.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/system.h"
#include "renderer/host/engine_host.h"
#include "renderer/setup/devices.h"
#include "renderer/setup/restarts.h"
#include "renderer/setup/settings_api.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/tests/setup_test_support.h"

namespace {

using setuptest::LogToFile;
using setuptest::SetupServer;

// The path is built from ORVEL_BINARY_DIR, so it does not depend on the folder the tests are run
// from.
const std::string kFakeEngine = std::string(ORVEL_BINARY_DIR) + "/renderer/fake_engine";
// The routes that change something want this header: the tests below send the same kind of POST
// without it and get 403.
const httplib::Headers kSetup = {{"X-Setup", "1"}};
constexpr const char* kForm = "application/x-www-form-urlencoded";

std::atomic<int> restarts_scheduled{0};

// A listing as the program prints it: both back ends, a name holding " - ", zero bits.
constexpr const char* kFullListing =
    "Output devices:\n"
    "  0 - Speakers (USB DAC) [WASAPI] {bits:16,0,,24}{rates:44100,48000}{dop:64}\r\n"
    "  1 - Line - Out [WASAPI] {bits:}{rates:}\n"
    "WDM-KS output devices:\n"
    "  0 - Speakers (USB DAC) [WDM-KS] {bits:16,24,32}{rates:44100,96000}{backend:waveRT}"
    "{dop:64,128}{dsd:1}\n"
    "  1 - Line - Out [WDM-KS] {bits:24}{rates:48000}{backend:waveCyclic}{dop:}{dsd:?}\n"
    "a message line\n";

// Each test gets a temporary folder holding Halvex.ini and whatever is written beside it: the
// device cache, the probe file, the fake engine's launch count. config_ plays the settings the
// process is running with, while the ini file holds the saved ones; the two differ on purpose, so
// a test can tell which one an answer came from. The engine host, the device list, the listing
// options and the restart action are process-wide, so SetUp and TearDown both put them into a
// known state. Tests write their files and options first and build the SetupServer on config_
// afterwards.
class SettingsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = setuptest::temp_path("api");
    std::error_code ignored;
    // Files left by an earlier run would change results: a leftover Halvex.devices makes the first
    // scan a quick one, and a leftover count file adds to the launches. The error_code overload
    // keeps a failure here from throwing.
    std::filesystem::remove_all(dir_, ignored);
    ASSERT_TRUE(platform::create_folders(dir_));
    config_.iniPath = dir_ + "/Halvex.ini";
    config_.udn = "uuid:11111111-2222-4333-8444-555555555555";
    config_.friendlyName = "Running Name";
    // There is no udn and no friendlyName in this text. The name and udn of config_ can therefore
    // only reach an answer or the saved file from the running settings.
    write_ini("httpPort=8300\neventPort=8301\noutputDevice=Speakers (USB DAC)\n");
    restarts_scheduled = 0;
    // A save of a host setting ends in this counter instead of a restart of the test process.
    set_restart_action_for_tests([] { ++restarts_scheduled; });
    reset_device_list();
    setenv("ORVEL_TEST_WAIT_SCALE", "0.05", 1);
    // Whatever starts an engine in these tests starts the fake one.
    set_engine_options({});
  }
  // The engine is stopped before its options and state are cleared, and the folder goes last
  // because the engine's count file lies in it. Clearing the hooks matters for the plain tests
  // without a fixture, which run in the same process.
  void TearDown() override {
    engine_host_stop();
    engine_host_set_options(EngineHostOptions{});
    engine_host_reset();
    set_restart_action_for_tests({});
    set_device_listing_options(DeviceListingOptions{});
    reset_device_list();
    unsetenv("ORVEL_TEST_WAIT_SCALE");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A failed ASSERT here marks the test as failed but returns from this helper alone; the calling
  // test goes on.
  void write_ini(const std::string& text) {
    ASSERT_TRUE(platform::write_file_replace(config_.iniPath, text,
                                             platform::ReplaceMode::kReplaceOnly));
  }
  // A missing file reads as empty text, so a test that compares before and after also notices a
  // file that was deleted.
  std::string ini() const { return platform::read_file(config_.iniPath).value_or(""); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The engine host on the fake engine with these options.
  void set_engine_options(std::vector<std::string> extra) {
    EngineHostOptions options;
    options.program = kFakeEngine;
    // The fake engine keeps its launch count in this file, which is how engine_launches() can see
    // starts made inside the engine host. The script tells it how its starts turn out.
    options.args = {"--engine", "--count-file=" + path("count"), "--script=ok"};
    // Extra options are added after the standard ones, so every engine started this way still
    // counts its launches.
    for (std::string& e : extra) options.args.push_back(std::move(e));
    engine_host_set_options(options);
  }
  // Returns whether the first start worked. Tests that need a running engine assert this before
  // they build the server; the others leave the engine stopped.
  bool start_engine(std::vector<std::string> extra = {}) {
    set_engine_options(std::move(extra));
    return engine_host_init(config_, nullptr, nullptr);
  }
  // Before the first launch there is no count file, and the "0" stands in for it. Later launches
  // within a test add to the same file, even across engine_host_reset().
  int engine_launches() const {
    return std::atoi(platform::read_file(path("count")).value_or("0").c_str());
  }

  // The listing child: a shell printing the file's text, then sleeping sleep_s.
  void fake_listing(const std::string& full_text, const std::string& quick_text,
                    int sleep_s = 0, uint32_t timeout_ms = 10000) {
    ASSERT_TRUE(platform::write_file_replace(path("full.txt"), full_text,
                                             platform::ReplaceMode::kReplaceOnly));
    ASSERT_TRUE(platform::write_file_replace(path("quick.txt"), quick_text,
                                             platform::ReplaceMode::kReplaceOnly));
    DeviceListingOptions o;
    // With "sh -c", the first argument after the command text becomes $0. The file's path is
    // passed that way, so blanks or quotes in it need no escaping inside the command.
    o.program = "/bin/sh";
    // The sleep comes after cat, so a slow child has already printed its whole text when the time
    // limit strikes.
    const std::string tail = sleep_s > 0 ? "; sleep " + std::to_string(sleep_s) : "";
    o.fullArgs = {"-c", "cat \"$0\"" + tail, path("full.txt")};
    // Full and quick listings read different files. A test can leave one of them empty and so
    // prove from the result which kind of scan took place.
    o.quickArgs = {"-c", "cat \"$0\"" + tail, path("quick.txt")};
    o.timeoutMs = timeout_ms;
    set_device_listing_options(o);
  }

  std::string dir_;
  Config config_;
};

// The server runs on config_, yet the "settings" part has to come from the ini file. friendlyName
// is empty there because the file has none, while defaultName shows the running name.
TEST_F(SettingsApi, GetReadsTheFileAfreshAndShowsTheValuesInUse) {
  SetupServer server(config_);
  const auto res = server.client().Get("/renderer/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  const std::string& b = res->body;
  // rfind with position 0 matches at the very start or not at all, so this pins the opening
  // members and their order. The default log path differs between machines, so the compared text
  // stops just before its value.
  EXPECT_EQ(b.rfind("{\"version\":\"0.6.7\",\"configPath\":" + json_text(config_.iniPath) +
                        ",\"defaultName\":\"Running Name\",\"logViewable\":false,\"udn\":"
                        "\"uuid:11111111-2222-4333-8444-555555555555\",\"defaultLogPath\":",
                    0),
            0u)
      << b;
  EXPECT_NE(b.find(",\"ram\":{\"totalMb\":"), std::string::npos) << b;
  EXPECT_NE(b.find(",\"cpu\":{\"name\":"), std::string::npos) << b;
  // The file sets outputDevice but no latencyMs, so 80 is the default filled in for a missing key.
  EXPECT_NE(b.find(",\"settings\":{\"friendlyName\":\"\",\"outputDevice\":\"Speakers (USB DAC)\","
                   "\"latencyMs\":80,"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("\"profiles\":{},\"streamBufMb\":512,\"outputBufMb\":1024,\"httpPort\":8300,"
                   "\"eventPort\":8301,\"bindIp\":\"\","),
            std::string::npos)
      << b;
  // The two braces close "settings" and the outer object, so nothing follows the settings.
  EXPECT_EQ(b.substr(b.size() - 2), "}}");
  // A second read sees a change of the file at once.
  write_ini("friendlyName=Den\n[DAC Foo]\nbackendPriority=wdmks\nlatencyMs=40\n");
  const auto again = server.client().Get("/renderer/api/settings");
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find("\"settings\":{\"friendlyName\":\"Den\""), std::string::npos);
  // A section "[DAC Foo]" becomes a profile named "Foo". Only its backend and latency were
  // written; the other members show defaults, such as a preamp of -3.
  EXPECT_NE(again->body.find("\"profiles\":{\"Foo\":{\"backend\":\"wdmks\",\"latencyMs\":40,"
                             "\"maxBitDepth\":0,\"nativeBitDepth\":true,\"maxSampleRate\":0,"
                             "\"autoDownsample\":false,\"enableDoP\":false,\"eq\":{\"enabled\""
                             ":false,\"separate\":false,\"preamp\":-3,"),
            std::string::npos)
      << again->body;
}

// A save is all or nothing. debug=1 is valid, but the three bad fields beside it keep it from
// being written too.
TEST_F(SettingsApi, InvalidFieldsAnswer400InKeyOrderAndWriteNothing) {
  SetupServer server(config_);
  const std::string before = ini();
  const auto res = server.client().Post("/renderer/api/settings", kSetup,
                                        "maxSampleRate=1&latencyMs=5&bindIp=x&debug=1", kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // The fields are sent as maxSampleRate, latencyMs, bindIp and reported as bindIp, latencyMs,
  // maxSampleRate: the errors follow the key names, not the order of the form.
  EXPECT_EQ(res->body,
            R"({"ok":false,"message":"Some settings are not valid.","errors":{)"
            R"("bindIp":"must be an IPv4 address, or empty",)"
            R"("latencyMs":"must be between 20 and 1000",)"
            R"("maxSampleRate":"not a supported sample rate"}})");
  EXPECT_EQ(ini(), before);
  EXPECT_EQ(restarts_scheduled, 0);
  // Without the header: the refusal, and nothing written either.
  const auto refused =
      server.client().Post("/renderer/api/settings", "debug=1", kForm);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"ok":false,"message":"forbidden"})");
  EXPECT_EQ(ini(), before);
}

// The first save starts a restart that is still running when the second save arrives. Both must be
// written and answered normally, but only one restart may be counted.
TEST_F(SettingsApi, AHostSettingSchedulesOneWholeRestartEvenWhenSavedTwice) {
  LogToFile log;
  config_.httpPort = 8300;
  SetupServer server(config_);
  // This replaces the action from SetUp. The count goes up before the sleep, so a wrongly
  // scheduled second restart would show even while the first one is still sleeping.
  set_restart_action_for_tests([] {
    ++restarts_scheduled;
    platform::sleep_ms(300);  // still under way when the second save asks
  });
  for (int i = 0; i < 2; ++i) {
    // The name changes with i, so the second save differs from the first and is not just a repeat
    // without changes.
    const auto res = server.client().Post(
        "/renderer/api/settings", kSetup,
        "debug=1&bindIp=10.77.0.9&httpPort=8400&friendlyName=Name" + std::to_string(i), kForm);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ok":true,"restartUrl":"http://10.77.0.9:8400/renderer/setup"})");
  }
  // The action takes 300 ms; waiting 500 ms lets it finish before the count is read and before the
  // third save asks again.
  platform::sleep_ms(500);
  EXPECT_EQ(restarts_scheduled, 1);
  const Config saved = reload_config(config_.iniPath);
  EXPECT_TRUE(saved.debug);
  EXPECT_EQ(saved.httpPort, 8400u);
  EXPECT_EQ(saved.udn, config_.udn);  // the file had none: the one in use is kept
  EXPECT_TRUE(log.contains("[INFO] [setup] settings saved to " + config_.iniPath + " from 127.0.0.1"));
  // Once that restart has given up, the next save schedules again.
  const auto third = server.client().Post("/renderer/api/settings", kSetup, "debug=0", kForm);
  ASSERT_TRUE(third);
  platform::sleep_ms(500);
  EXPECT_EQ(restarts_scheduled, 2);
}

// The saves compete for one ini file. Which of them is last is left open; what must hold is that
// the file comes from whole saves and not from a mix of two.
TEST_F(SettingsApi, TwentyParallelSavesLeaveAWholeFile) {
  SetupServer server(config_);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      // Each thread uses a client of its own, so the requests really overlap at the server instead
      // of queuing on one connection.
      httplib::Client client = server.client();
      const auto res = client.Post("/renderer/api/settings", kSetup,
                                   "friendlyName=Name" + std::to_string(i) + "&debug=1", kForm);
      if (res && res->status == 200) ++answered;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered, 20);
  const std::string text = ini();
  const Config saved = reload_config(config_.iniPath);
  // The file is parsed and written out again as text. A cut, doubled or mixed file would not come
  // back byte for byte the same.
  EXPECT_EQ(format_config_file(saved), text);  // complete and well formed
  EXPECT_TRUE(std::regex_match(saved.friendlyName, std::regex("Name[0-9]+"))) << saved.friendlyName;
  // A save that failed halfway or lost a race could leave its temporary file behind; none may
  // remain once the threads have been joined.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
        << entry.path();
  }
}

// Follows one listing through the whole chain: the parsed entries in the JSON, the cache file, the
// list kept in memory, the DSD handling written to the ini file, and then a quick scan that leans
// on the cache.
TEST_F(SettingsApi, DeviceScanWithAFakeListingChild) {
  LogToFile log;
  // The active DAC starts with dsd=pcm, which the listing will overrule. The other DAC uses the
  // older enableDoP key, which has to come out as dsd=dop.
  write_ini("outputDevice=Speakers (USB DAC)\n[DAC Speakers (USB DAC)]\ndsd=pcm\n"
            "[DAC Line - Out]\nenableDoP=1\n");
  fake_listing(kFullListing, "");
  SetupServer server(config_);
  const auto res = server.client().Get("/renderer/api/devices");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string& b = res->body;
  // Shows how the fields are read. "16,0,,24" gives "16,24", as zero and empty values are dropped.
  // A missing {dop:} gives dopKnown false, while an empty {dop:} gives dopKnown true with an empty
  // value. A missing {dsd:} and {dsd:?} both give -1, for not known. The name "Line - Out" keeps
  // its inner " - ".
  EXPECT_NE(b.find(R"J("error":"","devices":[{"index":0,"name":"Speakers (USB DAC)","backend":)J"
                   R"("wasapi","bits":"16,24","rates":"44100,48000","mode":"","dopKnown":true,)"
                   R"("dop":"64","dsd":-1},{"index":1,"name":"Line - Out","backend":"wasapi",)"
                   R"("bits":"","rates":"","mode":"","dopKnown":false,"dop":"","dsd":-1},)"
                   R"J({"index":0,"name":"Speakers (USB DAC)","backend":"wdmks","bits":"16,24,32",)J"
                   R"("rates":"44100,96000","mode":"waveRT","dopKnown":true,"dop":"64,128",)"
                   R"("dsd":1},{"index":1,"name":"Line - Out","backend":"wdmks","bits":"24",)"
                   R"("rates":"48000","mode":"waveCyclic","dopKnown":true,"dop":"","dsd":-1}]})"),
            std::string::npos)
      << b;
  EXPECT_EQ(b.rfind("{\"scanned\":true,\"scanTime\":", 0), 0u) << b;
  // No cache at first: a full scan, whose text is kept byte for byte.
  EXPECT_EQ(platform::read_file(path("Halvex.devices")).value_or(""), kFullListing);
  EXPECT_TRUE(log.contains("[INFO] [setup] device scan: 4 entries"));
  // Four entries make two names, since a device found under both back ends is listed once.
  EXPECT_EQ(copy_device_list(), (std::vector<std::string>{"Speakers (USB DAC)", "Line - Out"}));
  // Part of a name is enough to find a device. "Speakers" gets the 1 of the WDM-KS line although
  // the WASAPI line tells nothing, and "Line" gives -1 because its listing says "?".
  EXPECT_EQ(dsd_declared("Speakers"), 1);
  EXPECT_EQ(dsd_declared("default"), -1);
  EXPECT_EQ(dsd_declared("Line"), -1);
  // The saved DAC (the active one) declares DSD: its handling becomes DoP and is written.
  // The other one tells nothing, but its older key is brought to the current form.
  EXPECT_TRUE(reload_config(config_.iniPath).dsdAsDoP) << ini();
  // The section is written out with the full set of keys and CRLF line ends, including those the
  // file did not have, such as latencyMs=80.
  EXPECT_NE(ini().find("[DAC Line - Out]\r\nbackendPriority=wdmks\r\nlatencyMs=80\r\n"
                       "maxBitDepth=0\r\nbitDepthMode=1\r\nmaxSampleRate=0\r\n"
                       "autoDownsample=0\r\ndsd=dop\r\n"),
            std::string::npos)
      << ini();
  EXPECT_TRUE(log.contains("[INFO] [setup] \"Speakers (USB DAC)\" declares DSD - DSD will be "
                           "sent as DoP"));
  EXPECT_EQ(engine_launches(), 1);  // stopped: the engine takes the new handling at once

  // A new process (list forgotten) with a complete cache scans quickly and fills in what
  // the quick listing leaves out.
  reset_device_list();
  // The full text is empty this time. A full scan would find no device, so the entries checked
  // below prove that the quick one ran.
  fake_listing("", "  0 - Speakers (USB DAC) [WASAPI] {bits:}{rates:}\n"
                   "  0 - Speakers (USB DAC) [WDM-KS] {bits:}{rates:}{backend:}{dop:}\n");
  const auto quick = server.client().Get("/renderer/api/devices");
  ASSERT_TRUE(quick);
  // The quick line has empty bits and rates and no {dop:} at all, so all three are taken from the
  // cache.
  EXPECT_NE(quick->body.find(R"J("name":"Speakers (USB DAC)","backend":"wasapi","bits":"16,24",)J"
                             R"("rates":"44100,48000","mode":"","dopKnown":true,"dop":"64","dsd":-1})"),
            std::string::npos)
      << quick->body;
  // Here the quick line does hold {dop:}, and that counts as an answer: dop stays empty instead of
  // becoming the cached "64,128". Empty bits, rates and backend are filled in, and so is the
  // missing dsd.
  EXPECT_NE(quick->body.find(R"J("backend":"wdmks","bits":"16,24,32","rates":"44100,96000",)J"
                             R"("mode":"waveRT","dopKnown":true,"dop":"","dsd":1})"),
            std::string::npos)
      << quick->body;
  // A quick scan must not replace the cache, or the details it leaves out would be lost for later
  // scans.
  EXPECT_EQ(platform::read_file(path("Halvex.devices")).value_or(""), kFullListing);
}

// The child prints two devices and then sleeps 30 seconds, while the limit is 300 ms. The devices
// already printed are kept and shown together with the error.
TEST_F(SettingsApi, AListingThatTakesTooLongKeepsWhatItPrinted) {
  LogToFile log;
  fake_listing("  0 - A [WASAPI] {bits:16}{rates:44100}{dop:}\n"
               "  1 - B [WASAPI] {bits:24}{rates:48000}{dop:}\n",
               "", 30, 300);
  const uint64_t start = platform::monotonic_ms();
  scan_devices(config_, true);
  // The bound is far above 300 ms to allow for a slow machine, but well below the child's 30
  // seconds, so waiting for the child to end would fail.
  EXPECT_LT(platform::monotonic_ms() - start, 10000u);
  const std::string json = devices_json();
  EXPECT_NE(json.find(R"("error":"the device listing took too long","devices":[{"index":0,"name":"A")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("name":"B")"), std::string::npos) << json;
  // A listing that was cut off is not cached; a later start would otherwise take the partial list
  // for a complete one and scan quickly.
  EXPECT_FALSE(platform::path_exists(path("Halvex.devices")));
  EXPECT_TRUE(log.contains("[INFO] [setup] device scan: 2 entries (the device listing took too long)"));

  // A child that cannot be started, and one that prints nothing.
  DeviceListingOptions missing;
  missing.program = path("no-such-program");
  set_device_listing_options(missing);
  scan_devices(config_, true);
  // Error 2 is ENOENT on Linux, no such file. The devices of the scan before are gone from the
  // answer, not kept beside the error.
  EXPECT_NE(devices_json().find(R"J("error":"could not start the device listing (error 2)","devices":[])J"),
            std::string::npos)
      << devices_json();
  // The child starts and ends normally here, so the message has to come from the empty result and
  // not from a failure of the process.
  fake_listing("", "");
  scan_devices(config_, true);
  EXPECT_NE(devices_json().find(R"("error":"no output devices found")"), std::string::npos);
}

TEST(DeviceList, LinesAndFields) {
  // Two of the four lines are devices: the heading has no index, and "No fields" lacks the braces.
  // In the first line the name runs up to the back end's bracket, so both " - B" and "[x]" stay
  // part of it, and the text after the last brace is ignored.
  const std::vector<DeviceEntry> e = parse_device_list(
      "   12 - A - B [x] [WDM-KS] {bits:0}{rates:}{backend:waveRT,waveCyclic}{dop:}{dsd:0}tail\n"
      "Output devices:\n"
      "0 - No fields [WASAPI]\n"
      "  3 - Plain [WASAPI] {bits:,16,}{rates:44100}\r\n");
  // An ASSERT because the lines below index both entries; with fewer of them they would read past
  // the end of the vector.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].index, 12);
  EXPECT_EQ(e[0].name, "A - B [x]");
  EXPECT_EQ(e[0].backend, "wdmks");
  EXPECT_EQ(e[0].bits, "");
  EXPECT_EQ(e[0].mode, "waveRT,waveCyclic");
  EXPECT_TRUE(e[0].dopPresent);
  EXPECT_TRUE(e[0].dsdPresent);
  // 0 is a clear "no DSD" and differs from the -1 of a listing that cannot tell.
  EXPECT_EQ(e[0].dsd, 0);
  EXPECT_EQ(e[1].name, "Plain");
  EXPECT_EQ(e[1].bits, "16");
  EXPECT_EQ(e[1].rates, "44100");
  // The field flags separate "not printed" from "printed but empty", the difference that decides
  // whether a quick scan takes the cached value.
  EXPECT_FALSE(e[1].dopPresent);
  EXPECT_FALSE(e[1].dsdPresent);
  // A line far beyond any device name is no device line.
  EXPECT_TRUE(parse_device_list("0 - " + std::string(100000, 'x') + " [WASAPI] {bits:}{rates:}")
                  .empty());
}

TEST(Restarts, CommandLineCarriesVolumeAndMute) {
  // The volume is passed on in both cases, while --mute appears only when muted; its absence means
  // sound on.
  EXPECT_EQ(restart_arguments(4242, 35, true),
            (std::vector<std::string>{"--wait-pid", "4242", "--volume", "35", "--mute"}));
  EXPECT_EQ(restart_arguments(7, 100, false),
            (std::vector<std::string>{"--wait-pid", "7", "--volume", "100"}));
}

// The file's udn differs from the one in config_, so the log line below shows which of the two is
// treated as the old identity: the one in the file.
TEST_F(SettingsApi, RegenerateUdnWritesANewIdentityAndRestarts) {
  LogToFile log;
  write_ini("udn=uuid:aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\nhttpPort=8300\n");
  SetupServer server(config_);
  const auto res = server.client().Post("/renderer/api/regenerate-udn", kSetup, "", kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string udn = reload_config(config_.iniPath).udn;
  // 41 is the five characters of "uuid:" plus the 36 of a UUID with its dashes.
  EXPECT_EQ(udn.size(), 41u);
  EXPECT_EQ(udn.rfind("uuid:", 0), 0u);
  EXPECT_NE(udn, "uuid:aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(res->body, "{\"ok\":true,\"udn\":\"" + udn +
                           "\",\"restartUrl\":\"http://127.0.0.1:8300/renderer/setup\"}");
  EXPECT_TRUE(log.contains("[WARN] [setup] UDN regenerated from 127.0.0.1: "
                           "uuid:aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee -> " + udn));
  // The restart may run after the answer has been sent, so the count is given a moment before it
  // is read.
  platform::sleep_ms(200);
  EXPECT_EQ(restarts_scheduled, 1);
}

// ---- with the fake engine (the engine host's own spawn path) ----

class SettingsEngineHost : public SettingsApi {};

TEST_F(SettingsEngineHost, AnAudioSettingRestartsTheEngineAlone) {
  ASSERT_TRUE(start_engine());
  SetupServer server(config_);
  const auto res =
      server.client().Post("/renderer/api/settings", kSetup, "latencyMs=120&tlsVerify=0", kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true,\"engineOnly\":true,\"engineOk\":true,\"engineError\":\"\","
                       "\"restartUrl\":\"http://127.0.0.1:8300/renderer/setup\"}");
  // One launch from start_engine() and one from the save.
  EXPECT_EQ(engine_launches(), 2);
  EXPECT_EQ(restarts_scheduled, 0);
  const Config saved = reload_config(config_.iniPath);
  EXPECT_EQ(saved.latencyMs, 120);
  // The latency goes into the profile of the selected DAC as well as the general value, so
  // choosing this DAC again later brings it back.
  EXPECT_EQ(saved.dacs.at("Speakers (USB DAC)").latencyMs, 120);
  // The engine restart route answers the running port.
  const auto restart = server.client().Post("/renderer/api/restart", kSetup, "", kForm);
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->body, "{\"ok\":true,\"engineOnly\":true,\"engineOk\":true,\"engineError\":"
                           "\"\",\"restartUrl\":\"http://127.0.0.1:" +
                               std::to_string(server.port()) + "/renderer/setup\"}");
  EXPECT_EQ(engine_launches(), 3);
  const auto refused = server.client().Post("/renderer/api/restart", "", kForm);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // Still 3: the refusal comes before the engine is touched.
  EXPECT_EQ(engine_launches(), 3);
}

// The launches follow the script: the first, from engine_host_init, works, and the second, caused
// by the save, fails with the given message. The options are set directly because
// set_engine_options() always puts in "--script=ok".
TEST_F(SettingsEngineHost, AnEngineThatDoesNotComeUpIsReported) {
  EngineHostOptions options;
  options.program = kFakeEngine;
  options.args = {"--engine", "--count-file=" + path("count"), "--script=ok,fail",
                  "--fail-message=no DAC here"};
  engine_host_set_options(options);
  ASSERT_TRUE(engine_host_init(config_, nullptr, nullptr));
  SetupServer server(config_);
  const auto res = server.client().Post("/renderer/api/settings", kSetup, "latencyMs=100", kForm);
  ASSERT_TRUE(res);
  // Still 200, because the save itself worked. The failed start is told in engineOk and
  // engineError, and the new latency stays in the file.
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("\"engineOk\":false,\"engineError\":\"no DAC here\""), std::string::npos)
      << res->body;
  EXPECT_EQ(reload_config(config_.iniPath).latencyMs, 100);
}

// Runs the same request twice: first with an engine that reports playback, where nothing may
// change, then with an idle one, where the old probe results go and the engine starts anew.
TEST_F(SettingsEngineHost, ProbeRefusedWhilePlayingOtherwiseDropsTheLinesAndSaves) {
  LogToFile log;
  write_ini("outputDevice=wdmks:Foo\n");
  // Foo appears with and without the "wdmks:" prefix, once with a CRLF end, and there is a blank
  // line. Lines of other devices stand between, to show that those survive.
  const std::string probe = "wdmks:Foo\tline 1\nOther\tkeep 1\n\nFoo\tline 2\r\nOther 2\tkeep 2\n";
  ASSERT_TRUE(platform::write_file_replace(path("Halvex.probe"), probe,
                                           platform::ReplaceMode::kReplaceOnly));
  fake_listing("  0 - Foo [WDM-KS] {bits:24}{rates:48000}{backend:waveRT}{dop:}{dsd:0}\n", "");
  ASSERT_TRUE(start_engine({"--status=2,1000,60000,1"}));
  SetupServer server(config_);
  const auto playing = server.client().Post("/renderer/api/probe", kSetup, "", kForm);
  ASSERT_TRUE(playing);
  EXPECT_EQ(playing->status, 409);
  EXPECT_EQ(playing->body, R"({"ok":false,"message":"Stop playback first: the DAC can only be probed while nothing plays."})");
  EXPECT_EQ(platform::read_file(path("Halvex.probe")).value_or(""), probe);
  // The playing engine has to be gone and the host reset before start_engine() can bring up one
  // without the status option.
  engine_host_stop();
  engine_host_reset();

  ASSERT_TRUE(start_engine());
  // The launch from the first half is still in the count file, so the probe's own launch is
  // measured as a difference.
  const int launches = engine_launches();
  const auto res = server.client().Post("/renderer/api/probe", kSetup, "", kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true,\"engineOk\":true,\"engineError\":\"\",\"restartUrl\":"
                       "\"http://127.0.0.1:" + std::to_string(server.port()) +
                           "/renderer/setup\"}");
  // Both spellings of Foo and the blank line are gone; the other lines keep their order.
  EXPECT_EQ(platform::read_file(path("Halvex.probe")).value_or(""), "Other\tkeep 1\nOther 2\tkeep 2\n");
  EXPECT_EQ(engine_launches(), launches + 1);
  EXPECT_NE(devices_json().find("\"name\":\"Foo\""), std::string::npos);
  const Config saved = reload_config(config_.iniPath);
  // The ini file had no section for Foo, so the profile must have been created by the probe. The
  // check stands before at(), which would throw if it were missing.
  ASSERT_TRUE(saved.dacs.contains("Foo")) << ini();
  EXPECT_TRUE(saved.dacs.at("Foo").wdmksFirst);
  EXPECT_TRUE(log.contains("[INFO] [setup] probe of \"Foo\" requested from 127.0.0.1"));
  EXPECT_TRUE(log.contains("[INFO] [setup] probe of \"Foo\" done; settings saved"));
}

// The ini file is not rewritten between the rows, so each one starts from what the row before
// stored: off, on, off, then on again.
TEST_F(SettingsEngineHost, EqSwitch) {
  write_ini("outputDevice=Foo\n[DAC Foo]\neqEnabled=0\neqBand1=peak,1000,-3,1\n");
  SetupServer server(config_);
  // "stored" is the switch expected in the file afterwards, both in the general value and in Foo's
  // profile.
  struct Case {
    const char* engine_answer;  // nullptr: no engine
    const char* form;
    int status;
    const char* body;
    bool stored;
  };
  // In the first row the request is refused and the switch stays off. In the third, "true" is
  // taken as off: the form has to send 1 to switch the EQ on.
  const Case cases[] = {
      {"--answer=15:-1", "on=1", 400,
       R"({"ok":false,"message":"No EQ bands are saved that change anything: add bands and Save first."})",
       false},
      {"--answer=15:1", "on=1", 200,
       R"({"ok":true,"message":"EQ on. This track can't be decoded again: the change applies from the next track."})",
       true},
      {"--answer=15:0", "on=true", 200, R"({"ok":true,"message":"EQ off."})", false},
      {nullptr, "on=1", 200,
       R"({"ok":true,"message":"EQ on. The audio engine is not running: applies when it starts."})",
       true},
  };
  for (const Case& c : cases) {
    // The row without an answer starts no engine. Since the row before stopped and reset the host,
    // the request finds none running.
    if (c.engine_answer) {
      ASSERT_TRUE(start_engine({c.engine_answer}));
    }
    const auto res = server.client().Post("/renderer/api/eq-enabled", kSetup, c.form, kForm);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.form;
    EXPECT_EQ(res->body, c.body);
    const Config saved = reload_config(config_.iniPath);
    EXPECT_EQ(saved.eqEnabled, c.stored) << c.body;
    EXPECT_EQ(saved.dacs.at("Foo").eqEnabled, c.stored);
    // Without this the next row would still talk to the engine, and the answer, of this row.
    engine_host_stop();
    engine_host_reset();
  }
}

}  // namespace

namespace {

// Covers the three things a listing can say against a saved handling: 1 turns pcm into dop, 0
// turns dop into pcm, and "?" leaves the saved value alone.
TEST_F(SettingsEngineHost, DsdHandlingFollowsTheListingButWaitsWhilePlaying) {
  LogToFile log;
  write_ini("outputDevice=wdmks:Alpha\n[DAC Alpha]\ndsd=pcm\n[DAC Beta]\ndsd=dop\n[DAC Gamma]\ndsd=pcm\n");
  fake_listing("  0 - Alpha [WDM-KS] {bits:24}{rates:48000}{backend:waveRT}{dop:64}{dsd:1}\n"
               "  1 - Beta [WDM-KS] {bits:24}{rates:48000}{backend:waveRT}{dop:}{dsd:0}\n"
               "  2 - Gamma [WDM-KS] {bits:24}{rates:48000}{backend:waveRT}{dop:}{dsd:?}\n",
               "");
  // The status option makes the engine report playback, the state in which a change of DSD
  // handling must not interrupt the sound.
  ASSERT_TRUE(start_engine({"--status=2,1000,60000,1"}));
  const int launches = engine_launches();
  rescan_devices(config_);
  const Config saved = reload_config(config_.iniPath);
  EXPECT_TRUE(saved.dacs.at("Alpha").dsdAsDoP);
  EXPECT_FALSE(saved.dacs.at("Beta").dsdAsDoP);
  EXPECT_FALSE(saved.dacs.at("Gamma").dsdAsDoP);  // "?" tells nothing
  EXPECT_EQ(engine_launches(), launches);  // playing: no restart
  EXPECT_TRUE(log.contains("[INFO] [setup] \"Alpha\" declares DSD - DSD will be sent as DoP"));
  EXPECT_TRUE(log.contains("[INFO] [setup] \"Beta\" does not declare DSD - DSD will be converted to PCM"));
  EXPECT_TRUE(log.contains("[INFO] [setup] the DSD setting is used from the next start of the audio "
                           "engine (something is playing now)"));

  // A save that chooses another DAC takes that DAC's saved handling, then the listing's.
  SetupServer server(config_);
  // Puts Beta back to dop, against the listing. The device list from the scan above is still in
  // memory, so the save can correct it without a new scan.
  write_ini("outputDevice=wdmks:Alpha\n[DAC Alpha]\ndsd=dop\n[DAC Beta]\ndsd=dop\n");
  // %3A is the encoded colon; the form arrives as "wdmks:Beta".
  const auto res =
      server.client().Post("/renderer/api/settings", kSetup, "outputDevice=wdmks%3ABeta", kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  const Config after = reload_config(config_.iniPath);
  EXPECT_EQ(after.outputDevice, "wdmks:Beta");
  EXPECT_FALSE(after.dacs.at("Beta").dsdAsDoP);  // the listing says Beta declares no DSD
}

// Shows the budget when free memory is below what is kept back: 3072000 kB are 3000 MB, and 3000 -
// 4146 would be negative, so buffersMaxMb stops at 0.
TEST(SettingsJson, RamBudgetIsZeroBelowTheKeptMemory) {
  const std::string meminfo = setuptest::temp_path("meminfo");
  ASSERT_TRUE(platform::write_file_replace(
      meminfo, "MemTotal: 16777216 kB\nMemAvailable: 3072000 kB\nInstalled: 16777216 kB\n",
      platform::ReplaceMode::kReplaceOnly));
  // Replaces the memory figures for the whole process, so the result does not depend on the
  // machine. It has to be taken back before the test ends, or later tests would read a deleted
  // file.
  platform::set_meminfo_path_for_tests(meminfo);
  EXPECT_EQ(ram_json().rfind("{\"totalMb\":16384,\"installedMb\":16384,\"freeMb\":3000,"
                             "\"keptMb\":4146,\"buffersMaxMb\":0,\"minStreamMb\":32,"
                             "\"minOutputMb\":32,\"engineKnown\":false,\"engineRunning\":false,",
                             0),
            0u)
      << ram_json();
  platform::set_meminfo_path_for_tests("");
  platform::delete_file(meminfo);
}

}  // namespace
