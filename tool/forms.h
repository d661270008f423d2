// forms.h: "--form" and "--form-string": the text syntax of one form part,
// the per-section tree of FormNode records it builds, and the library MIME
// tree made from that tree for each job.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool/settings.h"

enum FormNodeKind : int {
  FORM_PARTS = 1,          // a nested multipart
  FORM_DATA = 2,           // a literal value
  FORM_FILE = 3,           // "@file": a file to upload
  FORM_FILE_CONTENT = 4,   // "<file": the file's content as the value
  FORM_STDIN = 5,          // "@-": standard input uploaded as a file
  FORM_STDIN_CONTENT = 6,  // "<-": standard input as the value
};

// One form part. Texts are owned (malloc); siblings are chained backwards
// from the parent's newest child.
struct FormNode {
  FormNodeKind kind;
  FormNode *parent;
  FormNode *prev;
  char *data;      // the value, the file name, or the bytes read from stdin
  char *name;
  char *filename;  // "filename="
  char *type;      // "type="
  char *encoder;   // "encoder="
  StringList *headers;
  FormNode *last_child;
  int64_t origin;    // stdin: its position when the part was made
  int64_t size;      // stdin: bytes available, -1 unknown
  int64_t position;  // stdin: where the first job reads next (each job keeps its own)
  RunOptions *run;   // for messages (stdin: the one warning of a failed read)
};

// One "--form" (literal false) or "--form-string" (literal true) argument.
// 0 on success, 1 after a warning or error. *root and *current start NULL.
int form_option_parse(SectionOptions *section, const char *text, FormNode **root,
                      FormNode **current, bool literal);
// Frees a node with its children and its older siblings. NULL is fine.
void form_tree_free(FormNode *node);
// The job's own MIME tree made from the form tree. 0 or a transfer result
// (after a message naming the part, unless memory ran out); *out is NULL
// after a failure.
int form_tree_to_mime(TransferHandle *handle, FormNode *root, Mime **out);
// Frees a job's MIME tree (NULL is accepted).
void form_mime_free(Mime *mime);

// The pieces below are the parser's steps, declared for the tests.

// One word at *text: quoted ("..." with \\ and \" escapes) or running to the
// next ';', end_char or the end. *text is left at that separator (not
// consumed) and *word_end where the word ends; the word is not terminated.
char *form_param_word(SectionOptions *section, char **text, char **word_end, char end_char);
// A value and its ";name=..." parameters up to end_char or the end of the
// text. The outputs point into the text (terminated there); *headers gets
// a new list. A NULL output means that parameter is refused here (a
// warning, and it is dropped). Returns the character that ended the part
// (end_char or NUL; *text is left on it), or -1 after an error.
int form_param_part(SectionOptions *section, char end_char, char **text, char **value,
                    char **type, char **filename, char **encoder, StringList **headers);
