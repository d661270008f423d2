// ftp_setup_test.cpp: what FTP's set-up takes into a new connection (the
// anonymous login, the EPSV and EPRT wishes, the login details) and its
// reuse rule over them.
#include <gtest/gtest.h>

#include <memory>

#include "case_name.h"
#include "engine/handlers.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "net/connect.h"
#include "protocols/ftp.h"
#include "util/memory.h"
#include "vorn/vorn.h"

namespace {

// A transfer handle and a connection that FTP's set-up has made its own.
struct SetUpConnection {
  TransferHandle *xfer = vorn_easy_init();
  std::unique_ptr<Connection> conn = std::make_unique<Connection>();

  ~SetUpConnection() {
    if (conn->proto_free) {
      conn->proto_free(conn->proto);
    }
    mem_free(conn->user);
    mem_free(conn->passwd);
    vorn_easy_cleanup(xfer);
  }
  VornCode setup() { return kFtpHandler.setup_connection(xfer, conn.get()); }
};

TEST(FtpSetup, WithoutALoginGoesAnonymous) {
  SetUpConnection s;
  ASSERT_EQ(s.setup(), VORNE_OK);
  EXPECT_STREQ(s.conn->user, "anonymous");
  EXPECT_STREQ(s.conn->passwd, "ftp@example.com");
  EXPECT_TRUE(s.conn->flags & CONN_FLAG_FTP_USE_EPSV);
  EXPECT_TRUE(s.conn->flags & CONN_FLAG_FTP_USE_EPRT);

  SetUpConnection given;
  given.conn->user = mem_strdup("bob");
  given.conn->passwd = mem_strdup("");
  vorn_easy_setopt(given.xfer, VORNOPT_EPSV, 0L);
  ASSERT_EQ(given.setup(), VORNE_OK);
  EXPECT_STREQ(given.conn->user, "bob");
  EXPECT_STREQ(given.conn->passwd, "");
  EXPECT_FALSE(given.conn->flags & CONN_FLAG_FTP_USE_EPSV);
}

struct ReuseCase {
  const char *name;
  VornOption option;
  const char *text;  // for a text option, else the number below
  long number;
  bool reused;
};

const ReuseCase kReuseCases[] = {
    {"SameLogin", VORNOPT_FTPACCOUNT, "acct", 0, true},
    {"OtherAccount", VORNOPT_FTPACCOUNT, "other", 0, false},
    {"OtherAlternative", VORNOPT_FTPALTERNATIVETOUSER, "USER bob", 0, false},
    {"OtherTlsLevel", VORNOPT_USE_SSL, nullptr, VORNUSESSL_ALL, false},
    {"OtherCccMode", VORNOPT_FTPSSLCCC, nullptr, 1, false},
};

class FtpReuse : public testing::TestWithParam<ReuseCase> {};
INSTANTIATE_TEST_SUITE_P(Table, FtpReuse, testing::ValuesIn(kReuseCases),
                         case_name::Field<&ReuseCase::name>{});

// The cached connection was made with the account "acct"; the fresh one
// with that and the case's option on top.
TEST_P(FtpReuse, OnlyTheSameLoginShares) {
  const ReuseCase &c = GetParam();
  SetUpConnection cached;
  vorn_easy_setopt(cached.xfer, VORNOPT_FTPACCOUNT, "acct");
  ASSERT_EQ(cached.setup(), VORNE_OK);
  SetUpConnection fresh;
  vorn_easy_setopt(fresh.xfer, VORNOPT_FTPACCOUNT, "acct");
  if (c.text) {
    vorn_easy_setopt(fresh.xfer, c.option, c.text);
  } else {
    vorn_easy_setopt(fresh.xfer, c.option, c.number);
  }
  ASSERT_EQ(fresh.setup(), VORNE_OK);
  ReuseCheck check{};
  EXPECT_EQ(kFtpHandler.reuse_match(fresh.xfer, fresh.conn.get(), cached.conn.get(), &check),
            c.reused);
}

// A connection of another protocol to the same place holds other state.
TEST(FtpReuseOther, AConnectionWithoutFtpStateIsNotShared) {
  SetUpConnection fresh;
  ASSERT_EQ(fresh.setup(), VORNE_OK);
  int other_state = 0;
  Connection other{};
  other.proto = &other_state;
  ReuseCheck check{};
  EXPECT_FALSE(kFtpHandler.reuse_match(fresh.xfer, fresh.conn.get(), &other, &check));
}

}  // namespace
