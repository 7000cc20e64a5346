/*
 * Converts between system_clock time points and RFC 3339 text. Parsing checks the fixed-width date
 * and time fields with Digits and the calendar with DaysIn. It then reads an optional fraction and
 * a zone, turns the date into a day count with DaysFromCivil and shifts by the offset. Formatting
 * splits the count into days and seconds with floor division and maps days back to a date with
 * CivilFromDays, always writing UTC.
 */
#include "base/rfc3339.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/ascii.h"

namespace base {

// ---- RFC 3339 --------------------------------------------------------------

namespace {

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day is the last day of the year. For 1970-01-01:
  // y=1969, era 4, yoe 369, doy 306 and doe 135080, so 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Floor division puts negative day counts in the previous 400-year era. The same March-based
  // year is then inverted, and the year is moved back to January at the end.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads exactly n ASCII digits starting at pos. It returns false if the text is too short or any
// byte is not a digit. With n at most 4 here, v cannot overflow.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Error ParseRFC3339(std::string_view text, SysTime& out) {
  // The error text shows at most 64 bytes, with control and non-ASCII bytes replaced by '?'.
  auto bad = [&] {
    std::string shown(text.substr(0, 64));
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return Error::New("invalid RFC 3339 time \"" + shown + "\"");
  };
  int year, month, day, hour, minute, second;
  // At least 20 bytes are needed: the 19-byte date-time plus one zone byte. This also makes
  // text[19] below safe to read.
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second))
    return bad();
  // Month is checked before DaysIn, which indexes its table by month-1. Short-circuiting keeps
  // that index in range.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 || second > 59)
    return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (text[pos] == '.') {
    std::size_t start = ++pos;
    int used = 0;
    // Every digit is consumed but only the first nine are kept, and the value is then scaled to
    // nanoseconds. For example, ".5" gives 5 with used=1, times 10^8, which is 500000000.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (used < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; used < 9; ++used) nanos *= 10;
  }
  std::string_view zone = text.substr(pos);
  std::int64_t offset = 0;
  // Only an upper-case "Z" or an exact "+hh:mm" or "-hh:mm" is accepted. Anything else after the
  // seconds or fraction is refused, including an empty zone or extra trailing text.
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !Digits(zone, 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // The offset is subtracted to get UTC. For example, 12:00:00+05:30 gives an offset of 19800
    // seconds, so the result is 06:30:00Z.
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  std::int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  using Dur = SysTime::duration;
  using Ns = std::chrono::nanoseconds;
  // Stay well inside what the clock's 64-bit count can hold.
  constexpr std::int64_t kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration_cast<Ns>(Dur::max())).count() - 1;
  constexpr std::int64_t kMinSecs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration_cast<Ns>(Dur::min())).count() + 1;
  // The fraction is less than one second. So one second of margin on each side keeps secs plus
  // nanos inside the clock's range.
  if (secs > kMaxSecs || secs < kMinSecs) return Error::New("RFC 3339 time out of range");
  out = SysTime(std::chrono::duration_cast<Dur>(std::chrono::seconds(secs) + Ns(nanos)));
  return {};
}

std::string FormatRFC3339(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Truncating division leaves a negative remainder before 1970, so a second is borrowed to move
  // frac into [0, 1e9). For example, -1 ns gives secs -1 and frac 999999999.
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // The same floor step applies to the time of day. For example, secs -1 becomes day -1 with rem
  // 86399, which prints as 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out = buf;
  // The fraction is printed as nine digits and trailing zeros are dropped, so 500000000 becomes
  // ".5". A nonzero frac always leaves at least one digit, and a whole second prints no fraction
  // at all.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

}  // namespace base
