#include "logbook/LogTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "logbook/BatteryTexts.h"
#include "logbook/LogDecision.h"
#include "monitor/Notices.h"

namespace carwatch {
namespace {

std::string format(const char* pattern, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

std::string twoDigits(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

// "MM/DD HH:MM", local.
std::string stamp(WallTime t) {
  const LocalTime l = toLocal(t);
  return twoDigits(l.month) + "/" + twoDigits(l.day) + " " + twoDigits(l.hour) + ":" +
         twoDigits(l.minute);
}

std::string driveLine(const DriveRecord& d, WallTime now,
                      const std::optional<BatterySample>& latest) {
  std::optional<double> km = driveKm(d);
  if (!d.end && d.startKm && latest && latest->odometerKm && latest->time >= d.start)
    km = std::max(0.0, *latest->odometerKm - *d.startKm);
  std::string line = stamp(d.start) + " 운행 " + durationText(d.end.value_or(now) - d.start) + " " +
                     oneDecimal(km.value_or(0)) + "km " + levelText(d.startLevel) + "→";
  line += d.end ? levelText(d.endLevel) : " (진행 중)";
  // Seen only by the odometer between two readings: its times are bounds, not the drive's own.
  if (seenByDistanceOnly(d)) line += " (추정)";
  return line;
}

std::string chargeLine(const ChargeRecord& c, WallTime now, std::optional<double> price) {
  std::string line = stamp(c.start) + " 충전 " + durationText(c.end.value_or(now) - c.start) +
                     " " + oneDecimal(c.energyAddedKwh) + "kWh " + levelText(c.startLevel) + "→";
  line += c.end ? levelText(c.endLevel) : " (진행 중)";
  if (const auto cost = chargeCostNow(c, price); cost && price) line += " " + wonText(*cost);
  return line;
}

std::string csvNumber(std::optional<double> v, const char* pattern) {
  return v ? format(pattern, *v) : "";
}

std::string csvTime(std::optional<WallTime> t) { return t ? isoLocal(*t) : ""; }

std::string minutesColumn(WallTime start, std::optional<WallTime> end) {
  return end ? std::to_string(wholeMinutes(*end - start)) : "";
}

}  // namespace

std::string stampText(WallTime t) { return stamp(t); }

std::string durationText(Micros d) {
  const HoursMinutes hm = hoursAndMinutes(d);
  if (hm.hours == 0) return std::to_string(hm.minutes) + "분";
  return std::to_string(hm.hours) + "시간 " + std::to_string(hm.minutes) + "분";
}

std::string oneDecimal(double value) {
  std::string s = format("%.1f", value);
  return s == "-0.0" ? "0.0" : s;
}

std::string levelText(std::optional<double> level) {
  const auto whole = level ? json::wholeNumber(*level) : std::nullopt;
  if (!whole) return "?%";
  return std::to_string(*whole) + "%";
}

long long roundWon(double won) {
  // Snapped to a millionth of a won first, so that binary noise cannot move a half down.
  return std::llround(std::round(won * 1e6) / 1e6);
}

std::string wonText(double won) {
  const long long value = roundWon(won);
  std::string digits = std::to_string(value < 0 ? -value : value);
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return (value < 0 ? "-" : "") + digits + "원";
}

std::optional<double> driveKm(const DriveRecord& d) {
  if (!d.startKm || !d.endKm) return std::nullopt;
  return std::max(0.0, *d.endKm - *d.startKm);
}

std::optional<double> chargeCostNow(const ChargeRecord& c, std::optional<double> price) {
  if (c.costWon) return c.costWon;
  return chargeCost(c.energyAddedKwh, price);
}

std::string historyText(const LogEntries& entries, WallTime now,
                        const std::optional<BatterySample>& latest, std::optional<double> price) {
  struct Line {
    WallTime start;
    std::string text;
  };
  std::vector<Line> lines;
  for (const auto& d : entries.drives) lines.push_back({d.start, driveLine(d, now, latest)});
  for (const auto& c : entries.charges) lines.push_back({c.start, chargeLine(c, now, price)});
  if (lines.empty()) return std::string(logBookEmpty);
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.start > b.start; });
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < 10; ++i)
    text += (i ? "\r\n" : "") + lines[i].text;
  return text;
}

Month monthOf(WallTime now, int back) {
  const LocalTime l = toLocal(now);
  int year = l.year, month = l.month - back;
  while (month < 1) {
    month += 12;
    --year;
  }
  const int nextYear = month == 12 ? year + 1 : year;
  const int nextMonth = month == 12 ? 1 : month + 1;
  return {year, month, fromLocal(year, month, 1, 0, 0, 0), fromLocal(nextYear, nextMonth, 1, 0, 0, 0)};
}

std::string monthText(const Month& month, const LogEntries& entries, std::optional<double> price,
                      const std::optional<IdleLoss>& idle) {
  int drives = 0, estimated = 0, charges = 0;
  double km = 0, kwh = 0, cost = 0;
  Micros driving{0};
  for (const auto& d : entries.drives) {
    if (!d.end) continue;
    ++drives;
    km += driveKm(d).value_or(0);
    if (seenByDistanceOnly(d))
      ++estimated;
    else
      driving += *d.end - d.start;
  }
  for (const auto& c : entries.charges) {
    if (!c.end) continue;
    ++charges;
    kwh += c.energyAddedKwh;
    cost += chargeCostNow(c, price).value_or(0);
  }
  std::string text = std::to_string(month.year) + "년 " + std::to_string(month.month) + "월\r\n";
  text += "운행 " + std::to_string(drives) + "회 ";
  if (estimated > 0) text += "(추정 " + std::to_string(estimated) + "회 포함) ";
  text += oneDecimal(km) + "km " + durationText(driving) + "\r\n";
  text += "충전 " + std::to_string(charges) + "회 " + oneDecimal(kwh) + "kWh";
  if (price) text += " " + wonText(cost);
  text += "\r\n전비 " + (kwh > 0 ? oneDecimal(km / kwh) + "km/kWh" : std::string("-"));
  if (idle) text += "\r\n" + idleLossLine(*idle);
  return text;
}

std::string isoLocal(WallTime t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(buf) + zone;
}

std::string drivesCsv(const LogEntries& entries) {
  std::string csv =
      "start,end,minutes,start_odometer_km,end_odometer_km,distance_km,start_level,end_level,"
      "ended_by\r\n";
  for (auto it = entries.drives.rbegin(); it != entries.drives.rend(); ++it) {
    const DriveRecord& d = *it;
    csv += isoLocal(d.start) + "," + csvTime(d.end) + "," + minutesColumn(d.start, d.end) + "," +
           csvNumber(d.startKm, "%.3f") + "," + csvNumber(d.endKm, "%.3f") + "," +
           csvNumber(driveKm(d), "%.3f") + "," + csvNumber(d.startLevel, "%g") + "," +
           csvNumber(d.endLevel, "%g") + "," + d.endedBy + "\r\n";
  }
  return csv;
}

std::string chargesCsv(const LogEntries& entries, std::optional<double> price) {
  std::string csv =
      "start,end,minutes,start_level,end_level,energy_kwh,max_power_kw,fast_charger,cost_won\r\n";
  for (auto it = entries.charges.rbegin(); it != entries.charges.rend(); ++it) {
    const ChargeRecord& c = *it;
    const auto cost = chargeCostNow(c, price);
    csv += isoLocal(c.start) + "," + csvTime(c.end) + "," + minutesColumn(c.start, c.end) + "," +
           csvNumber(c.startLevel, "%g") + "," + csvNumber(c.endLevel, "%g") + "," +
           format("%.2f", c.energyAddedKwh) + "," + csvNumber(c.maxPowerKw, "%g") + "," +
           (c.fastCharger ? "true" : "false") + "," +
           (cost ? std::to_string(roundWon(*cost)) : "") + "\r\n";
  }
  return csv;
}

}  // namespace carwatch
