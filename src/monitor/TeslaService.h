#pragma once
// The vehicle monitor. Owns the owner-API client and the bot service, runs the watchers' timers
// and turns readings and chat commands into notices. Its operations are split over several
// files by concern: start-up here, battery protection, the sleep and wake watcher, the drive and
// charge watcher, and the chat commands.
//
// Everything runs on the one event-loop thread. Handlers interleave only at `co_await`, so a
// handler that waits may find the state record changed when it goes on.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "bot/TeleService.h"
#include "monitor/AlertSet.h"
#include "monitor/CarObserver.h"
#include "monitor/Notices.h"
#include "monitor/PluginReminder.h"
#include "monitor/ReadingLog.h"
#include "monitor/StreamReading.h"
#include "platform/ChildProcess.h"
#include "platform/Async.h"
#include "platform/Clock.h"
#include "platform/Timers.h"
#include "vehicle/Endpoints.h"
#include "vehicle/Road.h"
#include "vehicle/TeslaApi.h"

namespace carwatch {

class HttpClient;

// What the Fleet API road needs beyond the owner API's settings.
struct FleetAccess {
  // A relay's long-lived token, used as is and never refreshed.
  std::optional<std::string> accessToken;
  // Where the regional host is looked up; empty when the owner-API URL was given.
  std::string regionUrl;
  // Keeps a rotated refresh token across restarts; the failure's description when it cannot.
  std::function<std::optional<std::string>(const std::string& refreshToken)> keepRefreshToken;
  // A second refresh token at hand (the configured one or the token file's), tried once when the
  // one in use is refused, before the owner is told; and what it is, for the log. Empty: none.
  std::string otherRefreshToken;
  std::string otherRefreshTokenIs;
  // The refresh token the token file holds now, if any. `carwatch check` or `carwatch login`
  // beside the running service may have spent the one in use and kept its successor there.
  std::function<std::optional<std::string>()> storedRefreshToken;
};

// The car's own stream, when it is asked for (TELEMETRY_LISTEN): the receiver program and what
// it is started with. It gets no token and no other setting.
struct StreamAccess {
  std::string receiverPath;  // carwatch-stream
  std::string listen;        // HOST:PORT
  std::string certFile, keyFile, carCaFile;
  // Without a record for this long while the car is online, the car is read as without a stream.
  Micros silentFor = std::chrono::minutes(10);
  // Where the time of the newest record is noted for `carwatch check` (at most once a minute);
  // empty: nowhere.
  std::string stateFile;
};

class TeslaService {
 public:
  // The production service: builds the real clients and starts the bot service.
  TeslaService(asio::any_io_executor ex, HttpClient& http, const Endpoints& endpoints,
               std::string teleKey, std::string refreshToken,
               TeleService::FatalHandler onFatal, Road road = ownerApiRoad(),
               FleetAccess fleet = {}, std::optional<std::int64_t> ownerChatId = std::nullopt);
  // With given collaborators (the monitor's tests use fakes); starts `teleService->init()`.
  TeslaService(asio::any_io_executor ex, std::unique_ptr<TeslaApi> teslaApi,
               std::unique_ptr<TeleService> teleService, std::string refreshToken,
               Road road = ownerApiRoad(), FleetAccess fleet = {});

  void isEnable12VMode();
  // Watches the account's car with this VIN instead of the first listed; `missing` runs when
  // the first car list of the start does not have it (a later one is a failed query).
  void chooseCar(std::string vin, std::function<void()> missing) {
    _teslaApi->chooseVin(std::move(vin), std::move(missing));
  }
  // The alerts beyond the notices that the owner asked for (none unless called).
  void enableAlerts(AlertSet alerts);
  // The level below which the plug-in reminder speaks (PLUGIN_BELOW), in percent.
  void setPluginBelow(double percent);
  Task<> start();
  Task<> refreshTick();
  // Completes once no token refresh is in flight: a refresh that has finished has also kept its
  // rotated token. The process waits for it before it ends, since a road that rotates tokens may
  // already have spent the one in the file.
  Task<> whenNoRefreshInFlight();

  // Battery protection
  Task<> startBatteryProtect();
  Task<> protectWaitTick(PeriodicTimer& timer);
  Task<> startKeepWakeup();
  // The window ends at the first tick past `windowEnd` on the wall clock or past `elapsedEnd` on
  // the monotonic one, so a clock set back cannot stretch it.
  Task<> keepWakeupTick(PeriodicTimer& timer, WallTime windowEnd, Clock::time_point elapsedEnd);

  // Sleep and wake watcher
  Task<> checkSleepState();

  // Drive and charge watcher
  void startDriveTimer();
  std::int64_t windowCountAfterDriveEnd() const;
  Task<> checkDriveState();
  // Past the window, while the car stays awake: a reading every `interval`, and a charge followed
  // to its end. Zero (the default) reads only inside the window.
  void setAwakeReads(Micros interval);

  // The car's own stream: its receiver is started once a car list has named the car's VIN, and
  // is watched from then on. While it speaks, the watchers take no vehicle-data read of their own.
  void useStream(StreamAccess stream);
  // One line of the receiver's output, taken in the order given (the tests feed lines here as
  // the receiver writes them).
  void onStreamLine(std::string line);
  // Ends the receiver (at the service's stop, while the loop is still there).
  void stopStream();

  // Chat commands
  Task<> onCommand(std::string text);
  Task<> setAlarm();

  // The logbook, when kept: fed by the drive and charge watcher, read by its chat commands.
  // Tells the owner at once when it cannot be used.
  void useLogBook(std::unique_ptr<ReadingLog> logBook);
  // Told every state, reading and notice from now on (not owned; outlives the service's work).
  void observeCar(CarObserver* observer) { _observer = observer; }

  // The state record, in declaration order.
  std::shared_ptr<PeriodicTimer> batteryProtectWaitTimer;  // null until the first wait is armed
  std::shared_ptr<PeriodicTimer> batteryKeepWakeupTimer;   // null until the first window starts
  bool isDriveCheckPaused = true;
  std::int64_t driveCheckCount = 0;

 private:
  asio::any_io_executor _ex;
  std::unique_ptr<TeslaApi> _teslaApi;
  std::unique_ptr<TeleService> _teleService;
  // The refresh token sent with every refresh; replaced only on a road that rotates them.
  std::string _refreshToken;

 public:
  bool isDriving = false;
  bool isCharging = false;
  bool isAwake = false;
  bool is12VMode = false;
  std::optional<WallTime> sleepTime;
  std::optional<WallTime> wakeTime;

 private:
  // One refresh attempt, unless one is in flight already (whose failure brings its own retry);
  // what follows a failure is `afterFailedRefresh`'s.
  Task<> refreshNow();
  // A refresh due at three quarters of a short-lived access token's life.
  void armEarlyRefresh(std::optional<Micros> lifetime);
  // A car request answered 401: one refresh now, at most one per 10 minutes.
  void refreshAfterUnauthorized();
  // Writes a rotated refresh token to the token file; a failure is retried every minute.
  void keepRefreshToken(const std::string& token);
  // Sends `text` once the bot is running (start-up notices may come before it is).
  Task<> tellOwner(std::string text);

  // The sleep and wake watcher's transitions, from a state query's answer.
  Task<> followSleepState(std::uint64_t asked, std::string state);

  // Opens the drive and charge window at a wake, on a road that reads at the wake itself.
  void openWindowNow();
  // Opens the drive and charge window as a wake does: its readings start, on a road that reads
  // at the wake with one at once.
  void openWindowAtWake();
  // One vehicle-data reading, and what it means: notices, alerts, the logbook.
  Task<> readAndAct();
  // What one reading means, read or streamed (`askedAt`: when it was asked for, or came).
  Task<> actOn(const Json& reading, Clock::time_point askedAt, bool streamed);
  // On the stream: a vehicle-data read of the watchers' own is allowed now (the car online and
  // the stream silent long enough). Without a stream, always.
  bool mayRead();
  // A streamed reading goes to the logbook when it changes what a row holds, else once a minute.
  bool streamSampleDue(const WatcherVerdict& verdict, WallTime readAt, const Json& reading);
  void startStreamReceiver();
  // Takes the stream's lines one at a time, in order.
  Task<> takeStreamLines();
  Task<> actOnStreamLine(const std::string& text);
  // A drive standing still on the stream ends when its run has lasted, even when the car sends
  // nothing more.
  void armStreamStandingEnd();
  // Takes the readings of a car that stays awake past the window, as they fall due.
  Task<> watchAwake();
  AwakeWatch awakeWatch() const;
  // A reading of any kind has come: the car's own count to sleep starts over, and the plug-in
  // reminder keeps what it needs of it.
  void noteReading(const Json& reading, WallTime readAt);
  // What any reading, a streamed one too, tells the plug-in reminder and the charge follow.
  void noteCarSays(const Json& reading, WallTime readAt);

  // The next 22:00 that is at least `atLeast` away, and each one after it.
  void armPluginReminder(Micros atLeast = Micros::zero());

  // Hands one reading and the watcher's verdict on it to the logbook.
  void keepInLogBook(const Json& reading, WallTime readAt, const WatcherVerdict& verdict);
  // Answers a logbook command; false when `text` is none.
  Task<bool> onLogBookCommand(const std::string& text);

  Road _road;
  bool _refreshesToken = true;  // false with a relay's fixed access token
  // The drive and charge watcher's timer; restarted at a wake on a road that reads at the wake.
  // Not owned: a running timer keeps itself alive, and belongs to the loop.
  std::weak_ptr<PeriodicTimer> _driveTimer;
  std::function<std::optional<std::string>(const std::string&)> _keepRefreshToken;
  std::function<std::optional<std::string>()> _storedRefreshToken;

  // A sleep/wake transition is under way (its notice or the protection start is being awaited).
  bool _sleepTransitionBusy = false;
  // Readings are numbered when asked for; one older than a reading already acted on is stale.
  std::uint64_t _sleepReadingsAsked = 0;
  std::uint64_t _sleepReadingApplied = 0;
  // The state of the newest state query acted on: "asleep" before "online" opens the window.
  std::string _stateActedOn;
  std::uint64_t _driveReadingsAsked = 0;
  std::uint64_t _driveReadingApplied = 0;
  // The newest vehicle-data answer acted on (its `asked` is that answer's own number; the
  // stream's readings move `_driveReadingApplied` alone).
  ActedOnReading _readingActedOn;
  // A drive has been seen in this run: a drive the logbook still holds from before the start
  // can only be the first.
  bool _droveThisRun = false;
  // During a drive: when the run of readings that show the car standing still began.
  std::optional<Clock::time_point> _standingSince;
  // The latest state query's answer, the last vehicle-data reading and what it said of the
  // charge's end, for the readings of a car that stays awake.
  std::string _lastState;
  std::optional<Clock::time_point> _lastReadAt;
  // The last wake-up carwatch sent (battery protection's, or the owner's `깨우기`): like a
  // reading, it starts the car's count to sleep over, so the next awake reading counts from it.
  std::optional<Clock::time_point> _lastWakeUpAt;
  std::optional<double> _lastHoursToFull;
  bool _lastReadCharging = false;
  Micros _awakeReadInterval{};

  // The alerts asked for, and what each has told so far.
  AlertSet _alerts;
  ReadingAlertState _readingAlertState;
  HealthAlertState _healthAlertState{Clock::now()};
  double _pluginBelow = defaultPluginBelow;
  std::optional<PluginReading> _lastPluginReading;  // the newest vehicle-data reading's

  bool _refreshing = false;  // a refresh is in flight: never a second one
  // Never expires; cancelled at a refresh's end to wake whoever waits for no refresh in flight.
  std::weak_ptr<Timer> _refreshEnded;
  // Attempts begun, and refreshes that worked: a retry waiting for an attempt is superseded by
  // any newer attempt, an early refresh armed by a success by any newer success.
  std::uint64_t _refreshAttempts = 0;
  std::uint64_t _refreshesDone = 0;
  Micros _refreshRetryDelay{};
  int _rejectedInARow = 0;   // token answers in a row refused with a 4xx other than 400/401
  bool _refusalTold = false;  // the owner knows the refresh token was refused
  std::string _otherRefreshToken;  // see FleetAccess; emptied once tried
  std::string _otherRefreshTokenIs;
  std::string _storedRefreshTokenTried;  // the token file's, once taken after a refusal
  std::optional<Clock::time_point> _lastUnauthorizedRefresh;
  // The newest rotated refresh token while the token file does not hold it (a save failed and is
  // retried every minute), and the last failure logged.
  std::optional<std::string> _unsavedRefreshToken;
  std::string _lastSaveError;
  std::weak_ptr<PeriodicTimer> _saveRetryTimer;  // not owned, as `_driveTimer`

  std::unique_ptr<ReadingLog> _logBook;  // null when LOGBOOK is false
  CarObserver* _observer = nullptr;      // null unless one was handed in
  void observe(CarEventKind kind, const std::string& text);

  // The car's stream, when asked for.
  std::optional<StreamAccess> _stream;
  std::shared_ptr<KeptChild> _receiver;
  StreamState _streamState;
  std::deque<std::string> _streamLines;
  bool _streamBusy = false;
  std::int64_t _streamAppliedMs = 0;       // the newest record's created_at acted on
  std::optional<Clock::time_point> _lastRecordAt;
  std::optional<Clock::time_point> _stateNotedAt;  // stateFile last written
  void noteStreamState();
  std::optional<Clock::time_point> _onlineSince;  // the car list has said "online" since
  bool _readingWithoutStream = false;      // the stream fell silent: the watchers read
  std::optional<WallTime> _lastStreamKept;  // the last streamed reading handed to the logbook
  std::optional<WatcherVerdict> _lastStreamVerdict;
  std::optional<double> _lastStreamOdometer;  // that reading's odometer
  std::optional<Clock::time_point> _standingEndArmedFor;  // the standing run a timer ends
};

}  // namespace carwatch
