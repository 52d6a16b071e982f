// Small network helpers shared by the renderer and the media server: socket start and
// close, a TCP connect with a time-out and a readable reason, URL splitting, the LAN
// address and internet test of the network wait, and whether a host names this PC.
// No state apart from the per-thread connect reason; any thread may call these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/net.h"

using Socket = platform::Socket;
inline constexpr Socket kInvalidSocket = platform::kInvalidSocket;

// Starts the socket layer; a failure is logged as ERROR (category "net").
void winsock_startup();
// Ends the use of the socket layer (once, at the end of the run).
void winsock_cleanup();
// Closes the socket unless it is kInvalidSocket.
void close_socket(Socket s);

// Connects over TCP, waiting at most timeout_ms for the connect; the same time-out stays
// on the socket for every later send and receive. Returns a blocking socket or
// kInvalidSocket with the reason in last_net_error(): "address lookup failed",
// "connection refused", "connection failed (error N)", "no answer within N ms", or
// nothing when no socket could be made. Time-outs below 1 ms count as 1 ms.
Socket tcp_connect(const std::string& host, int port, int timeout_ms);
// The reason of this thread's last failed tcp_connect; emptied when a connect begins.
const std::string& last_net_error();

// The address of the interface that routes towards the internet (a UDP socket is
// connected to 8.8.8.8:53; nothing is sent), else "127.0.0.1".
std::string detect_local_ip();

// Splits "http://host[:port][/path]". False unless the URL begins with "http://"
// (outputs then untouched), when the host is empty or the port is not 1..65535 in decimal
// digits alone (outputs still set, the port then 0). The port is 80 without ":"; the path
// is "/" when there is none and keeps any query.
bool parse_http_url(std::string_view url, std::string& host, int& port, std::string& path);

// The PC's DNS host name (at most 255 characters), or fallback when there is none.
std::string dns_host_name(const std::string& fallback);

// Why recv_all stopped.
enum class RecvEnd { kClosed, kFailed, kTimedOut, kTooLarge };
// recv_all never holds more than this; no reply the suite reads comes near it.
inline constexpr size_t kRecvAllMaxBytes = 1 << 20;
// The whole of recv_all lasts at most this many time-outs, however the peer trickles.
inline constexpr int kRecvAllTimeoutsInTotal = 4;
// Receives in pieces of up to 4096 bytes until the peer closes, a receive fails, one
// receive waits longer than timeout_ms (also set as the socket's receive time-out), the
// whole receive has lasted kRecvAllTimeoutsInTotal time-outs, or more than
// kRecvAllMaxBytes arrived (the first kRecvAllMaxBytes are returned). *end tells which.
std::string recv_all(Socket s, int timeout_ms, RecvEnd* end = nullptr);
// Sends every byte; false as soon as a send sends nothing or fails.
bool send_all(Socket s, std::string_view bytes);

// A LAN IPv4 address: on an adapter that is up, is not loopback or a tunnel and has a
// default gateway; not 0.x, 127.x or 169.254.x.x, and preferred. The first one, or with a
// wanted address that exact address only. Empty when there is none.
std::string find_lan_address(const std::string& wanted);
// True when the system reports IPv4 internet connectivity (platform/netif.h).
bool has_internet_access();

// True when host names this PC: "localhost", a dotted-quad literal in 127.0.0.0/8, or the
// dotted text of an IPv4 address of one of the PC's adapters. Names other than
// "localhost" are never resolved.
bool is_local_host(std::string_view host);

// Whether the peer of a connection is this PC: remote is a loopback address, the local
// address the connection came in on, or an IPv4 address of one of the PC's adapters
// (IPv4-mapped IPv6 texts count as their IPv4 address). A name is never a peer.
bool is_local_peer(std::string_view remote, std::string_view local);
