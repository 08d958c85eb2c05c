// The route controller with its real parts: the dial-up monitor against the
// NetworkManager mock on a private bus, real relays on loopback, a real route
// file and settings file in a temporary working folder. What the tests look
// at is where the relay sends a connection, whether a relayed connection
// survives a tick, and the log lines the user reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <thread>

#include "app/route_controller.h"
#include "dialup/dial_up.h"
#include "dialup/network_manager_source.h"
#include "relay/log/log_sink.h"
#include "relay/mapped_port/upstream_route.h"
#include "routing/routing_log.h"
#include "tests/testkit/program_log_capture.h"
#include "tests/testkit/nm_mock.h"
#include "tests/testkit/loopback_peers.h"
#include "tests/testkit/injected_faults.h"
#include "tests/testkit/temp_folder_fixture.h"

using namespace vantelo;
using namespace vantelo::testkit;
using app::TRouteController;

namespace {

// A connection through the relay, with its far end at the upstream server.
struct Relayed {
  Fd client;
  Fd upstream;
  // True while bytes still go through: a relay restart closes it.
  bool StillRelays() {
    if (!client || !upstream) return false;
    try {
      SendAll(client.get(), "ping");
    } catch (const std::exception&) {
      return false;
    }
    return ReceiveUpTo(upstream.get(), 4) == "ping";
  }
};

Fd ConnectToAddress(const char* address, int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

// A password source that has none.
struct NoPasswords : relay::TPasswordSource {
  relay::TPasswordLookup Find(const relay::TLoginAccount&) override { return {}; }
};

class RouteController : public TempFolderFixture {
 protected:
  void SetUp() override {
    TempFolderFixture::SetUp();
    routing::CreateRouteDatabase(".");
    listenPort = FreePort();
    nm = std::make_unique<NetworkManagerMock>();
    eth = nm->AddDevice("eth0", "eth0");
    std::vector<std::unique_ptr<dialup::TConnectionSource>> sources;
    sources.push_back(std::make_unique<dialup::TNetworkManagerSource>());
    dialUp = std::make_unique<dialup::TDialUp>(std::move(sources));
    dialUp->OnActiveConnection = [this](dialup::TDialUp*, int, const dialup::TRasConnStatus&,
                                        const std::string& status, const std::string& name,
                                        const std::string&, const std::string&) {
      controller->DialUpActiveConnection(name, status);
    };
    relay = relay::TOwnedServer<relay::TMappedPortTCP>::Make();
    controller = std::make_unique<TRouteController>(
        store, relay, manager,
        TRouteController::THooks{[this] { dialUp->GetActiveConnections(); },
                                 [this] {
                                   ++listRebuilds;
                                   servedAtRebuild += Served();
                                 },
                                 [this](bool shown) { noticeShown = shown; },
                                 [this] { return now; },
                                 [this](const std::string& routeName) {
                                   passwordRoutes.push_back(routeName);
                                   return std::make_shared<NoPasswords>();
                                 }});
  }
  void TearDown() override {
    controller.reset();
    relay.reset();
    nm.reset();
    TempFolderFixture::TearDown();
  }

  void Settings(const std::string& server, const std::string& port, const std::string& extra = "") {
    std::ofstream("config/config.ini")
        << "[dial]\nsmtpport=" << listenPort << "\n"
        << extra << "[default]\nsmtpserver=" << server << "\nsmtpport=" << port << "\n";
  }
  void DefaultTo(const Listener& upstream, const std::string& extra = "") {
    Settings("127.0.0.1", std::to_string(upstream.Port()), extra);
  }
  void Route(const std::string& entry, const std::string& port) {
    routing::TADOQuery query(store.ADOConnection1);
    routing::writesmtp(query, store.ADOCommand1, entry, "127.0.0.1", port);
  }
  void Route(const std::string& entry, const Listener& upstream) {
    Route(entry, std::to_string(upstream.Port()));
  }
  // Which upstream a new connection to the listening port reaches: 'A', 'B',
  // 'C', '-' when nothing listens, '?' when it is accepted but goes nowhere.
  char Served(int port = 0) { return ServedThrough(ConnectTo(port ? port : listenPort)); }
  char ServedThrough(Fd client) {
    if (!client) return '-';
    for (auto& [name, upstream] : {std::pair{'A', &a}, std::pair{'B', &b}, std::pair{'C', &c}}) {
      if (Fd accepted = upstream->Accept(150)) return name;
    }
    return '?';
  }
  // A connection held open through the relay to `upstream`.
  Relayed Hold(Listener& upstream) {
    Relayed r;
    r.client = ConnectTo(listenPort);
    if (r.client) r.upstream = upstream.Accept(2000);
    return r;
  }
  // All that a new connection to the listening port is told before it is
  // closed ("-" when nothing listens).
  std::string Answer() {
    Fd client = ConnectTo(listenPort, 2000);
    return client ? ReceiveAll(client.get()) : "-";
  }
  static std::vector<std::string> LinesWith(const std::vector<std::string>& lines,
                                            const std::string& part) {
    std::vector<std::string> with;
    for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos) with.push_back(line);
    }
    return with;
  }
  void Tick() { controller->Timer3Timer(); }
  void Wait(std::chrono::seconds s) { now += s; }

  int listenPort = 0;
  Listener a, b, c;
  std::unique_ptr<NetworkManagerMock> nm;
  QString eth;
  routing::TRouteStore store;
  std::shared_ptr<relay::TThreadMgrDefault> manager = std::make_shared<relay::TThreadMgrDefault>();
  relay::TOwnedServer<relay::TMappedPortTCP> relay;
  std::unique_ptr<dialup::TDialUp> dialUp;
  std::unique_ptr<TRouteController> controller;
  TRouteController::TClock::time_point now = TRouteController::TClock::now();
  int listRebuilds = 0;
  std::string servedAtRebuild;  // where a new connection went at each rebuild
  bool noticeShown = false;
  std::vector<std::string> passwordRoutes;  // whom each new relay's password source is for
};

TEST_F(RouteController, CompleteDefaultRouteIsAppliedAtTheFirstTickOnly) {
  DefaultTo(a);
  Tick();
  EXPECT_EQ(controller->ActiveEntry, "--");
  Relayed held = Hold(a);
  ASSERT_TRUE(held.StillRelays());
  Tick();
  Wait(std::chrono::seconds(6));
  Tick();
  EXPECT_TRUE(held.StillRelays());  // no restart while nothing changes
  EXPECT_EQ(listRebuilds, 0);
}

// An encrypted route is a server text with a scheme: it goes to the relay
// untouched, and the log shows it as written.
TEST_F(RouteController, AServerTextWithASchemeReachesTheRelayAsWritten) {
  ProgramLogCapture log;
  Settings("STARTTLS://127.0.0.1", std::to_string(a.Port()));
  routing::TADOQuery query(store.ADOConnection1);
  routing::writesmtp(query, store.ADOCommand1, "Home", "smtps://localhost",
                     std::to_string(b.Port()));
  QString home = nm->AddProfile("Home", "vpn");
  Tick();
  EXPECT_EQ(relay->MappedHost, "STARTTLS://127.0.0.1");
  EXPECT_EQ(Served(), 'A');
  nm->Activate(eth, home, "4", 2);
  Tick();
  EXPECT_EQ(relay->MappedHost, "smtps://localhost");
  EXPECT_EQ(Served(), 'B');
  const std::vector<std::string> lines = log.Take();
  const auto logged = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(logged("vantelo.route: mail now goes to STARTTLS://127.0.0.1:" +
                     std::to_string(a.Port()) + " (default route)"));
  EXPECT_TRUE(logged("vantelo.route: mail now goes to smtps://localhost:" +
                     std::to_string(b.Port()) + " (entry \"Home\")"));
}

// Every relay gets a password source of its own, named after its route; a
// login that other computers may use is said once, when its relay starts.
TEST_F(RouteController, EachRelayGetsItsPasswordSourceAndASharedLoginIsLogged) {
  ProgramLogCapture log;
  Settings("starttls://127.0.0.1", std::to_string(a.Port()), "remoteclients=1\n");
  routing::TADOQuery query(store.ADOConnection1);
  routing::writesmtp(query, store.ADOCommand1, "Home", "smtps://alice%40home.example@localhost",
                     std::to_string(b.Port()));
  QString home = nm->AddProfile("Home", "vpn");
  Tick();
  const auto first = relay->Passwords;
  nm->Activate(eth, home, "4", 2);
  Tick();
  Tick();
  EXPECT_TRUE(first && relay->Passwords && relay->Passwords != first);
  EXPECT_EQ(passwordRoutes, (std::vector<std::string>{"default route", "Home"}));
  std::vector<std::string> shared;
  for (const auto& line : log.TakeFrom("vantelo.route")) {
    if (line.find("remoteclients=1") != std::string::npos) shared.push_back(line);
  }
  EXPECT_EQ(shared,
            (std::vector<std::string>{
                "remoteclients=1: every computer that reaches port " + std::to_string(listenPort) +
                " sends mail with the login of smtps://alice%40home.example@localhost "
                "(entry \"Home\")"}));
}

TEST_F(RouteController, WithoutADefaultRouteNothingListensUntilRefresh) {
  ProgramLogCapture log;
  Settings("", "");
  Tick();
  EXPECT_EQ(Served(), '-');
  // Every fresh start: the log says what to do, not only what is missing.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "vantelo.route: no complete default route (server \"\", port \"\"): "
                            "nothing is listening for mail; set a default route (server and "
                            "port) in Config, then press Refresh"}));
  DefaultTo(a);
  Tick();
  EXPECT_EQ(Served(), '-');  // applied once already; waits for Refresh
  controller->SpeedButton2Click();
  EXPECT_EQ(Served(), 'A');
  Settings("", "");
  controller->SpeedButton2Click();
  EXPECT_EQ(Served(), 'A');
  EXPECT_EQ(log.Take().back(),
            "vantelo.route: no complete default route (server \"\", port "
            "\"\"): the relay stays as it was");
}

// A settings file that became empty or lost [dial] smtpport moves the relay
// to port 25: said once when it happens and once when it is mended. A fresh
// folder without any settings file is no such loss.
TEST_F(RouteController, ASettingsFileThatLostTheListeningPortIsLoggedOnce) {
  ProgramLogCapture log;
  auto settingsLines = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : log.Take()) {
      if (line.rfind("vantelo.settings: ", 0) == 0) lines.push_back(line);
    }
    return lines;
  };
  controller->SpeedButton2Click();
  EXPECT_TRUE(settingsLines().empty());
  std::ofstream("config/config.ini").flush();  // emptied
  controller->SpeedButton2Click();
  std::ofstream("config/config.ini") << "[default]\nsmtpserver=\n";
  controller->SpeedButton2Click();
  EXPECT_EQ(settingsLines(), (std::vector<std::string>{
                                 "vantelo.settings: config/config.ini gives no [dial] smtpport: "
                                 "the relay listens on the default port 25"}));
  DefaultTo(a);
  controller->SpeedButton2Click();
  controller->SpeedButton2Click();
  EXPECT_EQ(settingsLines(),
            (std::vector<std::string>{"vantelo.settings: config/config.ini gives [dial] smtpport "
                                      "again: \"" +
                                      std::to_string(listenPort) + "\""}));
  EXPECT_EQ(Served(), 'A');
  std::filesystem::remove("config/config.ini");  // once seen, a deleted file is a loss too
  controller->SpeedButton2Click();
  EXPECT_EQ(settingsLines().size(), 1u);
}

// The list is rebuilt after the relay restart when an entry connects, and
// before it when the connection ends.
TEST_F(RouteController, AnEntryConnectingThenEndingSwitchesTheRelay) {
  DefaultTo(a);
  Route("Work VPN", b);
  QString vpn = nm->AddProfile("Work VPN", "vpn");
  Tick();
  EXPECT_EQ(Served(), 'A');

  QString active = nm->Activate(eth, vpn, "4", 2);
  Tick();
  EXPECT_EQ(controller->ActiveEntry, "Work VPN");
  EXPECT_EQ(controller->ConnectionStatus, "Connected");
  EXPECT_EQ(servedAtRebuild, "B");
  Relayed held = Hold(b);
  Tick();
  EXPECT_EQ(listRebuilds, 1);
  EXPECT_TRUE(held.StillRelays());

  nm->Deactivate(eth, active);
  Tick();
  EXPECT_EQ(controller->ActiveEntry, "--");
  EXPECT_EQ(servedAtRebuild, "BB");
  EXPECT_EQ(Served(), 'A');
}

TEST_F(RouteController, AConnectionStillActivatingKeepsThePreviousRelay) {
  DefaultTo(a);
  Route("Work VPN", b);
  QString vpn = nm->AddProfile("Work VPN", "vpn");
  Tick();
  Relayed held = Hold(a);
  nm->Activate(eth, vpn, "4", 1);  // still activating
  Tick();
  EXPECT_EQ(controller->ActiveEntry, "Work VPN");
  EXPECT_NE(controller->ConnectionStatus, "Connected");
  EXPECT_TRUE(held.StillRelays());
}

TEST_F(RouteController, TheConnectionReportedLastDecides) {
  DefaultTo(a);
  Route("Work VPN", b);
  Route("Mobile", c);
  QString vpn = nm->AddProfile("Work VPN", "vpn");
  QString mobile = nm->AddProfile("Mobile", "gsm");
  QString modem = nm->AddDevice("wwan0", "wwan0");
  nm->Activate(eth, vpn, "4", 2);
  nm->Activate(modem, mobile, "6", 2);
  Tick();
  EXPECT_EQ(controller->ActiveEntry, "Mobile");
  EXPECT_EQ(Served(), 'C');
}

// One connected entry replaced by another with no tick in between that sees
// none: the first entry's server used to stay until Refresh.
TEST_F(RouteController, AnEntryReplacedWithoutATickBetweenGetsItsOwnRoute) {
  DefaultTo(a);
  Route("Work VPN", b);
  Route("Client VPN", c);
  QString work = nm->AddProfile("Work VPN", "vpn");
  QString client = nm->AddProfile("Client VPN", "vpn");
  QString active = nm->Activate(eth, work, "4", 2);
  Tick();
  EXPECT_EQ(Served(), 'B');
  nm->Deactivate(eth, active);
  nm->Activate(eth, client, "6", 2);
  Tick();
  EXPECT_EQ(controller->ActiveEntry, "Client VPN");
  EXPECT_EQ(servedAtRebuild, "BC");  // rebuilt after the restart, as at a connect
  Relayed held = Hold(c);
  Tick();  // and then steady again
  EXPECT_TRUE(held.StillRelays());
  EXPECT_EQ(listRebuilds, 2);
}

// A connected entry without a complete route used to keep the previous
// upstream: the server of a connection that is gone, or nothing at all.
TEST_F(RouteController, AConnectedEntryWithoutARouteGetsTheDefaultRoute) {
  ProgramLogCapture log;
  DefaultTo(a);
  Route("Work VPN", b);
  // Half a route, its server text holding a NUL: the log line shows all of it.
  routing::TADOQuery query(store.ADOConnection1);
  routing::writesmtp(query, store.ADOCommand1, "Hotel", std::string("smtp\0.hotel", 11), "");
  QString work = nm->AddProfile("Work VPN", "vpn");
  QString hotel = nm->AddProfile("Hotel", "gsm");
  QString modem = nm->AddDevice("wwan0", "wwan0");
  QString hotelActive = nm->Activate(modem, hotel, "7", 2);
  Tick();  // right after start
  EXPECT_EQ(controller->ActiveEntry, "Hotel");
  EXPECT_EQ(Served(), 'A');
  nm->Deactivate(modem, hotelActive);
  QString workActive = nm->Activate(eth, work, "4", 2);
  Tick();
  EXPECT_EQ(Served(), 'B');
  nm->Deactivate(eth, workActive);
  nm->Activate(modem, hotel, "8", 2);
  Tick();
  EXPECT_EQ(Served(), 'A');
  std::vector<std::string> lines = log.Take();
  EXPECT_EQ(lines[0],
            "vantelo.route: entry \"Hotel\" has no complete route (server "
            "\"smtp\\x00.hotel\", port \"\"): using the default route");
  EXPECT_EQ(lines.back(), "vantelo.route: mail now goes to 127.0.0.1:" + std::to_string(a.Port()) +
                              " (default route)");
  // Without a default route either, the relay stays as it was.
  Settings("", "");
  nm->Activate(eth, work, "9", 2);
  Tick();
  EXPECT_EQ(Served(), 'B');
  nm->Activate(modem, hotel, "10", 2);  // reported last: decides
  Tick();
  EXPECT_EQ(Served(), 'B');
}

TEST_F(RouteController, ARouteSavedWhileConnectedWaitsForRefreshWithTheNotice) {
  DefaultTo(a);
  Route("Work VPN", b);
  nm->Activate(eth, nm->AddProfile("Work VPN", "vpn"), "4", 2);
  Tick();
  EXPECT_EQ(Served(), 'B');
  EXPECT_FALSE(noticeShown);

  Route("Work VPN", c);
  controller->ConfigChanged = 1;  // as the configuration dialog does when it saves
  Tick();
  EXPECT_TRUE(noticeShown);
  EXPECT_EQ(Served(), 'B');
  controller->SpeedButton2Click();
  EXPECT_EQ(controller->ConfigChanged, 0);
  EXPECT_EQ(Served(), 'C');
  Tick();
  EXPECT_FALSE(noticeShown);
}

TEST_F(RouteController, AChangedListeningPortCountsFromTheNextRestart) {
  DefaultTo(a);
  Tick();
  const int oldPort = listenPort;
  listenPort = FreePort();
  DefaultTo(a);
  Tick();
  EXPECT_EQ(Served(oldPort), 'A');
  EXPECT_EQ(Served(listenPort), '-');
  controller->SpeedButton2Click();
  EXPECT_EQ(Served(oldPort), '-');
  EXPECT_EQ(Served(listenPort), 'A');
}

// Names used to be cut at 256 characters before the lookup: a longer one
// never found its row, and two sharing their first 256 shared a route.
TEST_F(RouteController, LongEntryNamesFindTheirOwnRoutes) {
  DefaultTo(a);
  const std::string start(256, 'v');
  Route(start + " office", b);
  Route(start + " client", c);
  QString office = nm->AddProfile(QString::fromStdString(start + " office"), "vpn");
  QString client = nm->AddProfile(QString::fromStdString(start + " client"), "vpn");
  QString active = nm->Activate(eth, office, "4", 2);
  Tick();
  EXPECT_EQ(controller->ActiveEntry, start + " office");
  EXPECT_EQ(Served(), 'B');
  nm->Deactivate(eth, active);
  nm->Activate(eth, client, "5", 2);
  Tick();
  EXPECT_EQ(Served(), 'C');
}

TEST_F(RouteController, OnlyTheExactStatusTextCountsAsConnected) {
  DefaultTo(a);
  Route("Work VPN", b);
  std::string reported;
  TRouteController* self = nullptr;
  TRouteController::THooks hooks;
  hooks.GetActiveConnections = [&] { self->DialUpActiveConnection("Work VPN", reported); };
  TRouteController byHand(store, relay, manager, hooks);
  self = &byHand;
  for (const char* almost : {"connected", "CONNECTED", "Connected ", "Connected."}) {
    reported = almost;
    byHand.Timer3Timer();
    EXPECT_EQ(byHand.RouteApplied, 0) << almost;
  }
  EXPECT_EQ(Served(), 'A');
  reported = "Connected";
  byHand.Timer3Timer();
  EXPECT_EQ(Served(), 'B');
}

// ---- Route switches ----------------------------------------------------------

// A client that connects just as the route changes waits in the backlog of
// the listening socket, which the new relay takes over: it used to be reset
// with the old relay's socket, or refused until the new one had bound.
TEST_F(RouteController, AConnectionWaitingInTheBacklogAtASwitchReachesTheNewRoute) {
  DefaultTo(a);
  Route("Work VPN", b);
  // A controller of its own, whose list rebuild sends no probe of its own.
  bool vpnUp = false;
  TRouteController own(store, relay, manager,
                       {[&] {
                          if (vpnUp) own.DialUpActiveConnection("Work VPN", "Connected");
                        },
                        nullptr, nullptr, nullptr, nullptr});
  own.Timer3Timer();
  const int listening = relay->Bindings[0].SocketHandle();
  // The listener that waits on the socket now takes no more connections.
  // (Marked in its own thread's storage: a thread that follows it may get
  // its id.)
  // What the fault uses lives as long as the relay threads that call it.
  static thread_local bool stalledHere = false;
  struct TStall {
    std::atomic<bool> claimed{false};
    std::atomic<int> count{0};
  };
  auto stalls = std::make_shared<TStall>();
  ScopedFault stall([stalls, listening](relay::TSocketCall call, int socket, std::size_t) {
    if (call != relay::TSocketCall::Poll || socket != listening) return 0;
    if (!stalls->claimed.exchange(true)) stalledHere = true;
    if (!stalledHere) return 0;
    ++stalls->count;
    return ENOMEM;
  });
  ASSERT_TRUE(Eventually([&] { return stalls->count > 0; }));  // its next wait, within 1 s
  Fd waiting = ConnectTo(listenPort);
  ASSERT_TRUE(waiting);
  SendAll(waiting.get(), "queued");
  vpnUp = true;
  own.Timer3Timer();
  Fd upstream = b.Accept(2000);
  ASSERT_TRUE(upstream);
  EXPECT_EQ(ReceiveUpTo(upstream.get(), 6), "queued");
  EXPECT_FALSE(a.Accept(100));
}

// A mail in the middle of its DATA when the route changes used to be cut:
// now it goes on to the server it started with, byte for byte, while the
// next connection goes to the new route.
TEST_F(RouteController, ASessionInMidTransferAtASwitchFinishesOnItsOwnServer) {
  ProgramLogCapture log;
  DefaultTo(a);
  Route("Work VPN", b);
  QString vpn = nm->AddProfile("Work VPN", "vpn");
  Tick();
  Relayed held = Hold(a);
  ASSERT_TRUE(held.upstream);
  const std::string first = RandomBytes(1 << 20, 1), second = RandomBytes(1 << 20, 2);
  std::string arrived;
  std::thread server([&] { arrived = ReceiveAll(held.upstream.get()); });
  SendAll(held.client.get(), first);
  log.Take();
  nm->Activate(eth, vpn, "4", 2);
  Tick();
  EXPECT_EQ(Served(), 'B');
  bool sent = true;
  try {
    SendAll(held.client.get(), second);
  } catch (const std::exception&) {
    sent = false;  // cut
  }
  shutdown(held.client.get(), SHUT_WR);
  server.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(arrived == first + second) << arrived.size() << " bytes arrived";
  SendAll(held.upstream.get(), "250 2.0.0 queued\r\n");
  EXPECT_EQ(ReceiveUpTo(held.client.get(), 18), "250 2.0.0 queued\r\n");
  shutdown(held.upstream.get(), SHUT_WR);
  EXPECT_TRUE(SeesEnd(held.client.get()));
  const std::string route =
      "the route to 127.0.0.1:" + std::to_string(a.Port()) + " (default route)";
  std::vector<std::string> lines;
  EXPECT_TRUE(Eventually([&] {
    for (std::string& line : log.Take()) lines.push_back(line);
    return !LinesWith(lines, "the last session").empty();
  }));
  EXPECT_EQ(
      LinesWith(lines, "session"),
      (std::vector<std::string>{"vantelo.route: 1 session on " + route + " finishes there",
                                "vantelo.route: the last session on " + route + " has ended"}));
}

// Every attempt of a client that connects again and again while the route
// flips is served: none refused (the port used to be closed for half a
// second at every switch) and none reset.
TEST_F(RouteController, NoConnectionIsRefusedOrResetAcrossSwitches) {
  EchoServer home, work;
  Settings("127.0.0.1", std::to_string(home.Port()));
  Route("Work VPN", std::to_string(work.Port()));
  bool vpnUp = false;
  TRouteController own(store, relay, manager,
                       {[&] {
                          if (vpnUp) own.DialUpActiveConnection("Work VPN", "Connected");
                        },
                        nullptr, nullptr, nullptr, nullptr});
  own.Timer3Timer();
  std::atomic<bool> flipping{true};
  std::atomic<int> probes{0}, failed{0};
  std::thread client([&] {
    for (int i = 0; i < 5000 && (flipping || i < 20); ++i) {
      ++probes;
      Fd c = ConnectTo(listenPort, 5000);
      bool served = false;
      if (c) {
        try {
          SendAll(c.get(), "probe");
          served = ReceiveUpTo(c.get(), 5) == "probe";
          shutdown(c.get(), SHUT_WR);
          char end;
          served = served && recv(c.get(), &end, 1, 0) == 0;
        } catch (const std::exception&) {
          served = false;
        }
      }
      if (!served) ++failed;
    }
  });
  for (int flip = 0; flip < 20; ++flip) {
    vpnUp = !vpnUp;
    own.Timer3Timer();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  flipping = false;
  client.join();
  EXPECT_EQ(failed, 0) << "of " << probes;
  EXPECT_GT(work.Accepted(), 0);
  EXPECT_GT(home.Accepted(), 0);
}

// A route-less entry connecting while the default route is in force, or
// Refresh with nothing changed, used to restart the relay and cut the mail
// in flight to that very server.
TEST_F(RouteController, AnUnchangedUpstreamCutsNothingOnATickOrRefresh) {
  ProgramLogCapture log;
  DefaultTo(a);
  QString hotel = nm->AddProfile("Hotel", "gsm");
  Tick();
  Relayed held = Hold(a);
  nm->Activate(eth, hotel, "4", 2);
  Tick();
  EXPECT_TRUE(held.StillRelays());
  controller->SpeedButton2Click();
  EXPECT_TRUE(held.StillRelays());
  EXPECT_EQ(Served(), 'A');
  const std::string still =
      "vantelo.route: mail still goes to 127.0.0.1:" + std::to_string(a.Port()) +
      " (default route)";
  EXPECT_EQ(LinesWith(log.Take(), "mail "),
            (std::vector<std::string>{"vantelo.route: mail now goes to 127.0.0.1:" +
                                          std::to_string(a.Port()) + " (default route)",
                                      still, still}));
}

// Sessions on a route that was replaced go on, but not for ever: Refresh
// ends them (and says how many), and so do the time limit, the number of
// earlier routes that may stay open, and the end of the controller.
TEST_F(RouteController, ADrainingRelayEndsOnRefreshAtItsLimitsAndAtTheEnd) {
  ProgramLogCapture log;
  DefaultTo(a);
  Route("Work VPN", b);
  QString vpn = nm->AddProfile("Work VPN", "vpn");
  Tick();
  Relayed onA = Hold(a);
  QString active = nm->Activate(eth, vpn, "4", 2);
  Tick();
  Relayed onB = Hold(b);
  EXPECT_TRUE(onA.StillRelays());
  log.Take();
  controller->SpeedButton2Click();  // B stays in force: only A's session ends
  EXPECT_TRUE(SeesEnd(onA.client.get()));
  EXPECT_TRUE(onB.StillRelays());
  EXPECT_EQ(LinesWith(log.Take(), "Refresh"),
            (std::vector<std::string>{"vantelo.route: Refresh ended 1 session still open"}));

  // At most one earlier route, for at most 300 ms.
  controller->SetDrainLimits(std::chrono::milliseconds(300), 1);
  nm->Deactivate(eth, active);
  Tick();  // B's session drains
  Relayed again = Hold(a);
  active = nm->Activate(eth, vpn, "5", 2);
  Tick();  // A's drains too: B's, the older, ends
  EXPECT_TRUE(SeesEnd(onB.client.get()));
  EXPECT_TRUE(SeesEnd(again.client.get()));  // at its time limit, though it never finished
  std::vector<std::string> lines;
  EXPECT_TRUE(Eventually([&] {
    for (std::string& line : log.Take()) lines.push_back(line);
    return LinesWith(lines, "ended").size() >= 2;
  }));
  EXPECT_EQ(LinesWith(lines, "ended"),
            (std::vector<std::string>{
                "vantelo.route: 1 session on the route to 127.0.0.1:" + std::to_string(b.Port()) +
                    " (entry \"Work VPN\") ended: only 1 earlier route may stay open",
                "vantelo.route: 1 session on the route to 127.0.0.1:" + std::to_string(a.Port()) +
                    " (default route) ended: still open at the time limit for an earlier route"}));

  controller->SetDrainLimits(std::chrono::minutes(10), 8);
  Relayed last = Hold(b);
  nm->Deactivate(eth, active);
  Tick();
  EXPECT_TRUE(last.StillRelays());
  controller.reset();
  EXPECT_TRUE(SeesEnd(last.client.get()));
}

// Neither a switch nor Refresh waits for a relay to stop: the window would
// not respond meanwhile (up to 11 s), nor would the next tick come.
TEST_F(RouteController, NoStopRunsOnTheCallersThread) {
  DefaultTo(a);
  Route("Work VPN", b);
  QString vpn = nm->AddProfile("Work VPN", "vpn");
  Tick();
  Relayed draining = Hold(a);
  nm->Activate(eth, vpn, "4", 2);
  Tick();
  Relayed current = Hold(b);
  // Both workers are held inside their next receive: woken, they do not end
  // until they are let go, or on their own after 3 s.
  // (What the fault uses lives as long as the relay threads that call it.)
  struct THold {
    std::mutex lock;
    std::condition_variable letGo;
    bool released = false;
    std::atomic<int> held{0};
  };
  auto state = std::make_shared<THold>();
  ScopedFault hold([state](relay::TSocketCall call, int, std::size_t) {
    if (call != relay::TSocketCall::Recv) return 0;
    std::unique_lock<std::mutex> guard(state->lock);
    ++state->held;
    state->letGo.wait_for(guard, std::chrono::seconds(3), [&] { return state->released; });
    --state->held;
    return 0;
  });
  SendAll(draining.client.get(), "x");
  SendAll(current.client.get(), "x");
  ASSERT_TRUE(Eventually([&] { return state->held == 2; }));
  Route("Work VPN", c);
  controller->SpeedButton2Click();  // ends both sessions, on the reaper's thread
  EXPECT_EQ(state->held, 2);
  EXPECT_EQ(Served(), 'C');
  {
    std::lock_guard<std::mutex> guard(state->lock);
    state->released = true;
  }
  state->letGo.notify_all();
  EXPECT_TRUE(SeesEnd(draining.client.get()));
  EXPECT_TRUE(SeesEnd(current.client.get()));
}

// ---- Ports ------------------------------------------------------------------

// A port that does not convert, or lies outside 1 to 65535, used to reach
// the socket's low 16 bits ("70000" went to port 4464), and then to keep the
// relay of the route before: mail went on to the server of a route that no
// longer applied. While such a route applies, the port answers every client
// with the reason and sends nothing anywhere; a session already relayed
// finishes where it is. It is not retried.
TEST_F(RouteController, RoutePortsThatAreNoPortsAreAnsweredWithTheReason) {
  ProgramLogCapture log;
  DefaultTo(a);
  Tick();
  QString vpn = nm->AddProfile("Work VPN", "vpn");
  QString active;
  const std::string listening = "127.0.0.1:" + std::to_string(listenPort) + " (this computer only)";
  for (const std::string& bad :
       std::vector<std::string>{std::to_string(b.Port()) + " ", std::to_string(b.Port() + 65536),
                                std::to_string(b.Port() - 65536), "0", "$FFFFFFFF"}) {
    Route("Work VPN", bad);
    active = nm->Activate(eth, vpn, "4", 2);
    Relayed held = Hold(a);
    log.Take();
    Tick();
    EXPECT_TRUE(held.StillRelays()) << bad;
    EXPECT_EQ(Answer(), "421 4.3.5 The entry \"Work VPN\" cannot be used: its port \"" + bad +
                            "\" is not a number from 1 to 65535; mend it in Vantelo's Config, "
                            "then press Refresh\r\n");
    EXPECT_EQ(Served(), '?') << bad;  // neither the route before nor any other
    EXPECT_EQ(controller->RouteApplied, 1);
    EXPECT_EQ(
        LinesWith(log.Take(), "cannot be used"),
        (std::vector<std::string>{"vantelo.route: the entry \"Work VPN\" cannot be used: its "
                                  "port \"" +
                                  bad + "\" is not a number from 1 to 65535: mail to " + listening +
                                  " is answered 421 until it is mended in Config and "
                                  "applied with Refresh"}));
    Route("Work VPN", b);  // mended on disk: waits for Refresh, no retry
    Wait(std::chrono::seconds(6));
    Tick();
    EXPECT_EQ(Answer().substr(0, 10), "421 4.3.5 ") << bad;
    nm->Deactivate(eth, active);
    Tick();
    EXPECT_EQ(Served(), 'A');
  }
  // The default route's own port, when the VPN whose route was in force goes.
  active = nm->Activate(eth, vpn, "5", 2);
  Tick();
  EXPECT_EQ(Served(), 'B');
  Settings("127.0.0.1", "25x");
  nm->Deactivate(eth, active);
  Tick();
  const std::string refused =
      "421 4.3.5 The default route cannot be used: its port \"25x\" is not a number from 1 to "
      "65535; mend it in Vantelo's Config, then press Refresh\r\n";
  EXPECT_EQ(Answer(), refused);
  EXPECT_EQ(Served(), '?');
  controller->SpeedButton2Click();
  EXPECT_EQ(Answer(), refused);
}

// Server texts that can never name a server used to free the working relay
// and log "mail now goes to smtps://:465" as if all were well.
TEST_F(RouteController, ServerTextsThatCanNeverWorkAreAnsweredWithTheReason) {
  DefaultTo(a);
  Tick();
  QString vpn = nm->AddProfile("Work VPN", "vpn");
  const std::string longName(200, 'x');
  struct Case {
    std::string text, why;
  };
  for (const Case& bad : std::vector<Case>{
           {"smtps://", "no server name after smtps://"},
           {"smtps://[::1", "the server text smtps://[::1 has no IPv6 address in its brackets"},
           {"starttls://host:587",
            "the server text starttls://host:587 names a port: the port has its own field"},
           {"ftp://x", "unknown scheme ftp:// (smtps:// or starttls://)"},
           {"smtp example.net", "a server name holds no blanks or control characters"},
           {"smtp.example.net\r\nvantelo.route: mail now goes to evil",
            "a server name holds no blanks or control characters"},
           {longName + " ", "a server name holds no blanks or control characters"},
           {"smtps://alice:s3cret@127.0.0.1",
            "the server text holds a password: keep it in the keyring instead (a route file is "
            "readable by every program you run)"}}) {
    ProgramLogCapture log;
    routing::TADOQuery query(store.ADOConnection1);
    routing::writesmtp(query, store.ADOCommand1, "Work VPN", bad.text, std::to_string(b.Port()));
    QString active = nm->Activate(eth, vpn, "4", 2);
    Tick();
    // As written, except a password, which never shows.
    const std::string written = relay::ParseServerText(bad.text).shown;
    const std::string shown = written.size() > 80
                                  ? relay::EscapeControls(written).substr(0, 80) + "..."
                                  : relay::EscapeControls(written);
    const std::string reason = "The entry \"Work VPN\" cannot be used: its server text \"" + shown +
                               "\" cannot work: " + bad.why;
    EXPECT_EQ(Answer(), "421 4.3.5 " + reason +
                            "; mend it in Vantelo's Config, then press "
                            "Refresh\r\n");
    EXPECT_EQ(Served(), '?') << bad.text;
    const std::vector<std::string> lines = log.Take();
    EXPECT_EQ(LinesWith(lines, "cannot be used").size(), 1u) << bad.text;
    EXPECT_TRUE(LinesWith(lines, "s3cret").empty());
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("vantelo.route: mail now goes to", 0) == 0;
    })) << bad.text;
    nm->Deactivate(eth, active);
    Tick();
    EXPECT_EQ(Served(), 'A');
  }
}

TEST_F(RouteController, ListeningPortsThatAreNoPortsKeepTheRunningRelay) {
  for (const char* bad : {"0", "-65511", "65536", "2 5", "x"}) {
    std::ofstream("config/config.ini")
        << "[dial]\nsmtpport=" << bad << "\n[default]\nsmtpserver=127.0.0.1\nsmtpport=" << a.Port()
        << "\n";
    controller->SpeedButton2Click();
    EXPECT_FALSE(relay->Active()) << bad;
  }
  DefaultTo(a);
  controller->SpeedButton2Click();
  EXPECT_TRUE(relay->Active());
  EXPECT_EQ(Served(), 'A');
  ProgramLogCapture log;
  // The upstream stays: the relay that serves it goes on.
  std::ofstream("config/config.ini") << "[dial]\nsmtpport=x\n[default]\nsmtpserver=127.0.0.1\n"
                                     << "smtpport=" << a.Port() << "\n";
  controller->SpeedButton2Click();
  EXPECT_EQ(Served(), 'A');
  EXPECT_EQ(
      LinesWith(log.Take(), "listening port"),
      (std::vector<std::string>{"vantelo.route: the listening port \"x\" is not a number from 1 to "
                                "65535, so the default route is not applied: the running relay "
                                "goes on as it was"}));
  // Another upstream: the old port says why, and nothing goes to either.
  std::ofstream("config/config.ini") << "[dial]\nsmtpport=x\n[default]\nsmtpserver=127.0.0.1\n"
                                     << "smtpport=" << b.Port() << "\n";
  controller->SpeedButton2Click();
  EXPECT_EQ(Answer(),
            "421 4.3.5 The listening port \"x\" is not a number from 1 to 65535, so the default "
            "route is not applied; mend it in Vantelo's Config, then press Refresh\r\n");
  EXPECT_EQ(Served(), '?');
  EXPECT_EQ(
      LinesWith(log.Take(), "listening port"),
      (std::vector<std::string>{"vantelo.route: the listening port \"x\" is not a number from 1 to "
                                "65535, so the default route is not applied: mail to 127.0.0.1:" +
                                std::to_string(listenPort) + " is answered 421 until then"}));
}

// ---- Who may connect -------------------------------------------------------

// Anyone who reaches the port can send mail in the user's name: by default
// only this computer may.
TEST_F(RouteController, ListensForThisComputerOnlyUnlessRemoteClientsIsOn) {
  DefaultTo(a);
  Tick();
  EXPECT_EQ(ServedThrough(ConnectToAddress("127.0.0.1", listenPort)), 'A');
  EXPECT_EQ(ServedThrough(ConnectToAddress("127.0.0.2", listenPort)), '-');
  for (const char* notOn : {"yes", "true", "", "01"}) {
    DefaultTo(a, std::string("remoteclients=") + notOn + "\n");
    controller->SpeedButton2Click();
    EXPECT_EQ(ServedThrough(ConnectToAddress("127.0.0.2", listenPort)), '-') << notOn;
  }
  DefaultTo(a, "remoteclients=1\n");
  controller->SpeedButton2Click();
  EXPECT_EQ(ServedThrough(ConnectToAddress("127.0.0.2", listenPort)), 'A');
  EXPECT_EQ(ServedThrough(ConnectToAddress("127.0.0.1", listenPort)), 'A');
}

// ---- Failures that may pass ------------------------------------------------

TEST_F(RouteController, APortHeldByAnotherProgramIsTriedAgainEvery5s) {
  ProgramLogCapture log;
  DefaultTo(a);
  Fd squatter = HoldPort(listenPort);
  ASSERT_TRUE(squatter);

  Tick();
  const std::string failure = "vantelo.route: not listening on port " + std::to_string(listenPort) +
                              ": Could not bind socket. Address and port are already in use.";
  EXPECT_EQ(log.Take(), (std::vector<std::string>{failure}));
  for (int i = 0; i < 3; ++i) {  // failing again and again: not logged again
    Wait(std::chrono::seconds(5));
    Tick();
  }
  EXPECT_TRUE(log.Take().empty());
  squatter = Fd();
  Wait(std::chrono::seconds(4));
  Tick();
  EXPECT_EQ(Served(), '-');  // not due yet
  Wait(std::chrono::seconds(1));
  Tick();
  EXPECT_EQ(Served(), 'A');
  const std::string port = std::to_string(a.Port());
  EXPECT_EQ(log.Take(),
            (std::vector<std::string>{
                "vantelo.route: listening again on 127.0.0.1:" + std::to_string(listenPort) +
                    " (this computer only)",
                "vantelo.route: mail now goes to 127.0.0.1:" + port + " (default route)"}));
  Relayed held = Hold(a);
  Wait(std::chrono::seconds(10));
  Tick();
  EXPECT_TRUE(held.StillRelays());  // retried until it worked, then no more
}

// A retry repeats the apply that failed, with what it read: a route saved
// in the meantime used to go live at the retry, while the notice still
// asked for Refresh.
TEST_F(RouteController, ARetryStartsWhatTheFailedApplyReadNotWhatWasSavedSince) {
  DefaultTo(a);
  Fd squatter = HoldPort(listenPort);
  ASSERT_TRUE(squatter);
  Tick();
  const int heldPort = listenPort;
  listenPort = FreePort();
  DefaultTo(b, "remoteclients=1\n");  // saved meanwhile: another port, server and audience
  controller->ConfigChanged = 1;
  squatter = Fd();
  Wait(std::chrono::seconds(5));
  Tick();
  EXPECT_TRUE(noticeShown);
  EXPECT_EQ(Served(heldPort), 'A');
  EXPECT_EQ(Served(listenPort), '-');
  EXPECT_EQ(ServedThrough(ConnectToAddress("127.0.0.2", heldPort)), '-');
  controller->SpeedButton2Click();
  EXPECT_EQ(Served(listenPort), 'B');
  EXPECT_EQ(Served(heldPort), '-');
}

TEST_F(RouteController, ABusyRouteFileIsTriedAgainUntilItIsFree) {
  ProgramLogCapture log;
  DefaultTo(a);
  Route("Work VPN", b);
  Tick();
  sqlite3* other = nullptr;
  sqlite3_open("config/log.mdb", &other);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  log.Take();
  nm->Activate(eth, nm->AddProfile("Work VPN", "vpn"), "4", 2);
  Tick();
  EXPECT_EQ(Served(), 'A');
  std::vector<std::string> lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("vantelo.store: cannot read the route of entry \"Work VPN\": ", 0), 0u)
      << lines[0];
  Wait(std::chrono::seconds(5));
  Tick();
  EXPECT_TRUE(log.Take().empty());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  Wait(std::chrono::seconds(5));
  Tick();
  EXPECT_EQ(Served(), 'B');
  lines = log.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "vantelo.store: the route file can be read again");
  EXPECT_EQ(lines.back(), "vantelo.route: mail now goes to 127.0.0.1:" + std::to_string(b.Port()) +
                              " (entry \"Work VPN\")");
}

TEST_F(RouteController, AStateChangeEndsTheRetryOfThePreviousState) {
  DefaultTo(a);
  Route("Work VPN", b);
  Fd squatter = HoldPort(listenPort);
  ASSERT_TRUE(squatter);
  Tick();  // the default route fails and would be retried
  squatter = Fd();
  nm->Activate(eth, nm->AddProfile("Work VPN", "vpn"), "4", 2);
  Tick();
  EXPECT_EQ(Served(), 'B');
  Relayed held = Hold(b);
  Wait(std::chrono::seconds(5));
  Tick();
  EXPECT_TRUE(held.StillRelays());
}

// The relay and the settings code have no Qt: their lines reach the
// program's log through the sinks that ConnectLogs connects.
TEST(Logging, EveryPartWritesOneLinePerEventInItsCategory) {
  ProgramLogCapture log;
  relay::RelayLog(relay::TRelayLogLevel::Warning, "accept failed: Socket Error # 10024");
  std::thread([] { relay::RelayLog(relay::TRelayLogLevel::Info, "from a worker"); }).join();
  routing::RoutingLog(routing::TRoutingLogSource::Settings, routing::TRoutingLogLevel::Warning,
                      "cannot remove x: Permission denied");
  // How a relayed connection ended in order is left out unless asked for.
  relay::RelayLog(relay::TRelayLogLevel::Debug, "relayed connection ended as it closed");
  EXPECT_EQ(log.Take(),
            (std::vector<std::string>{"vantelo.relay: accept failed: Socket Error # 10024",
                                      "vantelo.relay: from a worker",
                                      "vantelo.settings: cannot remove x: Permission denied"}));
}

// A value in a line (a connection's name from NetworkManager, a host name)
// cannot forge a line or reach the terminal raw, whichever part logs it.
TEST(Logging, ControlCharactersInAnyLineAreEscaped) {
  ProgramLogCapture log;
  const std::string name = "Work\nvantelo.route: mail now goes to evil\x1b[2J\xc2\x9b";
  qCWarning(lcRoute, "entry \"%s\" has no route", name.c_str());
  qCInfo(lcStore, "%s", "tab\tand DEL\x7f");
  relay::RelayLog(relay::TRelayLogLevel::Warning, "connect to " + name + ":25 failed");
  EXPECT_EQ(
      log.Take(),
      (std::vector<std::string>{
          "vantelo.route: entry \"Work\\nvantelo.route: mail now goes to evil\\x1b[2J\\u009b\" "
          "has no route",
          "vantelo.store: tab\\tand DEL\\x7f",
          "vantelo.relay: connect to Work\\nvantelo.route: mail now goes to "
          "evil\\x1b[2J\\u009b:25 failed"}));
}

}  // namespace
