// printf.h: the library's own printf engine and the sinks it writes into.
// The public vorn_*printf family (vorn/mprintf.h) and the GrowBuffer append
// functions (engine/growbuf.h) are built on it.
//
// The engine makes two passes over the format: the first records, per
// argument index, the C type the argument is fetched with; then every argument
// is fetched once, in index order, with va_arg of that type; the second pass
// prints. A format that cannot be printed safely (an argument index outside
// 1..128, both a precision number and a precision argument, one argument used
// as two different C types) prints nothing at all and gives 0.
//
// %n consumes its pointer and prints nothing: the engine never writes through
// an argument.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/growbuf.h"

// Argument indexes run from 1 to this.
inline constexpr int kFormatMaxArgs = 128;
// Integer digits and precision zeros are built in a work area this large.
inline constexpr size_t kFormatWorkSize = 324;
// One floating-point number is formatted into a buffer this large.
inline constexpr size_t kFormatFloatSize = 326;

// A sink takes one character (0..255) and its context and returns the
// character, or -1 to stop the output; the first refusal ends the whole call.
using FormatSink = int (*)(int ch, void *ctx);

// Formats into sink and returns the number of characters it accepted (capped
// at INT_MAX). A NULL format prints nothing.
int format_engine(void *ctx, FormatSink sink, const char *format, va_list args);

// Stores into buffer[0..maximum) and refuses once length reaches maximum;
// adds no NUL.
struct BoundedSink {
  char *buffer;
  size_t length;
  size_t maximum;
};
int format_sink_bounded(int ch, void *ctx);

// Stores into buffer without a bound; adds no NUL.
struct UnboundedSink {
  char *buffer;
  size_t length;
};
int format_sink_unbounded(int ch, void *ctx);

// Appends through growbuf_append; the first failure sets `failed` and stops
// the output (the buffer has then freed itself).
struct GrowBufferSink {
  GrowBuffer *buf;
  bool failed;
};
int format_sink_growbuf(int ch, void *ctx);

// ctx is a FILE *; one fputc per character.
int format_sink_stream(int ch, void *ctx);

// Appends formatted text to buf. Returns the characters appended, or -1 when
// the buffer could not grow (past its cap or out of memory), in which case
// the buffer is freed.
int format_to_growbuf(GrowBuffer *buf, const char *format, va_list args);

// Reads an "N$" position at the cursor: digits followed by '$'. Returns N
// (0..128; 0 is a position but not a valid argument index) and moves the
// cursor past the '$'. Returns -1 and leaves the cursor alone when the text
// there is not a position, which includes any number above 128.
int format_parse_position(std::string_view *cursor);

// Flag bits of a conversion.
enum FormatFlag : unsigned {
  kFormatSpace = 0x1,
  kFormatPlus = 0x2,
  kFormatLeft = 0x4,
  kFormatAlt = 0x8,
  kFormatShort = 0x10,
  kFormatLong = 0x20,
  kFormatLongLong = 0x40,
  kFormatLongDouble = 0x80,
  kFormatZero = 0x100,
  kFormatUnsigned = 0x200,
  kFormatOctal = 0x400,
  kFormatHex = 0x800,
  kFormatUpper = 0x1000,
  kFormatWidth = 0x2000,
  kFormatWidthArg = 0x4000,
  kFormatPrecision = 0x8000,
  kFormatPrecisionArg = 0x10000,
  kFormatChar = 0x20000,
  kFormatExponent = 0x40000,
  kFormatShortest = 0x80000,
  kFormatSize = 0x100000,  // 'z': the argument is a size_t
};

// What a conversion prints.
enum class FormatKind : uint8_t {
  kUnknown = 0,  // takes one argument, prints nothing
  kString = 1,
  kPointer = 2,
  kInteger = 3,  // also characters
  kCount = 4,    // %n
  kFloat = 7,
  kIncomplete = 8,  // the format ended inside the conversion
};

// The C type an argument is fetched with.
enum class FormatArgType : uint8_t {
  kNone,  // unknown conversion or an unused index: read as one pointer word
  kInt,
  kLong,
  kLongLong,
  kSize,
  kDouble,
  kLongDouble,
  kPointer,
};

// One parsed conversion.
struct FormatConversion {
  unsigned flags;
  FormatKind kind;
  char letter;          // the conversion character; '\0' when incomplete
  int index;            // its own argument index
  int width_index;      // argument index of a '*' width, else 0
  int precision_index;  // argument index of a '.*' precision, else 0
  int width;            // the width number (saturates at INT_MAX)
  int precision;        // the precision number (saturates at INT_MAX)
};

// The C type of every argument index a format uses, filled by the first pass.
struct FormatArgTypes {
  FormatArgType type[kFormatMaxArgs];  // index 1 is type[0]
  bool used[kFormatMaxArgs];
  int max_index;  // highest index used, 0 for none
};

// Parses one conversion; the cursor starts just after its '%' (which is not
// the first of "%%"). *next_index is the running count of conversions and
// star arguments that name no position, shared by every conversion of one
// format. When `types` is
// not NULL, every argument the conversion uses is recorded there (a star
// argument as an int, even when a later width replaces it). On success
// returns true, fills *out and moves the cursor past the conversion; an
// incomplete conversion consumes the rest of the format and takes no index
// of its own. Returns false when the format must fail as a whole: an index
// outside 1..128, both precision forms, or an index recorded with two
// different C types.
bool format_parse_conversion(std::string_view *cursor, int *next_index, FormatArgTypes *types,
                             FormatConversion *out);
