// strlist.cpp: the string list.
#include "util/strlist.h"

#include "util/memory.h"

// Builds, copies and frees linked lists whose nodes own their strings: the copying append
// duplicates the text and hands it to the owning append, which walks to the tail, and duplication
// repeats the copying append per node.
StringList *strlist_append_owned(StringList *list, char *text) {
  auto *node = static_cast<StringList *>(mem_malloc(sizeof(StringList)));
  if (!node) {
    return nullptr;
  }
  node->data = text;
  node->next = nullptr;
  if (!list) {
    return node;
  }
  StringList *last = list;
  while (last->next) {
    last = last->next;
  }
  last->next = node;
  return list;
}

extern "C" StringList *vorn_strlist_append(StringList *list, const char *text) noexcept {
  if (!text) {
    return nullptr;
  }
  char *copy = mem_strdup(text);
  if (!copy) {
    return nullptr;
  }
  StringList *result = strlist_append_owned(list, copy);
  if (!result) {
    // The failed append did not take the copy, so it is still owned here.
    mem_free(copy);
  }
  return result;
}

extern "C" void vorn_strlist_free_all(StringList *list) noexcept {
  while (list) {
    // Read before the node holding it is freed.
    StringList *next = list->next;
    mem_free(list->data);
    mem_free(list);
    list = next;
  }
}

StringList *strlist_duplicate(const StringList *list) {
  StringList *copy = nullptr;
  StringList *last = nullptr;
  for (; list; list = list->next) {
    // Appending after the last node keeps the copy linear in the list length.
    StringList *grown = vorn_strlist_append(last, list->data);
    if (!grown) {
      vorn_strlist_free_all(copy);
      return nullptr;
    }
    // The first append returns the new node itself; later ones return `last`, with the new node
    // behind it.
    last = last ? last->next : grown;
    if (!copy) {
      copy = grown;
    }
  }
  // NULL for an empty list too, the same value as a failure.
  return copy;
}
