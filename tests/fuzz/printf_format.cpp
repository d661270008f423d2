// printf_format.cpp: fuzzes format text. The first input byte picks which
// arguments are passed (ints, strings or doubles, 128 of them), the second
// the size of a bounded buffer; the rest is the format. The engine's own
// parser decides whether the format reads only the kind of argument passed;
// other formats are still run when the engine refuses them (it then fetches
// nothing). Checked: the bounded buffer is never written past its maximum and
// is NUL-terminated after the returned count; the bounded text is a prefix of
// the growing buffer's; the count matches what was appended; a refused format
// prints nothing; and "N$" positions parse as their digits say.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "util/growbuf.h"
#include "util/printf.h"
#include "vorn/vorn.h"

namespace {

constexpr size_t kNumArgs = kFormatMaxArgs;
constexpr size_t kGrowCap = 1 << 16;
constexpr size_t kCanary = 16;

const int kIntValues[] = {0, 1, -1, 42, -42, 7, 255, INT_MAX, INT_MIN, 100, -100, 65536, 3, 12};
// String literals live in read-only memory: a store through %n would crash.
const char *const kTextValues[] = {"", "a", "hello", "%d%s", nullptr, "say \"x\"", "0123456789"};
const double kDoubleValues[] = {0.0,   -0.0,       1.0,     -1.5,    3.14159,  1e-300,
                                1e300, -1e300,     DBL_MAX, DBL_MIN, INFINITY, -INFINITY,
                                NAN,   123456.789, 1e15,    0.1};

template <typename T, size_t N>
struct Args {
  T v[kNumArgs];
  explicit Args(const T (&pool)[N]) {
    for (size_t i = 0; i < kNumArgs; ++i) {
      v[i] = pool[i % N];
    }
  }
};

int grow_vprintf(GrowBuffer *buf, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_to_growbuf(buf, format, args);
  va_end(args);
  return n;
}

template <typename T, size_t... I>
int run_bounded(char *buf, size_t maximum, const char *format, const T *v,
                std::index_sequence<I...>) {
  return vorn_snprintf(buf, maximum, format, v[I]...);
}

template <typename T, size_t... I>
int run_grow(GrowBuffer *buf, const char *format, const T *v, std::index_sequence<I...>) {
  return grow_vprintf(buf, format, v[I]...);
}

// Whether every argument the format reads has type `want`; false also when
// the engine refuses the format (*refused is then set).
bool reads_only(const char *format, FormatArgType want, bool *refused) {
  std::string_view cursor(format);
  FormatArgTypes types{};
  int next_index = 0;
  *refused = false;
  while (!cursor.empty()) {
    size_t percent = cursor.find('%');
    if (percent == std::string_view::npos) {
      break;
    }
    cursor.remove_prefix(percent + 1);
    if (!cursor.empty() && cursor.front() == '%') {
      cursor.remove_prefix(1);
      continue;
    }
    FormatConversion conv{};
    size_t before = cursor.size();
    if (!format_parse_conversion(&cursor, &next_index, &types, &conv)) {
      *refused = true;
      return false;
    }
    if (cursor.size() >= before && conv.kind != FormatKind::kIncomplete) {
      __builtin_trap();  // a complete conversion consumed nothing
    }
  }
  for (int i = 0; i < types.max_index; ++i) {
    FormatArgType t = types.used[i] ? types.type[i] : FormatArgType::kNone;
    // Unknown conversions and skipped indexes are read as a pointer.
    if (t == FormatArgType::kNone && want == FormatArgType::kPointer) {
      continue;
    }
    if (t != want) {
      return false;
    }
  }
  return true;
}

template <typename T>
void check_format(const char *format, size_t maximum, const T *v, bool refused) {
  char buf[256 + kCanary];
  std::memset(buf, 0x5a, sizeof buf);
  int n = run_bounded(buf, maximum, format, v, std::make_index_sequence<kNumArgs>{});
  for (size_t i = maximum; i < sizeof buf; ++i) {
    if (buf[i] != 0x5a) {
      __builtin_trap();  // wrote past the maximum
    }
  }
  if (n < 0 || (maximum == 0 && n != 0) ||
      (maximum > 0 && (static_cast<size_t>(n) >= maximum || buf[n] != '\0'))) {
    __builtin_trap();  // count out of range or no NUL after it
  }

  GrowBuffer grow;
  growbuf_init(&grow, kGrowCap);
  int appended = run_grow(&grow, format, v, std::make_index_sequence<kNumArgs>{});
  if (appended < 0) {
    if (growbuf_data(&grow) != nullptr || growbuf_length(&grow) != 0) {
      __builtin_trap();  // a failed append leaves the buffer freed
    }
  } else {
    size_t len = growbuf_length(&grow);
    if (static_cast<size_t>(appended) != len || (refused && len != 0)) {
      __builtin_trap();  // count disagrees with the text, or a refused format printed
    }
    size_t want = maximum == 0 ? 0 : std::min(len, maximum - 1);
    if (static_cast<size_t>(n) != want ||
        (n > 0 && std::memcmp(buf, growbuf_data(&grow), want) != 0)) {
      __builtin_trap();  // the bounded text is not the prefix of the whole
    }
  }
  growbuf_free(&grow);
}

void check_positions(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    std::string_view cursor = text.substr(at);
    size_t digits = 0;
    long value = 0;
    while (digits < cursor.size() && cursor[digits] >= '0' && cursor[digits] <= '9') {
      value = std::min(value * 10 + (cursor[digits] - '0'), 1000L);
      ++digits;
    }
    bool is_position =
        digits > 0 && digits < cursor.size() && cursor[digits] == '$' && value <= kFormatMaxArgs;
    std::string_view after = cursor;
    int got = format_parse_position(&after);
    if (is_position ? (got != value || after.size() != cursor.size() - digits - 1)
                    : (got != -1 || after.size() != cursor.size())) {
      __builtin_trap();  // a position read differently from its digits
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  size = std::min(size, size_t{1024});
  // The engine reads up to the first NUL, like any C format.
  std::string format(reinterpret_cast<const char *>(data) + 2, size - 2);
  format.resize(std::strlen(format.c_str()));
  size_t maximum = data[1];
  check_positions(format);

  static const Args<int, std::size(kIntValues)> ints(kIntValues);
  static const Args<const char *, std::size(kTextValues)> texts(kTextValues);
  static const Args<double, std::size(kDoubleValues)> doubles(kDoubleValues);
  const FormatArgType kModes[] = {FormatArgType::kInt, FormatArgType::kPointer,
                                  FormatArgType::kDouble};
  FormatArgType mode = kModes[data[0] % 3];
  bool refused = false;
  if (!reads_only(format.c_str(), mode, &refused) && !refused) {
    return 0;  // it would read arguments of another type
  }
  switch (mode) {
    case FormatArgType::kInt:
      check_format(format.c_str(), maximum, ints.v, refused);
      break;
    case FormatArgType::kPointer:
      check_format(format.c_str(), maximum, texts.v, refused);
      break;
    default:
      check_format(format.c_str(), maximum, doubles.v, refused);
      break;
  }
  return 0;
}
