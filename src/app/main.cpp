// carwatch: watches one car through the owner API and talks to its owner through a Telegram bot.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "app/BuildInfo.h"
#include "app/CarBroadcast.h"
#include "app/Check.h"
#include "app/Login.h"
#include "app/Register.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "app/StreamCheck.h"
#include "app/StreamSetup.h"
#include "logbook/LogBook.h"
#include "monitor/TeslaService.h"
#include "platform/ChildProcess.h"
#include "platform/HttpClient.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Timers.h"

using namespace carwatch;

namespace {

// The loop, with a way to drop the coroutines still suspended in it (timers' handlers waiting
// on a send, the bot's long poll) before the objects they refer to go away at the end of main.
class EventLoop : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void dropPendingWork() { shutdown(); }
};

std::string versionLine() {
  return std::string("carwatch ") + build::version + " (git " + build::revision + ")";
}

constexpr std::string_view usage =
    "Usage: carwatch [COMMAND]\n"
    "Watches one Tesla and talks to its owner through a Telegram bot.\n"
    "\n"
    "Commands:\n"
    "  (none)       run the service\n"
    "  check        try the settings as the service would take them and say what to mend\n"
    "  login        sign in to the Fleet API and keep its refresh token\n"
    "  register     set up the Fleet API application: key pair, public key, partner account\n"
    "  --version    print the version and the git revision\n"
    "  -h, --help   print this text\n"
    "\n"
    "Settings are read from config.json in the working directory or, when there is none, from\n"
    "the environment (TELE_KEY, REFRESH_TOKEN, 12V_MODE, ...). Commands run in the service's\n"
    "directory, as its user (packaged: cd /var/lib/carwatch; sudo -u carwatch carwatch check).\n"
    "\n"
    "The settings, the chat commands and the set-up are described in the README\n"
    "(/usr/share/doc/carwatch/README.md when packaged) and in man carwatch.\n";

Task<> stopWhenNoRefreshInFlight(TeslaService& service, asio::io_context& io,
                                 CarPublisher* publisher) {
  co_await service.whenNoRefreshInFlight();
  if (publisher) co_await publisher->stop();
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  // `carwatch login` signs in to the Fleet API, `carwatch register` does the Fleet application's
  // one-time steps, `carwatch check` tries the settings and says what to mend; other words are
  // ignored, as the service always has, but an option it does not know is a typo to point out
  // rather than a reason to start watching the car.
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "--version") {
    std::cout << versionLine() << std::endl;
    return 0;
  }
  if (command == "--help" || command == "-h") {
    std::cout << usage << std::flush;
    return 0;
  }
  if (command.starts_with("-")) {
    std::cerr << "carwatch: unknown option '" << command << "'\n\n" << usage << std::flush;
    return 2;
  }
  if (command == "login") return runLoginCommand();
  if (command == "check") return runCheckCommand();
  if (command == "register") return runRegisterCommand();
  if (command == "stream") return runStreamCommand(argc, argv);

  auto loaded = loadSettings();
  if (auto* error = std::get_if<SettingsError>(&loaded)) {
    if (error->kind == SettingsError::Kind::Missing) {
      log::line(error->message);
      return 0;
    }
    std::cerr << "carwatch: " << error->message << std::endl;
    return 2;
  }
  if (!holdWorkingDirectory("carwatch")) return 2;
  auto prepared = prepareStartup(std::move(std::get<Settings>(loaded)));
  // After the settings lines: the first three lines of a start are theirs.
  log::line(versionLine());
  if (auto* error = std::get_if<SettingsError>(&prepared)) {
    std::cerr << "carwatch: " << error->message << std::endl;
    return 2;
  }
  Startup& start = std::get<Startup>(prepared);
  if (!start.settings.logBook) log::line("LOGBOOK: false");
  if (start.settings.kwhPrice)
    log::line("KWH_PRICE: " + json::renderReal(*start.settings.kwhPrice));

  // Faster time for demonstrations and end-to-end tests; never set in normal use.
  if (const char* scale = std::getenv("CARWATCH_TIME_SCALE"))
    if (const double factor = std::atof(scale); factor > 0 && factor != 1.0) {
      setTimeScale(factor);
      log::line("CARWATCH_TIME_SCALE: " + std::string(scale));
    }

  EventLoop io(1);
  int exitStatus = 0;
  // A stop (a signal, or a failure that ends the bot) waits for a token refresh in flight: on a
  // road that rotates tokens the server may already have spent the file's one, and only the
  // answer on its way holds the next. A second signal, or the time limit, ends it at once.
  bool stopping = false;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::function<void()> stop;
  std::unique_ptr<CarPublisher> publisher;  // with MQTT_URL
  HttpClient http(io.get_executor());
  TeslaService service(
      io.get_executor(), http, start.endpoints, start.settings.teleKey, start.refreshToken,
      [&](int status) {
        exitStatus = status;
        stop();
      },
      start.road, std::move(start.fleet), start.settings.ownerChatId);
  stop = [&] {
    if (stopping) return;
    stopping = true;
    startOneShot(
        io.get_executor(), std::chrono::seconds(30),
        [&]() -> Task<> {
          log::line("Error: the token refresh did not finish within 30 s of the stop");
          io.stop();
          co_return;
        },
        "stop limit");
    spawn(io.get_executor(), stopWhenNoRefreshInFlight(service, io, publisher.get()), "stop");
  };
  if (start.settings.vin) {
    log::line("VIN: " + check::vinTail(*start.settings.vin));
    // Watching another car, or none, would tell the owner about the wrong one: the settings
    // need mending, and a restart would not help (status 2, as for the other settings).
    service.chooseCar(*start.settings.vin, [&] {
      log::line("Error: VIN is not a car of this account; carwatch ends");
      exitStatus = 2;
      stop();
    });
  }
  if (start.settings.twelveVoltMode) {
    service.isEnable12VMode();
    log::line(std::string("12V_MODE: ") + armedProtectionCost);
  }
  if (start.settings.notices) service.enableAlerts(*start.settings.notices);
  service.setPluginBelow(start.settings.pluginBelow);
  service.setAwakeReads(std::chrono::minutes(start.settings.awakeReadMinutes));
  LogBook* logBook = nullptr;  // owned by the service
  if (start.settings.logBook) {
    auto book = std::make_unique<LogBook>("carwatch.db", start.settings.kwhPrice);
    // The pictures' drawer elsewhere than beside this program: for tests, never set in normal use.
    if (const char* drawer = std::getenv("CARWATCH_DRAW"); drawer && *drawer)
      book->useDrawer(drawer);
    logBook = book.get();
    service.useLogBook(std::move(book));
  }
  if (start.settings.mqtt) {
    log::line("MQTT_URL: " + start.settings.mqtt->where());
    publisher = makeCarPublisher(io.get_executor(), *start.settings.mqtt, logBook,
                                 build::version);
    service.observeCar(publisher.get());
  }
  if (const auto& t = start.settings.telemetry) {
    log::line("TELEMETRY_LISTEN: " + log::escaped(t->listen));
    StreamAccess stream;
    // The receiver elsewhere than beside this program: for tests, never set in normal use.
    const char* receiver = std::getenv("CARWATCH_STREAM");
    stream.receiverPath =
        receiver && *receiver ? receiver : programBesideThisOne("carwatch-stream");
    stream.listen = t->listen;
    stream.certFile = t->certFile;
    stream.keyFile = t->keyFile;
    stream.carCaFile = t->carCaFile;
    stream.silentFor = std::chrono::minutes(t->silentMinutes);
    stream.stateFile = streamStateFile;
    service.useStream(std::move(stream));
  }
  spawn(io.get_executor(), service.start(), "start");

  // A stop from outside (the supervisor, Ctrl-C); the default action would end the process at
  // once, this way the refresh is kept, the output flushed and the status the usual one.
  std::function<void(std::error_code, int)> onSignal = [&](std::error_code ec, int) {
    if (ec) return;
    if (stopping) {
      io.stop();
      return;
    }
    stop();
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  io.run();
  service.observeCar(nullptr);
  publisher.reset();
  service.stopStream();
  io.dropPendingWork();
  std::fflush(stdout);
  return exitStatus;
}
