// hash.h: HashTable, a chained hash table keyed by byte strings, built on
// LinkedList. The slot array is allocated on the first add, so a table that
// is never filled costs nothing.
#pragma once

#include <cstddef>

#include "util/llist.h"

// Maps a key to a slot index below num_slots.
using HashFunction = size_t (*)(const void *key, size_t key_len, size_t num_slots);
// True when the two keys are equal.
using HashKeyCompare = bool (*)(const void *key1, size_t key1_len, const void *key2,
                                size_t key2_len);
// Frees a stored value.
using HashValueDestructor = void (*)(void *value);
// True for a value that hash_clean_with should remove.
using HashCleanPredicate = bool (*)(void *user, void *value);

struct HashTable {
  LinkedList *slots;  // num_slots lists, NULL until the first add
  HashFunction hash;
  HashKeyCompare compare;
  HashValueDestructor destructor;  // NULL: values are not ours to free
  size_t num_slots;
  size_t num_entries;
};

// One allocation: these fields followed by the key bytes, which `key` points
// at. The key is not NUL-terminated unless the caller's key included one.
struct HashEntry {
  ListElement element;  // link in its slot's list
  void *value;
  size_t key_len;
  char *key;
};

struct HashIterator {
  HashTable *table;
  size_t next_slot;
  ListElement *current;
};

void hash_init(HashTable *table, size_t num_slots, HashFunction hash, HashKeyCompare compare,
               HashValueDestructor destructor);
// Stores value under a copy of the key, replacing (and destroying) an entry
// with an equal key. Returns value, or NULL when an allocation failed; the
// table is then unchanged and the value still the caller's.
void *hash_add(HashTable *table, const void *key, size_t key_len, void *value);
// 0 when an entry was removed (its value destroyed), 1 when none matched.
int hash_delete(HashTable *table, const void *key, size_t key_len);
// The stored value, or NULL.
void *hash_find(HashTable *table, const void *key, size_t key_len);
// Moves every entry into a new array of num_slots slots, so that a table
// that grew keeps short slot lists; no entry is copied. False when the new
// array cannot be had (the table is then unchanged) or num_slots is 0.
bool hash_resize(HashTable *table, size_t num_slots);
// Destroys every entry and the slot array; hash_init must run before reuse.
void hash_destroy(HashTable *table);
// Removes every entry whose value the predicate accepts (every entry when the
// predicate is NULL); the slot array stays.
void hash_clean_with(HashTable *table, void *user, HashCleanPredicate predicate);
void hash_clean(HashTable *table);

// Visits every entry, slot 0 upwards and each slot head to tail; NULL at the
// end. The walk continues from the entry last returned, so that entry must
// stay in the table until the next call.
void hash_iter_start(HashTable *table, HashIterator *iter);
HashEntry *hash_iter_next(HashIterator *iter);

// The default string hash: h = 5381, then h = (h * 33) ^ byte for every key
// byte taken as signed, in 32 bits; the slot is h modulo num_slots.
size_t hash_string_default(const void *key, size_t key_len, size_t num_slots);
// Equal when the lengths and the bytes are equal.
bool hash_key_compare_default(const void *key1, size_t key1_len, const void *key2,
                              size_t key2_len);
