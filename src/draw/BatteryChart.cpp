#include "draw/BatteryChart.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include <cairo.h>
#include <sys/mman.h>

namespace carwatch {

namespace {

// A phone shows a photo across its width, about 1080 device pixels; at 1200 the labels keep the
// size they are drawn at. 3:2 leaves the level room to move.
constexpr int width = 1200;
constexpr int height = 800;
constexpr double plotLeft = 118, plotRight = width - 36, plotTop = 96, plotBottom = height - 128;
// Telegram shows a photo in a bubble about 0.7 of the screen wide: 32 pixels here come out near
// the size of the chat's own small print.
constexpr double textSize = 32;

// Samples further apart than this are not joined: carwatch or the car was away, and a straight
// line would invent the level in between. A night parked asleep (no readings, hardly any drain)
// stays joined.
constexpr auto longestJoinedGap = std::chrono::hours(24);
// A drive of a few minutes still shows as a band.
constexpr double thinnestBand = 3;

struct Rgb {
  double r, g, b;
};
constexpr Rgb ink{0.20, 0.22, 0.26};
constexpr Rgb grid{0.88, 0.89, 0.91};
constexpr Rgb midnight{0.72, 0.74, 0.78};
constexpr Rgb levelLine{0.09, 0.36, 0.71};
constexpr Rgb driveBand{0.96, 0.62, 0.14};
constexpr Rgb chargeBand{0.16, 0.66, 0.33};
constexpr double bandAlpha = 0.38;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// The picture's pixels, mapped for the one drawing and unmapped after it; a mapping that fails
// is no picture, not an exception.
class Pixels {
 public:
  explicit Pixels(std::size_t size) : _size(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    _data = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~Pixels() {
    if (_data) munmap(_data, _size);
  }
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  unsigned char* data() const { return _data; }

 private:
  std::size_t _size;
  unsigned char* _data;
};
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

void setColour(cairo_t* cr, Rgb c, double alpha = 1) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

struct Span {
  WallTime from, to;
  double x(WallTime t) const {
    const double part = std::chrono::duration<double>(t - from).count() /
                        std::chrono::duration<double>(to - from).count();
    return plotLeft + part * (plotRight - plotLeft);
  }
};

double y(double level) {
  return plotBottom - std::clamp(level, 0.0, 100.0) / 100 * (plotBottom - plotTop);
}

// Text with its left edge at `x` (align 0), centre (0.5) or right edge (1), baseline at `y`.
void text(cairo_t* cr, const char* s, double x, double y, double align = 0) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s, &e);
  cairo_move_to(cr, x - align * e.x_advance, y);
  cairo_show_text(cr, s);
}

// A legend along the top of a picture: each entry a mark drawn at x() and its name after it.
class LegendRow {
 public:
  static constexpr double base = plotTop - 34;  // the names' baseline
  explicit LegendRow(cairo_t* cr) : _cr(cr) { cairo_set_font_size(cr, textSize); }
  double x() const { return _x; }
  // The entry's name after its mark; the next entry begins after a gap.
  void name(const char* s) {
    setColour(_cr, ink);
    cairo_text_extents_t e;
    cairo_text_extents(_cr, s, &e);
    text(_cr, s, _x + 46, base);
    _x += 46 + e.x_advance + 40;
  }

 private:
  cairo_t* _cr;
  double _x = plotLeft;
};

// A drive or a charge, clipped to the span; an open one reaches its end.
void band(cairo_t* cr, const Span& span, WallTime start, std::optional<WallTime> end, Rgb colour) {
  const WallTime a = std::max(start, span.from);
  const WallTime b = std::min(end.value_or(span.to), span.to);
  if (b < a || (end && *end < start)) return;
  double x0 = span.x(a), x1 = span.x(b);
  if (x1 - x0 < thinnestBand) {
    const double mid = (x0 + x1) / 2;
    x0 = std::max(plotLeft, mid - thinnestBand / 2);
    x1 = std::min(plotRight, x0 + thinnestBand);
  }
  setColour(cr, colour, bandAlpha);
  cairo_rectangle(cr, x0, plotTop, x1 - x0, plotBottom - plotTop);
  cairo_fill(cr);
}

// Minutes between time labels on a span short enough to show them (at most about eight labels),
// 0 on a longer one.
int timeLabelStep(const Span& span) {
  const double minutes = std::chrono::duration<double>(span.to - span.from).count() / 60;
  for (const int step : {15, 30, 60, 120, 180, 240, 360})
    if (minutes / step <= 8.5) return step;
  return 0;
}

// A tick and "HH:MM" at each local time that is a multiple of `step` minutes.
void drawTimes(cairo_t* cr, const Span& span, int step) {
  const LocalTime first = toLocal(span.from);
  for (int m = (first.hour * 60 + first.minute) / step * step;; m += step) {
    // mktime carries the minutes past the hour, and the hours past midnight, into the next.
    const WallTime t = fromLocal(first.year, first.month, first.day, 0, m, 0);
    if (t > span.to) break;
    if (t < span.from) continue;
    setColour(cr, midnight);
    cairo_move_to(cr, span.x(t), plotBottom);
    cairo_line_to(cr, span.x(t), plotBottom + 8);
    cairo_stroke(cr);
    char label[8];
    const LocalTime l = toLocal(t);
    std::snprintf(label, sizeof label, "%02d:%02d", l.hour, l.minute);
    cairo_text_extents_t e;
    cairo_text_extents(cr, label, &e);
    if (span.x(t) + e.x_advance / 2 > width - 4) continue;  // it would run off the picture
    setColour(cr, ink);
    text(cr, label, span.x(t), plotBottom + 12 + textSize * 1.2, 0.5);
  }
}

// Midnight lines with each day's weekday and date under its middle, the level's lines every 20 %.
void drawGrid(cairo_t* cr, const Span& span, const Lettering& lettering) {
  static constexpr std::array<const char*, 7> weekdays = {"Sun", "Mon", "Tue", "Wed",
                                                          "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 7> weekdaysKo = {"일", "월", "화", "수",
                                                            "목", "금", "토"};
  cairo_set_line_width(cr, 2);
  cairo_set_font_size(cr, textSize);
  for (int level = 0; level <= 100; level += 20) {
    setColour(cr, grid);
    cairo_move_to(cr, plotLeft, y(level));
    cairo_line_to(cr, plotRight, y(level));
    cairo_stroke(cr);
    setColour(cr, ink);
    char label[8];
    std::snprintf(label, sizeof label, "%d%%", level);
    text(cr, label, plotLeft - 12, y(level) + textSize * 0.35, 1);
  }

  // A span of a day or two (an owner's first days) also gets its times, under the ticks; the days'
  // names then go one row lower, on one line.
  const int timeStep = timeLabelStep(span);
  if (timeStep > 0) drawTimes(cr, span, timeStep);
  const double dayRow = plotBottom + 12 + textSize * (timeStep > 0 ? 2.45 : 1.2);

  const LocalTime first = toLocal(span.from);
  for (int i = 0;; ++i) {
    // mktime carries a day past the month's end into the next month.
    const WallTime day = fromLocal(first.year, first.month, first.day + i, 0, 0, 0);
    const WallTime next = fromLocal(first.year, first.month, first.day + i + 1, 0, 0, 0);
    if (day >= span.to || next <= day) break;
    setColour(cr, midnight);
    if (day > span.from) {
      cairo_move_to(cr, span.x(day), plotTop);
      cairo_line_to(cr, span.x(day), plotBottom + 12);
    }
    if (const WallTime noon = day + (next - day) / 2;
        timeStep == 0 && noon > span.from && noon < span.to) {
      cairo_move_to(cr, span.x(noon), plotBottom);
      cairo_line_to(cr, span.x(noon), plotBottom + 8);
    }
    cairo_stroke(cr);
    const double x0 = span.x(std::max(day, span.from)), x1 = span.x(std::min(next, span.to));
    const LocalTime d = toLocal(day);
    const auto weekday = std::chrono::weekday(std::chrono::sys_days(
        std::chrono::year(d.year) / std::chrono::month(d.month) / std::chrono::day(d.day)));
    char date[32];
    setColour(cr, ink);
    if (lettering.korean) {
      // One line, as Korean calendars write it: "12/9 (수)"; a day too little of which shows
      // to carry its name goes without.
      std::snprintf(date, sizeof date, "%d/%d (%s)", d.month, d.day,
                    weekdaysKo[weekday.c_encoding()]);
      cairo_text_extents_t extents;
      cairo_text_extents(cr, date, &extents);
      // A week's whole day is a little narrower than a two-digit date: such a name is set a
      // little smaller rather than left out.
      const double fit = (x1 - x0 - 6) / extents.x_advance;
      if (fit < 0.85) continue;
      if (fit < 1) cairo_set_font_size(cr, textSize * fit);
      text(cr, date, (x0 + x1) / 2, dayRow, 0.5);
      if (fit < 1) cairo_set_font_size(cr, textSize);
      continue;
    }
    if (x1 - x0 < 90) continue;  // too little of the day shows to carry its name
    if (timeStep > 0) {
      std::snprintf(date, sizeof date, "%s %d/%d", weekdays[weekday.c_encoding()], d.month, d.day);
      text(cr, date, (x0 + x1) / 2, dayRow, 0.5);
      continue;
    }
    std::snprintf(date, sizeof date, "%d/%d", d.month, d.day);
    text(cr, weekdays[weekday.c_encoding()], (x0 + x1) / 2, plotBottom + 12 + textSize * 1.2, 0.5);
    text(cr, date, (x0 + x1) / 2, plotBottom + 12 + textSize * 2.45, 0.5);
  }
}

// The samples the line goes through, in time order: those inside the span and the nearest on
// either side (the clip cuts the line at the edges), and of those falling in one pixel column
// only the first, lowest, highest and last, which draw the same line as all of them would. A week
// of readings every minute then costs no more to draw than a few thousand points.
std::vector<const LevelSample*> linePoints(const Span& span,
                                           const std::vector<LevelSample>& samples) {
  std::vector<const LevelSample*> kept;
  const LevelSample* before = nullptr;
  const LevelSample* after = nullptr;
  for (const auto& s : samples) {
    if (!std::isfinite(s.level)) continue;
    if (s.time < span.from) {
      if (!before || s.time >= before->time) before = &s;
    } else if (s.time > span.to) {
      if (!after || s.time < after->time) after = &s;
    } else {
      kept.push_back(&s);
    }
  }
  if (before) kept.push_back(before);
  if (after) kept.push_back(after);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->time < b->time; });

  std::vector<const LevelSample*> points;
  for (std::size_t first = 0; first < kept.size();) {
    const double column = std::floor(span.x(kept[first]->time));
    std::size_t last = first, low = first, high = first;
    while (last + 1 < kept.size() && std::floor(span.x(kept[last + 1]->time)) == column) {
      ++last;
      if (kept[last]->level < kept[low]->level) low = last;
      if (kept[last]->level > kept[high]->level) high = last;
    }
    std::array<std::size_t, 4> picked = {first, low, high, last};
    std::sort(picked.begin(), picked.end());
    for (std::size_t i = 0; i < picked.size(); ++i)
      if (i == 0 || picked[i] != picked[i - 1]) points.push_back(kept[picked[i]]);
    first = last + 1;
  }
  return points;
}

// The level as runs of joined samples, each filled lightly beneath and stroked; a lone sample is
// a dot. Runs further apart than `longestJoinedGap` are bridged by a faint dashed line: no
// readings came in between, and the line says so instead of inventing the level.
void drawLevel(cairo_t* cr, const Span& span, const std::vector<LevelSample>& samples,
               const Lettering& lettering) {
  const std::vector<const LevelSample*> kept = linePoints(span, samples);
  cairo_save(cr);
  cairo_rectangle(cr, plotLeft, plotTop, plotRight - plotLeft, plotBottom - plotTop);
  cairo_clip(cr);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (std::size_t first = 0; first < kept.size();) {
    std::size_t last = first;
    while (last + 1 < kept.size() && kept[last + 1]->time - kept[last]->time <= longestJoinedGap)
      ++last;
    if (first == last) {
      setColour(cr, levelLine);
      cairo_arc(cr, span.x(kept[first]->time), y(kept[first]->level), 4.5, 0, 2 * M_PI);
      cairo_fill(cr);
    } else {
      for (std::size_t i = first; i <= last; ++i)
        cairo_line_to(cr, span.x(kept[i]->time), y(kept[i]->level));
      cairo_path_t* line = cairo_copy_path(cr);
      cairo_line_to(cr, span.x(kept[last]->time), plotBottom);
      cairo_line_to(cr, span.x(kept[first]->time), plotBottom);
      cairo_close_path(cr);
      setColour(cr, levelLine, 0.08);
      cairo_fill(cr);
      cairo_append_path(cr, line);
      cairo_path_destroy(line);
      setColour(cr, levelLine);
      cairo_set_line_width(cr, 4.5);
      cairo_stroke(cr);
    }
    if (last + 1 < kept.size()) {
      static constexpr double dashes[] = {10, 10};
      cairo_set_dash(cr, dashes, 2, 0);
      cairo_set_line_width(cr, 3);
      setColour(cr, levelLine, 0.45);
      cairo_move_to(cr, span.x(kept[last]->time), y(kept[last]->level));
      cairo_line_to(cr, span.x(kept[last + 1]->time), y(kept[last + 1]->level));
      cairo_stroke(cr);
      cairo_set_dash(cr, nullptr, 0, 0);
    }
    first = last + 1;
  }
  cairo_restore(cr);

  // The latest level inside the span, in bold at the right end of the legend's row, above the
  // line's end: beside its point it would cover the line or a band (a charge going on reaches
  // the right edge) just where the owner looks.
  const auto latest = std::find_if(kept.rbegin(), kept.rend(), [&](const auto* s) {
    return s->time >= span.from && s->time <= span.to;
  });
  if (latest == kept.rend()) return;
  char label[16];
  std::snprintf(label, sizeof label, "%.0f%%", std::clamp((*latest)->level, 0.0, 100.0));
  cairo_select_font_face(cr, lettering.family.c_str(), CAIRO_FONT_SLANT_NORMAL,
                         CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, textSize);
  setColour(cr, levelLine);
  text(cr, label, plotRight, LegendRow::base, 1);
  cairo_select_font_face(cr, lettering.family.c_str(), CAIRO_FONT_SLANT_NORMAL,
                         CAIRO_FONT_WEIGHT_NORMAL);
}

void drawLegend(cairo_t* cr, const Lettering& lettering) {
  LegendRow row(cr);
  setColour(cr, levelLine);
  cairo_set_line_width(cr, 5);
  cairo_move_to(cr, row.x(), LegendRow::base - 9);
  cairo_line_to(cr, row.x() + 36, LegendRow::base - 9);
  cairo_stroke(cr);
  row.name(lettering.korean ? "배터리" : "Battery");
  for (const auto& [colour, name] : {std::pair{driveBand, lettering.korean ? "운행" : "Drive"},
                                     std::pair{chargeBand, lettering.korean ? "충전" : "Charge"}}) {
    setColour(cr, colour, bandAlpha);
    cairo_rectangle(cr, row.x(), LegendRow::base - 26, 40, 30);
    cairo_fill(cr);
    row.name(name);
  }
}

cairo_status_t append(void* out, const unsigned char* data, unsigned int length) {
  try {
    static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  } catch (...) {
    return CAIRO_STATUS_WRITE_ERROR;
  }
}


// A white picture of width × height to draw on. Opaque pixels: the PNG carries no alpha
// channel, a quarter less to compress.
class Canvas {
 public:
  Canvas() : _pixels(static_cast<std::size_t>(stride()) * height) {
    if (!_pixels.data()) return;
    _surface.reset(cairo_image_surface_create_for_data(_pixels.data(), CAIRO_FORMAT_RGB24, width,
                                                       height, stride()));
    _context.reset(cairo_create(_surface.get()));
    if (cairo_status(_context.get()) != CAIRO_STATUS_SUCCESS) {
      _context.reset();
      return;
    }
    cairo_set_source_rgb(_context.get(), 1, 1, 1);
    cairo_paint(_context.get());
  }

  // Null when the picture could not be begun.
  cairo_t* cr() const { return _context.get(); }

  // Frames the plot and writes the picture out; nothing when any drawing step failed.
  std::optional<std::string> framedPng() const {
    cairo_t* cr = _context.get();
    setColour(cr, midnight);
    cairo_set_line_width(cr, 2);
    cairo_rectangle(cr, plotLeft, plotTop, plotRight - plotLeft, plotBottom - plotTop);
    cairo_stroke(cr);

    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    cairo_surface_flush(_surface.get());
    std::string png;
    if (cairo_surface_write_to_png_stream(_surface.get(), &append, &png) != CAIRO_STATUS_SUCCESS)
      return std::nullopt;
    return png;
  }

 private:
  static int stride() { return cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width); }

  // In this order, so the context goes before the surface and the surface before its pixels.
  Pixels _pixels;
  Surface _surface{nullptr, &cairo_surface_destroy};
  Context _context{nullptr, &cairo_destroy};
};

}  // namespace

std::optional<std::string> batteryChartPng(const std::vector<LevelSample>& samples,
                                           const std::vector<Stretch>& drives,
                                           const std::vector<Stretch>& charges, WallTime from,
                                           WallTime to, const Lettering& lettering) {
  if (to <= from) return std::nullopt;
  const Span span{from, to};
  const Canvas canvas;
  cairo_t* cr = canvas.cr();
  if (!cr) return std::nullopt;
  cairo_select_font_face(cr, lettering.family.c_str(), CAIRO_FONT_SLANT_NORMAL,
                         CAIRO_FONT_WEIGHT_NORMAL);
  drawGrid(cr, span, lettering);
  for (const auto& d : drives) band(cr, span, d.start, d.end, driveBand);
  for (const auto& c : charges) band(cr, span, c.start, c.end, chargeBand);
  drawLevel(cr, span, samples, lettering);
  drawLegend(cr, lettering);
  return canvas.framedPng();
}

}  // namespace carwatch

// ---- The capacity estimates ---------------------------------------------------------------------

namespace carwatch {
namespace {

constexpr Rgb estimateDot{0.09, 0.36, 0.71};
constexpr Rgb leftOutRing{0.80, 0.33, 0.20};
constexpr Rgb medianLine{0.16, 0.56, 0.30};

// The kWh axis: from `low` to `high` in steps of `step`, chosen so that four to eight lines show.
struct KwhAxis {
  double low, high, step;
  double y(double kwh) const {
    return plotBottom - (std::clamp(kwh, low, high) - low) / (high - low) * (plotBottom - plotTop);
  }
};

KwhAxis kwhAxis(const std::vector<CapacityPoint>& estimates) {
  double low = estimates.front().kwh, high = low;
  for (const auto& e : estimates) {
    low = std::min({low, e.kwh, e.median});
    high = std::max({high, e.kwh, e.median});
  }
  // A few kWh of room at least, so that one estimate or a steady battery still reads as a level.
  const double room = std::max(2.0, (high - low) * 0.15);
  low -= room;
  high += room;
  double step = 1;
  for (const double s : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0}) {
    step = s;
    if ((high - low) / s <= 7) break;
  }
  low = std::max(0.0, std::floor(low / step) * step);
  high = std::ceil(high / step) * step;
  return {low, high, step};
}

void drawCapacityGrid(cairo_t* cr, const Span& span, const KwhAxis& axis) {
  cairo_set_line_width(cr, 2);
  cairo_set_font_size(cr, textSize);
  for (double kwh = axis.low; kwh <= axis.high + axis.step / 2; kwh += axis.step) {
    setColour(cr, grid);
    cairo_move_to(cr, plotLeft, axis.y(kwh));
    cairo_line_to(cr, plotRight, axis.y(kwh));
    cairo_stroke(cr);
    setColour(cr, ink);
    char label[16];
    std::snprintf(label, sizeof label, "%g", kwh);
    text(cr, label, plotLeft - 12, axis.y(kwh) + textSize * 0.35, 1);
  }
  // One label per date: five evenly along a span on which they fall more than a day apart (the
  // year with them once it spans most of one), else one under each date's noon, so that no date
  // is written twice.
  const bool long_ = span.to - span.from > std::chrono::days(300);
  std::vector<WallTime> ticks;
  if ((span.to - span.from) / 6 > std::chrono::days(1)) {
    for (int i = 0; i <= 4; ++i) ticks.push_back(span.from + (span.to - span.from) * (i + 1) / 6);
  } else {
    // The days apart by their midnights, as on the week's picture.
    const LocalTime first = toLocal(span.from);
    for (int i = 0;; ++i) {
      // mktime carries a day past the month's end into the next month.
      const WallTime midnight = fromLocal(first.year, first.month, first.day + i, 0, 0, 0);
      const WallTime noon = fromLocal(first.year, first.month, first.day + i, 12, 0, 0);
      if (midnight > span.to) break;
      if (midnight > span.from) {
        setColour(cr, grid);
        cairo_move_to(cr, span.x(midnight), plotTop);
        cairo_line_to(cr, span.x(midnight), plotBottom);
        cairo_stroke(cr);
      }
      if (noon >= span.from && noon <= span.to) ticks.push_back(noon);
    }
  }
  for (const WallTime t : ticks) {
    const LocalTime l = toLocal(t);
    char label[24];
    if (long_)
      std::snprintf(label, sizeof label, "%d/%d", l.year, l.month);
    else
      std::snprintf(label, sizeof label, "%d/%d", l.month, l.day);
    setColour(cr, midnight);
    cairo_move_to(cr, span.x(t), plotBottom);
    cairo_line_to(cr, span.x(t), plotBottom + 10);
    cairo_stroke(cr);
    setColour(cr, ink);
    text(cr, label, span.x(t), plotBottom + 12 + textSize * 1.2, 0.5);
  }
  cairo_set_font_size(cr, textSize * 0.8);
  text(cr, "kWh", plotLeft - 12, plotBottom + 12 + textSize * 1.2, 1);
  cairo_set_font_size(cr, textSize);
}

void drawCapacityLegend(cairo_t* cr, const Lettering& lettering) {
  LegendRow row(cr);
  const double middle = LegendRow::base - 10;
  setColour(cr, estimateDot);
  cairo_arc(cr, row.x() + 18, middle, 8, 0, 2 * M_PI);
  cairo_fill(cr);
  row.name(lettering.korean ? "추정 용량" : "Estimate");
  setColour(cr, leftOutRing);
  cairo_set_line_width(cr, 3);
  cairo_new_path(cr);  // the label's text leaves a current point the ring would join
  cairo_arc(cr, row.x() + 18, middle, 8, 0, 2 * M_PI);
  cairo_stroke(cr);
  row.name(lettering.korean ? "중앙값에서 제외" : "Left out");
  setColour(cr, medianLine);
  cairo_set_line_width(cr, 5);
  cairo_move_to(cr, row.x(), middle);
  cairo_line_to(cr, row.x() + 36, middle);
  cairo_stroke(cr);
  row.name(lettering.korean ? "중앙값" : "Median");
}

}  // namespace

std::optional<std::string> capacityChartPng(const std::vector<CapacityPoint>& estimates,
                                            const Lettering& lettering) {
  if (estimates.empty()) return std::nullopt;
  WallTime first = estimates.front().time, last = first;
  for (const auto& e : estimates) {
    if (!std::isfinite(e.kwh) || !std::isfinite(e.median)) return std::nullopt;
    first = std::min(first, e.time);
    last = std::max(last, e.time);
  }
  // A margin on either side keeps the first and last dots off the frame; a day at least.
  const Micros margin = std::max<Micros>(std::chrono::days(1), (last - first) / 20);
  const Span span{first - margin, last + margin};
  const KwhAxis axis = kwhAxis(estimates);

  const Canvas canvas;
  cairo_t* cr = canvas.cr();
  if (!cr) return std::nullopt;
  cairo_select_font_face(cr, lettering.family.c_str(), CAIRO_FONT_SLANT_NORMAL,
                         CAIRO_FONT_WEIGHT_NORMAL);
  drawCapacityGrid(cr, span, axis);

  // The median as steps: it holds from one charge to the next.
  cairo_save(cr);
  cairo_rectangle(cr, plotLeft, plotTop, plotRight - plotLeft, plotBottom - plotTop);
  cairo_clip(cr);
  setColour(cr, medianLine);
  cairo_set_line_width(cr, 4.5);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (std::size_t i = 0; i < estimates.size(); ++i) {
    const double x = span.x(estimates[i].time), y = axis.y(estimates[i].median);
    if (i == 0) cairo_move_to(cr, x, y);
    else cairo_line_to(cr, x, y);
    const WallTime until = i + 1 < estimates.size() ? estimates[i + 1].time : last;
    cairo_line_to(cr, span.x(until), y);
  }
  cairo_stroke(cr);
  for (const auto& e : estimates) {
    const double x = span.x(e.time), y = axis.y(e.kwh);
    if (e.leftOut) {
      setColour(cr, leftOutRing);
      cairo_set_line_width(cr, 3);
      cairo_arc(cr, x, y, 8, 0, 2 * M_PI);
      cairo_stroke(cr);
    } else {
      setColour(cr, estimateDot);
      cairo_arc(cr, x, y, 8, 0, 2 * M_PI);
      cairo_fill(cr);
    }
  }
  cairo_restore(cr);

  drawCapacityLegend(cr, lettering);
  return canvas.framedPng();
}

}  // namespace carwatch
