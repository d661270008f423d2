// llist.cpp: the intrusive doubly linked list.
#include "util/llist.h"

void list_init(LinkedList *list, ListDestructor destructor) {
  list->head = nullptr;
  list->tail = nullptr;
  list->destructor = destructor;
  list->count = 0;
}

void list_insert_after(LinkedList *list, ListElement *after, void *payload, ListElement *element) {
  element->payload = payload;
  if (list->count == 0) {
    element->prev = nullptr;
    element->next = nullptr;
    list->head = element;
    list->tail = element;
  } else if (!after) {
    element->prev = nullptr;
    element->next = list->head;
    list->head->prev = element;
    list->head = element;
  } else {
    element->prev = after;
    element->next = after->next;
    if (after->next) {
      after->next->prev = element;
    } else {
      list->tail = element;
    }
    after->next = element;
  }
  list->count++;
}

void list_remove(LinkedList *list, ListElement *element, void *user) {
  if (!element || list->count == 0) {
    return;
  }
  if (element->prev) {
    element->prev->next = element->next;
  } else {
    list->head = element->next;
  }
  if (element->next) {
    element->next->prev = element->prev;
  } else {
    list->tail = element->prev;
  }
  void *payload = element->payload;
  element->payload = nullptr;
  element->prev = nullptr;
  element->next = nullptr;
  list->count--;
  if (list->destructor) {
    list->destructor(user, payload);
  }
}

void list_destroy(LinkedList *list, void *user) {
  if (!list) {
    return;
  }
  while (list->count > 0) {
    list_remove(list, list->tail, user);
  }
  list->head = nullptr;
  list->tail = nullptr;
}
