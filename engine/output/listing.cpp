// Device listing text.
#include "engine/output/listing.h"

#include <cstdio>

#include "engine/output/dac_probe.h"
#include "engine/output/devices.h"
#include "engine/output/wdmks_devices.h"

namespace {

// A field text must never hold "}" (the reader's pattern ends a field there), and no
// text may break the one-line-per-device form.
std::string field_text(const std::string& text, bool is_field) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each line break or tab becomes one space, for a name as well as for a field. A "}" is
    // dropped from fields only, so a device name keeps it.
    if (c == '\n' || c == '\r' || c == '\t') {
      out.push_back(' ');
    } else if (is_field && c == '}') {
      continue;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string format_device_line(unsigned number, const ListedDevice& d, bool wdmks, bool full) {
  std::string line = "  " + std::to_string(number) + " - " + field_text(d.name, false);
  line += wdmks ? " [WDM-KS] " : " [WASAPI] ";
  // A plain WASAPI line still prints "{bits:}{rates:}" with nothing inside and leaves the dop
  // field out. WDM-KS lines carry their values in both listings.
  const bool probed = wdmks || full;
  line += "{bits:" + (probed ? field_text(d.bits, true) : std::string()) + "}";
  line += "{rates:" + (probed ? field_text(d.rates, true) : std::string()) + "}";
  if (wdmks) line += "{backend:" + field_text(d.backend, true) + "}";
  if (probed) line += "{dop:" + field_text(d.dop, true) + "}";
  if (wdmks && full) {
    // Whatever else the record holds becomes '?', so the field is one of three known characters.
    const char dsd = d.dsd == '1' || d.dsd == '0' ? d.dsd : '?';
    line += std::string("{dsd:") + dsd + "}";
  }
  return line;
}

std::string format_device_listing(const DeviceListing& listing, bool full) {
  std::string text;
  // One counter runs through both parts: after two WASAPI devices the first WDM-KS device is
  // number 3. When the WASAPI enumeration failed, the WDM-KS numbers start at 1.
  unsigned number = 0;
  if (!listing.wasapiEnumerated) {
    text += "unable to enumerate audio endpoints\n";
  } else {
    text += "Output devices:\n";
    for (const ListedDevice& d : listing.wasapi) {
      text += format_device_line(++number, d, false, full) + "\n";
      if (full)
        for (const std::string& detail : d.details) text += field_text(detail, false) + "\n";
    }
    // not a device line: the listing's readers pass over it
    if (listing.wasapi.empty() && listing.wdmks.empty()) text += "  no output device found\n";
    text += "\n";
  }
  text += "WDM-KS output devices:\n";
  for (const ListedDevice& d : listing.wdmks) {
    text += format_device_line(++number, d, true, full) + "\n";
    if (full)
      for (const std::string& detail : d.details) text += field_text(detail, false) + "\n";
  }
  text += "\n";
  return text;
}

void list_devices(bool full) {
  // The mutex is held from the first query until the text is written. The WASAPI result picks
  // between the error line and the device part, and the WDM-KS part is printed either way.
  dac_probe_lock();
  DeviceListing listing;
  listing.wasapiEnumerated = wasapi_listing(full, &listing.wasapi);
  wdmks_listing(full, &listing.wdmks);
  const std::string text = format_device_listing(listing, full);
  std::fwrite(text.data(), 1, text.size(), stdout);
  dac_probe_unlock();
}
