// tls_session_test.cpp: the session cache: which entry a new session takes,
// what a lookup must match, ages, replacement, the share's table and
// allocation failures while storing.
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>

#include <memory>
#include <string>

#include "alloc_fail.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "engine/transfer.h"
#include "tls/tls.h"

namespace {

// A backend session object as the cache frees it.
void *new_session() {
  // The block is zeroed before the backend's own init runs. It comes from mem_calloc, so a test
  // that still owns a session releases it with mbedtls_ssl_session_free and then mem_free.
  auto *s = static_cast<mbedtls_ssl_session *>(mem_calloc(1, sizeof(mbedtls_ssl_session)));
  if (s) {
    mbedtls_ssl_session_init(s);
  }
  return s;
}

// A handle with its own table and one "SSL" filter whose peer is `host`.
class Peer {
 public:
  // The connection only points into host_, a private copy of the name, so a temporary string may
  // be passed in. Ports and handler are filled in before the filter and its peer are created from
  // the connection.
  explicit Peer(TransferHandle *xfer, const char *host = "example.com", int port = 443)
      : xfer_(xfer), conn_(std::make_unique<Connection>()), host_(host) {
    conn_->host.name = host_.data();
    conn_->host.dispname = host_.c_str();
    conn_->remote_port = conn_->port = port;
    conn_->conn_to_port = -1;
    conn_->handler = scheme_lookup("HTTPS");
    EXPECT_EQ(tls_filter_create(&cf_, xfer, conn_.get()), VORNE_OK);
    EXPECT_EQ(tls_peer_init(&static_cast<TlsFilterCtx *>(cf_->context)->peer, cf_), VORNE_OK);
  }
  ~Peer() {
    // Both calls run before any member is destroyed, so the name that the connection points at is
    // still there. The stored session is not touched: it belongs to the table and outlives the
    // peer.
    filter_chain_discard(nullptr, cf_, xfer_, true);
    tls_conn_config_free(conn_.get());
  }
  ConnFilter *cf() { return cf_; }
  Connection *conn() { return conn_.get(); }
  void *lookup() {
    void *s = nullptr;
    // tls_session_get returns true for a miss, so the result and the pointer must agree: true with
    // null, false with a session.
    bool missing = tls_session_get(cf_, xfer_, &s, nullptr);
    EXPECT_EQ(missing, s == nullptr);
    return s;
  }
  void add(void *s) {
    bool added = false;
    // On success the session passes to the cache and the test must not free it. A failed ASSERT
    // leaves only this method, so the calling test goes on.
    ASSERT_EQ(tls_session_add(cf_, xfer_, s, 0, &added), VORNE_OK);
    ASSERT_TRUE(added);
  }

 private:
  TransferHandle *xfer_;
  std::unique_ptr<Connection> conn_;
  std::string host_;
  ConnFilter *cf_ = nullptr;
};

// Tests declare the handle before its peers, so that it is destroyed after them; a peer's
// destructor still uses it.
struct Handle {
  explicit Handle(size_t entries = 5) : xfer(vorn_easy_init()) {
    EXPECT_EQ(tls_session_cache_init(xfer, entries), VORNE_OK);
  }
  ~Handle() { vorn_easy_cleanup(xfer); }
  int slot_of(void *s) const {
    // Sessions are compared by address, and -1 means not held. Do not pass null, because it would
    // match the first empty slot.
    for (size_t i = 0; i < xfer->num_tls_sessions; ++i) {
      if (xfer->tls_sessions[i].session == s) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  TransferHandle *xfer;
};

// Slots 1-4 fill first, then slot 0; from then on the oldest goes, and a
// looked-up entry counts as new again.
TEST(TlsSessionCache, FillOrderAndEviction) {
  Handle h(5);
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<void *> sessions;
  // Seven peers compete for five slots: hosts 0 to 4 fill the table, and hosts 5 and 6 each have
  // to push one out.
  for (int i = 0; i < 7; ++i) {
    peers.push_back(std::make_unique<Peer>(h.xfer, ("host" + std::to_string(i)).c_str()));
  }
  for (int i = 0; i < 5; ++i) {
    sessions.push_back(new_session());
    peers[i]->add(sessions[i]);
  }
  EXPECT_EQ(h.slot_of(sessions[0]), 1);
  EXPECT_EQ(h.slot_of(sessions[3]), 4);
  EXPECT_EQ(h.slot_of(sessions[4]), 0);
  // All stored under the same age so far; refresh host1 (slot 2).
  EXPECT_EQ(peers[1]->lookup(), sessions[1]);
  void *s5 = new_session();
  peers[5]->add(s5);  // the first smallest age is slot 0 (host4)
  EXPECT_EQ(h.slot_of(s5), 0);
  EXPECT_EQ(peers[4]->lookup(), nullptr);
  void *s6 = new_session();
  peers[6]->add(s6);  // next oldest: slot 1 (host0); host1 in slot 2 was refreshed
  EXPECT_EQ(h.slot_of(s6), 1);
  EXPECT_EQ(peers[0]->lookup(), nullptr);
  EXPECT_EQ(peers[1]->lookup(), sessions[1]);
  // Each peer discards its filter with the handle, so all of them go while h is still alive.
  peers.clear();
}

TEST(TlsSessionCache, LookupMatchesPeerPortSchemeAndConfig) {
  Handle h;
  Peer stored(h.xfer, "Example.com", 443);
  void *s = new_session();
  stored.add(s);
  EXPECT_EQ(Peer(h.xfer, "EXAMPLE.COM", 443).lookup(), s);  // host names ignore case
  EXPECT_EQ(Peer(h.xfer, "example.com", 8443).lookup(), nullptr);
  {
    Peer other(h.xfer, "example.com", 443);
    // The port stays 443, so the miss can only come from the scheme.
    other.conn()->handler = scheme_lookup("FTPS");
    EXPECT_EQ(other.lookup(), nullptr);
  }
  {
    Peer routed(h.xfer, "example.com", 443);
    routed.conn()->flags |= CONN_FLAG_CONN_TO_PORT;
    // The constructor left this port at -1, without the flag. Flag and port are set together,
    // while host and remote port still equal those of the stored entry.
    routed.conn()->conn_to_port = 9443;
    EXPECT_EQ(routed.lookup(), nullptr);
  }
  {
    Peer other_config(h.xfer, "example.com", 443);
    // A session negotiated under one set of verification settings must not be resumed by a
    // connection that uses another.
    other_config.conn()->tls_config->verify_host = false;
    EXPECT_EQ(other_config.lookup(), nullptr);
  }
  // With the session cache off nothing is looked up.
  ASSERT_EQ(vorn_easy_setopt(h.xfer, VORNOPT_SESSIONID, 0L), VORNE_OK);
  // The same peer data found the session at the start of the test, so this miss is the option's
  // doing.
  EXPECT_EQ(Peer(h.xfer, "example.com", 443).lookup(), nullptr);
}

TEST(TlsSessionCache, ConnectToRoutesAreKeptApart) {
  Handle h;
  // The array is declared before the peer because the connection keeps only a pointer to it.
  char via[] = "edge.example";
  Peer routed(h.xfer, "example.com", 443);
  routed.conn()->flags |= CONN_FLAG_CONN_TO_HOST | CONN_FLAG_CONN_TO_PORT;
  routed.conn()->connect_to_host.name = via;
  routed.conn()->conn_to_port = 8443;
  void *s = new_session();
  routed.add(s);
  EXPECT_EQ(routed.lookup(), s);
  EXPECT_EQ(Peer(h.xfer, "example.com", 443).lookup(), nullptr);
}

TEST(TlsSessionCache, DeleteThenAddReplacesThePeersSession) {
  Handle h;
  Peer p(h.xfer);
  void *first = new_session();
  p.add(first);
  void *old = p.lookup();
  ASSERT_EQ(old, first);
  // Deleting goes by session address and frees the object, so first and old dangle from here on
  // and are not used again.
  tls_session_delete(h.xfer, old);
  void *second = new_session();
  p.add(second);
  EXPECT_EQ(p.lookup(), second);
  // One held session shows that the delete emptied its slot; two would mean that the peer has a
  // stale entry beside the new one.
  int held = 0;
  for (size_t i = 0; i < h.xfer->num_tls_sessions; ++i) {
    held += h.xfer->tls_sessions[i].session != nullptr;
  }
  EXPECT_EQ(held, 1);
}

TEST(TlsSessionCache, NoTableStoresNothing) {
  TransferHandle *xfer = vorn_easy_init();
  {
    Peer p(xfer);
    // Starting from true proves that the call itself writes false when there is no table.
    bool added = true;
    void *s = new_session();
    EXPECT_EQ(tls_session_add(p.cf(), xfer, s, 0, &added), VORNE_OK);
    EXPECT_FALSE(added);
    EXPECT_EQ(p.lookup(), nullptr);
    tls_session_cache_close_all(xfer);  // nothing to free
    // Nothing was stored, so the session still belongs to the test, which frees its contents and
    // then the block.
    mbedtls_ssl_session_free(static_cast<mbedtls_ssl_session *>(s));
    mem_free(s);
  }
  vorn_easy_cleanup(xfer);
}

// A failed store leaves the slot empty and the session with the caller.
TEST(TlsSessionCache, AddSweep) {
  Handle h;
  Peer p(h.xfer);
  alloc_test::sweep([&] {
    void *s = new_session();
    // The session's own allocation can be the one that fails; then there is nothing to release.
    if (!s) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    bool added = false;
    VornCode rc = tls_session_add(p.cf(), h.xfer, s, 0, &added);
    if (rc != VORNE_OK) {
      // A failed store must neither report success nor keep the pointer in a slot, since the
      // caller frees the session next and the table would free it again. The -1 marks that broken
      // state, apart from the ordinary error code.
      if (added || h.slot_of(s) >= 0) {
        return -1;
      }
      mbedtls_ssl_session_free(static_cast<mbedtls_ssl_session *>(s));
      mem_free(s);
      return static_cast<int>(rc);
    }
    tls_session_delete(h.xfer, s);  // frees it
    return 0;
  });
}

int g_locks = 0;
int g_unlocks = 0;
// Only locks on the session data count, so locking of other shared data cannot disturb the totals.
void count_lock(TransferHandle *, VornLockData data, VornLockAccess, void *) {
  g_locks += data == VORN_LOCK_DATA_TLS_SESSION;
}
void count_unlock(TransferHandle *, VornLockData data, void *) {
  g_unlocks += data == VORN_LOCK_DATA_TLS_SESSION;
}

TEST(TlsSessionCache, SharedTableUsesTheShareAndItsLock) {
  ShareHandle *share = vorn_share_init();
  ASSERT_EQ(vorn_share_setopt(share, VORNSHOPT_SHARE, VORN_LOCK_DATA_TLS_SESSION), VORNSHE_OK);
  vorn_share_setopt(share, VORNSHOPT_LOCK_CALLBACK, count_lock);
  vorn_share_setopt(share, VORNSHOPT_UNLOCK_CALLBACK, count_unlock);
  TransferHandle *a = vorn_easy_init();
  TransferHandle *b = vorn_easy_init();
  ASSERT_EQ(vorn_easy_setopt(a, VORNOPT_SHARE, share), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(b, VORNOPT_SHARE, share), VORNE_OK);
  EXPECT_EQ(tls_session_cache_init(a, 5), VORNE_OK);  // the share's table stays
  EXPECT_EQ(a->tls_sessions, share->tls_sessions);
  {
    Peer pa(a);
    Peer pb(b);
    void *s = new_session();
    // Setup may have locked already, so the counters restart here. The exact 1 and 1 below show
    // that adding takes no lock itself: the caller must hold it.
    g_locks = g_unlocks = 0;
    tls_session_lock(a);
    pa.add(s);
    tls_session_unlock(a);
    EXPECT_EQ(g_locks, 1);
    EXPECT_EQ(g_unlocks, 1);
    // The age is read after the add, so the step of one comes from the lookup alone, which marks
    // the entry as newest.
    int32_t age = share->session_age;
    EXPECT_EQ(pb.lookup(), s);  // the other handle finds it
    EXPECT_EQ(share->session_age, age + 1);
  }
  tls_session_cache_close_all(a);  // the share keeps its table
  EXPECT_NE(share->tls_sessions, nullptr);
  vorn_easy_cleanup(a);
  vorn_easy_cleanup(b);
  EXPECT_EQ(vorn_share_cleanup(share), VORNSHE_OK);
}

}  // namespace
