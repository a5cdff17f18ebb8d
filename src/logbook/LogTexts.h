#pragma once
// The logbook's texts, as pure functions of its rows: the chat answers of "기록", "이번달" and
// "지난달", the two CSV files of "내보내기", and the numbers in them. Times are local.

#include <optional>
#include <string>
#include <string_view>

#include "logbook/BatteryHealth.h"
#include "logbook/LogBook.h"
#include "logbook/LogRecords.h"
#include "platform/Clock.h"

namespace carwatch {

inline constexpr std::string_view logBookFailedNotice =
    "기록을 저장하지 못했습니다. 로그를 확인해 주세요.";
inline constexpr std::string_view logBookUnavailable = "기록을 사용할 수 없습니다.";
inline constexpr std::string_view logBookEmpty = "기록이 없습니다.";
inline constexpr std::string_view chartCaption = "최근 7일 배터리";
inline constexpr std::string_view pictureFailed = "그래프를 만들 수 없습니다.";

// "MM/DD HH:MM"
std::string stampText(WallTime t);
// "N분" below an hour, "H시간 M분" from an hour on; whole minutes, truncated.
std::string durationText(Micros d);
// One digit after the point: 12.3
std::string oneDecimal(double value);
// The integer part followed by "%"; "?%" when absent.
std::string levelText(std::optional<double> level);
// Rounded to the won (halves away from zero), "," between thousands, then "원": 12,345원
std::string wonText(double won);
// Rounded to the won, halves away from zero; a product such as 1.15 × 10 that lands a hair
// below the half still rounds up.
long long roundWon(double won);

// A drive's distance, when both odometer readings are known.
std::optional<double> driveKm(const DriveRecord& d);
// What a charge cost: as stored when it closed, or else at today's price.
std::optional<double> chargeCostNow(const ChargeRecord& c, std::optional<double> price);

// "기록": the newest 10 drives and charges, newest first, one line each. `latest` is the newest
// sample, for an open drive's distance so far; `now` for open entries' duration so far.
std::string historyText(const LogEntries& entries, WallTime now,
                        const std::optional<BatterySample>& latest, std::optional<double> price);

// A calendar month in the local time zone: [from, to).
struct Month {
  int year, month;
  WallTime from, to;
};
// The month of `now`, or with `back` 1 the one before.
Month monthOf(WallTime now, int back = 0);
// "이번달" / "지난달": the closed drives and charges that started in the month; with the idle
// loss of the spans that began in it, when there was one, a line "대기 소모 N%/일" last.
std::string monthText(const Month& month, const LogEntries& entries, std::optional<double> price,
                      const std::optional<IdleLoss>& idle = std::nullopt);

// ISO 8601 local time with its offset: 2026-12-15T09:30:00+09:00
std::string isoLocal(WallTime t);
// "내보내기": UTF-8, a header row, oldest first.
std::string drivesCsv(const LogEntries& entries);
std::string chargesCsv(const LogEntries& entries, std::optional<double> price);

}  // namespace carwatch
