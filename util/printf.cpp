// printf.cpp: the formatting engine, its sinks, the public vorn_*printf
// family and the formatted GrowBuffer appends.
#include "util/printf.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "util/charclass.h"
#include "util/memory.h"

namespace {

// Formatting into a new string stops at this size.
constexpr size_t kAprintfCap = 8000000;
// The width handed to the C library for a floating-point number.
constexpr int kFloatWidthCap = 325;

// Reads a run of digits, saturating at INT_MAX.
int take_number(std::string_view *cursor) {
  int64_t value = 0;
  while (!cursor->empty() && char_is_digit(cursor->front())) {
    value = std::min<int64_t>(value * 10 + (cursor->front() - '0'), INT_MAX);
    cursor->remove_prefix(1);
  }
  return static_cast<int>(value);
}

// Records that argument `index` is fetched as `type`. An unknown conversion
// (kNone) reads whatever the other uses of its index read.
bool claim(FormatArgTypes *types, int index, FormatArgType type) {
  if (index < 1 || index > kFormatMaxArgs) {
    return false;
  }
  if (!types) {
    return true;
  }
  FormatArgType &slot = types->type[index - 1];
  if (!types->used[index - 1]) {
    types->used[index - 1] = true;
    slot = type;
  } else if (slot == FormatArgType::kNone) {
    slot = type;
  } else if (type != FormatArgType::kNone && type != slot) {
    return false;  // one argument cannot be read as two C types
  }
  types->max_index = std::max(types->max_index, index);
  return true;
}

// The argument of a '*': the position after the star, else the next one.
bool take_star(std::string_view *cursor, int *next_index, FormatArgTypes *types, int *out) {
  int position = format_parse_position(cursor);
  int index = position >= 0 ? position : ++*next_index;
  if (!claim(types, index, FormatArgType::kInt)) {
    return false;
  }
  *out = index;
  return true;
}

// Sets kind and flags from the conversion character.
void classify(FormatConversion *conv) {
  switch (conv->letter) {
    case 'd':
    case 'i':
      conv->kind = FormatKind::kInteger;
      return;
    case 'u':
      conv->kind = FormatKind::kInteger;
      conv->flags |= kFormatUnsigned;
      return;
    case 'o':
      conv->kind = FormatKind::kInteger;
      conv->flags |= kFormatUnsigned | kFormatOctal;
      return;
    case 'X':
      conv->flags |= kFormatUpper;
      [[fallthrough]];
    case 'x':
      conv->kind = FormatKind::kInteger;
      conv->flags |= kFormatUnsigned | kFormatHex;
      return;
    case 'c':
      conv->kind = FormatKind::kInteger;
      conv->flags |= kFormatChar;
      return;
    case 'S':
      conv->flags |= kFormatAlt;
      [[fallthrough]];
    case 's':
      conv->kind = FormatKind::kString;
      return;
    case 'p':
      conv->kind = FormatKind::kPointer;
      return;
    case 'n':
      conv->kind = FormatKind::kCount;
      return;
    case 'E':
      conv->flags |= kFormatUpper;
      [[fallthrough]];
    case 'e':
      conv->kind = FormatKind::kFloat;
      conv->flags |= kFormatExponent;
      return;
    case 'G':
      conv->flags |= kFormatUpper;
      [[fallthrough]];
    case 'g':
      conv->kind = FormatKind::kFloat;
      conv->flags |= kFormatShortest;
      return;
    case 'f':
      conv->kind = FormatKind::kFloat;
      return;
    default:
      conv->kind = FormatKind::kUnknown;
      return;
  }
}

FormatArgType integer_type(unsigned flags) {
  if (flags & kFormatLongLong) {
    return FormatArgType::kLongLong;
  }
  if (flags & kFormatSize) {
    return FormatArgType::kSize;
  }
  if (flags & kFormatLong) {
    return FormatArgType::kLong;
  }
  return FormatArgType::kInt;  // short and char arrive promoted to int
}

FormatArgType arg_type(const FormatConversion &conv) {
  switch (conv.kind) {
    case FormatKind::kInteger:
      return integer_type(conv.flags);
    case FormatKind::kString:
    case FormatKind::kPointer:
    case FormatKind::kCount:
      return FormatArgType::kPointer;
    case FormatKind::kFloat:
      return (conv.flags & kFormatLongDouble) ? FormatArgType::kLongDouble : FormatArgType::kDouble;
    case FormatKind::kUnknown:
    case FormatKind::kIncomplete:
      break;
  }
  return FormatArgType::kNone;
}

union ArgValue {
  const void *pointer;
  uint64_t integer;  // sign-extended from signed types, zero-extended otherwise
  double number;
};

// A long double beyond the range of double becomes an infinity rather than
// an undefined conversion.
double narrow_long_double(long double value) {
  if (std::isfinite(value) && std::fabs(value) > static_cast<long double>(DBL_MAX)) {
    return value < 0 ? -HUGE_VAL : HUGE_VAL;
  }
  return static_cast<double>(value);
}

void fetch_args(const FormatArgTypes &types, ArgValue *values, va_list args) {
  for (int i = 0; i < types.max_index; ++i) {
    ArgValue &v = values[i];
    switch (types.type[i]) {
      case FormatArgType::kNone:
      case FormatArgType::kPointer:
        v.pointer = va_arg(args, const void *);
        break;
      case FormatArgType::kInt:
        v.integer = static_cast<uint64_t>(static_cast<int64_t>(va_arg(args, int)));
        break;
      case FormatArgType::kLong:
        v.integer = static_cast<uint64_t>(static_cast<int64_t>(va_arg(args, long)));
        break;
      case FormatArgType::kLongLong:
        v.integer = static_cast<uint64_t>(va_arg(args, long long));
        break;
      case FormatArgType::kSize:
        v.integer = static_cast<uint64_t>(va_arg(args, size_t));
        break;
      case FormatArgType::kDouble:
        v.number = va_arg(args, double);
        break;
      case FormatArgType::kLongDouble:
        v.number = narrow_long_double(va_arg(args, long double));
        break;
    }
  }
}

// Counts what the sink accepts and remembers its first refusal.
struct Emitter {
  void *ctx;
  FormatSink sink;
  size_t count;
  bool stopped;

  bool put(char ch) {
    if (stopped) {
      return false;
    }
    if (sink(static_cast<unsigned char>(ch), ctx) < 0) {
      stopped = true;
      return false;
    }
    ++count;
    return true;
  }
  bool fill(char ch, int64_t n) {
    for (; n > 0; --n) {
      if (!put(ch)) {
        return false;
      }
    }
    return true;
  }
  bool text(const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (!put(s[i])) {
        return false;
      }
    }
    return true;
  }
};

// Width and precision after star arguments are applied; precision -1 is none.
struct Layout {
  bool left;
  bool zero;
  int64_t width;
  int64_t precision;
};

Layout resolve_layout(const FormatConversion &conv, const ArgValue *values) {
  Layout l{(conv.flags & kFormatLeft) != 0, (conv.flags & kFormatZero) != 0, 0, -1};
  if (conv.width_index) {
    int64_t w = static_cast<int>(values[conv.width_index - 1].integer);
    if (w < 0) {
      l.left = true;
      w = -w;
    }
    l.width = w;
  } else if (conv.flags & kFormatWidth) {
    l.width = conv.width;
  }
  if (conv.precision_index) {
    int p = static_cast<int>(values[conv.precision_index - 1].integer);
    l.precision = p < 0 ? -1 : p;
  } else if (conv.flags & kFormatPrecision) {
    l.precision = conv.precision;
  }
  if (l.left) {
    l.zero = false;
  }
  return l;
}

void emit_string(Emitter *out, const char *s, bool alt, const Layout &l) {
  if (!s) {
    s = (l.precision < 0 || l.precision >= 5) ? "(nil)" : "";
    alt = false;
  }
  size_t len = l.precision >= 0 ? strnlen(s, static_cast<size_t>(l.precision)) : std::strlen(s);
  // A given precision counts in full for the padding, however short the text.
  int64_t pad = l.width - (l.precision >= 0 ? l.precision : static_cast<int64_t>(len));
  if (alt && !out->put('"')) {
    return;
  }
  if (!l.left && !out->fill(' ', pad)) {
    return;
  }
  if (!out->text(s, len)) {
    return;
  }
  if (l.left && !out->fill(' ', pad)) {
    return;
  }
  if (alt) {
    out->put('"');
  }
}

struct IntegerForm {
  unsigned base;
  bool upper;
  bool alt;
  const char *sign;  // "", "-", "+" or " "
};

void emit_integer(Emitter *out, uint64_t magnitude, const IntegerForm &form, const Layout &l) {
  const char *digits = form.upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char work[kFormatWorkSize];
  size_t start = sizeof work;
  for (; magnitude != 0; magnitude /= form.base) {
    work[--start] = digits[magnitude % form.base];
  }
  size_t num_digits = sizeof work - start;
  int64_t precision = l.precision < 0 ? 1 : l.precision;
  // Precision zeros beyond the work area are dropped.
  int64_t zeros =
      std::min<int64_t>(precision - static_cast<int64_t>(num_digits), static_cast<int64_t>(start));
  for (int64_t i = 0; i < zeros; ++i) {
    work[--start] = '0';
  }
  if (form.alt && form.base == 8 && zeros <= 0 && start > 0) {
    work[--start] = '0';
  }
  size_t num_work = sizeof work - start;
  int64_t width =
      l.width - static_cast<int64_t>(num_work) - static_cast<int64_t>(std::strlen(form.sign));
  bool prefix = form.alt && form.base == 16;
  if (prefix) {
    width -= 2;
  }
  if (!l.left && !l.zero && !out->fill(' ', width)) {
    return;
  }
  if (!out->text(form.sign, std::strlen(form.sign))) {
    return;
  }
  if (prefix && !out->text(form.upper ? "0X" : "0x", 2)) {
    return;
  }
  if (!l.left && l.zero && !out->fill('0', width)) {
    return;
  }
  if (!out->text(work + start, num_work)) {
    return;
  }
  if (l.left) {
    out->fill(' ', width);
  }
}

// Brings an integer argument to the conversion's own C type: the argument
// may have been fetched for another use of the same index.
void integer_value(const FormatConversion &conv, uint64_t raw, uint64_t *magnitude,
                   bool *negative) {
  bool is_signed = !(conv.flags & (kFormatUnsigned | kFormatChar));
  int64_t value = 0;
  switch (integer_type(conv.flags)) {
    case FormatArgType::kLongLong:
      value = static_cast<int64_t>(raw);
      break;
    case FormatArgType::kSize:
      value = is_signed ? static_cast<int64_t>(static_cast<std::make_signed_t<size_t>>(raw))
                        : static_cast<int64_t>(static_cast<size_t>(raw));
      break;
    case FormatArgType::kLong:
      value = is_signed ? static_cast<int64_t>(static_cast<long>(raw))
                        : static_cast<int64_t>(static_cast<unsigned long>(raw));
      break;
    default:
      if (conv.flags & kFormatShort) {
        value = is_signed ? static_cast<int64_t>(static_cast<short>(raw))
                          : static_cast<int64_t>(static_cast<unsigned short>(raw));
      } else {
        value = is_signed ? static_cast<int64_t>(static_cast<int>(raw))
                          : static_cast<int64_t>(static_cast<unsigned>(raw));
      }
      break;
  }
  *negative = is_signed && value < 0;
  *magnitude = *negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

void emit_number(Emitter *out, const FormatConversion &conv, uint64_t raw, const Layout &l) {
  if (conv.flags & kFormatChar) {
    char ch = static_cast<char>(raw);
    if (!l.left && !out->fill(' ', l.width - 1)) {
      return;
    }
    if (out->put(ch) && l.left) {
      out->fill(' ', l.width - 1);
    }
    return;
  }
  uint64_t magnitude = 0;
  bool negative = false;
  integer_value(conv, raw, &magnitude, &negative);
  IntegerForm form{10, (conv.flags & kFormatUpper) != 0, (conv.flags & kFormatAlt) != 0, ""};
  if (conv.flags & kFormatOctal) {
    form.base = 8;
  } else if (conv.flags & kFormatHex) {
    form.base = 16;
  }
  if (!(conv.flags & kFormatUnsigned)) {
    if (negative) {
      form.sign = "-";
    } else if (conv.flags & kFormatPlus) {
      form.sign = "+";
    } else if (conv.flags & kFormatSpace) {
      form.sign = " ";
    }
  }
  emit_integer(out, magnitude, form, l);
}

void emit_pointer(Emitter *out, const void *ptr, const Layout &l) {
  if (!ptr) {
    emit_string(out, "(nil)", false, Layout{l.left, false, l.width, -1});
    return;
  }
  IntegerForm form{16, false, true, ""};
  emit_integer(out, reinterpret_cast<uintptr_t>(ptr), form, l);
}

// One number through the C library. The precision is lowered so that the
// text fits the buffer: every digit left of the point costs one.
void emit_float(Emitter *out, const FormatConversion &conv, double value, const Layout &l) {
  int64_t width = std::min<int64_t>(l.width, kFloatWidthCap);
  int64_t precision = l.precision;
  if (precision >= 0) {
    int64_t limit = static_cast<int64_t>(kFormatFloatSize) - 2;
    if (width > 0 && width >= precision) {
      limit -= width;
    }
    if (std::isfinite(value)) {
      for (double v = std::fabs(value); v >= 10.0; v /= 10.0) {
        --limit;
      }
    }
    if (precision > limit) {
      precision = limit - 1;
    }
    precision = std::max<int64_t>(precision, 0);
  }
  char spec[32];
  char *p = spec;
  char *end = spec + sizeof spec;
  *p++ = '%';
  if (l.left) {
    *p++ = '-';
  }
  if (conv.flags & kFormatPlus) {
    *p++ = '+';
  }
  if (conv.flags & kFormatSpace) {
    *p++ = ' ';
  }
  if (conv.flags & kFormatAlt) {
    *p++ = '#';
  }
  if (width > 0) {
    p = std::to_chars(p, end, width).ptr;
  }
  if (precision >= 0) {
    *p++ = '.';
    p = std::to_chars(p, end, precision).ptr;
  }
  if (conv.flags & kFormatLong) {
    *p++ = 'l';
  }
  *p++ = conv.letter;
  *p = '\0';
  char text[kFormatFloatSize];
  if (std::snprintf(text, sizeof text, spec, value) < 0) {
    return;
  }
  out->text(text, std::strlen(text));
}

void emit_conversion(Emitter *out, const FormatConversion &conv, const ArgValue *values) {
  Layout l = resolve_layout(conv, values);
  const ArgValue &v = values[conv.index - 1];
  switch (conv.kind) {
    case FormatKind::kString:
      emit_string(out, static_cast<const char *>(v.pointer), (conv.flags & kFormatAlt) != 0, l);
      return;
    case FormatKind::kPointer:
      emit_pointer(out, v.pointer, l);
      return;
    case FormatKind::kInteger:
      emit_number(out, conv, v.integer, l);
      return;
    case FormatKind::kFloat:
      emit_float(out, conv, v.number, l);
      return;
    case FormatKind::kCount:  // the count is never stored through the pointer
    case FormatKind::kUnknown:
    case FormatKind::kIncomplete:
      return;
  }
}

// Runs one pass over the format. With `types` it records the arguments;
// with `out` it prints. False when the format fails as a whole.
bool format_walk(std::string_view format, FormatArgTypes *types, Emitter *out,
                 const ArgValue *values) {
  int next_index = 0;
  while (!format.empty()) {
    size_t percent = format.find('%');
    if (out && !out->text(format.data(), std::min(percent, format.size()))) {
      return true;
    }
    if (percent == std::string_view::npos) {
      return true;
    }
    format.remove_prefix(percent + 1);
    if (!format.empty() && format.front() == '%') {
      format.remove_prefix(1);
      if (out && !out->put('%')) {
        return true;
      }
      continue;
    }
    FormatConversion conv{};
    if (!format_parse_conversion(&format, &next_index, types, &conv)) {
      return false;
    }
    if (out && conv.kind != FormatKind::kIncomplete) {
      emit_conversion(out, conv, values);
      if (out->stopped) {
        return true;
      }
    }
  }
  return true;
}

}  // namespace

int format_parse_position(std::string_view *cursor) {
  std::string_view in = *cursor;
  size_t i = 0;
  int value = 0;
  // Accumulating stops at 128, so a longer number cannot overflow and
  // cannot be a position.
  while (i < in.size() && char_is_digit(in[i]) && value < kFormatMaxArgs) {
    value = value * 10 + (in[i] - '0');
    ++i;
  }
  if (i == 0 || i >= in.size() || in[i] != '$' || value > kFormatMaxArgs) {
    return -1;
  }
  cursor->remove_prefix(i + 1);
  return value;
}

bool format_parse_conversion(std::string_view *cursor, int *next_index, FormatArgTypes *types,
                             FormatConversion *out) {
  std::string_view in = *cursor;
  FormatConversion conv{};
  int position = format_parse_position(&in);
  for (;;) {
    if (in.empty()) {
      // The format ended inside the conversion: it prints nothing.
      *cursor = in;
      *out = FormatConversion{};
      out->kind = FormatKind::kIncomplete;
      return true;
    }
    char ch = in.front();
    if (ch >= '1' && ch <= '9') {
      conv.width = take_number(&in);
      conv.width_index = 0;
      conv.flags = (conv.flags | kFormatWidth) & ~kFormatWidthArg;
      continue;
    }
    in.remove_prefix(1);
    switch (ch) {
      case ' ':
        conv.flags |= kFormatSpace;
        continue;
      case '+':
        conv.flags |= kFormatPlus;
        continue;
      case '-':
        conv.flags = (conv.flags | kFormatLeft) & ~kFormatZero;
        continue;
      case '#':
        conv.flags |= kFormatAlt;
        continue;
      case '0':
        if (!(conv.flags & kFormatLeft)) {
          conv.flags |= kFormatZero;
        }
        continue;
      case '*':
        if (!take_star(&in, next_index, types, &conv.width_index)) {
          return false;
        }
        conv.flags |= kFormatWidth | kFormatWidthArg;
        continue;
      case '.':
        if (!in.empty() && in.front() == '*') {
          in.remove_prefix(1);
          if ((conv.flags & kFormatPrecision) && !(conv.flags & kFormatPrecisionArg)) {
            return false;
          }
          if (!take_star(&in, next_index, types, &conv.precision_index)) {
            return false;
          }
          conv.flags |= kFormatPrecision | kFormatPrecisionArg;
        } else {
          if (conv.flags & kFormatPrecisionArg) {
            return false;
          }
          conv.precision = take_number(&in);
          conv.flags |= kFormatPrecision;
        }
        continue;
      case 'h':
        conv.flags |= kFormatShort;
        continue;
      case 'l':
        conv.flags |= (conv.flags & kFormatLong) ? kFormatLongLong : kFormatLong;
        continue;
      case 'q':
      case 'O':
        conv.flags |= kFormatLongLong;
        continue;
      case 'z':
        conv.flags |= kFormatLong | kFormatSize;
        continue;
      case 'L':
        conv.flags |= kFormatLongDouble;
        continue;
      default:
        break;
    }
    conv.letter = ch;
    break;
  }
  classify(&conv);
  conv.index = position >= 0 ? position : ++*next_index;
  if (!claim(types, conv.index, arg_type(conv))) {
    return false;
  }
  *cursor = in;
  *out = conv;
  return true;
}

int format_engine(void *ctx, FormatSink sink, const char *format, va_list args) {
  if (!format) {
    return 0;
  }
  std::string_view text(format);
  FormatArgTypes types{};
  if (!format_walk(text, &types, nullptr, nullptr)) {
    return 0;
  }
  ArgValue values[kFormatMaxArgs];
  fetch_args(types, values, args);
  Emitter out{ctx, sink, 0, false};
  format_walk(text, nullptr, &out, values);
  return static_cast<int>(std::min<size_t>(out.count, INT_MAX));
}

int format_sink_bounded(int ch, void *ctx) {
  auto *s = static_cast<BoundedSink *>(ctx);
  if (s->length >= s->maximum) {
    return -1;
  }
  s->buffer[s->length++] = static_cast<char>(ch);
  return ch;
}

int format_sink_unbounded(int ch, void *ctx) {
  auto *s = static_cast<UnboundedSink *>(ctx);
  s->buffer[s->length++] = static_cast<char>(ch);
  return ch;
}

int format_sink_growbuf(int ch, void *ctx) {
  auto *s = static_cast<GrowBufferSink *>(ctx);
  char byte = static_cast<char>(ch);
  if (growbuf_append(s->buf, &byte, 1) != VORNE_OK) {
    s->failed = true;
    return -1;
  }
  return ch;
}

int format_sink_stream(int ch, void *ctx) { return std::fputc(ch, static_cast<FILE *>(ctx)); }

int format_to_growbuf(GrowBuffer *buf, const char *format, va_list args) {
  GrowBufferSink sink{buf, false};
  int count = format_engine(&sink, format_sink_growbuf, format, args);
  if (sink.failed) {
    growbuf_free(buf);
    return -1;
  }
  return count;
}

VornCode growbuf_append_vprintf(GrowBuffer *buf, const char *format, va_list args) {
  return format_to_growbuf(buf, format, args) < 0 ? VORNE_OUT_OF_MEMORY : VORNE_OK;
}

VornCode growbuf_append_printf(GrowBuffer *buf, const char *format, ...) {
  va_list args;
  va_start(args, format);
  VornCode rc = growbuf_append_vprintf(buf, format, args);
  va_end(args);
  return rc;
}

extern "C" int vorn_vsnprintf(char *buffer, size_t maximum, const char *format,
                              va_list args) noexcept {
  if (!buffer || maximum == 0) {
    return 0;
  }
  BoundedSink sink{buffer, 0, maximum};
  format_engine(&sink, format_sink_bounded, format, args);
  size_t stored = sink.length;
  if (stored == maximum) {
    // The output filled the buffer: its last byte gives way to the NUL.
    --stored;
  }
  buffer[stored] = '\0';
  return static_cast<int>(std::min<size_t>(stored, INT_MAX));
}

extern "C" int vorn_snprintf(char *buffer, size_t maximum, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  int count = vorn_vsnprintf(buffer, maximum, format, args);
  va_end(args);
  return count;
}

extern "C" int vorn_vsprintf(char *buffer, const char *format, va_list args) noexcept {
  if (!buffer) {
    return 0;
  }
  UnboundedSink sink{buffer, 0};
  int count = format_engine(&sink, format_sink_unbounded, format, args);
  buffer[sink.length] = '\0';
  return count;
}

extern "C" int vorn_sprintf(char *buffer, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  int count = vorn_vsprintf(buffer, format, args);
  va_end(args);
  return count;
}

extern "C" char *vorn_vaprintf(const char *format, va_list args) noexcept {
  if (!format) {
    return nullptr;
  }
  GrowBuffer buf;
  growbuf_init(&buf, kAprintfCap);
  if (format_to_growbuf(&buf, format, args) < 0) {
    return nullptr;
  }
  // Empty output still gives a string of its own.
  if (!growbuf_data(&buf) && growbuf_append(&buf, "", 0) != VORNE_OK) {
    return nullptr;
  }
  return growbuf_data(&buf);
}

extern "C" char *vorn_aprintf(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  char *text = vorn_vaprintf(format, args);
  va_end(args);
  return text;
}

extern "C" int vorn_vfprintf(FILE *stream, const char *format, va_list args) noexcept {
  if (!stream) {
    return 0;
  }
  return format_engine(stream, format_sink_stream, format, args);
}

extern "C" int vorn_fprintf(FILE *stream, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  int count = vorn_vfprintf(stream, format, args);
  va_end(args);
  return count;
}

extern "C" int vorn_vprintf(const char *format, va_list args) noexcept {
  return vorn_vfprintf(stdout, format, args);
}

extern "C" int vorn_printf(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  int count = vorn_vfprintf(stdout, format, args);
  va_end(args);
  return count;
}
