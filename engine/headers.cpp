// headers.cpp: the store of received headers and the header API on it.
#include "engine/headers.h"

#include <cstdint>
#include <cstring>

#include "util/memory.h"
#include "util/text.h"
#include "engine/trace.h"
#include "engine/transfer.h"

struct HeaderBlock {
  HeaderBlock *next;
  size_t size;  // bytes after the record
  size_t used;
};

namespace {

// Most responses' headers fit one block.
constexpr size_t kHeaderBlockSize = 4096 - sizeof(HeaderBlock);

size_t piece_size(size_t n) {
  constexpr size_t kAlign = alignof(StoredHeader);
  return (n + kAlign - 1) / kAlign * kAlign;
}

// Room for n bytes, aligned for a StoredHeader, from the store's newest
// block or a new one (with `spare` more bytes of room); NULL without memory.
void *store_carve(HeaderStore *store, size_t n, size_t spare) {
  n = piece_size(n);
  HeaderBlock *b = store->blocks;
  if (!b || b->size - b->used < n) {
    size_t size = n + spare > kHeaderBlockSize ? n + spare : kHeaderBlockSize;
    b = static_cast<HeaderBlock *>(mem_malloc(sizeof(HeaderBlock) + size));
    if (!b) {
      return nullptr;
    }
    b->next = store->blocks;
    b->size = size;
    b->used = 0;
    store->blocks = b;
  }
  void *p = reinterpret_cast<char *>(b + 1) + b->used;
  b->used += n;
  return p;
}

size_t stored_size(size_t name_len, size_t value_len) {
  return sizeof(StoredHeader) + name_len + 1 + value_len + 1;
}

// Grows the piece of the newest block that ends at its used room from
// old_size to new_size bytes in place; false when hs is not that piece or
// the block has no room for it.
bool store_grow_last(HeaderStore *store, const StoredHeader *hs, size_t old_size,
                     size_t new_size) {
  HeaderBlock *b = store->blocks;
  if (!b) {
    return false;
  }
  // As addresses, so that a piece of another block simply does not match.
  size_t at = reinterpret_cast<uintptr_t>(hs) - reinterpret_cast<uintptr_t>(b + 1);
  if (at + piece_size(old_size) != b->used || piece_size(new_size) > b->size - at) {
    return false;
  }
  b->used = at + piece_size(new_size);
  return true;
}

// One piece of a block holding the record, the name and the value; `spare`
// as for store_carve.
StoredHeader *stored_header_new(HeaderStore *store, const char *name, size_t name_len,
                                const char *value, size_t value_len, const char *more,
                                size_t more_len, size_t spare = 0) {
  size_t total_value = value_len + (more ? 1 + more_len : 0);
  auto *hs = static_cast<StoredHeader *>(
      store_carve(store, stored_size(name_len, total_value), spare));
  if (!hs) {
    return nullptr;
  }
  *hs = StoredHeader{};
  hs->name = reinterpret_cast<char *>(hs + 1);
  std::memcpy(hs->name, name, name_len);
  hs->name[name_len] = '\0';
  hs->value = hs->name + name_len + 1;
  std::memcpy(hs->value, value, value_len);
  if (more) {
    hs->value[value_len] = ' ';
    std::memcpy(hs->value + value_len + 1, more, more_len);
  }
  hs->value[total_value] = '\0';
  return hs;
}

// A continuation line: the previous header's value grows by one blank and
// the line without its surrounding white space.
VornCode header_store_unfold(HeaderStore *store, const char *text, size_t len) {
  ListElement *last = store->list.tail;
  if (!last) {
    return VORNE_OK;
  }
  while (len && char_is_blank(text[len - 1])) {
    --len;
  }
  while (len && char_is_blank(*text)) {
    ++text;
    --len;
  }
  auto *old = static_cast<StoredHeader *>(last->payload);
  size_t old_len = std::strlen(old->value);
  if (!len) {
    return VORNE_OK;  // a blank continuation adds nothing
  }
  // The joining blank only goes between two non-empty parts.
  size_t name_len = std::strlen(old->name);
  size_t new_len = old_len + (old_len ? 1 : 0) + len;
  size_t old_size = stored_size(name_len, old_len);
  size_t new_size = stored_size(name_len, new_len);
  // The last header is the newest piece of its block: a line folded onto it
  // grows it in place while there is room. Otherwise the copy gets as much
  // room again, so that a header of many folded lines costs memory and time
  // in proportion to its length.
  if (store_grow_last(store, old, old_size, new_size)) {
    char *end = old->value + old_len;
    if (old_len) {
      *end++ = ' ';
    }
    std::memcpy(end, text, len);
    end[len] = '\0';
    return VORNE_OK;
  }
  StoredHeader *hs = old_len ? stored_header_new(store, old->name, name_len, old->value, old_len,
                                                 text, len, new_size)
                             : stored_header_new(store, old->name, name_len, text, len, nullptr,
                                                 0, new_size);
  if (!hs) {
    return VORNE_OUT_OF_MEMORY;
  }
  hs->request = old->request;
  hs->origin = old->origin;
  list_remove(&store->list, last, nullptr);  // old's room goes with the block
  list_insert_after(&store->list, store->list.tail, hs, &hs->node);
  return VORNE_OK;
}

bool header_matches(const StoredHeader *hs, unsigned mask, int request) {
  return (hs->origin & mask) && hs->request == request;
}

// Fills *out for hs and counts its name's headers of that mask and request.
void header_fill(const LinkedList *list, const StoredHeader *hs, unsigned mask, int request,
                 VornHeader *out) {
  size_t amount = 0;
  size_t index = 0;
  for (const ListElement *e = list->head; e; e = e->next) {
    auto *other = static_cast<const StoredHeader *>(e->payload);
    if (header_matches(other, mask, request) && vorn_strcase_equal(other->name, hs->name)) {
      if (other == hs) {
        index = amount;
      }
      amount++;
    }
  }
  out->name = hs->name;
  out->value = hs->value;
  out->amount = amount;
  out->index = index;
  out->origin = hs->origin | kHeaderOriginMark;
  out->anchor = const_cast<ListElement *>(&hs->node);
}

}  // namespace

void header_store_init(HeaderStore *store) {
  *store = HeaderStore{};
  list_init(&store->list, nullptr);
}

VornCode header_store_push(HeaderStore *store, const char *line, size_t len, unsigned origin,
                           int request) {
  if (!line) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (len && (line[0] == '\r' || line[0] == '\n')) {
    return VORNE_OK;  // the empty line that ends the block
  }
  size_t end = 0;
  while (end < len && line[end] != '\r' && line[end] != '\n') {
    ++end;
  }
  if (end == len) {
    return VORNE_BAD_FUNCTION_ARGUMENT;  // no line end
  }
  if (std::memchr(line, '\0', end)) {
    return VORNE_BAD_FUNCTION_ARGUMENT;  // a stored text would end early
  }
  if (char_is_blank(line[0])) {
    return header_store_unfold(store, line, end);
  }
  // A pseudo header keeps its leading colon in the name.
  size_t name_start_skip = line[0] == ':' ? 1 : 0;
  const char *colon = static_cast<const char *>(
      std::memchr(line + name_start_skip, ':', end - name_start_skip));
  if (!colon) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (name_start_skip) {
    origin = VORNH_PSEUDO;
  }
  size_t name_len = static_cast<size_t>(colon - line);
  const char *value = colon + 1;
  size_t value_len = static_cast<size_t>(line + end - value);
  while (value_len && char_is_blank(*value)) {
    ++value;
    --value_len;
  }
  while (value_len && char_is_blank(value[value_len - 1])) {
    --value_len;
  }
  StoredHeader *hs = stored_header_new(store, line, name_len, value, value_len, nullptr, 0);
  if (!hs) {
    return VORNE_OUT_OF_MEMORY;
  }
  hs->request = request;
  hs->origin = origin;
  list_insert_after(&store->list, store->list.tail, hs, &hs->node);
  return VORNE_OK;
}

VornCode transfer_header_push(TransferHandle *xfer, const char *line, size_t len,
                              unsigned origin) {
  VornCode rc = header_store_push(&xfer->header_store, line, len, origin,
                                  static_cast<int>(xfer->req.requests));
  if (rc == VORNE_BAD_FUNCTION_ARGUMENT && line) {
    // The line came from a peer: one that is no header is the peer's fault,
    // never the caller's.
    error_report(xfer, "Received a malformed header line");
    return VORNE_BAD_SERVER_REPLY;
  }
  return rc;
}

void header_store_reset(HeaderStore *store) {
  list_destroy(&store->list, nullptr);
  store->lookup = VornHeader{};
  store->iter = VornHeader{};
  if (HeaderBlock *keep = store->blocks) {
    for (HeaderBlock *b = keep->next; b;) {
      HeaderBlock *next = b->next;
      mem_free(b);
      b = next;
    }
    keep->next = nullptr;
    keep->used = 0;
  }
}

void header_store_clear(HeaderStore *store) {
  header_store_reset(store);
  mem_free(store->blocks);
  store->blocks = nullptr;
}

VornHcode header_store_get(HeaderStore *store, const char *name, size_t index, unsigned origin,
                           int request, int current_request, VornHeader **out) {
  if (!name || !out || origin == 0 || origin >= 32 || request < -1) {
    return VORNHE_BAD_ARGUMENT;
  }
  if (!store->list.head) {
    return VORNHE_NO_HEADERS;
  }
  if (request > current_request) {
    return VORNHE_NO_REQUEST;
  }
  if (request == -1) {
    request = current_request;
  }
  size_t amount = 0;
  const StoredHeader *pick = nullptr;
  for (const ListElement *e = store->list.head; e; e = e->next) {
    auto *hs = static_cast<const StoredHeader *>(e->payload);
    if (header_matches(hs, origin, request) && vorn_strcase_equal(hs->name, name)) {
      if (amount == index) {
        pick = hs;
      }
      amount++;
    }
  }
  if (!amount) {
    return VORNHE_MISSING;
  }
  if (!pick) {
    return VORNHE_BAD_INDEX;
  }
  header_fill(&store->list, pick, origin, request, &store->lookup);
  *out = &store->lookup;
  return VORNHE_OK;
}

VornHeader *header_store_next(HeaderStore *store, unsigned origin, int request,
                              int current_request, VornHeader *previous) {
  if (request > current_request || request < -1) {
    return nullptr;
  }
  if (request == -1) {
    request = current_request;
  }
  const ListElement *start = store->list.head;
  if (previous) {
    // Only an anchor that is still stored is followed; a stale record from
    // an earlier transfer ends the walk instead of reading freed memory.
    const ListElement *e = store->list.head;
    while (e && e != previous->anchor) {
      e = e->next;
    }
    if (!e) {
      return nullptr;
    }
    start = e->next;
  }
  for (const ListElement *e = start; e; e = e->next) {
    auto *hs = static_cast<const StoredHeader *>(e->payload);
    if (header_matches(hs, origin, request)) {
      header_fill(&store->list, hs, origin, request, &store->iter);
      return &store->iter;
    }
  }
  return nullptr;
}

extern "C" VornHcode vorn_easy_header(TransferHandle *handle, const char *name, size_t index,
                                      unsigned int origin, int request,
                                      VornHeader **out) noexcept {
  if (!transfer_is_good(handle)) {
    return VORNHE_BAD_ARGUMENT;
  }
  return header_store_get(&handle->header_store, name, index, origin, request,
                          static_cast<int>(handle->req.requests), out);
}

extern "C" VornHeader *vorn_easy_nextheader(TransferHandle *handle, unsigned int origin,
                                            int request, VornHeader *previous) noexcept {
  if (!transfer_is_good(handle)) {
    return nullptr;
  }
  return header_store_next(&handle->header_store, origin, request,
                           static_cast<int>(handle->req.requests), previous);
}
