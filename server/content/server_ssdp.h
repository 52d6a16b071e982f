// The media server's SSDP discovery: one MediaServer:1 device on the shared responder
// (common/ssdp.h), with the server's SERVER value and a logged double byebye.
#pragma once

#include <string>

#include "common/ssdp.h"

struct ServerConfig;

// The device the server advertises: its UDN, MediaServer:1, "/description.xml", and
// ContentDirectory:1 then ConnectionManager:1 as search-only targets.
SsdpDevice server_ssdp_device(const ServerConfig& config);
// Thread body: advertises address with httpPort of config; returns when the socket cannot
// be set up, or after server_ssdp_byebye.
void run_server_ssdp(ServerConfig config, std::string address);
// Says byebye (two announcements 100 ms apart, once per run, only while the socket is
// open) and stops the thread; about 350 ms when it sends. Any thread, any number of times.
void server_ssdp_byebye();
