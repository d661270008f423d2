// containers_test.cpp: the linked list, the hash table, the splay tree and
// the string list.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alloc_fail.h"
#include "util/hash.h"
#include "util/llist.h"
#include "util/memory.h"
#include "util/splay.h"
#include "util/strlist.h"

namespace {

// ---- linked list ----

struct Item {
  int id;
  // The link is embedded in the record, so joining a list needs no allocation. Its payload pointer
  // leads back to the Item, which has to stay alive and in place while it is linked.
  ListElement link;
};

struct Removed {
  std::vector<std::pair<void *, int>> calls;  // user pointer, payload id
};

// Runs as the list's destructor. The user pointer is both the recorder and part of what is
// recorded, so a test can see that the list passed it through unchanged. The payload is read here,
// so the Item must still be alive.
void record_removal(void *user, void *payload) {
  static_cast<Removed *>(user)->calls.emplace_back(user, static_cast<Item *>(payload)->id);
}

std::vector<int> ids(const LinkedList &list) {
  std::vector<int> out;
  for (ListElement *e = list.head; e; e = e->next) {
    out.push_back(static_cast<Item *>(e->payload)->id);
  }
  // The backward links must tell the same story.
  std::vector<int> back;
  for (ListElement *e = list.tail; e; e = e->prev) {
    // Inserting at the front turns the tail-to-head walk back into head-to-tail order, so the two
    // vectors can be compared directly. A wrong `prev` or `tail` shows up as a mismatch even when
    // the forward chain is fine.
    back.insert(back.begin(), static_cast<Item *>(e->payload)->id);
  }
  EXPECT_EQ(out, back);
  EXPECT_EQ(out.size(), list_count(&list));
  return out;
}

TEST(LinkedList, InsertsAfterTheGivenElementOrAtTheHead) {
  LinkedList list;
  list_init(&list, nullptr);
  Item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}};
  list_insert_after(&list, &d.link, &a, &a.link);  // empty list: `after` is ignored
  list_insert_after(&list, list.tail, &b, &b.link);
  list_insert_after(&list, nullptr, &c, &c.link);
  // The list grows as 1, then 1 2, then 3 1 2, and this call puts 4 right after 1, giving 3 1 4 2.
  // The head moved only for the NULL insert, and the tail is still b.
  list_insert_after(&list, &a.link, &d, &d.link);
  EXPECT_EQ(ids(list), (std::vector<int>{3, 1, 4, 2}));
  EXPECT_EQ(list.head, &c.link);
  EXPECT_EQ(list.tail, &b.link);
}

TEST(LinkedList, RemovingTheOnlyElementEmptiesTheList) {
  Removed removed;
  LinkedList list;
  list_init(&list, record_removal);
  Item a{7, {}};
  list_insert_after(&list, nullptr, &a, &a.link);
  list_remove(&list, &a.link, &removed);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list_count(&list), 0u);
  ASSERT_EQ(removed.calls.size(), 1u);
  EXPECT_EQ(removed.calls[0].first, &removed);
  EXPECT_EQ(removed.calls[0].second, 7);
  // Removal clears the element's own links as well as the list's ends, so a removed element holds
  // no pointer to its former record.
  EXPECT_EQ(a.link.payload, nullptr);
  EXPECT_EQ(a.link.next, nullptr);
  // A NULL element or an empty list is left alone.
  list_remove(&list, nullptr, &removed);
  // The list is empty by now, so the destructor must not run a second time; the call count stays
  // at 1.
  list_remove(&list, &a.link, &removed);
  EXPECT_EQ(removed.calls.size(), 1u);
}

TEST(LinkedList, RemovingFromTheMiddleMendsTheNeighbours) {
  LinkedList list;
  list_init(&list, nullptr);
  Item items[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
  for (Item &it : items) {
    list_insert_after(&list, list.tail, &it, &it.link);
  }
  // The three removals take a middle element, then the tail, then the head. After each one `ids`
  // walks the list both ways, so a neighbour left with a stale link is noticed at once.
  list_remove(&list, &items[1].link, nullptr);
  EXPECT_EQ(ids(list), (std::vector<int>{0, 2, 3}));
  list_remove(&list, &items[3].link, nullptr);
  EXPECT_EQ(ids(list), (std::vector<int>{0, 2}));
  list_remove(&list, &items[0].link, nullptr);
  EXPECT_EQ(ids(list), (std::vector<int>{2}));
}

// The destructor frees the record that embeds the element.
void free_item(void *user, void *payload) {
  ++*static_cast<int *>(user);
  // This releases the memory that holds the link itself, so the list must be finished with the
  // element before it calls the destructor. `list_destroy` has to find the next element without
  // reading the freed one.
  vorn_delete(static_cast<Item *>(payload));
}

TEST(LinkedList, DestroyRemovesLastFirstAndMayFreeTheRecords) {
  // Taken before the first record is allocated, so that equality at the end means every record was
  // given back exactly.
  long before = alloc_test::live_blocks();
  LinkedList list;
  list_init(&list, free_item);
  for (int i = 0; i < 5; ++i) {
    Item *it = vorn_new<Item>();
    ASSERT_NE(it, nullptr);
    it->id = i;
    list_insert_after(&list, list.tail, it, &it->link);
  }
  int calls = 0;
  list_destroy(&list, &calls);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(list_count(&list), 0u);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(alloc_test::live_blocks(), before);

  Removed removed;
  // The list is set up again with another destructor. These Items live on the stack, so they may
  // only be recorded, not freed.
  list_init(&list, record_removal);
  Item a{1, {}}, b{2, {}}, c{3, {}};
  for (Item *it : {&a, &b, &c}) {
    list_insert_after(&list, list.tail, it, &it->link);
  }
  list_destroy(&list, &removed);
  ASSERT_EQ(removed.calls.size(), 3u);
  // Inserted as 1, 2, 3 and destroyed from the tail: the calls carry 3, 2, 1.
  EXPECT_EQ(removed.calls[0].second, 3);
  EXPECT_EQ(removed.calls[2].second, 1);
  list_destroy(nullptr, nullptr);
}

// ---- hash table ----

struct Value {
  std::string text;
};

// The table's destructor callback gets the value and no user pointer, so the count has to be
// global. It carries over from test to test, which is why each test sets it to zero just before
// the step it measures.
int g_values_destroyed = 0;
void destroy_value(void *value) {
  ++g_values_destroyed;
  vorn_delete(static_cast<Value *>(value));
}

// Returns NULL when the allocation fails; the allocation sweep below depends on that and checks
// for it.
Value *make_value(const std::string &text) {
  Value *v = vorn_new<Value>();
  if (v) {
    v->text = text;
  }
  return v;
}

struct Table {
  explicit Table(size_t slots) {
    hash_init(&t, slots, hash_string_default, hash_key_compare_default, destroy_value);
  }
  // Runs also when an ASSERT leaves the test early, so values still in the table are released then
  // too.
  ~Table() { hash_destroy(&t); }
  void *add(const std::string &key, const std::string &text) {
    Value *v = make_value(text);
    // The table owns the value only if the add succeeds. On a NULL return the value is still ours
    // and is deleted here, so callers of `add` have nothing to clean up.
    void *r = hash_add(&t, key.data(), key.size(), v);
    if (!r) {
      vorn_delete(v);
    }
    return r;
  }
  // The pointer is borrowed from the table and is good only until the entry is replaced, deleted
  // or cleaned out.
  Value *find(const std::string &key) {
    return static_cast<Value *>(hash_find(&t, key.data(), key.size()));
  }
  HashTable t;
};

TEST(HashTable, LookupsOnAnUnusedTableAllocateNothing) {
  Table tab(7);
  alloc_test::arm(0);
  EXPECT_EQ(tab.find("a"), nullptr);
  // `hash_delete` returns 1 when the key is absent and 0 when it removed an entry.
  EXPECT_EQ(hash_delete(&tab.t, "a", 1), 1);
  HashIterator it;
  hash_iter_start(&tab.t, &it);
  EXPECT_EQ(hash_iter_next(&it), nullptr);
  hash_clean(&tab.t);
  EXPECT_EQ(alloc_test::allocations(), 0);
  // The slot array is created by the first add, not by `hash_init`. Find, delete, iterate and
  // clean therefore all have to cope with a NULL array.
  EXPECT_EQ(tab.t.slots, nullptr);
}

TEST(HashTable, AddingAPresentKeyReplacesAndDestroysTheOldValue) {
  Table tab(7);
  ASSERT_NE(tab.add("host:80", "first"), nullptr);
  ASSERT_NE(tab.add("other", "x"), nullptr);
  g_values_destroyed = 0;
  ASSERT_NE(tab.add("host:80", "second"), nullptr);
  EXPECT_EQ(g_values_destroyed, 1);
  EXPECT_EQ(tab.t.num_entries, 2u);
  ASSERT_NE(tab.find("host:80"), nullptr);
  EXPECT_EQ(tab.find("host:80")->text, "second");
}

TEST(HashTable, StoringTheSameValueAgainKeepsItAlive) {
  Table tab(7);
  Value *v = make_value("kept");
  ASSERT_EQ(hash_add(&tab.t, "k", 1, v), v);
  g_values_destroyed = 0;
  // Here the old and the new value are the same pointer. Destroying the old one as in an ordinary
  // replacement would leave the table holding freed memory.
  ASSERT_EQ(hash_add(&tab.t, "k", 1, v), v);
  EXPECT_EQ(g_values_destroyed, 0);
  EXPECT_EQ(tab.find("k")->text, "kept");
  EXPECT_EQ(tab.t.num_entries, 1u);
}

TEST(HashTable, FailedReplacementLeavesTheOldEntry) {
  Table tab(7);
  ASSERT_NE(tab.add("k", "old"), nullptr);
  Value *v = make_value("new");
  // Makes the next allocation fail. The value was created beforehand, so the failure lands inside
  // `hash_add`: replacing a present key allocates too, and has to do so before it gives up the old
  // entry.
  alloc_test::arm(1);
  EXPECT_EQ(hash_add(&tab.t, "k", 1, v), nullptr);
  alloc_test::arm(0);
  // The failed add did not take the value over, so it must be freed here.
  vorn_delete(v);
  ASSERT_NE(tab.find("k"), nullptr);
  EXPECT_EQ(tab.find("k")->text, "old");
  EXPECT_EQ(tab.t.num_entries, 1u);
}

TEST(HashTable, KeysAreBytesNotStrings) {
  Table tab(3);
  // The length is passed explicitly, so the NUL is part of the key. Cutting keys at the NUL would
  // make this one equal to "a" and the lookup of "a\0c" succeed. An empty key is a key like any
  // other.
  ASSERT_NE(hash_add(&tab.t, "a\0b", 3, make_value("nul")), nullptr);
  ASSERT_NE(hash_add(&tab.t, "a", 1, make_value("short")), nullptr);
  ASSERT_NE(hash_add(&tab.t, "", 0, make_value("empty")), nullptr);
  EXPECT_EQ(static_cast<Value *>(hash_find(&tab.t, "a\0b", 3))->text, "nul");
  EXPECT_EQ(static_cast<Value *>(hash_find(&tab.t, "a\0c", 3)), nullptr);
  EXPECT_EQ(static_cast<Value *>(hash_find(&tab.t, "a", 1))->text, "short");
  EXPECT_EQ(static_cast<Value *>(hash_find(&tab.t, "", 0))->text, "empty");
}

TEST(HashTable, DefaultStringHash) {
  // With SIZE_MAX slots the raw 32-bit hash shows through.
  EXPECT_EQ(hash_string_default("", 0, SIZE_MAX), 5381u);
  // 5381 * 33 is 177573, and exclusive or with 'a' (97) gives 177604. Adding 97 instead would give
  // 177670.
  EXPECT_EQ(hash_string_default("a", 1, SIZE_MAX), 177604u);
  EXPECT_EQ(hash_string_default("host:80", 7, SIZE_MAX), 267802359u);
  // The same hash reduced to a slot: 267802359 is 63 * 4250831 + 6.
  EXPECT_EQ(hash_string_default("host:80", 7, 63), 6u);
  // Bytes above 0x7f are taken as negative, so they flip the high bits.
  EXPECT_EQ(hash_string_default("\xff", 1, SIZE_MAX), 4294789722u);
  // The first byte counts as -128 and leaves 4294789669, which is 177627 below 2^32. Times 33 this
  // wraps to 4289105605, and exclusive or with 1 gives 4289105604.
  EXPECT_EQ(hash_string_default("\x80\x01", 2, SIZE_MAX), 4289105604u);
  EXPECT_TRUE(hash_key_compare_default("ab", 2, "ab", 2));
  EXPECT_FALSE(hash_key_compare_default("ab", 2, "abc", 3));
  EXPECT_FALSE(hash_key_compare_default("ab", 2, "ac", 2));
}

bool text_starts_with_x(void *user, void *value) {
  // Counts the questions through the user pointer, so the test can tell that each entry is offered
  // once even while others are being removed from the same chain.
  ++*static_cast<int *>(user);
  return static_cast<Value *>(value)->text[0] == 'x';
}

TEST(HashTable, CleanWithRemovesWhatThePredicateAccepts) {
  Table tab(5);
  for (int i = 0; i < 20; ++i) {
    std::string key = "k";
    // The multiples of 3 get an "x": 0, 3, 6, 9, 12, 15 and 18. Those seven go and 13 of the 20
    // stay.
    std::string text = i % 3 ? "y" : "x";
    key += std::to_string(i);
    text += std::to_string(i);
    ASSERT_NE(tab.add(key, text), nullptr);
  }
  int asked = 0;
  hash_clean_with(&tab.t, &asked, text_starts_with_x);
  EXPECT_EQ(asked, 20);
  EXPECT_EQ(tab.t.num_entries, 13u);
  EXPECT_EQ(tab.find("k0"), nullptr);
  EXPECT_NE(tab.find("k1"), nullptr);
  hash_clean(&tab.t);
  EXPECT_EQ(tab.t.num_entries, 0u);
  EXPECT_NE(tab.t.slots, nullptr);  // the slot array stays for reuse
  ASSERT_NE(tab.add("again", "v"), nullptr);
}

TEST(HashTable, DestroyFreesEverything) {
  long before = alloc_test::live_blocks();
  HashTable t;
  hash_init(&t, 11, hash_string_default, hash_key_compare_default, destroy_value);
  for (int i = 0; i < 50; ++i) {
    std::string key = std::to_string(i);
    ASSERT_NE(hash_add(&t, key.data(), key.size(), make_value(key)), nullptr);
  }
  g_values_destroyed = 0;
  hash_destroy(&t);
  EXPECT_EQ(g_values_destroyed, 50);
  EXPECT_EQ(t.slots, nullptr);
  // Destroy also resets the slot count, unlike `hash_clean`, which keeps the table ready for more
  // entries.
  EXPECT_EQ(t.num_slots, 0u);
  EXPECT_EQ(t.num_entries, 0u);
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST(HashTable, ResizeMovesEveryEntryAndFailsCleanly) {
  Table tab(3);
  for (int i = 0; i < 40; ++i) {
    ASSERT_NE(tab.add("k" + std::to_string(i), "v" + std::to_string(i)), nullptr);
  }
  g_values_destroyed = 0;
  // The failing allocation is the new slot array. It must be obtained before any entry is moved,
  // so that a failure leaves the table with its 3 slots and all 40 entries.
  alloc_test::arm(1);
  EXPECT_FALSE(hash_resize(&tab.t, 64));
  alloc_test::arm(0);
  EXPECT_EQ(tab.t.num_slots, 3u);
  // Zero slots are refused, since a hash could not be reduced to a slot number.
  EXPECT_FALSE(hash_resize(&tab.t, 0));
  long blocks = alloc_test::live_blocks();
  ASSERT_TRUE(hash_resize(&tab.t, 64));
  EXPECT_EQ(alloc_test::live_blocks(), blocks);  // the entries moved, one array for another
  EXPECT_EQ(g_values_destroyed, 0);
  EXPECT_EQ(tab.t.num_slots, 64u);
  EXPECT_EQ(tab.t.num_entries, 40u);
  size_t seen = 0;
  for (size_t i = 0; i < tab.t.num_slots; ++i) {
    // Counts what really hangs in the chains instead of relying on `num_entries`; an entry lost or
    // linked twice by the move would change the sum.
    seen += list_count(&tab.t.slots[i]);
  }
  EXPECT_EQ(seen, 40u);
  for (int i = 0; i < 40; ++i) {
    // A lookup searches only the slot computed for 64 slots, so it finds a key only if the entry
    // was moved to its new place.
    ASSERT_NE(tab.find("k" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(tab.find("k" + std::to_string(i))->text, "v" + std::to_string(i));
  }
  // An unused table only takes the new count.
  Table unused(3);
  ASSERT_TRUE(hash_resize(&unused.t, 9));
  EXPECT_EQ(unused.t.slots, nullptr);
  ASSERT_NE(unused.add("a", "b"), nullptr);
  EXPECT_EQ(unused.t.num_slots, 9u);
}

TEST(HashTable, RandomOperationsMatchAMap) {
  long before = alloc_test::live_blocks();
  {
    // The inner block ends the table's life before the live blocks are compared at the bottom.
    Table tab(7);  // few slots, so chains are long
    std::unordered_map<std::string, std::string> model;
    std::mt19937 rng(11);
    for (int step = 0; step < 5000; ++step) {
      std::string key = "key" + std::to_string(rng() % 60);
      switch (rng() % 3) {
        case 0: {
          std::string text = std::to_string(step);
          ASSERT_NE(tab.add(key, text), nullptr);
          model[key] = text;
          break;
        }
        case 1:
          // `model.erase` returns the number of keys erased, so this expects 0 for a key that was
          // present and 1 for one that was not.
          ASSERT_EQ(hash_delete(&tab.t, key.data(), key.size()), model.erase(key) ? 0 : 1);
          break;
        case 2: {
          Value *v = tab.find(key);
          auto it = model.find(key);
          ASSERT_EQ(v != nullptr, it != model.end());
          if (v) {
            ASSERT_EQ(v->text, it->second);
          }
          break;
        }
      }
      ASSERT_EQ(tab.t.num_entries, model.size());
    }
    // The iterator visits every entry once, slot by slot.
    std::map<std::string, std::string> seen;
    HashIterator it;
    hash_iter_start(&tab.t, &it);
    size_t last_slot = 0;
    while (HashEntry *e = hash_iter_next(&it)) {
      std::string key(e->key, e->key_len);
      // The 7 must match the slot count given to `tab` above, or the computed slots would not be
      // the ones the iterator walks through.
      size_t slot = hash_string_default(e->key, e->key_len, 7);
      EXPECT_GE(slot, last_slot);
      last_slot = slot;
      // `emplace` reports false for a key already seen, which catches an entry visited twice; the
      // comparison below catches one that was missed.
      EXPECT_TRUE(seen.emplace(key, static_cast<Value *>(e->value)->text).second) << key;
    }
    EXPECT_EQ(seen, (std::map<std::string, std::string>(model.begin(), model.end())));
  }
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST(HashTable, AllocationFailuresLeakNothing) {
  // The lambda returns VORNE_OUT_OF_MEMORY when an allocation failed and 0 when it ran to the end.
  // It has to release everything on both paths.
  long points = alloc_test::sweep([] {
    HashTable t;
    hash_init(&t, 5, hash_string_default, hash_key_compare_default, destroy_value);
    for (int i = 0; i < 12; ++i) {
      std::string key = "k";
      key += std::to_string(i % 8);  // the last four replace
      Value *v = make_value(key);
      if (!v || !hash_add(&t, key.data(), key.size(), v)) {
        // Either the value could not be made, or the table did not take it. In neither case does
        // the table own it, so it is deleted separately from the table's contents.
        vorn_delete(v);
        hash_destroy(&t);
        return static_cast<int>(VORNE_OUT_OF_MEMORY);
      }
    }
    EXPECT_EQ(t.num_entries, 8u);
    hash_destroy(&t);
    return 0;
  });
  // The 12 values alone need 12 allocations, and the table's own come on top.
  EXPECT_GT(points, 12);
}

// ---- splay tree ----

TimeValue tv(int64_t s, int32_t us) { return TimeValue{s, us}; }

struct Timer {
  // The caller owns the node, and the tree only links it. Tests that need the Timer back set
  // `payload` to it; the others compare node addresses.
  SplayNode node;
  int id;
};

// In-order walk collecting the tree nodes' keys and counting ring members,
// which must carry the ring key and be linked both ways.
void walk_tree(const SplayNode *t, std::vector<TimeValue> *keys, size_t *ring_members) {
  if (!t) {
    return;
  }
  walk_tree(t->smaller, keys, ring_members);
  // The ring key marks a node that waits in another node's ring. A node in the tree itself must
  // have its real key, or the search order would break.
  EXPECT_NE(splay_compare(t->key, kSplayRingKey), 0);
  keys->push_back(t->key);
  // The ring is circular and leads back to the tree node. A node without equals links to itself,
  // so the loop then does nothing.
  for (const SplayNode *m = t->same_next; m != t; m = m->same_next) {
    EXPECT_EQ(splay_compare(m->key, kSplayRingKey), 0);
    EXPECT_EQ(m->same_next->same_prev, m);
    ++*ring_members;
  }
  walk_tree(t->larger, keys, ring_members);
}

// Checks that keys ascend strictly; returns the number of nodes held.
size_t check_tree(const SplayNode *root) {
  std::vector<TimeValue> keys;
  size_t ring_members = 0;
  walk_tree(root, &keys, &ring_members);
  for (size_t i = 1; i < keys.size(); ++i) {
    // Strictly less, because nodes with equal keys share one place in the tree. Two equal
    // neighbours would mean an insert missed the node whose ring it belonged in.
    EXPECT_LT(splay_compare(keys[i - 1], keys[i]), 0);
  }
  return keys.size() + ring_members;
}

TEST(SplayTree, CompareTakesSecondsAsUnsigned) {
  EXPECT_LT(splay_compare(tv(1, 999999), tv(2, 0)), 0);
  EXPECT_LT(splay_compare(tv(5, -1), tv(5, 0)), 0);  // microseconds are signed
  // Read as unsigned, -1 is the largest possible value, so it sorts after INT64_MAX.
  EXPECT_LT(splay_compare(tv(INT64_MAX, 0), tv(-1, 0)), 0);
  EXPECT_GT(splay_compare(kSplayRingKey, tv(INT64_MAX, 999999)), 0);
  EXPECT_EQ(splay_compare(tv(3, 4), tv(3, 4)), 0);
}

TEST(SplayTree, EqualKeysComeOutInInsertionOrder) {
  Timer t[3] = {};
  SplayNode *root = nullptr;
  for (int i = 0; i < 3; ++i) {
    t[i].id = i;
    t[i].node.payload = &t[i];
    root = splay_tree_insert(tv(10, 5), root, &t[i].node);
  }
  // The later nodes joined the first one's ring, so the root did not change.
  EXPECT_EQ(root, &t[0].node);
  for (int i = 0; i < 3; ++i) {
    SplayNode *out = nullptr;
    // Each take hands out one node, and the remaining ones keep their order: 0, 1, 2. The last
    // take leaves an empty tree.
    root = splay_tree_take_earliest(tv(10, 5), root, &out);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<Timer *>(out->payload)->id, i);
  }
  EXPECT_EQ(root, nullptr);
}

TEST(SplayTree, TakesOnlyWhatIsDue) {
  Timer a{}, b{};
  SplayNode *root = splay_tree_insert(tv(20, 0), nullptr, &b.node);
  root = splay_tree_insert(tv(10, 0), root, &a.node);
  // Starts out non-NULL so that the check below proves the call clears it when nothing is due.
  SplayNode *out = &a.node;
  // One microsecond before the earliest key of 10 seconds, so nothing may come out.
  root = splay_tree_take_earliest(tv(9, 999999), root, &out);
  EXPECT_EQ(out, nullptr);
  root = splay_tree_take_earliest(tv(15, 0), root, &out);
  EXPECT_EQ(out, &a.node);
  root = splay_tree_take_earliest(tv(15, 0), root, &out);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(root, &b.node);
  EXPECT_EQ(splay_tree_take_earliest(tv(0, 0), nullptr, &out), nullptr);
  EXPECT_EQ(out, nullptr);
  // A NULL node is ignored and the root comes back unchanged.
  EXPECT_EQ(splay_tree_insert(tv(1, 0), root, nullptr), root);
}

TEST(SplayTree, RemovingTwiceIsCaught) {
  Timer a{}, b{}, c{};
  SplayNode *root = splay_tree_insert(tv(10, 0), nullptr, &a.node);
  root = splay_tree_insert(tv(10, 0), root, &b.node);  // rides in a's ring
  root = splay_tree_insert(tv(20, 0), root, &c.node);
  SplayNode *new_root = nullptr;
  // Only b leaves the ring; a keeps its place in the tree with the key 10.
  ASSERT_EQ(splay_tree_remove(root, &b.node, &new_root), 0);
  root = new_root;
  // The codes tell the cases apart: 3 for b, which had been a ring member, 2 further down for a,
  // which had been a tree node, and 1 for a NULL root or node.
  EXPECT_EQ(splay_tree_remove(root, &b.node, &new_root), 3);
  root = new_root;
  ASSERT_EQ(splay_tree_remove(root, &a.node, &new_root), 0);
  root = new_root;
  EXPECT_EQ(splay_tree_remove(root, &a.node, &new_root), 2);
  root = new_root;
  EXPECT_EQ(root, &c.node);  // the failed search still hands back the root
  EXPECT_EQ(splay_tree_remove(nullptr, &a.node, &new_root), 1);
  EXPECT_EQ(splay_tree_remove(root, nullptr, &new_root), 1);
}

TEST(SplayTree, RemovingARingHeadPromotesTheNextMember) {
  Timer t[3] = {};
  SplayNode *root = nullptr;
  for (int i = 0; i < 3; ++i) {
    t[i].id = i;
    t[i].node.payload = &t[i];
    root = splay_tree_insert(tv(7, 7), root, &t[i].node);
  }
  Timer later{};
  root = splay_tree_insert(tv(8, 0), root, &later.node);
  SplayNode *new_root;
  // The head is the node that sits in the tree, so its removal must put t[1] in its place, with
  // the head's key instead of the ring key and with t[2] still behind it.
  ASSERT_EQ(splay_tree_remove(root, &t[0].node, &new_root), 0);
  root = new_root;
  SplayNode *out;
  root = splay_tree_take_earliest(tv(100, 0), root, &out);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out, &t[1].node);
  EXPECT_EQ(splay_compare(out->key, tv(7, 7)), 0);  // took over the real key
  root = splay_tree_take_earliest(tv(100, 0), root, &out);
  EXPECT_EQ(out, &t[2].node);
  root = splay_tree_take_earliest(tv(100, 0), root, &out);
  EXPECT_EQ(out, &later.node);
  EXPECT_EQ(root, nullptr);
}

// Inserts, takes and removals against a multimap, whose equal keys keep
// insertion order the way the rings do.
TEST(SplayTree, RandomOperationsMatchAMultimap) {
  struct KeyLess {
    // The model must order keys with the tree's own comparison; comparing the seconds as signed
    // would put the negative ones first.
    bool operator()(TimeValue a, TimeValue b) const { return splay_compare(a, b) < 0; }
  };
  std::vector<Timer> timers(300);
  std::multimap<TimeValue, int, KeyLess> model;
  // A node can be linked only once, so this decides whether an insert is allowed and which result
  // a removal should give.
  std::vector<bool> in_tree(timers.size(), false);
  SplayNode *root = nullptr;
  std::mt19937 rng(5);
  auto random_key = [&rng] {
    // A small key space gives many equal keys; a few negative seconds sort last.
    int64_t s = rng() % 16 == 0 ? -static_cast<int64_t>(rng() % 3 + 2) : rng() % 12;
    // Seconds are 0 to 11 or -4 to -2, and microseconds 0, 500000 or 1000000. That makes at most
    // 45 different keys for 300 timers, so rings form often.
    return tv(s, static_cast<int32_t>(rng() % 3) * 500000);
  };
  for (size_t i = 0; i < timers.size(); ++i) {
    timers[i].id = static_cast<int>(i);
    // The vector is not resized after this point, so the node and payload addresses stay valid.
    timers[i].node.payload = &timers[i];
  }
  for (int step = 0; step < 20000; ++step) {
    unsigned op = rng() % 3;
    size_t i = rng() % timers.size();
    if (op == 0 && !in_tree[i]) {
      TimeValue key = random_key();
      root = splay_tree_insert(key, root, &timers[i].node);
      model.emplace(key, static_cast<int>(i));
      in_tree[i] = true;
    } else if (op == 1) {
      TimeValue now = random_key();
      SplayNode *out;
      root = splay_tree_take_earliest(now, root, &out);
      // A key equal to `now` counts as due. Among equal keys `begin()` is the one inserted first,
      // which is the one the tree must hand out.
      if (!model.empty() && splay_compare(model.begin()->first, now) <= 0) {
        ASSERT_NE(out, nullptr) << "step " << step;
        ASSERT_EQ(static_cast<Timer *>(out->payload)->id, model.begin()->second) << "step " << step;
        in_tree[static_cast<size_t>(model.begin()->second)] = false;
        model.erase(model.begin());
      } else {
        ASSERT_EQ(out, nullptr) << "step " << step;
      }
    } else if (op == 2) {
      SplayNode *new_root = nullptr;
      int rc = splay_tree_remove(root, &timers[i].node, &new_root);
      // The root is taken over even after a failed removal, because the search itself may have
      // rearranged the tree.
      root = new_root;
      if (in_tree[i]) {
        ASSERT_EQ(rc, 0) << "step " << step;
        // Searched by id, since erasing by key would drop every timer with the same key.
        for (auto it = model.begin(); it != model.end(); ++it) {
          if (it->second == static_cast<int>(i)) {
            model.erase(it);
            break;
          }
        }
        in_tree[i] = false;
      } else {
        // Any nonzero code will do: which one comes back depends on the state the node was left
        // in.
        ASSERT_NE(rc, 0) << "step " << step;
      }
    }
    // A full check walks the whole tree, so it runs on every 97th step, 207 times in all.
    if (step % 97 == 0) {
      ASSERT_EQ(check_tree(root), model.size()) << "step " << step;
    }
  }
}

// ---- string list ----

std::vector<std::string> texts(const StringList *list) {
  // A NULL list is an empty one and gives an empty vector; the append sweep relies on this when
  // its first append fails.
  std::vector<std::string> out;
  for (; list; list = list->next) {
    out.emplace_back(list->data);
  }
  return out;
}

TEST(StringList, AppendCopiesAndKeepsTheFirstNode) {
  char text[] = "one";
  StringList *list = vorn_strlist_append(nullptr, text);
  ASSERT_NE(list, nullptr);
  EXPECT_NE(list->data, text);
  EXPECT_EQ(list->next, nullptr);
  // Append returns the first node, not the new one, so the caller's pointer stays good.
  EXPECT_EQ(vorn_strlist_append(list, "two"), list);
  EXPECT_EQ(vorn_strlist_append(list, ""), list);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"one", "two", ""}));
  // A NULL return does not free the list. It is still the caller's and is released on the next
  // line.
  EXPECT_EQ(vorn_strlist_append(list, nullptr), nullptr);
  vorn_strlist_free_all(list);
  vorn_strlist_free_all(nullptr);
}

TEST(StringList, FailedAppendLeavesTheListWithTheCaller) {
  long before = alloc_test::live_blocks();
  StringList *list = vorn_strlist_append(nullptr, "kept");
  ASSERT_NE(list, nullptr);
  for (long n : {1L, 2L}) {  // the copy fails, then the node fails
    alloc_test::arm(n);
    EXPECT_EQ(vorn_strlist_append(list, "lost"), nullptr);
    alloc_test::arm(0);
    // The two blocks are the node and the text of "kept". When the second allocation fails, the
    // text copy was already made and must have been freed again.
    EXPECT_EQ(alloc_test::live_blocks(), before + 2);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"kept"}));
  }
  vorn_strlist_free_all(list);
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST(StringList, AppendOwnedTakesTheTextOverOnSuccessOnly) {
  long before = alloc_test::live_blocks();
  char *text = mem_strdup("owned");
  // Only the node has to be allocated, so the first allocation is the one that can fail. The text
  // then still belongs to the caller and can be offered again.
  alloc_test::arm(1);
  EXPECT_EQ(strlist_append_owned(nullptr, text), nullptr);
  alloc_test::arm(0);
  StringList *list = strlist_append_owned(nullptr, text);  // same text, now taken over
  ASSERT_NE(list, nullptr);
  // The same pointer, not a copy, so freeing the list also frees the text.
  EXPECT_EQ(list->data, text);
  vorn_strlist_free_all(list);
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST(StringList, DuplicateIsDeepAndFailsCleanly) {
  StringList *list = nullptr;
  for (const char *t : {"a", "bb", "ccc", "dddd"}) {
    // The result goes into a separate variable, because a NULL assigned straight to `list` would
    // lose the nodes already built.
    StringList *grown = vorn_strlist_append(list, t);
    ASSERT_NE(grown, nullptr);
    list = grown;
  }
  StringList *copy = strlist_duplicate(list);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(texts(copy), texts(list));
  EXPECT_NE(copy->data, list->data);
  vorn_strlist_free_all(copy);
  EXPECT_EQ(strlist_duplicate(nullptr), nullptr);

  long points = alloc_test::sweep([list] {
    StringList *c = strlist_duplicate(list);
    // A NULL means the duplicate gave up part way. There is no handle to the part already built,
    // so `strlist_duplicate` has to free that itself.
    if (!c) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    EXPECT_EQ(texts(c), texts(list));
    vorn_strlist_free_all(c);
    return 0;
  });
  EXPECT_EQ(points, 8);  // a copy and a node per entry
  vorn_strlist_free_all(list);
}

TEST(StringList, AppendSweepLeaksNothing) {
  alloc_test::sweep([] {
    StringList *list = nullptr;
    for (int i = 0; i < 6; ++i) {
      StringList *grown = vorn_strlist_append(list, std::to_string(i).c_str());
      if (!grown) {
        // The failing append is number i, so exactly the i entries before it must still be there,
        // and they are ours to free.
        EXPECT_EQ(texts(list).size(), static_cast<size_t>(i));
        vorn_strlist_free_all(list);
        return static_cast<int>(VORNE_OUT_OF_MEMORY);
      }
      list = grown;
    }
    vorn_strlist_free_all(list);
    return 0;
  });
}

}  // namespace
