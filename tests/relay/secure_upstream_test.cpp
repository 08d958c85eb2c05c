// Routes to smtps:// and starttls:// servers: what the server text asks for,
// and the relay over TLS on loopback against an OpenSSL server of the test's
// own, with certificates from a CA that the test makes with the openssl
// command and that the relay trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "relay/mapped_port/passwords.h"
#include "relay/mapped_port/upstream_route.h"
#include "relay/socket/tls_transport.h"
#include "tests/testkit/loopback_peers.h"
#include "tests/testkit/injected_faults.h"
#include "tests/testkit/relay_log_capture.h"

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
      {"smtp://alice:secret@host", "", "", "unknown scheme smtp://"},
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
    // No password ever shows, nor reaches what the replies name.
    EXPECT_EQ(route.shown.find("secret"), std::string::npos) << route.shown;
    EXPECT_EQ(route.host.find("secret"), std::string::npos) << route.host;
    EXPECT_EQ(route.error.find("secret"), std::string::npos) << route.error;
  }
  EXPECT_EQ(ParseServerText("smtps://alice:secret@host").shown,
            "smtps://alice:(password left out)@host");
  EXPECT_EQ(ParseServerText("smtps://alice%40x@host").shown, "smtps://alice%40x@host");
}

// ---- TLS peers ------------------------------------------------------------

std::string gFolder;

// A CA of the test's own, trusted by the relay, and certificates that it
// issued: for localhost, 127.0.0.1 and ::1 (server; rsa with an RSA key);
// one that names localhost only in its subject (cnonly); one from an
// intermediate CA that the server does not send (chained).
class Certificates : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/vantelo-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    gFolder = pattern;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const auto issue = [&](const std::string& name, const std::string& key,
                           const std::string& subject, const std::string& ca,
                           const std::string& ext) {
      return " && openssl req" + key + " -keyout " + name + ".key -out " + name + ".csr -subj " +
             subject + " && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " +
             ca + ".key -CAcreateserial -out " + name + ".pem -days 1" +
             (ext.empty() ? "" : " -extfile " + ext);
    };
    const std::string commands =
        "cd " + gFolder + " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\n' > ext" +
        " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign\\n' > caext" +
        " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA" +
        issue("server", ec, "/CN=localhost", "ca", "ext") +
        issue("rsa", " -newkey rsa:2048 -nodes", "/CN=localhost", "ca", "ext") +
        issue("cnonly", ec, "/CN=localhost", "ca", "") +
        issue("inter", ec, "/CN=TestIntermediate", "ca", "caext") +
        issue("chained", ec, "/CN=localhost", "inter", "ext") + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(("(" + commands).c_str()), 0);
    // The test's servers write through OpenSSL's socket BIO: a relay that
    // fails must fail a test, not end the program with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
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

using ContextPtr = std::unique_ptr<SSL_CTX, SslFree>;

// A server's context with the certificate (and key) `name` of gFolder.
ContextPtr MakeServerContext(const std::string& name) {
  ContextPtr c(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate_chain_file(c.get(), (gFolder + "/" + name + ".pem").c_str());
  SSL_CTX_use_PrivateKey_file(c.get(), (gFolder + "/" + name + ".key").c_str(), SSL_FILETYPE_PEM);
  return c;
}

SSL_CTX* ServerContext() {
  static ContextPtr context = MakeServerContext("server");
  return context.get();
}

// The server side of one TLS session on an accepted, blocking socket (with
// the receive time-out of Listener::Accept).
class TlsSession {
 public:
  explicit TlsSession(Fd fd, SSL_CTX* context = ServerContext())
      : fd_(std::move(fd)), ssl_(SSL_new(context)) {
    SSL_set_fd(ssl_.get(), fd_.get());
    accepted_ = SSL_accept(ssl_.get()) == 1;
  }
  // The name the client sent as SNI; empty for none.
  std::string ServerName() const {
    const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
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
  // One line, with its line end; shorter at the end or on a time-out.
  std::string ReadLine() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      const std::string c = Read(1);
      if (c.empty()) break;
      line += c;
    }
    return line;
  }
  // Answers each line it reads with the next of `replies`, keeping the
  // lines in `lines` (without their line ends), until the replies run out.
  void Answer(const std::vector<std::string>& replies, std::vector<std::string>& lines) {
    for (const std::string& reply : replies) {
      std::string line = ReadLine();
      if (line.empty()) return;
      lines.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
      Write(reply);
    }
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
  // The socket's end without a close_notify.
  void EndWithoutCloseNotify() { shutdown(fd_.get(), SHUT_WR); }
  // `data` as one record, as it would go out, and then nothing more through
  // TLS: for a test to send it cut short or changed.
  std::string SealedRecord(const std::string& data) {
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_.get(), memory);
    Write(data);
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(memory, &bytes);
    return std::string(bytes, static_cast<std::size_t>(length));
  }
  void SendRaw(const std::string& bytes) { SendAll(fd_.get(), bytes); }

 private:
  Fd fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool accepted_ = false;
  bool ended_ = false;
};

// A server context that asks for a client certificate and refuses a client
// without one: under TLS 1.3 it says so only after the client's handshake.
SSL_CTX* ClientCertificateContext() {
  static std::unique_ptr<SSL_CTX, SslFree> context = [] {
    std::unique_ptr<SSL_CTX, SslFree> c(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate_chain_file(c.get(), (gFolder + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(c.get(), (gFolder + "/server.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_min_proto_version(c.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return c;
  }();
  return context.get();
}

// A plain SMTP start up to STARTTLS and its 220, on an accepted socket; the
// client's EHLO line goes to `ehloLine` when given.
bool StartTlsDialogue(int fd, const std::string& greeting, std::string* ehloLine = nullptr) {
  SendAll(fd, greeting);
  std::string ehlo = ReceiveUpTo(fd, 5);
  while (ehlo.find('\n') == std::string::npos) ehlo += ReceiveUpTo(fd, 1);
  if (ehloLine) *ehloLine = ehlo;
  if (ehlo.rfind("EHLO ", 0) != 0) return false;
  SendAll(fd, "250-tls.example\r\n250-SIZE 1000000\r\n250 starttls\r\n");
  if (ReceiveUpTo(fd, 10) != "STARTTLS\r\n") return false;
  SendAll(fd, "220 2.0.0 go ahead\r\n");
  return true;
}

// The same, then TLS.
std::unique_ptr<TlsSession> StartTlsServer(Fd fd, const std::string& greeting,
                                           std::string* ehloLine = nullptr) {
  if (!StartTlsDialogue(fd.get(), greeting, ehloLine)) return nullptr;
  return std::make_unique<TlsSession>(std::move(fd));
}

// How a receiver saw the end of its stream.
enum class End { Orderly, Reset, TimedOut };

End ReadToEnd(int fd, std::string& received) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return End::Orderly;
    return errno == ECONNRESET ? End::Reset : End::TimedOut;
  }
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
  RelayLogCapture log;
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

// ---- logins ---------------------------------------------------------------

// A keyring of the test's own: one password for every account, none when
// empty.
class FakePasswords : public TPasswordSource {
 public:
  explicit FakePasswords(std::string password) : password_(std::move(password)) {}
  TPasswordLookup Find(const TLoginAccount& account) override {
    std::lock_guard<std::mutex> guard(lock_);
    asked.push_back(account.Describe());
    TPasswordLookup found;
    if (password_.empty()) {
      found.result = TPasswordLookup::TResult::Missing;
      found.reason = "the keyring holds none";
    } else {
      found.result = TPasswordLookup::TResult::Found;
      found.password = TSecret(password_);
    }
    return found;
  }
  void Refused(const TLoginAccount&, const std::string& reply) override {
    std::lock_guard<std::mutex> guard(lock_);
    refused.push_back(reply);
  }
  std::mutex lock_;
  std::vector<std::string> asked;
  std::vector<std::string> refused;

 private:
  std::string password_;
};

RunningRelay LoginRelay(const std::string& text, int port,
                        const std::shared_ptr<FakePasswords>& passwords, int preludeMs = 30000) {
  return RunningRelay(text, port, [&](TMappedPortTCP& r) {
    r.Passwords = passwords;
    r.SecurePreludeTime = preludeMs;
  });
}

constexpr const char* kPassword = "pw-s3cret";

// No line of the log holds the password, or its base64 in a PLAIN login.
void ExpectNoPasswordIn(RelayLogCapture& log) {
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find("cHctczNjcmV0"), std::string::npos) << line;
    EXPECT_EQ(line.find("AHB3LXMzY3JldA"), std::string::npos) << line;
  }
}

TEST(Login, RelayLogsInInsideTlsAndAnswersTheClientsEhloAndAuthItself) {
  RelayLogCapture log;
  Listener upstream;
  auto passwords = std::make_shared<FakePasswords>(kPassword);
  RunningRelay relay =
      LoginRelay("starttls://alice%40example.net@localhost", upstream.Port(), passwords);
  Fd client = ConnectTo(relay.Port());
  const std::string ehlo =
      "250-srv.example\r\n250-PIPELINING\r\n250-auth=LOGIN\r\n250-AUTH LOGIN "
      "PLAIN\r\n250-STARTTLS\r\n"
      "250 SIZE 1000\r\n";
  std::string plainEhlo;
  std::vector<std::string> lines;
  std::thread server([&] {
    auto tls = StartTlsServer(upstream.Accept(), "220 srv.example ESMTP\r\n", &plainEhlo);
    ASSERT_TRUE(tls && tls->Accepted());
    tls->Answer({ehlo, "235 2.7.0 ok\r\n", "250 2.1.0 sender ok\r\n",
                 "250-srv.example\r\n250 AUTH PLAIN\r\n"},
                lines);
  });
  auto expect = [&](const std::string& send, const std::string& reply) {
    SendAll(client.get(), send);
    EXPECT_EQ(ReceiveUpTo(client.get(), reply.size()), reply) << send;
  };
  // The greeting only once the login is through.
  expect("", "220 srv.example ESMTP\r\n");
  expect("EHLO client\r\n", "250-srv.example\r\n250-PIPELINING\r\n250 SIZE 1000\r\n");
  expect("HELO client\r\n", "250 srv.example\r\n");
  // With what a client might send along with it, in one segment.
  expect("AUTH LOGIN\r\nYm9i\r\n",
         "503 5.5.1 Vantelo logs in to localhost for this route; turn off the mail program's "
         "login for this server\r\n");
  expect("MAIL FROM:<a@b.test>\r\n", "250 2.1.0 sender ok\r\n");
  // From the first other command on, everything passes: a later EHLO too.
  expect("EHLO again\r\n", "250-srv.example\r\n250 AUTH PLAIN\r\n");
  server.join();
  EXPECT_EQ(plainEhlo, "EHLO [127.0.0.1]\r\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"EHLO [127.0.0.1]",
                                             "AUTH PLAIN AGFsaWNlQGV4YW1wbGUubmV0AHB3LXMzY3JldA==",
                                             "MAIL FROM:<a@b.test>", "EHLO again"}));
  EXPECT_EQ(passwords->asked, std::vector<std::string>{"alice@example.net@localhost:" +
                                                       std::to_string(upstream.Port())});
  ExpectNoPasswordIn(log);
}

TEST(Login, EveryRefusedLoginIsA421WithTheServersReasonAndNoMailGoesUp) {
  const std::string greeting = "220 srv.example ESMTP\r\n";
  // What AUTH PLAIN sends for alice, as a server that quotes it would.
  const std::string plain = std::string("\0alice\0", 7) + kPassword;
  std::string plainResponse(64, '\0');
  plainResponse.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(plainResponse.data()),
      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()))));
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // to the relay's EHLO and what follows
    int preludeMs;
    std::string reason;
    bool passwordRefused;
  };
  const std::vector<Case> cases = {
      {"wrong password",
       {"250-srv\r\n250 AUTH PLAIN LOGIN\r\n", "535 5.7.8 Authentication credentials invalid\r\n"},
       30000,
       "535 5.7.8 Authentication credentials invalid",
       true},
      {"LOGIN, then a temporary failure",
       {"250-srv\r\n250 AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n",
        "454 4.7.0 Temporary authentication failure\r\n"},
       30000,
       "454 4.7.0 Temporary authentication failure",
       false},
      {"no AUTH at all",
       {"250-srv\r\n250 SIZE 1000\r\n"},
       30000,
       "the server offers no login (no AUTH in its EHLO reply)",
       false},
      {"no mechanism of the relay's",
       {"250-srv\r\n250 AUTH CRAM-MD5 XOAUTH2\r\n"},
       30000,
       "the server offers neither PLAIN nor LOGIN (AUTH CRAM-MD5 XOAUTH2)",
       false},
      {"no answer to AUTH",
       {"250-srv\r\n250 AUTH PLAIN\r\n"},
       3000,
       "the server sent no reply to AUTH PLAIN within 3 s",
       false},
      {"a 235 line, then a refusal",
       {"250-srv\r\n250 AUTH PLAIN\r\n", "235-2.7.0 fine\r\n535 5.7.8 not after all\r\n"},
       30000,
       "535 5.7.8 not after all",
       true},
      {"a refusal that quotes what it got",
       {"250-srv\r\n250 AUTH PLAIN\r\n", "535 5.7.8 refused AUTH PLAIN " + plainResponse + "\r\n"},
       30000,
       "535 5.7.8 refused AUTH PLAIN (left out)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayLogCapture log;
    Listener upstream;
    auto passwords = std::make_shared<FakePasswords>(kPassword);
    RunningRelay relay =
        LoginRelay("smtps://alice@localhost", upstream.Port(), passwords, c.preludeMs);
    Fd client = ConnectTo(relay.Port());
    // Sent at once: none of it may reach the server.
    SendAll(client.get(), "EHLO client\r\nMAIL FROM:<a@b.test>\r\n");
    std::vector<std::string> lines;
    std::thread server([&] {
      TlsSession tls(upstream.Accept());
      ASSERT_TRUE(tls.Accepted());
      tls.Write(greeting);
      tls.Answer(c.replies, lines);
      // What comes next: at most the AUTH that gets no answer, then the end.
      for (std::string line; !(line = tls.ReadLine()).empty();) lines.push_back(line);
    });
    EXPECT_EQ(ReceiveAll(client.get()),
              "421 4.7.0 Login to localhost:" + std::to_string(upstream.Port()) +
                  " as alice refused: " + c.reason + "\r\n");
    server.join();
    for (const std::string& line : lines) EXPECT_EQ(line.find("MAIL"), std::string::npos);
    EXPECT_EQ(passwords->refused.size(), c.passwordRefused ? 1u : 0u);
    EXPECT_TRUE(Eventually([&] { return !log.LinesWith({"refused: " + c.reason}).empty(); }));
    ExpectNoPasswordIn(log);
  }
}

TEST(Login, NoPasswordIsA421SaidOnceInTheLogAndNothingGoesToTheServer) {
  RelayLogCapture log;
  Listener upstream;
  auto passwords = std::make_shared<FakePasswords>("");
  {
    RunningRelay relay = LoginRelay("smtps://alice@localhost", upstream.Port(), passwords);
    for (int i = 0; i < 2; ++i) {
      Fd client = ConnectTo(relay.Port());
      EXPECT_EQ(
          ReceiveAll(client.get()),
          "421 4.7.0 No password for alice at localhost:" + std::to_string(upstream.Port()) +
              ": the keyring holds none; store it with secret-tool store "
              "--label=\"Vantelo: alice@localhost\" host localhost service smtp user alice\r\n");
    }
  }
  EXPECT_FALSE(upstream.Accept(100));
  // Also what the relay's end wrote of lines summed up.
  EXPECT_EQ(CountedLines(log.Lines(), "no password for alice@localhost:"), 1);
  // Without any source alike.
  RunningRelay bare("smtps://bob@localhost", upstream.Port());
  Fd client = ConnectTo(bare.Port());
  EXPECT_EQ(ReceiveAll(client.get()).rfind("421 4.7.0 No password for bob at localhost:", 0), 0u);
}

TEST(Login, ARouteThatCannotLogInIsA421AndNothingGoesOut) {
  Listener upstream;
  const std::string to = "127.0.0.1:" + std::to_string(upstream.Port());
  const std::pair<const char*, std::string> cases[] = {
      {"alice@127.0.0.1", "a user is only ever sent inside TLS"},
      {"smtps://alice:pw-s3cret@127.0.0.1", "the server text holds a password"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    RelayLogCapture log;
    auto passwords = std::make_shared<FakePasswords>(kPassword);
    RunningRelay relay = LoginRelay(text, upstream.Port(), passwords);
    Fd client = ConnectTo(relay.Port());
    EXPECT_EQ(ReceiveAll(client.get()).rfind("421 4.7.0 No login to " + to + ": " + reason, 0), 0u);
    EXPECT_TRUE(passwords->asked.empty());
    EXPECT_TRUE(Eventually([&] { return !log.LinesWith({"no login to", reason}).empty(); }));
    ExpectNoPasswordIn(log);
  }
  EXPECT_FALSE(upstream.Accept(100));
}

TEST(Login, AMailProgramThatSaysNothingOrTooMuchIsCutOff) {
  struct Case {
    const char* name;
    std::string send;
    std::string reply;
  };
  const Case cases[] = {
      {"silent", "", "421 4.4.2 No command within 300 ms; closing\r\n"},
      {"endless line", "EHLO " + std::string(8000, 'x'), "421 4.7.0 Line too long; closing\r\n"},
      // A tab parts the command from its argument as a blank does: still
      // the relay's to answer, never the server's.
      {"EHLO with a tab", "EHLO\tclient\r\n",
       "250 srv\r\n421 4.4.2 No command within 300 ms; closing\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener upstream;
    auto passwords = std::make_shared<FakePasswords>(kPassword);
    RunningRelay relay("smtps://alice@localhost", upstream.Port(), [&](TMappedPortTCP& r) {
      r.Passwords = passwords;
      r.ClientCommandTime = 300;
    });
    Fd client = ConnectTo(relay.Port());
    std::vector<std::string> lines;
    std::thread server([&] {
      TlsSession tls(upstream.Accept());
      ASSERT_TRUE(tls.Accepted());
      tls.Write("220 srv\r\n");
      tls.Answer({"250-srv\r\n250 AUTH PLAIN\r\n", "235 ok\r\n"}, lines);
      for (std::string line; !(line = tls.ReadLine()).empty();) lines.push_back(line);
    });
    SendAll(client.get(), c.send);
    EXPECT_EQ(ReceiveAll(client.get()), "220 srv\r\n" + c.reply);
    server.join();
    EXPECT_EQ(lines.size(), 2u);  // EHLO and AUTH: nothing of the client's
  }
}

TEST(SecureUpstream, SmtpsStartEndsWithTheGreetingInsideTls) {
  // A TLS 1.3 server that refuses the relay after the handshake, and one
  // that never greets: both a 421, not an empty or silent session.
  for (bool greets : {false, true}) {
    SCOPED_TRACE(greets ? "refuses after the handshake" : "never greets");
    Listener upstream;
    RunningRelay relay("smtps://localhost", upstream.Port(),
                       [](TMappedPortTCP& r) { r.SecurePreludeTime = 3000; });
    Fd client = ConnectTo(relay.Port());
    std::thread server([&] {
      TlsSession tls(upstream.Accept(), greets ? ClientCertificateContext() : ServerContext());
      if (greets) tls.Write("220 never sent\r\n");
      tls.ReadLine();  // until the relay ends
    });
    const std::string reply = ReceiveAll(client.get());
    server.join();
    const std::string prefix =
        "421 4.7.0 No secure connection to localhost:" + std::to_string(upstream.Port()) + ": ";
    EXPECT_EQ(reply.rfind(prefix, 0), 0u) << reply;
    EXPECT_EQ(reply, prefix + (greets ? "the server asks for a client certificate, which Vantelo "
                                        "does not send\r\n"
                                      : "the server sent no greeting within 3 s\r\n"));
  }
}

TEST(SecureUpstream, AClientThatEndsDuringTheSecureStartIsLetGoAtOnce) {
  Listener silent;
  RunningRelay relay("smtps://localhost", silent.Port(),
                     [](TMappedPortTCP& r) { r.SecurePreludeTime = 60000; });
  Fd client = ConnectTo(relay.Port());
  Fd held = silent.Accept();  // never answers the handshake
  ASSERT_TRUE(held);
  shutdown(client.get(), SHUT_WR);
  // Within the receive time-out (10 s), long before the prelude's limit.
  EXPECT_TRUE(SeesEnd(client.get()));
  EXPECT_TRUE(SeesEnd(held.get()));
}

TEST(SecureUpstream, EachRefusedHandshakeIsA421ThatSaysWhy) {
  const auto context = [](const std::string& certificate, int maxVersion, const char* ciphers,
                          bool asksForCertificate) {
    ContextPtr c = MakeServerContext(certificate);
    if (maxVersion) SSL_CTX_set_max_proto_version(c.get(), maxVersion);
    if (ciphers) SSL_CTX_set_cipher_list(c.get(), ciphers);
    if (asksForCertificate)
      SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return c;
  };
  struct Case {
    const char* name;
    const char* scheme;
    ContextPtr server;  // null: plain text after the 220 to STARTTLS
    const char* reason;
  };
  Case cases[] = {
      {"names localhost only in its subject", "smtps://", context("cnonly", 0, nullptr, false),
       "certificate name mismatch (the certificate is not made out to localhost)"},
      {"from an intermediate it does not send", "smtps://", context("chained", 0, nullptr, false),
       "certificate not trusted (the server sent no certificate of its issuer CN=TestIntermediate, "
       "which this computer's trust store does not have either: an incomplete chain on the "
       "server, or a CA this computer does not trust)"},
      {"TLS 1.2 with static RSA and CBC only", "smtps://",
       context("rsa", TLS1_2_VERSION, "AES128-SHA:AES256-SHA:AES128-SHA256:AES256-SHA256", false),
       "the server accepts none of the ciphers that Vantelo offers (under TLS 1.2: ECDHE with "
       "AES-GCM or ChaCha20)"},
      {"asks for a client certificate", "smtps://",
       context("server", TLS1_2_VERSION, nullptr, true),
       "the server asks for a client certificate, which Vantelo does not send"},
      {"plain text after its 220 to STARTTLS", "starttls://", nullptr,
       "the server answered STARTTLS with 220, then went on in plain text instead of TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener upstream;
    RunningRelay relay(std::string(c.scheme) + "localhost", upstream.Port());
    Fd client = ConnectTo(relay.Port());
    std::thread server([&] {
      Fd fd = upstream.Accept();
      if (std::string(c.scheme) == "starttls://" && !StartTlsDialogue(fd.get(), "220 hi\r\n"))
        return;
      if (!c.server) {
        // In a packet of its own, once the handshake has begun.
        ReceiveUpTo(fd.get(), 1);
        SendAll(fd.get(), "454 4.7.0 TLS not available now\r\n");
        std::string rest;
        ReadToEnd(fd.get(), rest);
        return;
      }
      TlsSession tls(std::move(fd), c.server.get());
      EXPECT_FALSE(tls.Accepted());
    });
    EXPECT_EQ(ReceiveAll(client.get()),
              "421 4.7.0 No secure connection to localhost:" + std::to_string(upstream.Port()) +
                  ": " + c.reason + "\r\n");
    server.join();
  }
}

TEST(SecureUpstream, ATrailingDotIsDroppedForTheCertificateAndSni) {
  InjectedFaults::Get().SetName("localhost.", {"127.0.0.1"}, {});
  Listener upstream;
  RunningRelay relay("smtps://localhost.", upstream.Port());
  Fd client = ConnectTo(relay.Port());
  std::string sni;
  std::thread server([&] {
    TlsSession tls(upstream.Accept());
    ASSERT_TRUE(tls.Accepted());
    sni = tls.ServerName();
    tls.Write("220 hi\r\n");
    tls.Close();
  });
  EXPECT_EQ(ReceiveAll(client.get()), "220 hi\r\n");
  server.join();
  EXPECT_EQ(sni, "localhost");
  InjectedFaults::Get().ClearNames();
}

TEST(SecureUpstream, AServersEndWithoutCloseNotifyIsOrderlyOnlyAfterAWholeLine) {
  // Many servers close so after their 221. Cut off anywhere else, or with a
  // record that fails its check, the reply must not read as a whole one.
  struct Case {
    const char* name;
    std::function<void(TlsSession&)> end;
    std::string received;
    End end_;
  };
  const Case cases[] = {
      {"after a whole line",
       [](TlsSession& tls) {
         tls.Write("221 bye\r\n");
         tls.EndWithoutCloseNotify();
         // The client's end, held until now, goes out as a close_notify.
         EXPECT_TRUE(tls.EndArrivesWithin(5000));
       },
       "220 hi\r\n221 bye\r\n", End::Orderly},
      {"in the middle of a line",
       [](TlsSession& tls) {
         tls.Write("221 by");
         tls.EndWithoutCloseNotify();
       },
       "220 hi\r\n221 by", End::Reset},
      {"in the middle of a record",
       [](TlsSession& tls) {
         const std::string record = tls.SealedRecord("221 bye\r\n");
         tls.SendRaw(record.substr(0, record.size() - 3));
         tls.EndWithoutCloseNotify();
       },
       "220 hi\r\n", End::Reset},
      {"after a forged record",
       [](TlsSession& tls) {
         std::string record = tls.SealedRecord("221 bye\r\n");
         record.back() ^= 1;
         tls.SendRaw(record);
       },
       "220 hi\r\n", End::Reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayLogCapture log;
    Listener upstream;
    RunningRelay relay("smtps://localhost", upstream.Port());
    Fd client = ConnectTo(relay.Port());
    std::thread server([&] {
      TlsSession tls(upstream.Accept());
      ASSERT_TRUE(tls.Accepted());
      tls.Write("220 hi\r\n");
      EXPECT_EQ(tls.Read(6), "QUIT\r\n");
      c.end(tls);
    });
    SendAll(client.get(), "QUIT\r\n");
    shutdown(client.get(), SHUT_WR);
    std::string received;
    EXPECT_EQ(ReadToEnd(client.get(), received), c.end_);
    EXPECT_EQ(received, c.received);
    server.join();
    const auto resets = [&] {
      return log
          .LinesWith({"relayed connection from 127.0.0.1:", "the client's connection was reset"},
                     TRelayLogLevel::Warning)
          .size();
    };
    if (c.end_ == End::Reset) {
      EXPECT_TRUE(Eventually([&] { return resets() == 1; }));
    } else {
      EXPECT_EQ(resets(), 0u);
    }
  }
}

TEST(SecureUpstream, AMissingTrustFileIsNamedUntilTheTrustStoreIsReadAgain) {
  RelayLogCapture log;
  const std::string trusted = gFolder + "/ca.pem";
  const std::string missing = gFolder + "/no-such-bundle.pem";
  Listener upstream;
  RunningRelay relay("smtps://localhost", upstream.Port());
  // `meanwhile` runs once the relay's handshake has begun.
  const auto greeting = [&](const std::function<void()>& meanwhile = nullptr) {
    Fd client = ConnectTo(relay.Port());
    std::thread server([&] {
      Fd fd = upstream.Accept();
      if (meanwhile) {
        pollfd hello{fd.get(), POLLIN, 0};
        EXPECT_EQ(poll(&hello, 1, 5000), 1);
        meanwhile();
      }
      TlsSession tls(std::move(fd));
      tls.Write("220 hi\r\n");  // after its session tickets
      tls.Close();
    });
    std::string got = ReceiveAll(client.get());
    server.join();
    return got;
  };
  // Sessions to resume: one verified against the store as it was, one by a
  // handshake that began before the store was read again. Neither may skip
  // the check against the store as it is now.
  EXPECT_EQ(greeting(), "220 hi\r\n");
  EXPECT_EQ(greeting([&] {
              setenv("SSL_CERT_FILE", missing.c_str(), 1);
              ReloadTrustStore();
            }),
            "220 hi\r\n");
  const std::string refusal =
      "421 4.7.0 No secure connection to localhost:" + std::to_string(upstream.Port()) +
      ": certificate not trusted (its issuer is not in this computer's "
      "trust store; SSL_CERT_FILE names " +
      missing + ", which does not exist)\r\n";
  EXPECT_EQ(greeting(), refusal);
  EXPECT_EQ(greeting(), refusal);
  // Said once for the reading of the store, not for every connection.
  EXPECT_EQ(log.LinesWith({"TLS: SSL_CERT_FILE names " + missing}, TRelayLogLevel::Warning).size(),
            1u);
  setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  ReloadTrustStore();
  EXPECT_EQ(greeting(), "220 hi\r\n");
}

}  // namespace
