// The root device description of either program.
#include "common/device_description.h"

#include "common/xml.h"

namespace {

// Only the value is escaped; the name goes out as given, so it must be a fixed, valid element
// name. A friendly name "A & B" comes out as "A &amp; B" between the friendlyName tags.
void element(std::string& out, const char* name, const std::string& value) {
  out += "<";
  out += name;
  out += ">" + xml_escape(value) + "</";
  out += name;
  out += ">";
}

}  // namespace

// The declaration is copied in unescaped because it is markup itself.
std::string write_device_description(const DeviceRecord& device) {
  std::string out = device.declaration;
  out += "\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"";
  // Tied to the same test as the X_DLNADOC element below: a dlna prefix used without this
  // declaration would make the document invalid for namespace-aware parsers.
  if (!device.dlna_doc.empty()) out += " xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\"";
  out += "><specVersion><major>1</major><minor>0</minor></specVersion>";
  if (!device.url_base.empty()) element(out, "URLBase", device.url_base);
  out += "<device>";
  element(out, "deviceType", device.device_type);
  element(out, "friendlyName", device.friendly_name);
  element(out, "manufacturer", device.manufacturer);
  element(out, "modelName", device.model_name);
  if (!device.model_number.empty()) element(out, "modelNumber", device.model_number);
  element(out, "modelDescription", device.model_description);
  element(out, "UDN", device.udn);
  if (!device.dlna_doc.empty()) element(out, "dlna:X_DLNADOC", device.dlna_doc);
  out += "<iconList>";
  // The size serves as width, height and part of the file name, so adding one here also needs the
  // matching PNG in the icon folder.
  for (const char* size : {"335", "240", "120", "48"}) {
    out += std::string("<icon><mimetype>image/png</mimetype><width>") + size + "</width><height>" +
           size + "</height><depth>32</depth><url>" + xml_escape(device.icon_folder) +
           "Orvel-icon-" + size + ".png</url></icon>";
  }
  out += "</iconList><serviceList>";
  for (const DeviceServiceEntry& s : device.services) {
    out += "<service>";
    element(out, "serviceType", s.service_type);
    element(out, "serviceId", s.service_id);
    element(out, "SCPDURL", s.scpd_url);
    element(out, "controlURL", s.control_url);
    element(out, "eventSubURL", s.event_sub_url);
    out += "</service>";
  }
  out += "</serviceList>";
  element(out, "presentationURL", device.presentation_url);
  out += "</device></root>";
  return out;
}
