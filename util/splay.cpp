// splay.cpp: the time-keyed splay tree.
#include "util/splay.h"

namespace {

bool is_ring_key(TimeValue key) { return splay_compare(key, kSplayRingKey) == 0; }

// The smallest possible key, so that a splay around it brings the earliest
// node to the root.
constexpr TimeValue kEarliestKey = {0, INT32_MIN};

void node_detach(SplayNode *node) {
  node->smaller = nullptr;
  node->larger = nullptr;
  node->same_next = node;
  node->same_prev = node;
}

// The next ring member takes over the leaving node's key, children and place
// in the ring, and becomes the tree node for that key.
SplayNode *ring_take_over(SplayNode *leaving) {
  SplayNode *next = leaving->same_next;
  next->key = leaving->key;
  next->smaller = leaving->smaller;
  next->larger = leaving->larger;
  next->same_prev = leaving->same_prev;
  leaving->same_prev->same_next = next;
  return next;
}

}  // namespace

int splay_compare(TimeValue a, TimeValue b) {
  auto as = static_cast<uint64_t>(a.seconds);
  auto bs = static_cast<uint64_t>(b.seconds);
  if (as != bs) {
    return as < bs ? -1 : 1;
  }
  if (a.microseconds != b.microseconds) {
    return a.microseconds < b.microseconds ? -1 : 1;
  }
  return 0;
}

SplayNode *splay_tree_splay(TimeValue key, SplayNode *t) {
  if (!t) {
    return nullptr;
  }
  // header.larger collects the left tree, header.smaller the right tree.
  SplayNode header{};
  SplayNode *left = &header;
  SplayNode *right = &header;
  for (;;) {
    int c = splay_compare(key, t->key);
    if (c < 0) {
      if (!t->smaller) {
        break;
      }
      if (splay_compare(key, t->smaller->key) < 0) {
        SplayNode *y = t->smaller;  // rotate right
        t->smaller = y->larger;
        y->larger = t;
        t = y;
        if (!t->smaller) {
          break;
        }
      }
      right->smaller = t;  // link into the right tree
      right = t;
      t = t->smaller;
    } else if (c > 0) {
      if (!t->larger) {
        break;
      }
      if (splay_compare(key, t->larger->key) > 0) {
        SplayNode *y = t->larger;  // rotate left
        t->larger = y->smaller;
        y->smaller = t;
        t = y;
        if (!t->larger) {
          break;
        }
      }
      left->larger = t;  // link into the left tree
      left = t;
      t = t->larger;
    } else {
      break;
    }
  }
  left->larger = t->smaller;
  right->smaller = t->larger;
  t->smaller = header.larger;
  t->larger = header.smaller;
  return t;
}

SplayNode *splay_tree_insert(TimeValue key, SplayNode *root, SplayNode *node) {
  if (!node) {
    return root;
  }
  if (!root) {
    node->key = key;
    node_detach(node);
    return node;
  }
  root = splay_tree_splay(key, root);
  int c = splay_compare(key, root->key);
  if (c == 0) {
    // Just before the root in the ring is the end of insertion order.
    node->key = kSplayRingKey;
    node->smaller = nullptr;
    node->larger = nullptr;
    node->same_next = root;
    node->same_prev = root->same_prev;
    root->same_prev->same_next = node;
    root->same_prev = node;
    return root;
  }
  if (c < 0) {
    node->smaller = root->smaller;
    node->larger = root;
    root->smaller = nullptr;
  } else {
    node->larger = root->larger;
    node->smaller = root;
    root->larger = nullptr;
  }
  node->key = key;
  node->same_next = node;
  node->same_prev = node;
  return node;
}

SplayNode *splay_tree_take_earliest(TimeValue time, SplayNode *root, SplayNode **out) {
  *out = nullptr;
  if (!root) {
    return nullptr;
  }
  SplayNode *t = splay_tree_splay(kEarliestKey, root);
  if (splay_compare(time, t->key) < 0) {
    return t;
  }
  SplayNode *new_root = t->same_next != t ? ring_take_over(t) : t->larger;
  node_detach(t);
  *out = t;
  return new_root;
}

int splay_tree_remove(SplayNode *root, SplayNode *node, SplayNode **new_root) {
  if (!new_root) {
    return 1;
  }
  *new_root = root;
  if (!root || !node) {
    return 1;
  }
  if (is_ring_key(node->key)) {
    if (node->same_next == node) {
      return 3;
    }
    node->same_prev->same_next = node->same_next;
    node->same_next->same_prev = node->same_prev;
    node_detach(node);
    return 0;
  }
  SplayNode *t = splay_tree_splay(node->key, root);
  *new_root = t;
  if (t != node) {
    return 2;
  }
  SplayNode *result;
  if (node->same_next != node) {
    result = ring_take_over(node);
  } else if (!node->smaller) {
    result = node->larger;
  } else {
    result = splay_tree_splay(node->key, node->smaller);
    result->larger = node->larger;
  }
  node_detach(node);
  *new_root = result;
  return 0;
}
