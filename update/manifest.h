// The signed update manifest: the envelope's signature check (ECDSA P-256 over SHA-256,
// DER signature), the manifest read into an UpdateManifest, the version comparison and
// the offer for one program. Pure functions over their arguments; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "update/json.h"

struct UpdateClientIdentity {
  std::string product;       // "renderer", "server"
  std::string version;       // "0.6.7", "0.4.4"
  std::string release_date;  // "2026-11-26"
  std::string updater_path;  // the installed updater program
  std::string site;          // https base address, no trailing slash
  uint8_t manifest_key[64] = {};  // X then Y; all zero: no key
};

struct UpdateEntry {
  std::string suite;
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  uint64_t size = 0;
};

struct UpdateManifest {
  bool valid = false;
  std::string suite;
  std::string date;
  std::string notes;
  std::string notes_url;
  std::map<std::string, std::string> products;  // product id -> version
  std::vector<std::string> changed;
  UpdateEntry installer;
  UpdateEntry previous;
};

struct UpdateOffer {
  bool available = false;
  std::string version;
  std::string suite;
  std::string date;
  std::string notes;
  std::string notes_url;
  std::vector<std::string> changed;
};

// The identity's site and key as this build has them, or as the environment overrides
// them for tests (ORVEL_UPDATE_SITE, ORVEL_UPDATE_KEY: 128 hexadecimal digits). Nothing a
// setting file or the setup page writes changes them.
void fill_update_site_and_key(UpdateClientIdentity* identity);

// True, and the manifest text in *payload, when the envelope is well formed and its
// signature holds for key; false with *payload untouched otherwise.
bool verify_envelope(const uint8_t key[64], std::string_view envelope_text, std::string* payload);
// DER signature (SEQUENCE of INTEGER r, INTEGER s) over SHA-256 of message.
bool verify_p256_signature(std::string_view message, std::string_view der, const uint8_t key[64]);
// Fills a fresh manifest; returns its valid flag when the text parsed, else false.
bool parse_update_manifest(std::string_view text, UpdateManifest* manifest);
void read_update_entry(const JsonValue* value, UpdateEntry* entry);
UpdateOffer update_offer_for(const UpdateClientIdentity& identity, const UpdateManifest& manifest);
// -1 when a is older than b, 0 when equal, 1 when newer; segments between "." compare
// as numbers, other bytes are passed over, missing segments count as 0.
int compare_versions(std::string_view a, std::string_view b);
