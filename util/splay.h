// splay.h: a top-down splay tree keyed by TimeValue, which orders a multi
// handle's transfers by their next timer expiry. Nodes are embedded in their
// owners; the tree never allocates.
//
// Keys compare by seconds taken as unsigned, then by microseconds (signed).
// Nodes with equal keys share one place in the tree: the first stands in the
// tree and the others hang in its ring, carrying kSplayRingKey.
#pragma once

#include <cstdint>

#include "util/timevalue.h"

struct SplayNode {
  SplayNode *smaller;    // subtree of earlier keys
  SplayNode *larger;     // subtree of later keys
  SplayNode *same_next;  // ring of nodes with an equal key; itself when alone
  SplayNode *same_prev;
  TimeValue key;
  void *payload;  // set by the owner
};

// The key of a ring member: every bit of seconds set (the largest seconds
// value in unsigned order) and microseconds -1. No expiry time uses it.
constexpr TimeValue kSplayRingKey = {-1, -1};

// <0, 0 or >0 as a is earlier than, equal to or later than b.
int splay_compare(TimeValue a, TimeValue b);

// Every operation takes the root and gives the new root; NULL is the empty tree.
SplayNode *splay_tree_splay(TimeValue key, SplayNode *root);
// Inserts node under key (a NULL node changes nothing). A node whose key is
// already in the tree joins the end of that key's ring.
SplayNode *splay_tree_insert(TimeValue key, SplayNode *root, SplayNode *node);
// Detaches the earliest node into *out when its key is not later than `time`;
// otherwise *out is NULL. Nodes of equal keys come out in insertion order.
SplayNode *splay_tree_take_earliest(TimeValue time, SplayNode *root, SplayNode **out);
// Removes node. 0: removed. 1: root, node or new_root is NULL. 2: node is not
// in the tree. 3: node carries the ring key but is in no ring. Whatever the
// result, *new_root (when given) holds the tree's root and must be stored:
// the search for a missing node reshapes the tree too.
int splay_tree_remove(SplayNode *root, SplayNode *node, SplayNode **new_root);
