// date.cpp: the date parser behind date_parse and vorn_getdate.
#include "util/date.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "util/charclass.h"

namespace {

constexpr std::string_view kWeekdaysLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};
constexpr std::string_view kWeekdaysShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct ZoneName {
  std::string_view name;
  int minutes;  // added to the local time to give UTC
};

constexpr ZoneName kZones[] = {
    {"GMT", 0},     {"UT", 0},      {"UTC", 0},     {"WET", 0},     {"Z", 0},
    {"BST", -60},   {"WAT", 60},    {"AST", 240},   {"ADT", 180},   {"EST", 300},
    {"EDT", 240},   {"CST", 360},   {"CDT", 300},   {"MST", 420},   {"MDT", 360},
    {"PST", 480},   {"PDT", 420},   {"YST", 540},   {"YDT", 480},   {"HST", 600},
    {"HDT", 540},   {"CAT", 600},   {"AHST", 600},  {"NT", 660},    {"IDLW", 720},
    {"CET", -60},   {"MET", -60},   {"MEWT", -60},  {"FWT", -60},   {"MEST", -120},
    {"CEST", -120}, {"MESZ", -120}, {"FST", -120},  {"EET", -120},  {"WAST", -420},
    {"WADT", -480}, {"CCT", -480},  {"JST", -540},  {"EAST", -600}, {"EADT", -660},
    {"GST", -600},  {"NZT", -720},  {"NZST", -720}, {"NZDT", -780}, {"IDLE", -720},
    // Military single letters; J is not a zone.
    {"A", 60},      {"B", 120},     {"C", 180},     {"D", 240},     {"E", 300},
    {"F", 360},     {"G", 420},     {"H", 480},     {"I", 540},     {"K", 600},
    {"L", 660},     {"M", 720},     {"N", -60},     {"O", -120},    {"P", -180},
    {"Q", -240},    {"R", -300},    {"S", -360},    {"T", -420},    {"U", -480},
    {"V", -540},    {"W", -600},    {"X", -660},    {"Y", -720},
};

constexpr int kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr int kMaxParts = 6;
constexpr size_t kMaxWordLen = 12;  // this long or longer is never a date word
// Numbers are limited to what a 32-bit long holds; larger ones are refused
// rather than wrapped.
constexpr int64_t kMaxNumber = 2147483647;
constexpr int64_t kMaxTime32 = 4294967295;
constexpr int64_t kDaysToEpoch = 719528;  // makes 1970-01-01 day 0

int find_word(std::span<const std::string_view> names, std::string_view word) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (text_equal_nocase(names[i], word)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

const ZoneName *find_zone(std::string_view word) {
  for (const ZoneName &z : kZones) {
    if (text_equal_nocase(z.name, word)) {
      return &z;
    }
  }
  return nullptr;
}

// One clock field: two digits when the second character is a digit, else one.
bool take_clock_field(std::string_view *in, int *out) {
  if (in->empty() || !char_is_digit((*in)[0])) {
    return false;
  }
  int value = (*in)[0] - '0';
  size_t used = 1;
  if (in->size() > 1 && char_is_digit((*in)[1])) {
    value = value * 10 + ((*in)[1] - '0');
    used = 2;
  }
  in->remove_prefix(used);
  *out = value;
  return true;
}

bool take_char(std::string_view *in, char c) {
  if (in->empty() || (*in)[0] != c) {
    return false;
  }
  in->remove_prefix(1);
  return true;
}

// "hh:mm" or "hh:mm:ss". Seconds above 60 are not part of the clock: the
// clock then ends after the minutes, with seconds 0.
bool take_clock(std::string_view *in, int *hours, int *minutes, int *seconds) {
  std::string_view cur = *in;
  int hh, mm;
  if (!take_clock_field(&cur, &hh) || hh > 23 || !take_char(&cur, ':') ||
      !take_clock_field(&cur, &mm) || mm > 59) {
    return false;
  }
  int ss = 0;
  std::string_view rest = cur;
  int value;
  if (take_char(&rest, ':') && take_clock_field(&rest, &value) && value <= 60) {
    ss = value;
    cur = rest;
  }
  *in = cur;
  *hours = hh;
  *minutes = mm;
  *seconds = ss;
  return true;
}

// A run of decimal digits; fails when its value does not fit kMaxNumber.
bool take_number(std::string_view *in, int64_t *out, size_t *out_len) {
  int64_t value = 0;
  size_t len = 0;
  while (len < in->size() && char_is_digit((*in)[len])) {
    value = value * 10 + ((*in)[len] - '0');
    if (value > kMaxNumber) {
      return false;
    }
    ++len;
  }
  in->remove_prefix(len);
  *out = value;
  *out_len = len;
  return true;
}

struct DateFields {
  int weekday = -1;
  int month = -1;  // 1..12 once set; yyyymmdd may set an invalid 0
  int64_t day = -1;
  int64_t year = -1;
  int hours = -1;
  int minutes = -1;
  int seconds = -1;
  bool have_zone = false;
  int64_t zone_seconds = 0;  // added to the local time to give UTC
  bool tried_day = false;    // the last plain number was tried as a day
};

// A weekday, month or zone name. False when the word is none of these or
// names something already set.
bool take_word(DateFields *f, std::string_view word) {
  if (f->weekday < 0) {
    int i = -1;
    if (word.size() == 3) {
      i = find_word(kWeekdaysShort, word);
    } else if (word.size() >= 4) {
      i = find_word(kWeekdaysLong, word);
    }
    if (i >= 0) {
      f->weekday = i;
      return true;
    }
  }
  if (f->month < 0 && word.size() == 3) {
    int i = find_word(kMonths, word);
    if (i >= 0) {
      f->month = i + 1;
      return true;
    }
  }
  if (!f->have_zone && word.size() <= 4) {
    const ZoneName *z = find_zone(word);
    if (z) {
      f->have_zone = true;
      f->zone_seconds = int64_t{z->minutes} * 60;
      return true;
    }
  }
  return false;
}

// A number that is not a clock. `sign` is the character before it, or 0 at
// the start of the text.
bool take_plain_number(DateFields *f, int64_t value, size_t len, char sign) {
  if (!f->have_zone && len == 4 && value <= 1400 && (sign == '+' || sign == '-')) {
    const int64_t offset = ((value / 100) * 60 + value % 100) * 60;
    // A zone ahead of UTC is subtracted to reach UTC.
    f->zone_seconds = sign == '+' ? -offset : offset;
    f->have_zone = true;
    return true;
  }
  if (len == 8 && f->year < 0 && f->month < 0 && f->day < 0) {
    f->year = value / 10000;
    f->month = static_cast<int>((value / 100) % 100);
    f->day = value % 100;
    return true;
  }
  if (!f->tried_day) {
    if (f->day >= 0) {
      return false;
    }
    f->tried_day = true;
    if (value >= 1 && value <= 31) {
      f->day = value;
      return true;
    }
  }
  if (f->year >= 0) {
    return false;
  }
  if (value <= 70) {
    value += 2000;
  } else if (value <= 99) {
    value += 1900;
  }
  f->year = value;
  if (f->day < 0) {
    f->tried_day = false;  // so the next number is tried as the day again
  }
  return true;
}

}  // namespace

DateResult date_parse_core(const char *text, time_t *out) {
  if (!text || !out) {
    return DATE_RESULT_INVALID;
  }
  const std::string_view whole(text);
  std::string_view in = whole;
  DateFields f;
  for (int part = 0; part < kMaxParts && !in.empty(); ++part) {
    while (!in.empty() && !char_is_alpha(in[0]) && !char_is_digit(in[0])) {
      in.remove_prefix(1);
    }
    if (in.empty()) {
      break;
    }
    if (char_is_alpha(in[0])) {
      size_t len = 0;
      while (len < in.size() && len < kMaxWordLen && char_is_alpha(in[len])) {
        ++len;
      }
      if (len >= kMaxWordLen || !take_word(&f, in.substr(0, len))) {
        return DATE_RESULT_INVALID;
      }
      in.remove_prefix(len);
      continue;
    }
    if (f.hours < 0 && take_clock(&in, &f.hours, &f.minutes, &f.seconds)) {
      continue;
    }
    const size_t start = whole.size() - in.size();
    const char sign = start > 0 ? whole[start - 1] : '\0';
    int64_t value;
    size_t len;
    if (!take_number(&in, &value, &len) || !take_plain_number(&f, value, len, sign)) {
      return DATE_RESULT_INVALID;
    }
  }

  if (f.hours < 0) {
    f.hours = 0;
    f.minutes = 0;
    f.seconds = 0;
  }
  if (f.day < 0 || f.month < 0 || f.year < 0) {
    return DATE_RESULT_INVALID;
  }
  if (f.year < 1970) {
    *out = 0;
    return DATE_RESULT_TOO_EARLY;
  }
  if (f.year > 2105) {
    *out = static_cast<time_t>(-1);
    return DATE_RESULT_TOO_LATE;
  }
  // Day and month 0 can only come from yyyymmdd; they name no date.
  if (f.day < 1 || f.day > 31 || f.month < 1 || f.month > 12 || f.hours > 23 ||
      f.minutes > 59 || f.seconds > 60) {
    return DATE_RESULT_INVALID;
  }

  const int64_t y = f.month <= 2 ? f.year - 1 : f.year;
  const int64_t days = 365 * f.year + y / 4 - y / 100 + y / 400 +
                       kDaysBeforeMonth[f.month - 1] + f.day - kDaysToEpoch;
  int64_t t = ((days * 24 + f.hours) * 60 + f.minutes) * 60 + f.seconds;
  if (f.have_zone) {
    if (f.zone_seconds > 0 && t > kMaxTime32 - f.zone_seconds) {
      *out = static_cast<time_t>(-1);
      return DATE_RESULT_TOO_LATE;
    }
    t += f.zone_seconds;
  }
  *out = static_cast<time_t>(t);
  return DATE_RESULT_OK;
}

time_t date_parse(const char *text) {
  time_t t;
  if (date_parse_core(text, &t) != DATE_RESULT_OK) {
    return static_cast<time_t>(-1);
  }
  return t == static_cast<time_t>(-1) ? 0 : t;
}

VornCode date_to_utc_fields(time_t t, struct tm *out) {
  if (!out || !gmtime_r(&t, out)) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  return VORNE_OK;
}

extern "C" time_t vorn_getdate(const char *text, const time_t *unused) noexcept {
  (void)unused;
  return date_parse(text);
}

const char *date_weekday_abbrev(int tm_wday) {
  // The table starts on Monday.
  return tm_wday >= 0 && tm_wday <= 6 ? kWeekdaysShort[(tm_wday + 6) % 7].data() : "???";
}

const char *date_month_abbrev(int tm_mon) {
  return tm_mon >= 0 && tm_mon <= 11 ? kMonths[tm_mon].data() : "???";
}
