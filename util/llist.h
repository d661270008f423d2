// llist.h: LinkedList, an intrusive doubly linked list. Each ListElement lives
// inside the record it links; the list never allocates or frees elements.
#pragma once

#include <cstddef>

// Called for every element removed, with the caller's user pointer and the
// payload the element carried. It runs after the element is unlinked, so it
// may free the record that embeds the element.
using ListDestructor = void (*)(void *user, void *payload);

struct ListElement {
  void *payload;  // the record holding this element
  ListElement *prev;
  ListElement *next;
};

struct LinkedList {
  ListElement *head;
  ListElement *tail;
  ListDestructor destructor;  // NULL: nothing to call
  size_t count;
};

void list_init(LinkedList *list, ListDestructor destructor);
// Links `element` (carrying `payload`) after `after`, or at the head when
// `after` is NULL. In an empty list `after` is ignored.
void list_insert_after(LinkedList *list, ListElement *after, void *payload, ListElement *element);
// Unlinks the element, clears it and then calls the destructor. A NULL element
// or an empty list is left alone.
void list_remove(LinkedList *list, ListElement *element, void *user);
// Removes every element, last first. A NULL list is left alone.
void list_destroy(LinkedList *list, void *user);
inline size_t list_count(const LinkedList *list) { return list->count; }
