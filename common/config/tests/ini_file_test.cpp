// Halvex.ini: every key's reading and warnings, the written text, byte-stable rewrites,
// the move of an old general-section EQ and overlapping writers.
#include "common/config/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/tests/test_support.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "common/config/dac_settings.h"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// A file that can't be read yields a marker text with its path, so a failed comparison shows which
// file was missing.
std::string read_text(const std::string& path) {
  return platform::read_file(path).value_or("<missing " + path + ">");
}

// The expected files are read from the source tree, whose root the build must supply as
// ORVEL_SOURCE_DIR. They are compared byte for byte with the writer's text, so they must keep
// their CR LF line ends.
std::string golden(const std::string& name) {
  return read_text(std::string(ORVEL_SOURCE_DIR) + "/common/config/tests/data/" + name);
}

// Reads text as an ini file; returns the record and the warnings it produced.
struct ReadResult {
  Config config;
  std::vector<std::string> warnings;
};
ReadResult read_text_as_ini(const std::string& text) {
  TempDir dir;
  const std::string path = dir.file("Halvex.ini");
  EXPECT_TRUE(platform::write_file_replace(path, text, platform::ReplaceMode::kReplaceOnly));
  // The warnings are collected for the whole process, not per record, so what an earlier test left
  // behind must go before the read.
  reset_startup_warnings();
  ReadResult result;
  // read_config_file is called directly here, so the path that reload_config would store is set by
  // hand.
  result.config.iniPath = path;
  EXPECT_TRUE(read_config_file(result.config, path));
  result.warnings = take_startup_warnings();
  reset_startup_warnings();
  return result;
}

// Writes the record as a save does and reads the file back as the next start does.
Config saved_and_reread(const Config& c) {
  TempDir dir;
  const std::string path = dir.file("Halvex.ini");
  EXPECT_TRUE(write_config_file(c, path));
  reset_startup_warnings();
  // reload_config starts from the defaults, so a value in the returned record can only come from
  // the file or from a default, never from the record that was saved.
  Config reread = reload_config(path);
  reset_startup_warnings();
  return reread;
}

// A record with three DACs: linked EQ in use, separate EQ, and one without EQ.
Config three_dac_config() {
  Config c;
  c.udn = "uuid:00000000-0000-4000-8000-000000000000";
  c.friendlyName = "Living room";
  c.bindIp = "10.77.0.2";
  c.openHome = true;
  c.updateMode = "all";
  c.logFile = "/var/log/halvex/Halvex.log";
  c.engineLogLevel = 2;
  c.imagesDir = "/srv/images";
  c.outputDevice = "wdmks:Speakers (USB DAC)";
  c.latencyMs = 40;
  c.maxBitDepth = 24;
  c.dsdAsDoP = true;
  c.eqEnabled = true;
  c.eqPreamp = -4.5;
  c.eqLeft.subsonicOn = true;
  c.eqLeft.subsonicHz = 15.5;
  // The numbers in these bands already fit the rounding (one decimal for frequency and gain, three
  // for Q), so writing and reading them back changes nothing.
  c.eqLeft.bands[1] = EqBand{.type = 1, .freq = 80, .gain = 4, .q = 0.707, .on = true};
  c.eqLeft.bands[12] = EqBand{.type = 0, .freq = 3150.5, .gain = -2.5, .q = 1.414, .on = false};
  c.eqRight.bands[5] = EqBand();  // linked: never written
  // Copies the active values set above into the entry "Speakers (USB DAC)", with the back end
  // taken from the prefix. It has to come after them: the DAC values are written from the entries,
  // so a later change to an active member would not reach the file.
  save_active_dac(c);

  DacSettings& separate = c.dacs["Headphones"];
  separate.wdmksFirst = false;
  separate.autoDownsample = true;
  separate.maxSampleRate = 96000;
  separate.eqGiven = true;
  separate.eqSeparate = true;
  separate.eqLeft.bands[2] = EqBand{.type = 2, .freq = 10000, .gain = -6, .q = 0.5, .on = true};
  separate.eqRight.subsonicSlope = 48;
  // Band 2 differs between left and right, so a mix-up of the channels shows in the written text.
  separate.eqRight.bands[2] = EqBand{.type = 2, .freq = 9000, .gain = -5.5, .q = 0.5, .on = true};
  // Indexing the map is enough to create the entry with its defaults. eqGiven stays false, which
  // keeps EQ lines out of its section.
  c.dacs["default"];  // no EQ of its own
  return c;
}

}  // namespace

TEST(ReadConfigFile, MissingFileLeavesTheRecord) {
  Config c;
  c.friendlyName = "kept";
  EXPECT_FALSE(read_config_file(c, "/nonexistent/Halvex.ini"));
  EXPECT_EQ(c.friendlyName, "kept");
  // Shows that a failed read stops before the active DAC values are applied: with no entry for
  // "default", that step would have set autoDownsample to false.
  EXPECT_TRUE(c.autoDownsample);
  const Config fresh = reload_config("/nonexistent/Halvex.ini");
  EXPECT_EQ(fresh.iniPath, "/nonexistent/Halvex.ini");
  EXPECT_EQ(fresh.httpPort, 8300u);
}

TEST(ReadConfigFile, KeysValuesAndWarnings) {
  using Check = std::function<void(const Config&)>;
  // Numbers are clamped to the type of the member, and text that is no number reads as 0. The row
  // with 4294967297 matters because cutting it to 32 bits would give 1, a valid wait; clamped, it
  // stays out of range and falls back to 15. General keys out of range get their default, while a
  // refused eqPreamp keeps the value it had, such as -6 after "-6" and then "-13".
  struct Case {
    // Lines may end in CR LF or LF, and the last may have no line end at all.
    const char* text;
    // Compared as a whole list, so wording, order and count all matter, and an empty list means
    // the text must be read without any warning.
    std::vector<std::string> warnings;
    Check check;
  } cases[] = {
      {"httpPort=8400\r\neventPort=8401\r\n", {},
       [](const Config& c) {
         EXPECT_EQ(c.httpPort, 8400u);
         EXPECT_EQ(c.eventPort, 8401u);
       }},
      {"httpPort=abc", {}, [](const Config& c) { EXPECT_EQ(c.httpPort, 0u); }},
      {"httpPort=-1", {}, [](const Config& c) { EXPECT_EQ(c.httpPort, 0u); }},
      {"streamBufMb=99999999999999", {},
       [](const Config& c) { EXPECT_EQ(c.streamBufMb, 4294967295u); }},
      {"outputBufMb=-5", {}, [](const Config& c) { EXPECT_EQ(c.outputBufMb, 0u); }},
      {"idleTimeoutSec=-3000000000", {},
       [](const Config& c) { EXPECT_EQ(c.idleTimeoutSec, INT32_MIN); }},
      {"tlsVerify=TRUE", {}, [](const Config& c) { EXPECT_FALSE(c.tlsVerify); }},
      {"openHome=yes\npinCores=0\ndebug=on\ncompatibleProtocolInfo=1", {},
       [](const Config& c) {
         // "yes", "on" and "1" all read as true in this text, and "0" as false.
         EXPECT_TRUE(c.openHome);
         EXPECT_FALSE(c.pinCores);
         EXPECT_TRUE(c.debug);
         EXPECT_TRUE(c.compatibleProtocolInfo);
       }},
      {"  friendlyName =  Living room = left  \n", {},
       [](const Config& c) { EXPECT_EQ(c.friendlyName, "Living room = left"); }},
      {"udn=first\nudn=second", {}, [](const Config& c) { EXPECT_EQ(c.udn, "second"); }},
      {"# comment=1\n; friendlyName=x\nno equals sign\n\n", {},
       [](const Config& c) { EXPECT_EQ(c.friendlyName, ""); }},
      {"bufferMaxWaitSec=0", {"bufferMaxWaitSec must be 1-300 - using 15"},
       [](const Config& c) { EXPECT_EQ(c.bufferMaxWaitSec, 15u); }},
      {"bufferMaxWaitSec=301", {"bufferMaxWaitSec must be 1-300 - using 15"},
       [](const Config& c) { EXPECT_EQ(c.bufferMaxWaitSec, 15u); }},
      {"bufferMaxWaitSec=300", {}, [](const Config& c) { EXPECT_EQ(c.bufferMaxWaitSec, 300u); }},
      {"bufferMaxWaitSec=4294967297", {"bufferMaxWaitSec must be 1-300 - using 15"},
       [](const Config& c) { EXPECT_EQ(c.bufferMaxWaitSec, 15u); }},
      {"latencyMs=50", {"Unknown setting in ini file: latencyMs"},
       [](const Config& c) { EXPECT_EQ(c.latencyMs, 80); }},
      {"eqFoo=1", {"Unknown setting in ini file: eqFoo"}, [](const Config&) {}},
      {"[DAC Foo]\nfriendlyName=x", {"Unknown DAC setting in ini file: friendlyName"},
       [](const Config& c) { EXPECT_EQ(c.friendlyName, ""); }},
      {"[DAC Foo]", {},
       [](const Config& c) {
         // The header alone creates the entry. eqGiven is only set once an EQ key appears in the
         // section, even one whose value is refused, as the row with the empty eqPreamp shows.
         ASSERT_TRUE(c.dacs.contains("Foo"));
         EXPECT_FALSE(c.dacs.at("Foo").eqGiven);
         EXPECT_FALSE(c.autoDownsample);  // "default" has no entry: DacSettings defaults
       }},
      {"[DAC wdmks: Foo ]\n[dac Bar]\nupdateMode=all\n[DAC]\nopenHome=1\n[DAC Baz\n", {},
       [](const Config& c) {
         // Section names go through the same normal form as device names, so "wdmks: Foo " is
         // stored as "Foo". "[dac Bar]" and "[DAC]" open no DAC section, and the keys after them
         // count as general ones. "[DAC Baz" is accepted without its closing bracket.
         EXPECT_EQ(c.dacs.size(), 2u);
         EXPECT_TRUE(c.dacs.contains("Foo"));
         EXPECT_TRUE(c.dacs.contains("Baz"));
         EXPECT_EQ(c.updateMode, "all");
         EXPECT_TRUE(c.openHome);
       }},
      {"[DAC Foo]\nbackendPriority=wasapi\nlatencyMs=20\nmaxBitDepth=24\nbitDepthMode=0\n"
       "maxSampleRate=96000\nautoDownsample=1\ndsd=dop\n[Audio]\noutputDevice=wdmks:Foo",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.outputDevice, "Foo");  // the saved back end wins
         // outputDevice comes after the DAC section in this text, so the active values can only be
         // filled in once the whole file has been read.
         EXPECT_EQ(c.latencyMs, 20);
         EXPECT_EQ(c.maxBitDepth, 24);
         EXPECT_FALSE(c.bitDepthMode);
         EXPECT_EQ(c.maxSampleRate, 96000);
         EXPECT_TRUE(c.autoDownsample);
         EXPECT_TRUE(c.dsdAsDoP);
       }},
      {"[DAC Foo]\nbackendPriority=WASAPI\ndsd=DoP\nenableDoP=1", {},
       [](const Config& c) {
         // The value is matched by case: "WASAPI" is not "wasapi", so the entry stays on wdmks.
         EXPECT_TRUE(c.dacs.at("Foo").wdmksFirst);
         EXPECT_TRUE(c.dacs.at("Foo").dsdAsDoP);  // the older key, last one wins
       }},
      {"[DAC default]\neqPreamp=-3.04", {}, [](const Config& c) { EXPECT_EQ(c.eqPreamp, -3.0); }},
      {"[DAC default]\neqPreamp=-3 dB", {"eqPreamp: preamp: not a number - left at -3.000000 dB"},
       [](const Config& c) { EXPECT_EQ(c.eqPreamp, -3.0); }},
      {"[DAC default]\neqPreamp=", {"eqPreamp: preamp: not a number - left at -3.000000 dB"},
       [](const Config& c) { EXPECT_TRUE(c.dacs.at("default").eqGiven); }},
      {"[DAC default]\neqPreamp=-6\neqPreamp=-13",
       {"eqPreamp: preamp must be -12 to 0 dB - left at -6.000000 dB"},
       [](const Config& c) { EXPECT_EQ(c.eqPreamp, -6.0); }},
      {"[DAC default]\neqPreamp=nan", {"eqPreamp: preamp: not a number - left at -3.000000 dB"},
       [](const Config&) {}},
      {"[DAC default]\neqPreamp=-1.5e0\neqPreampDb=zzz", {},
       [](const Config& c) { EXPECT_EQ(c.eqPreamp, -1.5); }},
      {"eqBand21=peak,1000,0,1", {"EQ band number must be 1-20: eqBand21"},
       [](const Config& c) { EXPECT_TRUE(c.eqInGeneralSection); }},
      {"[DAC default]\neqBand0=peak,1000,0,1\neqBandX1=peak,1000,0,1\neqBand=peak,1000,0,1",
       {"EQ band number must be 1-20: eqBand0", "EQ band number must be 1-20: eqBandX1",
        "EQ band number must be 1-20: eqBand"},
       [](const Config& c) { EXPECT_TRUE(c.eqLeft.bands.empty()); }},
      {"[DAC default]\neqBandL2=notch,1000,0,1",
       {"eqBandL2: type must be peak, lowshelf or highshelf"},
       [](const Config& c) { EXPECT_TRUE(c.eqLeft.bands.empty()); }},
      {"[DAC default]\neqBand2=peak,10,0,1",
       {"eqBand2: frequency must be 20 to 20000 Hz - band left out"},
       [](const Config& c) { EXPECT_TRUE(c.eqLeft.bands.empty()); }},
      {"[DAC default]\neqBand2=peak,1000,0", {"eqBand2 needs <type>,<Hz>,<dB>,<Q>"},
       [](const Config&) {}},
      {"[DAC default]\neqBand2=peak,1000,nan,1", {"eqBand2: gain must be -20 to +6 dB - band left out"},
       [](const Config&) {}},
      {"[DAC default]\neqChannels=separate\neqBandR3=lowshelf,80,4,0.7,off", {},
       [](const Config& c) {
         // The lambda returns nothing, so a failed ASSERT leaves only this check and the table
         // goes on with its next row.
         ASSERT_TRUE(c.eqRight.bands.contains(3));
         const EqBand& b = c.eqRight.bands.at(3);
         EXPECT_EQ(b.type, 1u);
         EXPECT_EQ(b.freq, 80.0);
         EXPECT_EQ(b.gain, 4.0);
         EXPECT_EQ(b.q, 0.7);
         EXPECT_FALSE(b.on);
         // The letter before the number picks the channel. R3 must not reach the left side, which
         // also takes the bands written without a letter.
         EXPECT_TRUE(c.eqLeft.bands.empty());
         EXPECT_TRUE(c.dacs.at("default").eqGiven);
         EXPECT_TRUE(c.eqSeparate);
       }},
      {"[DAC default]\neqBand4= highshelf , 1234.56Hz , -3.25 , 0.70749 , on , extra", {},
       [](const Config& c) {
         // Blanks around the fields, a unit after the frequency and fields past the fifth are
         // ignored. Rounding comes after parsing, so 1234.56 is kept as 1234.6 and -3.25 as -3.3.
         // eqPreamp is stricter and refuses "-3 dB".
         const EqBand& b = c.eqLeft.bands.at(4);
         EXPECT_EQ(b.type, 2u);
         EXPECT_DOUBLE_EQ(b.freq, 1234.6);
         EXPECT_DOUBLE_EQ(b.gain, -3.3);
         EXPECT_DOUBLE_EQ(b.q, 0.707);
         EXPECT_TRUE(b.on);
       }},
      {"[DAC default]\neqSubsonicR=on,15,30",
       {"eqSubsonicR: subsonic filter slope must be 12, 24, 36 or 48 dB/octave - left off"},
       [](const Config& c) { EXPECT_FALSE(c.eqRight.subsonicOn); }},
      {"[DAC default]\neqSubsonic=on,15", {"eqSubsonic needs <on|off>,<Hz>,<dB per octave>"},
       [](const Config&) {}},
      {"[DAC default]\neqSubsonic=on,25,24",
       {"eqSubsonic: subsonic filter frequency must be 1 to 20 Hz - left off"},
       [](const Config&) {}},
      {"[DAC default]\neqSubsonicL=on,15.55,36\neqSubsonicR=yes,2,12", {},
       [](const Config& c) {
         EXPECT_TRUE(c.eqLeft.subsonicOn);
         // The subsonic frequency is rounded to one decimal like a band's, so 15.55 becomes 15.6.
         EXPECT_DOUBLE_EQ(c.eqLeft.subsonicHz, 15.6);
         EXPECT_EQ(c.eqLeft.subsonicSlope, 36);
         EXPECT_TRUE(c.eqRight.subsonicOn);
         EXPECT_EQ(c.eqRight.subsonicSlope, 12);
       }},
  };
  for (const Case& c : cases) {
    // Puts the ini text into each failure message, since a failure inside a lambda would otherwise
    // not say which row it belongs to.
    SCOPED_TRACE(c.text);
    const ReadResult result = read_text_as_ini(c.text);
    EXPECT_EQ(result.warnings, c.warnings);
    c.check(result.config);
  }
}

// EQ keys outside a DAC section go to the entry of the current output device, here "default"
// because the file names none. The entry is created if needed and marked eqGiven, so the next save
// writes the EQ there.
TEST(ReadConfigFile, OldGeneralSectionEqMovesIntoTheDacEntry) {
  const std::string old_file =
      "[Audio]\r\neqEnabled=1\r\neqBand1=peak,100,-2,1\r\neqBand2=lowshelf,60,3,0.7\r\n";
  ReadResult result = read_text_as_ini(old_file);
  const Config& c = result.config;
  ASSERT_TRUE(c.dacs.contains("default"));
  const DacSettings& entry = c.dacs.at("default");
  EXPECT_TRUE(entry.eqGiven);
  EXPECT_TRUE(entry.eqEnabled);
  EXPECT_EQ(entry.eqLeft.bands.size(), 2u);
  EXPECT_TRUE(c.eqEnabled);

  const std::string written = format_config_file(c);
  const size_t section = written.find("[DAC default]\r\n");
  ASSERT_NE(section, std::string::npos);
  // The first match in the whole text must be the one found after the section header, so no copy
  // of the key remains in the general part, where the next read would meet it again.
  EXPECT_EQ(written.find("eqBand1="), written.find("eqBand1=peak,100,-2,1\r\n", section));
  EXPECT_EQ(written.find("eqEnabled="), written.find("eqEnabled=1\r\n", section));
}

// One EQ key in the section is enough to make the entry's EQ its own. The general EQ is then
// dropped as a whole and not merged key by key: band 1 does not appear although the section says
// nothing about bands.
TEST(ReadConfigFile, GeneralSectionEqIgnoredWhenTheEntryHasItsOwn) {
  const ReadResult result = read_text_as_ini(
      "eqEnabled=1\neqBand1=peak,100,-2,1\n[DAC default]\neqEnabled=0\n");
  EXPECT_FALSE(result.config.eqEnabled);
  EXPECT_TRUE(result.config.eqLeft.bands.empty());
  EXPECT_TRUE(result.config.dacs.at("default").eqLeft.bands.empty());
}

// Checks the writer against a fixed text, then reader and writer against each other: a value that
// is lost, rounded differently or put in another order on the way makes the second file differ
// from the first.
TEST(WriteConfigFile, MatchesTheGoldenTextAndRewritesByteForByte) {
  TempDir dir;
  const std::string path = dir.file("Halvex.ini");
  ASSERT_TRUE(write_config_file(three_dac_config(), path));
  const std::string first = read_text(path);
  EXPECT_EQ(first, golden("three_dacs.ini"));

  reset_startup_warnings();
  const Config reread = reload_config(path);
  // The reader must accept every line the writer makes, or each start would warn about a file the
  // program wrote itself.
  EXPECT_TRUE(take_startup_warnings().empty());
  reset_startup_warnings();
  EXPECT_EQ(reread.outputDevice, "wdmks:Speakers (USB DAC)");
  EXPECT_EQ(reread.latencyMs, 40);
  EXPECT_EQ(reread.eqPreamp, -4.5);
  ASSERT_TRUE(write_config_file(reread, path));
  EXPECT_EQ(read_text(path), first);
}

TEST(WriteConfigFile, DacWithoutKeysGetsDefaultsAndNoEqLines) {
  const ReadResult result = read_text_as_ini("[DAC Foo]\n");
  const std::string written = format_config_file(result.config);
  const std::string block =
      "\r\n[DAC Foo]\r\nbackendPriority=wdmks\r\nlatencyMs=80\r\nmaxBitDepth=0\r\n"
      "bitDepthMode=1\r\nmaxSampleRate=0\r\nautoDownsample=0\r\ndsd=pcm\r\n";
  // Guards the subtraction below, which is unsigned: with a shorter text it would wrap round and
  // substr would throw.
  ASSERT_GE(written.size(), block.size());
  // DAC sections end the file, so comparing the tail also proves that no EQ line follows dsd.
  EXPECT_EQ(written.substr(written.size() - block.size()), block);
}

TEST(WriteConfigFile, ImagesDirBesideTheExecutableIsLeftOut) {
  Config c;
  // Built from the running executable's folder, so the test doesn't depend on where it is
  // installed. Leaving this value out of the file lets the images follow the program when it is
  // moved.
  c.imagesDir = platform::path_join(exe_folder(), "images");
  EXPECT_EQ(format_config_file(c).find("imagesDir"), std::string::npos);
  c.imagesDir = "/elsewhere/images";
  EXPECT_NE(format_config_file(c).find("\r\n\r\n# Folder holding the logo (LogoOrvel.jpg).\r\n"
                                       "imagesDir=/elsewhere/images\r\n"),
            std::string::npos);
}

TEST(WriteConfigFile, LineBreaksInValuesCannotAddKeys) {
  Config c;
  // The writer drops the CR and LF, so the value stays on one line as
  // "KitchenlogFile=/tmp/evil.log". The reader splits at the first equals sign only, so the second
  // one stays in the value and no logFile key comes into being.
  c.friendlyName = "Kitchen\r\nlogFile=/tmp/evil.log";
  // DAC names become section headers and need the same care. With the line break kept,
  // "openHome=1]" would stand on a line of its own.
  c.dacs["A]\nopenHome=1"];
  const Config reread = saved_and_reread(c);
  EXPECT_EQ(reread.friendlyName, "KitchenlogFile=/tmp/evil.log");
  EXPECT_EQ(reread.logFile, "");
  EXPECT_FALSE(reread.openHome);
}

// The reader must end a section name at the last bracket of the line, not the first. "[DAC A]B]"
// then gives "A]B" back, where stopping at the first bracket would give "A".
TEST(WriteConfigFile, DacWhoseNameHoldsABracketKeepsItsSettings) {
  for (const char* name : {"Out [Front]", "A]B", "Digital ]["}) {
    SCOPED_TRACE(name);
    Config c;
    c.outputDevice = name;
    c.maxSampleRate = 96000;
    save_active_dac(c);
    const Config reread = saved_and_reread(c);
    // A name cut short would turn up as an entry under another key.
    EXPECT_EQ(reread.dacs.size(), 1u);
    ASSERT_TRUE(reread.dacs.contains(name));
    EXPECT_EQ(reread.dacs.at(name).maxSampleRate, 96000);
    // The active rate comes from the entry that outputDevice names, so this also shows that the
    // device text and the section name still agree after the reread.
    EXPECT_EQ(reread.maxSampleRate, 96000);
  }
}

TEST(ReadConfigFile, CarriageReturnsInsideALineAreLeftOutAsTheWriterLeavesThemOut) {
  // Otherwise two DAC names a save writes alike would be two entries, and a device name
  // read with a CR would name an entry the saved file no longer has.
  const ReadResult result = read_text_as_ini(
      "[DAC USB DA\rC]\nmaxSampleRate=96000\n[DAC USB DAC]\nlatencyMs=20\n"
      "[Audio]\noutputDevice=USB\r DAC\r\nfriendly\rName=Den\r\r\n");
  // Both headers give the same name once the CR is gone, so the second section adds to the first
  // entry. The rate from one and the latency from the other end up together.
  ASSERT_EQ(result.config.dacs.size(), 1u);
  EXPECT_EQ(result.config.dacs.at("USB DAC").maxSampleRate, 96000);
  EXPECT_EQ(result.config.dacs.at("USB DAC").latencyMs, 20);
  EXPECT_EQ(result.config.outputDevice, "wdmks:USB DAC");  // the entry's back end
  // The rate reaches the active members only if "USB\r DAC" was also read as "USB DAC" and so
  // found the entry.
  EXPECT_EQ(result.config.maxSampleRate, 96000);
  EXPECT_EQ(result.config.friendlyName, "Den");
  EXPECT_TRUE(result.warnings.empty());
}

TEST(WriteConfigFile, FailureLeavesTheTargetAlone) {
  TempDir dir;
  // The writer does not create the parent folder; it fails and leaves nothing behind.
  EXPECT_FALSE(write_config_file(Config(), dir.file("missing/Halvex.ini")));
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
  // A folder in the way of the move: the old "file" stays and no temporary is left behind.
  fs::create_directories(dir.path / "Halvex.ini" / "x");
  // The target is a folder that is not empty, which a file can't replace, so the temporary file
  // can be written but the final move fails.
  EXPECT_FALSE(write_config_file(Config(), dir.file("Halvex.ini")));
  EXPECT_TRUE(fs::is_directory(dir.path / "Halvex.ini" / "x"));
  // The only thing left in the directory is the folder itself, so the temporary file was removed
  // after the failed move.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(WriteConfigFile, OverlappingWritersNeverTearTheFile) {
  TempDir dir;
  const std::string path = dir.file("Halvex.ini");
  constexpr int kWriters = 6;
  std::vector<std::string> texts;
  std::vector<Config> configs;
  for (int i = 0; i < kWriters; ++i) {
    Config c = three_dac_config();
    c.friendlyName = "writer " + std::to_string(i);
    // Writer 0 adds no extra DACs and writer 5 adds 100, so the texts differ greatly in length. If
    // files were overwritten in place, a short text would leave the tail of a longer one behind
    // it.
    for (int d = 0; d < i * 20; ++d) c.dacs["extra " + std::to_string(d)];  // unequal sizes
    // Formatted before the threads start, so the final file can be compared with the complete text
    // of each writer.
    texts.push_back(format_config_file(c));
    configs.push_back(std::move(c));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop changes it while the thread runs. The rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 25; ++round) {
        if (!write_config_file(configs[i], path)) ++failures;
        // Appending nothing keeps the text as it is but runs the append path against the other
        // writers. It follows the thread's own write, so the file exists by then. Rounds 0, 5, 10,
        // 15 and 20 do it, 5 times for each writer.
        if (round % 5 == 0 && !append_config_text(path, "")) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_text = read_text(path);
  // Which writer comes last is open, but the file must be exactly one writer's text and never a
  // mix of two.
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end());
  // Only the ini file may remain, so no write left its temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AppendConfigText, OnlyToAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("Halvex.ini");
  // Appending must not create the file: an ini file holding nothing but the appended key would
  // look like a complete one.
  EXPECT_FALSE(append_config_text(path, "udn=x\r\n"));
  EXPECT_FALSE(fs::exists(path));
  platform::write_file_replace(path, "httpPort=1", platform::ReplaceMode::kReplaceOnly);
  // The text is added as it is, with no line break put before it. The file here ends without one,
  // so the caller's leading CR LF is what keeps "udn" from joining the "httpPort=1" line.
  EXPECT_TRUE(append_config_text(path, "\r\nudn=x\r\n"));
  EXPECT_EQ(read_text(path), "httpPort=1\r\nudn=x\r\n");
}
