/* Compiles the public header as plain C11. */
#include <vorn/vorn.h>

int header_check_uses(void) {
  VornCode code = VORNE_OK;
  VornMCode mcode = VORNM_OK;
  StringList *list = vorn_strlist_append(NULL, "x");
  vorn_strlist_free_all(list);
  Mime *tree = vorn_mime_create(NULL);
  code = vorn_mime_part_set_data(vorn_mime_add_part(tree), "v", VORN_ZERO_TERMINATED);
  vorn_mime_free(tree);
  FormPost *first = NULL, *last = NULL;
  VornFormCode fcode = vorn_form_add(&first, &last, FORMADD_NAME_COPY, "n", FORMADD_VALUE_COPY,
                                     "v", FORMADD_END);
  vorn_form_free(first);
  return (int)code + (int)mcode + (int)fcode;
}
