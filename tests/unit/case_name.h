// case_name.h: names for the cases of parameterised tests, so that a case
// keeps its name from build to build and says what it is: a text of its row,
// in letters, digits and underscores, then its index (which keeps names
// unique when two rows start alike).
//
//   INSTANTIATE_TEST_SUITE_P(Table, ParseTest, testing::ValuesIn(kParseCases),
//                            case_name::Field<&ParseCase::url>{});
//   INSTANTIATE_TEST_SUITE_P(Table, DateTest, testing::ValuesIn(kDates),
//                            case_name::Printed{});  // what PrintTo shows
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace case_name {

// Up to 40 letters and digits of `text`, every other run of bytes one '_',
// then "_<index>".
inline std::string make(std::string_view text, size_t index) {
  char buf[64];
  size_t n = 0;
  for (char c : text) {
    if (n >= 40) {
      break;
    }
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      buf[n++] = c;
    } else if (n > 0 && buf[n - 1] != '_') {
      buf[n++] = '_';
    }
  }
  while (n > 0 && buf[n - 1] == '_') {
    --n;
  }
  if (n == 0) {
    std::memcpy(buf, "case", 4);
    n = 4;
  }
  int tail = std::snprintf(buf + n, sizeof(buf) - n, "_%zu", index);
  return std::string(buf, n + static_cast<size_t>(tail > 0 ? tail : 0));
}

inline std::string_view text_of(const char *text) { return text ? text : "null"; }
inline std::string_view text_of(std::string_view text) { return text; }
inline std::string_view text_of(const std::string &text) { return text; }

// Names a case by one text member of its row.
template <auto Member>
struct Field {
  template <typename Row>
  std::string operator()(const testing::TestParamInfo<Row> &info) const {
    return make(text_of(info.param.*Member), info.index);
  }
};

// Names a case by what the row's PrintTo shows.
struct Printed {
  template <typename Row>
  std::string operator()(const testing::TestParamInfo<Row> &info) const {
    return make(testing::PrintToString(info.param), info.index);
  }
};

}  // namespace case_name
