// Routes to smtps:// and starttls:// servers: what the server text asks for,
// and the relay over TLS on loopback against an OpenSSL server of the test's
// own, with certificates from a CA that the test makes with the openssl
// command and that the relay trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "relay/mapped_port/upstream_route.h"
#include "tests/testkit/loopback_peers.h"

using namespace vantelo::relay;
using namespace vantelo::testkit;
using namespace std::chrono;

namespace {

// ---- what the server text asks for ----------------------------------------

TEST(ServerText, SchemesHostsAndMistakes) {
  using S = TUpstreamSecurity;
  struct Case {
    const char* text;
    S security;
    const char* host;
    const char* serverName;
    const char* error;  // a part of the error; "" for none
  };
  const Case cases[] = {
      // Without a scheme: exactly as written, whatever it is.
      {"smtp.example.net", S::Plain, "smtp.example.net", "smtp.example.net", ""},
      {"10.0.0.1", S::Plain, "10.0.0.1", "10.0.0.1", ""},
      {"::1", S::Plain, "::1", "::1", ""},
      {" odd text ", S::Plain, " odd text ", " odd text ", ""},
      {"smtps:/host", S::Plain, "smtps:/host", "smtps:/host", ""},
      // The schemes, in any case.
      {"smtps://smtp.example.net", S::ImplicitTls, "smtp.example.net", "smtp.example.net", ""},
      {"SMTPS://Smtp.Example.Net", S::ImplicitTls, "Smtp.Example.Net", "Smtp.Example.Net", ""},
      {"starttls://10.0.0.1", S::StartTls, "10.0.0.1", "10.0.0.1", ""},
      {"StartTLS://mail.example", S::StartTls, "mail.example", "mail.example", ""},
      {"smtps://[2001:db8::25]", S::ImplicitTls, "[2001:db8::25]", "2001:db8::25", ""},
      {"starttls://[::1]", S::StartTls, "[::1]", "::1", ""},
      // What cannot be a server.
      {"smtps://", S::ImplicitTls, "", "", "no server name after smtps://"},
      {"smtps://2001:db8::25", S::ImplicitTls, "", "", "needs brackets: smtps://[2001:db8::25]"},
      {"smtps://[smtp.example]", S::ImplicitTls, "", "", "no IPv6 address in its brackets"},
      {"smtps://[::1", S::ImplicitTls, "", "", "no IPv6 address in its brackets"},
      {"smtps://smtp.example.net:465", S::ImplicitTls, "", "", "names a port"},
      {"starttls://smtp.example.net/", S::StartTls, "", "", "is not a server name"},
      {"smtps://smtp example", S::ImplicitTls, "", "", "is not a server name"},
      {"smtp://smtp.example.net", S::Plain, "", "", "unknown scheme smtp://"},
      {"ftp://alice:pw@x", S::Plain, "", "", "unknown scheme ftp://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TUpstreamRoute route = ParseServerText(c.text);
    EXPECT_EQ(route.security, c.security);
    if (*c.error) {
      EXPECT_NE(route.error.find(c.error), std::string::npos) << route.error;
    } else {
      EXPECT_EQ(route.error, "");
      EXPECT_EQ(route.host, c.host);
      EXPECT_EQ(route.serverName, c.serverName);
    }
  }
}

TEST(ServerText, TheUserBeforeTheLastAtAndWhatALoginMayNotBe) {
  struct Case {
    const char* text;
    const char* user;  // decoded
    const char* host;
    const char* error;  // a part of the error; "" for none
  };
  const Case cases[] = {
      {"starttls://alice@smtp.example.net", "alice", "smtp.example.net", ""},
      {"smtps://alice%40example.net@mail.example.net", "alice@example.net", "mail.example.net", ""},
      {"smtps://a@b.example@mail.example.net", "a@b.example", "mail.example.net", ""},
      {"smtps://dom%5cuser%3Ax@[::1]", "dom\\user:x", "[::1]", ""},
      {"smtps://%41%62c@host", "Abc", "host", ""},
      {"smtps://@host", "", "", "no user before the @"},
      {"smtps://al%4@host", "", "", "% without two hex digits"},
      {"smtps://al%zz@host", "", "", "% without two hex digits"},
      {"smtps://al%0D%0Ax@host", "", "", "control character"},
      {"smtps://alice:secret@host", "", "", "holds a password: keep it in the keyring"},
      {"starttls://alice:@host", "", "", "holds a password"},
      {"alice@smtp.example.net", "", "smtp.example.net", "only ever sent inside TLS"},
      {"alice:secret@smtp.example.net", "", "smtp.example.net", "holds a password"},
      {"smtps://alice@", "alice", "", "no server name after smtps://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TUpstreamRoute route = ParseServerText(c.text);
    EXPECT_EQ(route.user, c.user);
    if (*c.host) {
      EXPECT_EQ(route.host, c.host);
    }
    if (*c.error) {
      EXPECT_NE(route.error.find(c.error), std::string::npos) << route.error;
    } else {
      EXPECT_EQ(route.error, "");
    }
    // No password ever shows.
    EXPECT_EQ(route.shown.find("secret"), std::string::npos) << route.shown;
    EXPECT_EQ(route.error.find("secret"), std::string::npos) << route.error;
  }
  EXPECT_EQ(ParseServerText("smtps://alice:secret@host").shown,
            "smtps://alice:(password left out)@host");
  EXPECT_EQ(ParseServerText("smtps://alice%40x@host").shown, "smtps://alice%40x@host");
}

// ---- TLS peers ------------------------------------------------------------

std::string gFolder;

// A CA of the test's own, trusted by the relay, and a certificate for
// localhost, 127.0.0.1 and ::1 that it issued.
class Certificates : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/vantelo-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    gFolder = pattern;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string commands =
        "cd " + gFolder + " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\n' > ext" +
        " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA" +
        " && openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
        " -out server.pem -days 1 -extfile ext) >/dev/null 2>&1";
    ASSERT_EQ(std::system(("(" + commands).c_str()), 0);
    // Read when the relay's first TLS session starts, which is after this.
    setenv("SSL_CERT_FILE", (gFolder + "/ca.pem").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override { std::system(("rm -rf " + gFolder).c_str()); }
};
const auto* const gCertificates = ::testing::AddGlobalTestEnvironment(new Certificates);

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

SSL_CTX* ServerContext() {
  static std::unique_ptr<SSL_CTX, SslFree> context = [] {
    std::unique_ptr<SSL_CTX, SslFree> c(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate_chain_file(c.get(), (gFolder + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(c.get(), (gFolder + "/server.key").c_str(), SSL_FILETYPE_PEM);
    return c;
  }();
  return context.get();
}

// The server side of one TLS session on an accepted, blocking socket (with
// the receive time-out of Listener::Accept).
class TlsSession {
 public:
  explicit TlsSession(Fd fd) : fd_(std::move(fd)), ssl_(SSL_new(ServerContext())) {
    SSL_set_fd(ssl_.get(), fd_.get());
    accepted_ = SSL_accept(ssl_.get()) == 1;
  }
  bool Accepted() const { return accepted_; }
  bool Resumed() const { return SSL_session_reused(ssl_.get()) == 1; }
  void Write(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const int n = SSL_write(ssl_.get(), data.data() + sent, static_cast<int>(data.size() - sent));
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Each part in a record of its own, all in one segment, so that they
  // arrive at once and the reader's TLS holds the later ones.
  void WriteRecords(const std::vector<std::string>& parts) {
    int on = 1;
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    for (const std::string& part : parts) Write(part);
    on = 0;
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }
  // Up to `count` bytes; fewer at the end, on an error or a time-out.
  std::string Read(std::size_t count) {
    std::string got;
    char block[65536];
    while (got.size() < count) {
      const int n =
          SSL_read(ssl_.get(), block, static_cast<int>(std::min(sizeof block, count - got.size())));
      if (n <= 0) {
        ended_ = SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      got.append(block, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    return got;
  }
  // The client's close_notify or end arrives within limitMs.
  bool EndArrivesWithin(int limitMs) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, limitMs) != 1) return false;
    Read(1);
    return ended_;
  }
  // The close_notify, then the socket's end.
  void Close() {
    SSL_shutdown(ssl_.get());
    shutdown(fd_.get(), SHUT_WR);
  }

 private:
  Fd fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool accepted_ = false;
  bool ended_ = false;
};

// A plain SMTP start up to STARTTLS, then TLS, on an accepted socket.
std::unique_ptr<TlsSession> StartTlsServer(Fd fd, const std::string& greeting) {
  SendAll(fd.get(), greeting);
  std::string ehlo = ReceiveUpTo(fd.get(), 5);
  while (ehlo.find('\n') == std::string::npos) ehlo += ReceiveUpTo(fd.get(), 1);
  if (ehlo.rfind("EHLO ", 0) != 0) return nullptr;
  SendAll(fd.get(), "250-tls.example\r\n250-SIZE 1000000\r\n250 starttls\r\n");
  if (ReceiveUpTo(fd.get(), 10) != "STARTTLS\r\n") return nullptr;
  SendAll(fd.get(), "220 2.0.0 go ahead\r\n");
  return std::make_unique<TlsSession>(std::move(fd));
}

// ---- the relay over TLS ---------------------------------------------------

TEST(SecureUpstream, BulkBothWaysAtOnceThroughSmtpsNeverStalls) {
  // The server writes all it has before it reads a byte, while the client
  // keeps sending: a relay that waited on its TLS writes would stall both.
  Listener upstream;
  RunningRelay relay("smtps://localhost", upstream.Port());
  Fd client = ConnectTo(relay.Port(), 30000);
  const std::string up = RandomBytes(6 << 20, 7);
  const std::string down = RandomBytes(6 << 20, 8);
  std::string gotUp, gotDown;
  std::thread server([&] {
    TlsSession tls(upstream.Accept(30000));
    ASSERT_TRUE(tls.Accepted());
    tls.Write("220 bulk\r\n" + down);
    gotUp = tls.Read(up.size());
  });
  std::thread sender([&] { SendAll(client.get(), up); });
  gotDown = ReceiveUpTo(client.get(), 10 + down.size());
  sender.join();
  server.join();
  EXPECT_TRUE(gotDown == "220 bulk\r\n" + down) << gotDown.size();
  EXPECT_TRUE(gotUp == up) << gotUp.size();
}

TEST(SecureUpstream, ASessionIsResumedOnlyUnderTheNameItWasCheckedFor) {
  // Resuming skips the certificate check, so a session verified for
  // "localhost" must never serve a route that names the server otherwise.
  Listener upstream;
  RunningRelay byName("smtps://localhost", upstream.Port());
  RunningRelay byAddress("smtps://127.0.0.1", upstream.Port());
  auto resumed = [&](RunningRelay& relay) {
    Fd client = ConnectTo(relay.Port());
    bool accepted = false, reused = false;
    std::thread server([&] {
      TlsSession tls(upstream.Accept());
      accepted = tls.Accepted();
      reused = tls.Resumed();
      tls.Write("220 hi\r\n");  // after its session tickets
      tls.Close();
    });
    EXPECT_EQ(ReceiveAll(client.get()), "220 hi\r\n");
    server.join();
    EXPECT_TRUE(accepted);
    return reused;
  };
  EXPECT_FALSE(resumed(byName));
  EXPECT_TRUE(resumed(byName));
  EXPECT_TRUE(resumed(byName));  // the resumed session brought a new one
  EXPECT_FALSE(resumed(byAddress));
}

TEST(SecureUpstream, ClientsEndIsHeldUntilTheServerHasSentItsLastReply) {
  // A server that would end the session on a close_notify still gets to send
  // its 221, and its end reaches the client as an orderly close.
  Listener upstream;
  RunningRelay relay("smtps://127.0.0.1", upstream.Port());
  Fd client = ConnectTo(relay.Port());
  bool endedEarly = true;
  std::thread server([&] {
    TlsSession tls(upstream.Accept());
    ASSERT_TRUE(tls.Accepted());
    tls.Write("220 hi\r\n");
    EXPECT_EQ(tls.Read(6), "QUIT\r\n");
    // Long enough for the relay to have seen the client's end.
    endedEarly = tls.EndArrivesWithin(500);
    tls.Write("221 2.0.0 bye\r\n");
    tls.Close();
  });
  SendAll(client.get(), "QUIT\r\n");
  shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(ReceiveAll(client.get()), "220 hi\r\n221 2.0.0 bye\r\n");
  server.join();
  EXPECT_FALSE(endedEarly);
}

TEST(SecureUpstream, StartTlsHandsTheClientTheServersGreetingThenGoesInsideTls) {
  Listener upstream;
  RunningRelay relay("STARTTLS://localhost", upstream.Port());
  Fd client = ConnectTo(relay.Port());
  // Sent before the greeting: it must go nowhere but into the TLS session.
  SendAll(client.get(), "EHLO client\r\n");
  const std::string greeting = "220-tls.example ESMTP\r\n220 welcome\r\n";
  std::string inside;
  std::thread server([&] {
    auto tls = StartTlsServer(upstream.Accept(), greeting);
    ASSERT_TRUE(tls && tls->Accepted());
    inside = tls->Read(13);
    tls->WriteRecords({"250-tls.example\r\n", "250-8BITMIME\r\n", "250 SIZE 1000\r\n"});
  });
  EXPECT_EQ(ReceiveUpTo(client.get(), greeting.size()), greeting);
  EXPECT_EQ(ReceiveUpTo(client.get(), 47), "250-tls.example\r\n250-8BITMIME\r\n250 SIZE 1000\r\n");
  server.join();
  EXPECT_EQ(inside, "EHLO client\r\n");
}

TEST(SecureUpstream, SilentServerGets421AfterThePreludeLimitAndDestroyingEndsAPreludeAtOnce) {
  Listener silent;
  LogCapture log;
  {
    RunningRelay relay("starttls://127.0.0.1", silent.Port(),
                       [](TMappedPortTCP& r) { r.SecurePreludeTime = 300; });
    Fd client = ConnectTo(relay.Port());
    Fd held = silent.Accept();
    const auto start = steady_clock::now();
    EXPECT_EQ(ReceiveAll(client.get()),
              "421 4.7.0 No secure connection to 127.0.0.1:" + std::to_string(silent.Port()) +
                  ": the server sent no greeting within 300 ms (a port that speaks TLS from "
                  "the first byte, such as 465, needs smtps://)\r\n");
    EXPECT_LT(MillisecondsSince(start), 5000);
    EXPECT_TRUE(Eventually([&] {
      return log.LinesWith(
                    {"no secure connection to starttls://127.0.0.1:", "no greeting within 300 ms"})
                 .size() == 1;
    }));
  }
  auto relay = std::make_unique<RunningRelay>("smtps://localhost", silent.Port());
  Fd client = ConnectTo(relay->Port());
  Fd held = silent.Accept();  // accepted, never answers the handshake
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = steady_clock::now();
  relay.reset();
  EXPECT_LT(MillisecondsSince(start), 1500);
  EXPECT_TRUE(SeesEnd(client.get()));
}

}  // namespace
