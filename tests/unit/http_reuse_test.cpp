// http_reuse_test.cpp: HTTP's own reuse rules (the record's reuse_match and
// multiplex_wanted slots): versions, and HTTP/2 with prior knowledge.
#include <gtest/gtest.h>

#include <memory>

#include "case_name.h"
#include "engine/handlers.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "net/connect.h"
#include "vorn/vorn.h"

namespace {

struct HttpReuseCase {
  const char *name;
  uint8_t want;          // the transfer's VORN_HTTP_VERSION_*
  bool tls;              // an HTTPS transfer
  uint8_t cached_version;  // what the cached connection negotiated (0: not known)
  bool can_multiplex;
  bool pipewait;
  bool reused;
  bool wait;
};

constexpr uint8_t kPk = VORN_HTTP_VERSION_2_PRIOR_KNOWLEDGE;

const HttpReuseCase kHttpReuseCases[] = {
    {"PriorKnowledgeWaitsForAnUnknownVersion", kPk, false, 0, true, true, false, true},
    {"PriorKnowledgeWithoutPipewaitPassesItBy", kPk, false, 0, true, false, false, false},
    {"PriorKnowledgeOverTlsIsNotAsked", kPk, true, 0, true, true, true, false},
    {"PriorKnowledgeWhereNothingMultiplexes", kPk, false, 0, false, true, true, false},
    {"PriorKnowledgeWithAKnownVersion", kPk, false, 11, true, true, true, false},
    {"Http2ConnectionForAnHttp11Transfer", VORN_HTTP_VERSION_1_1, false, 20, false, false, false,
     false},
    {"Http2ConnectionForAnHttp2Transfer", VORN_HTTP_VERSION_2_0, false, 20, false, false, true,
     false},
    {"Http3ConnectionUnlessAskedFor", VORN_HTTP_VERSION_2_0, true, 30, false, false, false, false},
    {"Http3ConnectionAskedFor", VORN_HTTP_VERSION_3, true, 30, false, false, true, false},
};

class HttpReuse : public testing::TestWithParam<HttpReuseCase> {};
INSTANTIATE_TEST_SUITE_P(Table, HttpReuse, testing::ValuesIn(kHttpReuseCases),
                         case_name::Field<&HttpReuseCase::name>{});

TEST_P(HttpReuse, Rules) {
  const HttpReuseCase &c = GetParam();
  TransferHandle *x = vorn_easy_init();
  x->set.httpwant = c.want;
  x->set.pipewait = c.pipewait;
  auto fresh = std::make_unique<Connection>();
  auto cached = std::make_unique<Connection>();
  fresh->handler = cached->handler = c.tls ? &kHttpsHandler : &kHttpHandler;
  cached->http_version = c.cached_version;
  ReuseCheck check{c.can_multiplex, false};
  EXPECT_EQ(fresh->handler->reuse_match(x, fresh.get(), cached.get(), &check), c.reused);
  EXPECT_EQ(check.wait, c.wait);
  vorn_easy_cleanup(x);
}

TEST(HttpMultiplex, IsWantedFromHttp2On) {
  TransferHandle *x = vorn_easy_init();
  for (int want : {VORN_HTTP_VERSION_1_0, VORN_HTTP_VERSION_1_1}) {
    x->set.httpwant = static_cast<uint8_t>(want);
    EXPECT_FALSE(kHttpHandler.multiplex_wanted(x)) << want;
  }
  for (int want : {VORN_HTTP_VERSION_2_0, int{kPk}, VORN_HTTP_VERSION_3}) {
    x->set.httpwant = static_cast<uint8_t>(want);
    EXPECT_TRUE(kHttpsHandler.multiplex_wanted(x)) << want;
  }
  vorn_easy_cleanup(x);
}

}  // namespace
