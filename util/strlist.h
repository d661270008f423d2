// strlist.h: the internal operations on StringList, the public singly linked
// list of owned strings (vorn_strlist_append and vorn_strlist_free_all are
// declared in vorn/vorn.h). A list is the pointer to its first node; NULL is
// the empty list.
#pragma once

#include "vorn/vorn.h"

// Appends a node that takes over `text` without copying. Returns the list's
// first node, or NULL when the node could not be allocated; `text` is then
// still the caller's and the list unchanged.
StringList *strlist_append_owned(StringList *list, char *text);
// A deep copy, or NULL when an allocation failed (nothing is left allocated).
StringList *strlist_duplicate(const StringList *list);
