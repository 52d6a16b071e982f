// The root device description both programs serve at their description URL, written from
// one device record by string concatenation without white space. Every value from the
// record is escaped: settings texts (names, the UDN, addresses) cannot break the document,
// and plain values read as they are. No state; any thread.
#pragma once

#include <string>
#include <vector>

// One entry of the serviceList.
struct DeviceServiceEntry {
  std::string service_type;  // a full URN
  std::string service_id;    // a full URN
  std::string scpd_url;
  std::string control_url;
  std::string event_sub_url;
};

struct DeviceRecord {
  std::string declaration;  // the XML declaration that starts the document
  std::string url_base;     // written as <URLBase> before <device> when not empty
  std::string device_type;  // a full URN
  std::string friendly_name;
  std::string manufacturer;
  std::string model_name;
  std::string model_number;  // left out when empty
  std::string model_description;
  std::string udn;
  // When not empty: the root declares the DLNA namespace and the device carries
  // <dlna:X_DLNADOC> with this value after its UDN.
  std::string dlna_doc;
  // The folder of the four PNG icons Orvel-icon-<size>.png (335, 240, 120, 48), e.g.
  // "/images/".
  std::string icon_folder;
  std::vector<DeviceServiceEntry> services;
  std::string presentation_url;
};

std::string write_device_description(const DeviceRecord& device);
