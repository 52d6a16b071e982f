// http_request against a loopback peer: the request it writes, how it reads replies, and
// every failure text.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net.h"
#include "common/tests/loopback_peer.h"

namespace {

using Mode = LoopbackPeer::Mode;

// The Host line http_request is expected to write for this peer. It is built at run time because
// the port differs from peer to peer.
std::string host_header(const LoopbackPeer& peer) {
  return "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n";
}

TEST(HttpRequest, WritesTheRequestInItsFixedForm) {
  LoopbackPeer peer("HTTP/1.1 200 OK\r\n\r\n");
  const HttpReply reply = http_request("127.0.0.1", peer.port(), "NOTIFY", "/event/1",
                                       {{"SID", "uuid:1"}, {"NT", "upnp:event"}}, "<e/>", 2000);
  EXPECT_TRUE(reply.ok) << reply.error;
  // The bytes the peer received are compared as one string, so the order of the lines, their
  // spacing and the single blank line before the body are all part of what is tested.
  EXPECT_EQ(peer.finish(), "NOTIFY /event/1 HTTP/1.1\r\n" + host_header(peer) +
                               "NT: upnp:event\r\nSID: uuid:1\r\n"  // byte order of the names
                               "Content-Length: 4\r\nConnection: close\r\n\r\n<e/>");
}

TEST(HttpRequest, EmptyBodyStillCarriesContentLength) {
  LoopbackPeer peer("HTTP/1.1 200 OK\r\n\r\n");
  http_request("127.0.0.1", peer.port(), "GET", "/media/0123456789abcdef/path", {}, "", 2000);
  // The length line is expected even at 0, with nothing after the blank line.
  EXPECT_EQ(peer.finish(), "GET /media/0123456789abcdef/path HTTP/1.1\r\n" + host_header(peer) +
                               "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(HttpRequest, OwnHeadersAreNeverSentTwice) {
  LoopbackPeer peer("HTTP/1.1 200 OK\r\n\r\n");
  // The caller's names differ in case from those http_request writes, so dropping them has to
  // ignore case. Content-Length comes from the body, 3 for "abc", not from the 999 passed in;
  // X-Kept shows that other headers still go through.
  http_request("127.0.0.1", peer.port(), "POST", "/x",
               {{"host", "evil"}, {"CONTENT-LENGTH", "999"}, {"Connection", "keep-alive"},
                {"X-Kept", "1"}},
               "abc", 2000);
  EXPECT_EQ(peer.finish(), "POST /x HTTP/1.1\r\n" + host_header(peer) +
                               "X-Kept: 1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
}

TEST(HttpRequest, LineBreakingInputIsRefusedBeforeConnecting) {
  // Header faults and faults in the host, method or path have separate error texts, so each row
  // also pins which check answers. The NUL row gives its length, 3, because a plain literal would
  // end at the NUL and turn into the valid value "x".
  struct Case {
    const char* name;
    std::string host, method, path;
    HttpHeaders headers;
    const char* error;
  } cases[] = {
      {"CRLF in a value", "127.0.0.1", "GET", "/", {{"SID", "x\r\nEvil: 1"}},
       "invalid request header (line break or bad character in a name or value)"},
      {"LF in a value", "127.0.0.1", "GET", "/", {{"SID", "x\nEvil: 1"}},
       "invalid request header (line break or bad character in a name or value)"},
      {"CR in a name", "127.0.0.1", "GET", "/", {{"A\rB", "1"}},
       "invalid request header (line break or bad character in a name or value)"},
      {"colon in a name", "127.0.0.1", "GET", "/", {{"A: B", "1"}},
       "invalid request header (line break or bad character in a name or value)"},
      {"empty name", "127.0.0.1", "GET", "/", {{"", "1"}},
       "invalid request header (line break or bad character in a name or value)"},
      {"NUL in a value", "127.0.0.1", "GET", "/", {{"A", std::string("x\0y", 3)}},
       "invalid request header (line break or bad character in a name or value)"},
      {"CRLF in the path", "127.0.0.1", "GET", "/x HTTP/1.1\r\nEvil: 1\r\n\r\nGET /y", {},
       "invalid request (bad character in the host, method or path)"},
      {"blank in the path", "127.0.0.1", "GET", "/a b", {},
       "invalid request (bad character in the host, method or path)"},
      {"empty path", "127.0.0.1", "GET", "", {},
       "invalid request (bad character in the host, method or path)"},
      {"blank in the method", "127.0.0.1", "GET /", "/", {},
       "invalid request (bad character in the host, method or path)"},
      {"CRLF in the host", "127.0.0.1\r\nEvil: 1", "GET", "/", {},
       "invalid request (bad character in the host, method or path)"},
  };
  const int port = closed_loopback_port();  // a connect attempt would say "refused"
  for (const Case& c : cases) {
    const HttpReply reply = http_request(c.host, port, c.method, c.path, c.headers, "", 500);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.status, 0) << c.name;
    // The text is what proves that no connection was tried: a refused connect would also leave ok
    // false and status 0.
    EXPECT_EQ(reply.error, c.error) << c.name;
  }
  // A tab or other text in a value is fine.
  LoopbackPeer peer("HTTP/1.1 200 OK\r\n\r\n");
  // This call needs a listening peer because it must get past the checks. It also shows that a
  // colon is barred from names but allowed in values.
  EXPECT_TRUE(http_request("127.0.0.1", peer.port(), "GET", "/", {{"A", "x\ty: z"}}, "", 2000).ok);
}

TEST(HttpRequest, ReadsStatusHeadersAndBody) {
  // The body holds an empty line of its own, so the reader must split at the first one and leave
  // later ones alone.
  const std::string body = "line one\r\n\r\nafter an empty line";
  // Odd header lines in one reply: a repeated name keeps its last value, blanks before a value are
  // dropped while the one inside "v a" stays, and a line without a colon is skipped without
  // failing the reply.
  LoopbackPeer peer("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nX-Twice: first\r\n"
                    "X-Twice: second\r\nX-Blanks:    \r\nX-Lead:   v a\r\nno colon line\r\n"
                    "\r\n" + body);
  const HttpReply reply = http_request("127.0.0.1", peer.port(), "GET", "/", {}, "", 2000);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, body);
  const HttpHeaders expected = {{"Content-Type", "text/xml"},
                                {"X-Twice", "second"},
                                {"X-Blanks", "    "},  // only blanks: left as they are
                                {"X-Lead", "v a"}};
  // Comparing the whole map also catches an extra entry, such as one made from the line without a
  // colon.
  EXPECT_EQ(reply.headers, expected);
}

TEST(HttpRequest, StatusLines) {
  // ok tells that a positive status was read, not that the request succeeded: 404 and 500 both
  // give true, so callers must look at status themselves. Extra blanks before the number are
  // skipped, text that is no number gives 0, and "-3" is kept as -3 with ok false.
  struct Case {
    const char* head;
    int status;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", 404, true},
      {"HTTP/1.1 412\r\n\r\n", 412, true},
      {"HTTP/1.0  500 x\r\n\r\n", 500, true},
      {"HTTP/1.1 abc\r\n\r\n", 0, false},
      {"HTTP/1.1\r\n\r\n", 0, false},
      {"HTTP/1.1 -3 x\r\n\r\n", -3, false},
      {"\n\r\n\r\n", 0, false},
  };
  for (const Case& c : cases) {
    LoopbackPeer peer(c.head);
    const HttpReply reply = http_request("127.0.0.1", peer.port(), "GET", "/", {}, "", 2000);
    EXPECT_EQ(reply.status, c.status) << c.head;
    EXPECT_EQ(reply.ok, c.ok) << c.head;
    EXPECT_EQ(reply.error, "") << c.head;  // a head was read: no error even when not ok
  }
}

TEST(HttpRequest, ChunkedBodiesComeBackAsSent) {
  // The chunk sizes and the closing "0" chunk stay in the body: the caller gets these 14 bytes,
  // not the 4 of "Wiki". A caller that expects such replies has to undo the framing.
  const std::string chunked = "4\r\nWiki\r\n0\r\n\r\n";
  LoopbackPeer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
  const HttpReply reply = http_request("127.0.0.1", peer.port(), "GET", "/", {}, "", 2000);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.body, chunked);
}

TEST(HttpRequest, PeerThatNeverClosesEndsAfterTheTimeOut) {
  LoopbackPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart", Mode::kReplyAndHold);
  // Once the head is whole, running out of time is no failure: the call returns what has arrived.
  // Here that is 4 of the 10 bytes announced, with ok true, so a caller that needs the full body
  // must compare it with Content-Length. The short 150 ms keeps the test quick, as the peer holds
  // the connection open.
  const HttpReply reply = http_request("127.0.0.1", peer.port(), "GET", "/", {}, "", 150);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "part");
}

TEST(HttpRequest, FailureTexts) {
  // The first two rows share one text, so a caller can't tell a silent peer from one that closed
  // at once. The byte counts are those received: 17 for the status line and 6 for "X: y" with its
  // line break make 23. In the last row the body alone fills the limit, and the 19 bytes of head
  // carry the reply over it.
  struct Case {
    const char* name;
    std::string reply;
    Mode mode;
    const char* error;
  } cases[] = {
      {"accepted and closed at once", "", Mode::kCloseAtOnce,
       "sent, but no reply within 300 ms or the connection was closed"},
      {"silent peer", "", Mode::kReplyAndHold,
       "sent, but no reply within 300 ms or the connection was closed"},
      {"head without its end", "HTTP/1.1 200 OK\r\nX: y\r\n", Mode::kReplyAndClose,
       "sent, but the reply was incomplete (23 bytes)"},
      {"three bytes", "\r\n\r", Mode::kReplyAndClose,
       "sent, but the reply was incomplete (3 bytes)"},
      {"oversized reply",
       "HTTP/1.1 200 OK\r\n\r\n" + std::string(kRecvAllMaxBytes, 'b'), Mode::kReplyAndClose,
       "sent, but the reply was too large (more than 1048576 bytes)"},
  };
  for (const Case& c : cases) {
    LoopbackPeer peer(c.reply, c.mode);
    // The 300 given here appears in the expected "within 300 ms" texts, so the two must change
    // together.
    const HttpReply reply = http_request("127.0.0.1", peer.port(), "GET", "/", {}, "", 300);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.status, 0) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
  }
}

TEST(HttpRequest, ConnectFailuresCarryTheConnectReason) {
  const HttpReply refused =
      http_request("127.0.0.1", closed_loopback_port(), "GET", "/", {}, "", 500);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "connection refused");
  // 65536 is one past the highest port. It must fail as an address; cut to 16 bits it would become
  // port 0 and give some other error.
  const HttpReply bad_port = http_request("127.0.0.1", 65536, "GET", "/", {}, "", 500);
  EXPECT_EQ(bad_port.error, "address lookup failed");
}

}  // namespace
