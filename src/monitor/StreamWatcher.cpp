// The car's own stream: the receiver program started and watched beside the service, and each
// record it hands over taken as one reading for the drive and charge watcher. While the stream
// speaks, the watchers take no vehicle-data read of their own; once it has been silent for a
// while with the car online, they read as they do without it, until it speaks again.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "monitor/Notices.h"
#include "monitor/TeslaService.h"
#include "platform/Log.h"

namespace carwatch {

namespace {

// What the receiver may see of the service's environment: its time zone, and a sanitizer
// build's settings. Never the settings (tokens).
const std::vector<std::string> receiverEnvironment = {"TZ", "ASAN_OPTIONS", "LSAN_OPTIONS",
                                                      "UBSAN_OPTIONS"};

constexpr Micros streamSampleSpacing = std::chrono::minutes(1);

}  // namespace

void TeslaService::useStream(StreamAccess stream) { _stream = std::move(stream); }

void TeslaService::stopStream() {
  if (_receiver) _receiver->stop();
  _receiver.reset();
}

// Started by the sleep watcher once a car list has named the VIN that the receiver lets in.
// Without a program (the monitor's tests) the lines are fed by hand.
void TeslaService::startStreamReceiver() {
  if (!_stream || _stream->receiverPath.empty() || _receiver || _teslaApi->watchedVin().empty())
    return;
  KeptChildRequest request;
  request.name = "stream";
  request.path = _stream->receiverPath;
  request.args = {"--listen", _stream->listen,        "--cert",   _stream->certFile,
                  "--key",    _stream->keyFile,       "--car-ca", _stream->carCaFile,
                  "--vin",    _teslaApi->watchedVin()};
  request.environment = receiverEnvironment;
  _receiver = KeptChild::start(_ex, std::move(request),
                               [this](std::string line) { onStreamLine(std::move(line)); });
}

void TeslaService::onStreamLine(std::string line) {
  _streamLines.push_back(std::move(line));
  if (!_streamBusy) spawn(_ex, takeStreamLines(), "stream");
}

Task<> TeslaService::takeStreamLines() {
  if (_streamBusy) co_return;
  _streamBusy = true;
  const ClearOnExit busy(_streamBusy);
  while (!_streamLines.empty()) {
    const std::string line = std::move(_streamLines.front());
    _streamLines.pop_front();
    co_await actOnStreamLine(line);
  }
}

Task<> TeslaService::actOnStreamLine(const std::string& text) {
  const StreamLine line = parseStreamLine(text);
  switch (line.kind) {
    case StreamLine::Kind::Unusable:
      log::line("stream: an unusable line from the receiver was left out: " +
                log::escaped(text.substr(0, 120)));
      co_return;
    case StreamLine::Kind::Listening:
      log::line("stream: listening on port " + log::escaped(line.detail));
      co_return;
    case StreamLine::Kind::Connected:
      log::line("stream: the car connected from " + log::escaped(line.detail));
      co_return;
    case StreamLine::Kind::Disconnected:
      log::line("stream: the car's connection from " + log::escaped(line.detail) + " ended");
      co_return;
    case StreamLine::Kind::Alerts:
    case StreamLine::Kind::Errors:
      log::line(std::string("stream: the car's ") +
                (line.kind == StreamLine::Kind::Alerts ? "alerts: " : "errors: ") +
                log::escaped(line.detail.substr(0, 300)));
      co_return;
    case StreamLine::Kind::Other:
      co_return;
    case StreamLine::Kind::Data:
      break;
  }
  // Billed as sent, a resend too, whatever carwatch does with them.
  if (line.signals.is_object())
    _teslaApi->meter().countSignals(static_cast<std::int64_t>(line.signals.size()),
                                    Clock::wallNow());
  if (line.vin != _teslaApi->watchedVin()) {
    log::line("stream: a record of another car was left out");
    co_return;
  }
  // The car resends what was not acked, and delivers what it kept through an outage late: a
  // record no newer than one acted on has been told already, or would undo what a newer one said.
  if (line.createdAtMs > 0 ? line.createdAtMs <= _streamAppliedMs : line.resend) co_return;
  if (line.createdAtMs > 0) _streamAppliedMs = line.createdAtMs;
  _lastRecordAt = Clock::now();
  noteStreamState();
  if (_readingWithoutStream) {
    _readingWithoutStream = false;
    log::line(
        "The car's stream speaks again: no vehicle-data reads of carwatch's own while it does");
  }
  _streamState = withSignals(std::move(_streamState), line.signals);
  // A record comes only from a car that is awake: from a car held asleep it is the wake, told as
  // a state query that said "online" would tell it.
  if (!isAwake) co_await followSleepState(++_sleepReadingsAsked, "online");
  const Json reading = _streamState.reading;
  noteCarSays(reading, Clock::wallNow());
  // A vehicle-data read still on its way is older than this record.
  _driveReadingApplied = ++_driveReadingsAsked;
  co_await actOn(reading, Clock::now(), true);
  armStreamStandingEnd();
}

// The newest record's time, for `carwatch check`: written beside the rename that makes it whole,
// never synced to the disk (the note is advisory, and a sync could hold the loop up).
void TeslaService::noteStreamState() {
  if (!_stream || _stream->stateFile.empty()) return;
  if (_stateNotedAt && Clock::now() - *_stateNotedAt < std::chrono::minutes(1)) return;
  _stateNotedAt = Clock::now();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::wallNow().time_since_epoch());
  const std::string text = Json{{"last_record", seconds.count()}}.dump() + "\n";
  const std::string temporary = _stream->stateFile + ".tmp";
  std::error_code ec;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      log::line("stream: " + _stream->stateFile + " cannot be written");
      return;
    }
  }
  std::filesystem::rename(temporary, _stream->stateFile, ec);
  if (ec) log::line("stream: " + _stream->stateFile + " cannot be written (" + ec.message() + ")");
}

// Once per run of standing readings: at its end the live state is read again as a reading.
void TeslaService::armStreamStandingEnd() {
  if (!isDriving || !_standingSince || _standingEndArmedFor == _standingSince) return;
  _standingEndArmedFor = _standingSince;
  startOneShot(
      _ex, *_standingSince + standingEndsDrive - Clock::now(),
      [this, since = *_standingSince]() -> Task<> {
        // The drive is over, or a record broke the run (and armed the next one's).
        if (!isDriving || _standingSince != since) co_return;
        const Json reading = _streamState.reading;
        _driveReadingApplied = ++_driveReadingsAsked;
        co_await actOn(reading, Clock::now(), true);
      },
      "stream standing end");
}

bool TeslaService::mayRead() {
  if (!_stream) return true;
  if (_lastState != "online" || !_onlineSince) return false;
  const Clock::time_point since = std::max(*_onlineSince, _lastRecordAt.value_or(*_onlineSince));
  if (Clock::now() - since < _stream->silentFor) return false;
  if (!_readingWithoutStream) {
    _readingWithoutStream = true;
    log::line("The car's stream has been silent for " +
              std::to_string(wholeMinutes(Clock::now() - since)) +
              " min with the car online: reading the car as without it");
  }
  return true;
}

bool TeslaService::streamSampleDue(const WatcherVerdict& verdict, WallTime readAt,
                                   const Json& reading) {
  // The odometer of a parked car moves only with a drive's last distance, which the car sends
  // after the gear (once its interval has passed): the logbook takes it to that drive at once.
  const Json* miles = json::member(&reading, "vehicle_state", "odometer");
  const std::optional<double> odometer =
      miles && miles->is_number() ? std::optional(miles->get<double>()) : std::nullopt;
  const bool changed = !_lastStreamVerdict || verdict.driveEnded ||
                       verdict.driving != _lastStreamVerdict->driving ||
                       verdict.charging != _lastStreamVerdict->charging ||
                       (!verdict.driving && odometer != _lastStreamOdometer);
  if (!changed && _lastStreamKept && readAt - *_lastStreamKept < streamSampleSpacing) return false;
  _lastStreamKept = readAt;
  _lastStreamVerdict = verdict;
  _lastStreamOdometer = odometer;
  return true;
}

}  // namespace carwatch
