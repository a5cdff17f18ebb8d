// The sleep and wake watcher: follows the car into and out of deep sleep ("offline"), tells the
// owner, opens the drive checks on a wake and starts battery protection on a fall.

#include <utility>

#include "monitor/Notices.h"
#include "monitor/TeslaService.h"
#include "platform/Log.h"

namespace carwatch {

Task<> TeslaService::checkSleepState() {
  const std::uint64_t asked = ++_sleepReadingsAsked;
  const std::string state = co_await _teslaApi->getVehicleData();
  log::line(log::escaped(state));
  // A failed query says nothing of the car; the newest answer wins over a slower older one.
  if (!state.empty() && asked >= _sleepReadingApplied) _lastState = state;
  // Decided as the answer comes, so that overlapping ticks tell an outage once; told after the
  // transition's own notice.
  Alerted<HealthAlertState> health =
      healthAlert(_alerts, !state.empty(), Clock::now(), _healthAlertState);
  _healthAlertState = health.next;
  co_await followSleepState(asked, state);
  if (health.text) co_await _teleService->sendMessage(std::move(*health.text));
}

Task<> TeslaService::followSleepState(std::uint64_t asked, std::string state) {
  // A failed query tells nothing about the car: taking it for a wake would announce a wake and
  // then a second fall, and run battery protection again on a sleeping car.
  if (state.empty()) co_return;
  // Ticks overlap, so a slow answer can arrive after a newer one has been acted on; acting on it
  // would undo what the newer one showed.
  if (asked < _sleepReadingApplied) co_return;
  _sleepReadingApplied = asked;
  const std::string before = std::exchange(_stateActedOn, state);

  // Ticks come every 10 seconds whatever the previous one is doing, and a transition waits for
  // its notice and for the protection start, while `isAwake` still holds the old value. A tick
  // that arrives meanwhile would see the same transition again and send a second notice and
  // start a second protection sequence, so it ends here after logging its reading. The readings
  // that follow the transition are judged against the state it leaves.
  if (_sleepTransitionBusy) co_return;
  const SleepTransition transition = sleepTransition(isAwake, state);
  if (transition == SleepTransition::None) {
    if (risesFromLightSleep(isAwake, before, state) && isDriveCheckPaused && !is12VMode) {
      log::line("online after asleep: the drive and charge window opens");
      openWindowAtWake();
    }
    co_return;
  }
  _sleepTransitionBusy = true;
  const ClearOnExit busy(_sleepTransitionBusy);

  if (transition == SleepTransition::Fall) {
    log::line(log::escaped(fallLogLine(state)));
    sleepTime = Clock::wallNow();
    const auto awakeFor =
        wakeTime ? std::optional<Micros>(*sleepTime - *wakeTime) : std::nullopt;
    co_await _teleService->sendMessage(fallNotice(state, awakeFor));
    co_await startBatteryProtect();
    isAwake = false;
    co_return;
  }

  log::line(log::escaped(wakeLogLine(state)));
  std::optional<Micros> sleptFor;
  if (sleepTime) {
    wakeTime = Clock::wallNow();
    sleptFor = *wakeTime - *sleepTime;
  }
  co_await _teleService->sendMessage(wakeNotice(state, sleptFor));
  if (!is12VMode) openWindowAtWake();
  isAwake = true;
}

void TeslaService::openWindowAtWake() {
  isDriveCheckPaused = false;
  if (_road.readOnWindowOpen) openWindowNow();
}

}  // namespace carwatch
