// The main window's route list and notice, on Qt's offscreen platform, over a
// real route file in a temporary working folder.
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <unistd.h>

#include <fstream>

#include "tests/testkit/program_log_capture.h"
#include "tests/testkit/loopback_peers.h"
#include "tests/testkit/route_file.h"
#include "tests/testkit/tree_rows.h"
#include "tests/testkit/temp_folder_scope.h"
#include "app/main_window.h"
#include "routing/route_store.h"

using vantelo::app::TFmain;
using namespace vantelo::dialup;
using vantelo::testkit::ExecOnRouteFile;
using vantelo::testkit::Listener;
using vantelo::testkit::TreeRows;

namespace {

std::unique_ptr<TFmain> MakeWindow() {
  // No connection sources: the window sees no dial-up entries of the machine.
  return std::make_unique<TFmain>(std::make_unique<vantelo::dialup::TDialUp>(
      std::vector<std::unique_ptr<vantelo::dialup::TConnectionSource>>{}));
}

// A machine whose one VPN comes and goes, and which says so the way
// NetworkManager does: through the monitor's change hook, which the test
// calls. Counts how often it is asked for its connections.
struct ChangingSource : TConnectionSource {
  bool connected = false;
  int asked = 0;
  std::function<void()> changed;
  std::vector<std::string> Entries() override { return {"Work VPN"}; }
  std::vector<TRasConnection> ActiveConnections(bool) override {
    ++asked;
    if (!connected) return {};
    return {{4, "Work VPN", {kStateConnected, 0, "vpn", "tun0"}, ""}};
  }
  void WatchChanges(std::function<void()> hook) override { changed = std::move(hook); }
};

// Which of the two upstreams a new connection to `port` reaches.
char Reached(int port, Listener& home, Listener& work) {
  vantelo::testkit::Fd client = vantelo::testkit::ConnectTo(port);
  if (!client) return '-';
  if (work.Accept(1000)) return 'W';
  if (home.Accept(1000)) return 'H';
  return '?';
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { folder_ = std::make_unique<vantelo::testkit::TempFolderScope>(); }
  void cleanup() { folder_.reset(); }

  void rowsFollowTheEntryListAndMarkTheActiveEntry() {
    vantelo::routing::CreateRouteDatabase(".");
    ExecOnRouteFile(
        "INSERT INTO smtp VALUES ('Work VPN','smtp.work.example','587'),"
        "('Mobile','mail.carrier.example','25'),"
        "('Hotel','smtps://guest:s3cret@mail.hotel.example','465')");
    auto window = MakeWindow();
    auto& c = window->Controller();
    c.EntryList = {"Mobile", "Hotel DSL", "Work VPN", "mobile", "Hotel"};
    c.ActiveEntry = "Work VPN";
    window->updatesmtp();
    // A password written into a route never shows.
    QCOMPARE(
        TreeRows(window->RouteList()),
        (QStringList{"Mobile|mail.carrier.example|25|", "Hotel DSL|||",
                     "Work VPN|smtp.work.example|587|Active", "mobile|mail.carrier.example|25|",
                     "Hotel|smtps://guest:(password left out)@mail.hotel.example|465|"}));
    c.ActiveEntry = "--";
    window->updatesmtp();
    QVERIFY(!TreeRows(window->RouteList()).join(',').contains("Active"));
    c.EntryList.clear();
    window->updatesmtp();
    QCOMPARE(window->RouteList()->topLevelItemCount(), 0);
  }

  void aFailingLookupStopsTheRebuildAndKeepsEarlierRows() {
    QDir().mkdir("config");
    // A route table whose port cannot be read for one entry: the engine fails
    // the statement for that entry only.
    ExecOnRouteFile("CREATE TABLE routes (entry TEXT, server TEXT, port TEXT)");
    ExecOnRouteFile(
        "CREATE VIEW smtp AS SELECT entry, server, CASE WHEN entry = 'Broken' "
        "THEN abs(-9223372036854775808) ELSE port END AS port FROM routes");
    ExecOnRouteFile(
        "INSERT INTO routes VALUES ('First','one.example','25'),('Broken','x','1'),"
        "('Third','three.example','26')");
    auto window = MakeWindow();
    window->Controller().EntryList = {"First", "Broken", "Third"};
    window->updatesmtp();
    QCOMPARE(TreeRows(window->RouteList()), (QStringList{"First|one.example|25|"}));
  }

  void aMissingDatabaseGivesAnEmptyList() {
    auto window = MakeWindow();
    window->Controller().EntryList = {"Work VPN"};
    window->updatesmtp();
    QCOMPARE(window->RouteList()->topLevelItemCount(), 0);
  }

  void theNoticeShowsWhileTheConfigurationWaitsForRefresh() {
    auto window = MakeWindow();
    window->show();
    QVERIFY(!window->ConfigNotice()->isVisible());
    window->Controller().ConfigChanged = 1;
    window->Timer3Timer();
    QVERIFY(window->ConfigNotice()->isVisible());
    QCOMPARE(window->ConfigNotice()->text(),
             QString("*New configuration is not active until you refresh"));
    window->SpeedButton2Click();
    window->Timer3Timer();
    QVERIFY(!window->ConfigNotice()->isVisible());
  }

  // The route used to follow a connection only at the next tick, up to a
  // second late. No tick runs here: the window's timers are never started.
  void aConnectionChangeIsDecidedAtOnceAndABurstOnlyOnce() {
    Listener home, work;
    const int port = Listener().Port();
    vantelo::routing::CreateRouteDatabase(".");
    std::ofstream("config/config.ini")
        << "[dial]\nsmtpport=" << port
        << "\n[default]\nsmtpserver=127.0.0.1\nsmtpport=" << home.Port() << "\n";
    ExecOnRouteFile("INSERT INTO smtp VALUES ('Work VPN','127.0.0.1','" +
                    std::to_string(work.Port()) + "')");
    auto owned = std::make_unique<ChangingSource>();
    ChangingSource* source = owned.get();
    std::vector<std::unique_ptr<TConnectionSource>> sources;
    sources.push_back(std::move(owned));
    TFmain window(std::make_unique<TDialUp>(std::move(sources)));
    vantelo::testkit::ProgramLogCapture log;
    auto routeLines = [&] {
      int n = 0;
      for (const std::string& line : log.Take()) {
        n += line.rfind("vantelo.route: mail now goes to", 0) == 0;
      }
      return n;
    };
    QVERIFY(source->changed);

    source->connected = true;
    for (int signal = 0; signal < 3; ++signal) source->changed();  // one change, three signals
    QTRY_COMPARE_WITH_TIMEOUT(window.Controller().RouteApplied, 1, 5000);
    QCOMPARE(source->asked, 1);
    QCOMPARE(Reached(port, home, work), 'W');
    QCOMPARE(routeLines(), 1);

    source->changed();  // news of nothing new: asked, and nothing restarted
    QTRY_COMPARE_WITH_TIMEOUT(source->asked, 2, 5000);
    QCOMPARE(routeLines(), 0);

    source->connected = false;
    source->changed();
    QTRY_COMPARE_WITH_TIMEOUT(window.Controller().RouteApplied, 0, 5000);
    QCOMPARE(Reached(port, home, work), 'H');
    QCOMPARE(source->asked, 3);
  }

  void theWindowCarriesItsCaptionsAndColumns() {
    auto window = MakeWindow();
    QCOMPARE(window->windowTitle(), QString("Vantelo"));
    QTreeWidgetItem* header = window->RouteList()->headerItem();
    QCOMPARE(header->text(0), QString("Dial-up entry"));
    QCOMPARE(header->text(1), QString("SMTP Server"));
    QCOMPARE(header->text(2), QString("Port"));
    QCOMPARE(header->text(3), QString("Status"));
    QCOMPARE(window->RouteList()->toolTip(), QString("list of SMTP server"));
    QVERIFY(!window->isVisible());  // hidden until the deferred start
    // The toolbar's picture buttons work by the mouse only and are named by
    // the captions under them.
    QStringList names;
    for (QToolButton* button : window->findChildren<QToolButton*>()) {
      if (button->objectName().startsWith("qt_")) continue;  // the menu bar's own
      QCOMPARE(button->focusPolicy(), Qt::NoFocus);
      names << button->accessibleName();
    }
    QCOMPARE(names, (QStringList{"Refresh", "Config", "Help", "Exit"}));
  }

 private:
  std::unique_ptr<vantelo::testkit::TempFolderScope> folder_;
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
