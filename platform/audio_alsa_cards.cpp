// The ALSA card list (the machine's cards, or the test card list), the identity of each
// playback PCM from sysfs, and the watch that turns /dev/snd changes into arrivals and
// removals (see audio_alsa.h).
#include "platform/audio_alsa.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "platform/system.h"

namespace platform {

namespace {

// One playback PCM of a card, as the card list gives it.
struct CardPcm {
  std::string card_name;  // "Topping D90"
  std::string pcm_name;   // "USB Audio"
  std::string open_name;  // "hw:CARD=D90,DEV=0"
  std::string sysfs;      // the card's device folder in sysfs
  bool iec958_pcm = false;    // an IEC958 playback control names this PCM's device
  bool iec958_mixer = false;  // the card has IEC958 playback mixer controls
};

std::once_flag g_lib_once;

void quiet_errors(const char*, int, const char*, int, const char*, ...) {}

// alsa-lib reports its errors on stderr, which is the engine's log pipe: our codes say it.
// The configuration is parsed on a thread of its own with a full stack, whichever thread
// (the render thread's stack is 64 KiB) comes first.
void lib_init() {
  std::call_once(g_lib_once, [] {
    snd_lib_error_set_handler(quiet_errors);
    std::thread([] { snd_config_update(); }).join();
  });
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

std::string test_card_list_path() { return get_env("ORVEL_ALSA_CARDS").value_or(""); }

// The test card list: one section per playback PCM.
//   [pcm <open name>]
//   card=<card name>
//   name=<PCM name>
//   sysfs=<device folder>
//   iec958=pcm | mixer        the card's IEC958 playback controls (see CardPcm)
std::vector<CardPcm> parse_card_list(const std::string& text) {
  std::vector<CardPcm> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.size() > 6 && line.rfind("[pcm ", 0) == 0 && line.back() == ']') {
      out.push_back({});
      out.back().open_name = trim(line.substr(5, line.size() - 6));
      continue;
    }
    const size_t eq = line.find('=');
    if (out.empty() || eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "card") out.back().card_name = value;
    if (key == "name") out.back().pcm_name = value;
    if (key == "sysfs") out.back().sysfs = value;
    if (key == "iec958") {
      out.back().iec958_pcm = value == "pcm";
      out.back().iec958_mixer = value == "mixer";
    }
  }
  return out;
}

// The card's "IEC958 Playback ..." controls: the PCM devices they name (PCM interface),
// and whether mixer ones exist (HDA codecs give their S/PDIF output those).
void iec958_controls(snd_ctl_t* ctl, std::set<int>* pcm_devices, bool* mixer) {
  snd_ctl_elem_list_t* list;
  snd_ctl_elem_list_alloca(&list);
  if (snd_ctl_elem_list(ctl, list) < 0) return;
  const unsigned count = snd_ctl_elem_list_get_count(list);
  if (count == 0 || snd_ctl_elem_list_alloc_space(list, count) < 0) return;
  if (snd_ctl_elem_list(ctl, list) >= 0) {
    for (unsigned i = 0; i < snd_ctl_elem_list_get_used(list); ++i) {
      const char* name = snd_ctl_elem_list_get_name(list, i);
      if (!name || std::string(name).rfind("IEC958 Playback", 0) != 0) continue;
      snd_ctl_elem_id_t* id;
      snd_ctl_elem_id_alloca(&id);
      snd_ctl_elem_list_get_id(list, i, id);
      if (snd_ctl_elem_id_get_interface(id) == SND_CTL_ELEM_IFACE_PCM)
        pcm_devices->insert(int(snd_ctl_elem_id_get_device(id)));
      else if (snd_ctl_elem_id_get_interface(id) == SND_CTL_ELEM_IFACE_MIXER)
        *mixer = true;
    }
  }
  snd_ctl_elem_list_free_space(list);
}

// The machine's cards: every card's playback PCMs, through its control device.
std::vector<CardPcm> machine_cards() {
  std::vector<CardPcm> out;
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    char ctl_name[32];
    snprintf(ctl_name, sizeof ctl_name, "hw:%d", card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, ctl_name, SND_CTL_NONBLOCK) < 0) continue;
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    if (snd_ctl_card_info(ctl, info) < 0) {
      snd_ctl_close(ctl);
      continue;
    }
    const std::string id = snd_ctl_card_info_get_id(info);
    const std::string name = snd_ctl_card_info_get_name(info);
    std::set<int> iec958_devices;
    bool iec958_mixer = false;
    iec958_controls(ctl, &iec958_devices, &iec958_mixer);
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
      snd_pcm_info_t* pcm;
      snd_pcm_info_alloca(&pcm);
      snd_pcm_info_set_device(pcm, unsigned(dev));
      snd_pcm_info_set_subdevice(pcm, 0);
      snd_pcm_info_set_stream(pcm, SND_PCM_STREAM_PLAYBACK);
      if (snd_ctl_pcm_info(ctl, pcm) < 0) continue;  // a capture-only device
      out.push_back({name, snd_pcm_info_get_name(pcm), "hw:CARD=" + id + ",DEV=" + std::to_string(dev),
                     "/sys/class/sound/card" + std::to_string(card) + "/device", iec958_devices.count(dev) > 0,
                     iec958_mixer});
    }
    snd_ctl_close(ctl);
  }
  return out;
}

std::vector<CardPcm> card_list() {
  lib_init();
  const std::string test = test_card_list_path();
  if (!test.empty()) return parse_card_list(read_file(test).value_or(""));
  return machine_cards();
}

std::string read_attr(const std::string& folder, const char* name) {
  return trim(read_file(path_join(folder, name)).value_or(""));
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The first folder from the card's device folder up that is a USB device (it has vendor
// and product ids); empty when none.
std::string usb_device_of(const std::string& sysfs) {
  char real[PATH_MAX];
  if (sysfs.empty() || !realpath(sysfs.c_str(), real)) return "";
  for (std::string dir = real; dir.size() > 1;) {
    const size_t slash = dir.rfind('/');
    if (dir.substr(slash + 1) == "devices") break;
    if (!read_attr(dir, "idVendor").empty() && !read_attr(dir, "idProduct").empty()) return dir;
    if (slash == 0 || slash == std::string::npos) break;
    dir = dir.substr(0, slash);
  }
  return "";
}

// USB vendor, product and serial (or the port path without a serial) from the card's
// device folder or the first USB device above it: the same DAC keeps its id.
std::string instance_id(const std::string& sysfs) {
  char real[PATH_MAX];
  if (sysfs.empty() || !realpath(sysfs.c_str(), real)) return "";
  const std::string usb = usb_device_of(sysfs);
  if (!usb.empty()) {
    const std::string serial = read_attr(usb, "serial");
    return "USB\\VID_" + upper(read_attr(usb, "idVendor")) + "&PID_" + upper(read_attr(usb, "idProduct")) + "\\" +
           (serial.empty() ? usb.substr(usb.rfind('/') + 1) : serial);
  }
  const std::string device = real;
  const std::string base = device.substr(device.rfind('/') + 1);
  return (device.find("/pci") != std::string::npos ? "PCI\\" : "PLATFORM\\") + upper(base);
}

bool contains_nocase(const std::string& text, const char* word) {
  return upper(text).find(upper(word)) != std::string::npos;
}

}  // namespace

uint32_t alsa_form_factor(const AlsaPcmFacts& f) {
  if (contains_nocase(f.pcm_name, "HDMI") || contains_nocase(f.pcm_name, "DisplayPort")) return 9;
  if (contains_nocase(f.pcm_name, "IEC958") || contains_nocase(f.pcm_name, "S/PDIF") ||
      contains_nocase(f.pcm_name, "SPDIF") || f.iec958_pcm)
    return 8;
  // HDA codecs name their S/PDIF PCM "<codec> Digital" and give it mixer IEC958 controls
  if (f.iec958_mixer && contains_nocase(f.pcm_name, "Digital")) return 8;
  return f.instance_id.rfind("USB\\", 0) == 0 ? 10 : 1;
}

namespace {

EndpointInfo info_of(const CardPcm& p) {
  EndpointInfo e;
  e.id = p.open_name;
  e.friendly_name = p.pcm_name.empty() ? p.card_name : p.pcm_name + " (" + p.card_name + ")";
  e.instance_id = instance_id(p.sysfs);
  e.form_factor = alsa_form_factor({p.pcm_name, p.iec958_pcm, p.iec958_mixer, e.instance_id});
  e.state = kEndpointActive;
  return e;
}

bool find_endpoint(const std::string& id, EndpointInfo* out) {
  for (const CardPcm& p : card_list()) {
    if (p.open_name != id) continue;
    if (out) *out = info_of(p);
    return true;
  }
  return false;
}

int g_watch_stop = -1;
std::mutex g_watch_mu;  // guards the watch thread and the ids it last saw
std::thread g_watch;
std::set<std::string> g_seen;

// Joined at exit: a joinable thread left at the end of main would abort the process.
struct WatchJoiner {
  ~WatchJoiner() { alsa_reset(); }
} g_watch_joiner;

std::set<std::string> present_ids() {
  std::set<std::string> ids;
  for (const CardPcm& p : card_list()) ids.insert(p.open_name);
  return ids;
}

// Compares the endpoints with those last seen: clients of a gone one become invalid.
void rescan(void (*deliver)(uint32_t)) {
  const std::set<std::string> now = present_ids();
  std::vector<uint32_t> actions;
  {
    std::lock_guard<std::mutex> lk(g_watch_mu);
    for (const std::string& id : now)
      if (!g_seen.count(id)) actions.push_back(kInterfaceArrival);
    for (const std::string& id : g_seen) {
      if (now.count(id)) continue;
      actions.push_back(kInterfaceRemoval);
      alsa_invalidate_clients(id);
    }
    g_seen = now;
  }
  for (uint32_t a : actions) deliver(a);
}

// /dev/snd for the machine's cards (and /dev, for /dev/snd itself to appear), or the
// folder of the test card list.
void watch_thread(int fd, std::string test_name, int stop_fd, void (*deliver)(uint32_t)) {
  alignas(inotify_event) char buf[4096];
  int snd_watch = -1;
  for (;;) {
    if (test_name.empty() && snd_watch < 0)
      snd_watch = inotify_add_watch(fd, "/dev/snd", IN_CREATE | IN_DELETE | IN_ATTRIB);
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    bool relevant = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        const std::string name = ev->len ? ev->name : "";
        if (ev->mask & IN_IGNORED) snd_watch = -1;  // /dev/snd went away
        if (!test_name.empty()) relevant = relevant || name == test_name;
        else relevant = relevant || name == "snd" || name.rfind("pcmC", 0) == 0 || name.rfind("controlC", 0) == 0;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    if (relevant) rescan(deliver);
  }
  close(fd);
}

}  // namespace

bool alsa_endpoint_exists(const std::string& id) { return find_endpoint(id, nullptr); }

std::vector<AlsaPcm> alsa_playback_pcms() {
  std::vector<AlsaPcm> out;
  for (const CardPcm& p : card_list()) out.push_back({p.card_name, p.pcm_name, p.open_name, usb_device_of(p.sysfs)});
  return out;
}

bool alsa_watch_start(void (*deliver)(uint32_t)) {
  std::lock_guard<std::mutex> lk(g_watch_mu);
  if (g_watch.joinable()) return true;
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const std::string test = test_card_list_path();
  std::string name;
  int w;
  if (!test.empty()) {
    const size_t slash = test.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : test.substr(0, slash));
    name = test.substr(slash == std::string::npos ? 0 : slash + 1);
    w = inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM);
  } else {
    w = inotify_add_watch(fd, "/dev", IN_CREATE | IN_DELETE);
  }
  g_watch_stop = w < 0 ? -1 : eventfd(0, EFD_CLOEXEC);
  if (g_watch_stop < 0) {
    close(fd);
    return false;
  }
  // the baseline is taken after the watch exists, so no change falls in between
  for (const CardPcm& p : card_list()) g_seen.insert(p.open_name);
  g_watch = std::thread(watch_thread, fd, name, g_watch_stop, deliver);
  return true;
}

void alsa_reset() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(g_watch_mu);
    audio_signal_fd(g_watch_stop);
    t = std::move(g_watch);
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lk(g_watch_mu);
  if (g_watch_stop >= 0) close(g_watch_stop);
  g_watch_stop = -1;
  g_seen.clear();
}

uint32_t alsa_enumerate_endpoints(uint32_t state_mask, std::vector<EndpointInfo>* out) {
  if (!out) return kAudEPointer;
  out->clear();
  if (!(state_mask & kEndpointActive)) return kAudOk;  // gone PCMs are not listed at all
  for (const CardPcm& p : card_list()) out->push_back(info_of(p));
  return kAudOk;
}

// The first USB or S/PDIF output, else the first output.
uint32_t alsa_default_endpoint(EndpointInfo* out) {
  std::vector<EndpointInfo> all;
  alsa_enumerate_endpoints(kEndpointActive, &all);
  if (all.empty()) return kAudENotFound;
  auto it = std::find_if(all.begin(), all.end(), [](const EndpointInfo& e) {
    return e.instance_id.rfind("USB\\", 0) == 0 || e.form_factor == 8;
  });
  if (out) *out = it != all.end() ? *it : all.front();
  return kAudOk;
}

uint32_t alsa_endpoint_state(const std::string& id, uint32_t* state) {
  if (!find_endpoint(id, nullptr)) return kAudENotFound;
  if (state) *state = kEndpointActive;
  return kAudOk;
}

}  // namespace platform
