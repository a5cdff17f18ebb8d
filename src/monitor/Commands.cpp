// The chat commands: status report, wake-up, the 22:00 reminder and a manual start of battery
// protection. Only a text equal to a command as a whole acts; anything else gets no answer.

#include "monitor/Notices.h"
#include "monitor/TeslaService.h"

namespace carwatch {

Task<> TeslaService::onCommand(std::string text) {
  if (text == "상태") {
    StatusHead head;
    head.state = co_await _teslaApi->getVehicleData();
    // The timers and the flag as they stand when the state has arrived.
    head.waitTimer = timerStatus(batteryProtectWaitTimer.get());
    head.keepWakeupTimer = timerStatus(batteryKeepWakeupTimer.get());
    head.is12VMode = is12VMode;
    Json vehicleData;
    if (head.state == "online") vehicleData = co_await _teslaApi->getStatus();
    if (!vehicleData.is_null()) noteReading(vehicleData, Clock::wallNow());
    co_await _teleService->sendMessage(
        statusReport(head, vehicleData.is_null() ? nullptr : &vehicleData));
  } else if (text == "깨우기") {
    co_await _teleService->sendMessage(std::string(wakeupRequestedNotice));
    _lastWakeUpAt = Clock::now();
    co_await _teslaApi->awake();
  } else if (text == "알람") {
    co_await setAlarm();
  } else if (text == "방전방지시작") {
    co_await startBatteryProtect();
  } else {
    co_await onLogBookCommand(text);
  }
}

Task<> TeslaService::setAlarm() {
  const std::optional<Micros> wait = untilTenPm(Clock::wallNow());
  if (!wait) {
    co_await _teleService->sendMessage(std::string(alarmPassedNotice));
    co_return;
  }
  co_await _teleService->sendMessage(alarmConfirmation(*wait));
  // Armed for the wait computed before the send, so the reminder comes late by the send's time.
  startOneShot(
      _ex, *wait, [this] { return _teleService->sendMessage(std::string(alarmNotice)); },
      "22:00 reminder");
}

}  // namespace carwatch
