// hash.cpp: the chained hash table.
#include "util/hash.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "util/memory.h"

namespace {

// The slot lists' destructor; the user pointer is the table.
void hash_entry_destroy(void *user, void *payload) {
  auto *table = static_cast<HashTable *>(user);
  auto *entry = static_cast<HashEntry *>(payload);
  if (entry->value && table->destructor) {
    table->destructor(entry->value);
  }
  entry->value = nullptr;
  entry->key_len = 0;
  mem_free(entry);
}

HashEntry *slot_find(HashTable *table, LinkedList *slot, const void *key, size_t key_len) {
  for (ListElement *e = slot->head; e; e = e->next) {
    auto *entry = static_cast<HashEntry *>(e->payload);
    if (table->compare(entry->key, entry->key_len, key, key_len)) {
      return entry;
    }
  }
  return nullptr;
}

LinkedList *slot_for(HashTable *table, const void *key, size_t key_len) {
  size_t index = table->hash(key, key_len, table->num_slots);
  assert(index < table->num_slots);
  return &table->slots[index];
}

LinkedList *slots_new(size_t num_slots) {
  if (num_slots > SIZE_MAX / sizeof(LinkedList)) {
    return nullptr;
  }
  auto *slots = static_cast<LinkedList *>(mem_malloc(num_slots * sizeof(LinkedList)));
  if (!slots) {
    return nullptr;
  }
  for (size_t i = 0; i < num_slots; ++i) {
    list_init(&slots[i], hash_entry_destroy);
  }
  return slots;
}

}  // namespace

void hash_init(HashTable *table, size_t num_slots, HashFunction hash, HashKeyCompare compare,
               HashValueDestructor destructor) {
  table->slots = nullptr;
  table->hash = hash;
  table->compare = compare;
  table->destructor = destructor;
  table->num_slots = num_slots;
  table->num_entries = 0;
}

void *hash_add(HashTable *table, const void *key, size_t key_len, void *value) {
  if (table->num_slots == 0 || key_len > SIZE_MAX - sizeof(HashEntry)) {
    return nullptr;
  }
  if (!table->slots) {
    table->slots = slots_new(table->num_slots);
    if (!table->slots) {
      return nullptr;
    }
  }
  // The new entry is made before the old one goes, so that a failed
  // allocation leaves the table as it was.
  auto *entry = static_cast<HashEntry *>(mem_malloc(sizeof(HashEntry) + key_len));
  if (!entry) {
    return nullptr;
  }
  entry->key = reinterpret_cast<char *>(entry + 1);
  if (key_len) {
    std::memcpy(entry->key, key, key_len);
  }
  entry->key_len = key_len;
  entry->value = value;

  LinkedList *slot = slot_for(table, key, key_len);
  if (HashEntry *old = slot_find(table, slot, key, key_len)) {
    if (old->value == value) {
      old->value = nullptr;  // stored again under the same key: keep it alive
    }
    list_remove(slot, &old->element, table);
    table->num_entries--;
  }
  list_insert_after(slot, slot->tail, entry, &entry->element);
  table->num_entries++;
  return value;
}

int hash_delete(HashTable *table, const void *key, size_t key_len) {
  if (!table->slots) {
    return 1;
  }
  LinkedList *slot = slot_for(table, key, key_len);
  HashEntry *entry = slot_find(table, slot, key, key_len);
  if (!entry) {
    return 1;
  }
  list_remove(slot, &entry->element, table);
  table->num_entries--;
  return 0;
}

void *hash_find(HashTable *table, const void *key, size_t key_len) {
  if (!table->slots) {
    return nullptr;
  }
  HashEntry *entry = slot_find(table, slot_for(table, key, key_len), key, key_len);
  return entry ? entry->value : nullptr;
}

bool hash_resize(HashTable *table, size_t num_slots) {
  if (num_slots == 0) {
    return false;
  }
  if (!table->slots) {
    table->num_slots = num_slots;
    return true;
  }
  LinkedList *slots = slots_new(num_slots);
  if (!slots) {
    return false;
  }
  for (size_t i = 0; i < table->num_slots; ++i) {
    LinkedList *old = &table->slots[i];
    old->destructor = nullptr;  // the entries move, they are not destroyed
    while (ListElement *e = old->head) {
      auto *entry = static_cast<HashEntry *>(e->payload);
      list_remove(old, e, nullptr);
      LinkedList *slot = &slots[table->hash(entry->key, entry->key_len, num_slots)];
      list_insert_after(slot, slot->tail, entry, &entry->element);
    }
  }
  mem_free(table->slots);
  table->slots = slots;
  table->num_slots = num_slots;
  return true;
}

void hash_destroy(HashTable *table) {
  if (table->slots) {
    for (size_t i = 0; i < table->num_slots; ++i) {
      list_destroy(&table->slots[i], table);
    }
    mem_free(table->slots);
  }
  table->slots = nullptr;
  table->num_slots = 0;
  table->num_entries = 0;
}

void hash_clean_with(HashTable *table, void *user, HashCleanPredicate predicate) {
  if (!table->slots) {
    return;
  }
  for (size_t i = 0; i < table->num_slots; ++i) {
    LinkedList *slot = &table->slots[i];
    ListElement *e = slot->head;
    while (e) {
      ListElement *next = e->next;
      auto *entry = static_cast<HashEntry *>(e->payload);
      if (!predicate || predicate(user, entry->value)) {
        list_remove(slot, e, table);
        table->num_entries--;
      }
      e = next;
    }
  }
}

void hash_clean(HashTable *table) { hash_clean_with(table, nullptr, nullptr); }

void hash_iter_start(HashTable *table, HashIterator *iter) {
  iter->table = table;
  iter->next_slot = 0;
  iter->current = nullptr;
}

HashEntry *hash_iter_next(HashIterator *iter) {
  HashTable *table = iter->table;
  if (iter->current) {
    iter->current = iter->current->next;
  }
  while (!iter->current && table->slots && iter->next_slot < table->num_slots) {
    iter->current = table->slots[iter->next_slot].head;
    iter->next_slot++;
  }
  return iter->current ? static_cast<HashEntry *>(iter->current->payload) : nullptr;
}

size_t hash_string_default(const void *key, size_t key_len, size_t num_slots) {
  if (num_slots == 0) {
    return 0;
  }
  const auto *bytes = static_cast<const signed char *>(key);
  uint32_t h = 5381;
  for (size_t i = 0; i < key_len; ++i) {
    h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(bytes[i]));
  }
  return h % num_slots;
}

bool hash_key_compare_default(const void *key1, size_t key1_len, const void *key2,
                              size_t key2_len) {
  return key1_len == key2_len && (key1_len == 0 || std::memcmp(key1, key2, key1_len) == 0);
}
