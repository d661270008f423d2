/* vorn/mime.h: MIME trees (multipart bodies for form posts and mail) and the
 * legacy form list. Part of the public interface: include <vorn/vorn.h>,
 * which includes the parts in order (mprintf, options, easy, multi, share,
 * info, urlapi, mime). */
#ifndef VORN_MIME_H
#define VORN_MIME_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- MIME trees ----
 *
 * A tree (Mime) holds parts (MimePart) in order; a part's content is
 * memory, a file, the caller's callbacks, or another tree. VORNOPT_MIMEPOST
 * hands a tree to a transfer without giving it away: the caller frees it,
 * after the transfer (freeing it earlier detaches it from the transfer). */

typedef struct Mime Mime;
typedef struct MimePart MimePart;

/* vorn_mime_part_set_data: the data runs up to its first NUL. */
#define VORN_ZERO_TERMINATED ((size_t)-1)

/* A new empty tree with a fresh random boundary (the handle, which may be
 * NULL, serves the random source), or NULL when memory runs out. */
Mime *vorn_mime_create(TransferHandle *handle) VORN_NOEXCEPT;
/* Frees the tree with every part. A tree that is the content of a part is
 * detached from it first (that part is then empty). NULL is accepted. */
void vorn_mime_free(Mime *tree) VORN_NOEXCEPT;
/* A new empty part at the end of the tree, or NULL. */
MimePart *vorn_mime_add_part(Mime *tree) VORN_NOEXCEPT;

/* The setters below answer VORNE_BAD_FUNCTION_ARGUMENT for a NULL part and
 * VORNE_OUT_OF_MEMORY when a copy fails; a failed setter leaves the part
 * without the value (or empty, for the content setters). Each content
 * setter replaces the part's earlier content. */

/* Copies `length` bytes (VORN_ZERO_TERMINATED: up to the NUL). NULL data
 * leaves the part empty. */
VornCode vorn_mime_part_set_data(MimePart *part, const char *data, size_t length) VORN_NOEXCEPT;
/* The file is read when the body is sent; a regular file's size is known
 * now, anything else is sent with an unknown size. The remote file name
 * becomes the last element of the path (the folders are never sent). A file
 * that cannot be examined or read answers VORNE_READ_ERROR, yet the part is
 * set up (reading it later fails again). NULL leaves the part empty. */
VornCode vorn_mime_part_set_file(MimePart *part, const char *filename) VORN_NOEXCEPT;
/* Content from the caller: read(buffer, 1, room, arg) answers bytes, 0 at
 * the end, VORN_READ_ABORT or VORN_READ_PAUSE; seek(arg, offset, origin)
 * (may be NULL: the part cannot be sent twice) answers VORN_SEEK_*;
 * free(arg) (may be NULL) runs when the part lets go of the content. size is
 * the byte count, -1 when unknown. A NULL read leaves the part empty. */
VornCode vorn_mime_part_set_callbacks(MimePart *part, vorn_off_t size, vorn_read_callback read,
                                      vorn_seek_callback seek, vorn_free_callback free,
                                      void *arg) VORN_NOEXCEPT;
/* The tree becomes the part's content and is freed with it. A tree that
 * already belongs to a part, or that holds this part, is refused with
 * VORNE_BAD_FUNCTION_ARGUMENT (nothing changes). NULL leaves it empty. */
VornCode vorn_mime_part_set_subparts(MimePart *part, Mime *tree) VORN_NOEXCEPT;
/* Extra header lines ("Name: value", without line ends) for the part; with
 * take_ownership the list is freed with the part. An entry holding CR or LF
 * is refused with VORNE_BAD_FUNCTION_ARGUMENT (the list stays the caller's
 * and nothing changes). Empty entries are skipped when the part is sent. */
VornCode vorn_mime_part_set_headers(MimePart *part, StringList *headers,
                                    int take_ownership) VORN_NOEXCEPT;
/* The content type (NULL: chosen from the file name or the kind). A type
 * holding CR or LF is refused with VORNE_BAD_FUNCTION_ARGUMENT. */
VornCode vorn_mime_part_set_type(MimePart *part, const char *type) VORN_NOEXCEPT;
/* The field name and the remote file name (NULL clears). CR, LF and double
 * quotes are percent-encoded when sent, so no name can add a header line. */
VornCode vorn_mime_part_set_name(MimePart *part, const char *name) VORN_NOEXCEPT;
VornCode vorn_mime_part_set_filename(MimePart *part, const char *filename) VORN_NOEXCEPT;
/* "binary", "8bit", "7bit", "base64" or "quoted-printable" (any case); NULL
 * clears. An unknown name answers VORNE_BAD_FUNCTION_ARGUMENT and leaves no
 * encoder. */
VornCode vorn_mime_part_set_encoder(MimePart *part, const char *encoder) VORN_NOEXCEPT;

/* ---- Legacy form list ----
 *
 * The older way to describe a form post: a list of FormPost nodes that
 * vorn_form_add builds, VORNOPT_FORMPOST_LIST sends and vorn_form_free
 * frees. The caller owns the list; it must outlive the transfers using it. */

/* FormPost.flags. */
#define FORM_NODE_FILE 0x01              /* contents names a file to upload */
#define FORM_NODE_READ_FILE 0x02         /* contents names a file sent as the value */
#define FORM_NODE_NAME_BORROWED 0x04     /* name is the caller's, never freed */
#define FORM_NODE_CONTENTS_BORROWED 0x08 /* contents is the caller's */
#define FORM_NODE_BUFFER 0x10            /* buffer holds the value */
#define FORM_NODE_BUFFER_BORROWED 0x20   /* buffer is the caller's */
#define FORM_NODE_CALLBACK 0x40          /* the transfer's read function gives the value */
#define FORM_NODE_LARGE_LENGTH 0x80      /* contents_length_large counts */

typedef struct FormPost {
  struct FormPost *next;        /* next field */
  char *name;
  long name_length;             /* 0: up to the NUL */
  char *contents;               /* value, file name, or the read function's argument */
  long contents_length;         /* 0: up to the NUL (unknown for callbacks) */
  char *buffer;                 /* FORM_NODE_BUFFER: the bytes */
  long buffer_length;
  char *content_type;           /* or NULL */
  StringList *content_header;   /* extra header lines, the caller's */
  struct FormPost *more;        /* further files of the same field */
  long flags;                   /* FORM_NODE_* */
  char *show_filename;          /* file name sent instead of the real one */
  void *userp;                  /* FORMADD_USER_STREAM */
  vorn_off_t contents_length_large; /* with FORM_NODE_LARGE_LENGTH */
} FormPost;

/* vorn_form_add option codes, each followed by its argument; the list ends
 * with FORMADD_END. */
typedef enum {
  FORMADD_NAME_COPY = 1,       /* const char *: field name, copied */
  FORMADD_NAME_BORROW = 2,     /* const char *: field name, kept by the caller */
  FORMADD_NAME_LENGTH = 3,     /* long: bytes of the name */
  FORMADD_VALUE_COPY = 4,      /* const char *: the value, copied */
  FORMADD_VALUE_BORROW = 5,    /* const char *: the value, kept by the caller */
  FORMADD_VALUE_LENGTH = 6,    /* long: bytes of the value */
  FORMADD_VALUE_FROM_FILE = 7, /* const char *: a file whose content is the value */
  FORMADD_OPTION_ARRAY = 8,    /* const FormAddItem *: more options, up to FORMADD_END */
  FORMADD_UPLOAD_FILE = 10,    /* const char *: a file to upload; again: one more file */
  FORMADD_SHOWN_NAME_ALIAS = 11, /* the same as FORMADD_SHOWN_NAME */
  FORMADD_BUFFER_DATA = 12,    /* const char *: the bytes of a buffer field, kept by the caller */
  FORMADD_BUFFER_LENGTH = 13,  /* long: their count; binary buffers need it (0 or
                                * absent: the value runs up to the first NUL) */
  FORMADD_TYPE = 14,           /* const char *: content type; after a further file, its own */
  FORMADD_HEADERS = 15,        /* StringList *: extra header lines, kept by the caller */
  FORMADD_SHOWN_NAME = 16,     /* const char *: the file name shown */
  FORMADD_END = 17,
  FORMADD_USER_STREAM = 19,    /* void *: argument of the read function (a callback field) */
  FORMADD_VALUE_LENGTH64 = 20  /* vorn_off_t: bytes of the value */
} VornFormOption;

/* One entry of a FORMADD_OPTION_ARRAY; numbers travel cast to the pointer. */
typedef struct FormAddItem {
  VornFormOption option;
  const char *value;
} FormAddItem;

typedef enum {
  FORMADD_OK = 0,
  FORMADD_NO_MEMORY = 1,
  FORMADD_REPEATED = 2,      /* one property given twice */
  FORMADD_NULL_VALUE = 3,    /* a NULL where a value is needed, or a NUL inside a name */
  FORMADD_UNKNOWN_CODE = 4,
  FORMADD_INCOMPLETE = 5,    /* no name, no value, or options that do not go together */
  FORMADD_NESTED_ARRAY = 6   /* FORMADD_OPTION_ARRAY inside an array */
} VornFormCode;

/* Appends one field (with its further files) to the list *first ... *last.
 * On any failure the list is left exactly as it was. */
VornFormCode vorn_form_add(FormPost **first, FormPost **last, ...) VORN_NOEXCEPT;
/* Frees the list with every further file; borrowed texts and header lists
 * stay the caller's. NULL is accepted. */
void vorn_form_free(FormPost *list) VORN_NOEXCEPT;
/* Receives one piece of the serialised form; answers the bytes taken. */
typedef size_t (*vorn_formget_callback)(void *arg, const char *buf, size_t len);
/* Serialises the list as a post would send it, its Content-Type line with
 * the boundary and the blank line first, in pieces of at most 8192 bytes.
 * VORNE_READ_ERROR when a piece is not taken whole or a file cannot be
 * read; VORNE_ABORTED_BY_CALLBACK when a read answers VORN_READ_ABORT. */
VornCode vorn_form_get(FormPost *list, void *arg, vorn_formget_callback append) VORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VORN_MIME_H */
