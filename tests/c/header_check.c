/* Compiles the public header as plain C11. */
#include <vorn/vorn.h>

int header_check_uses(void) {
  VornCode code = VORNE_OK;
  VornMCode mcode = VORNM_OK;
  StringList *list = vorn_strlist_append(NULL, "x");
  vorn_strlist_free_all(list);
  return (int)code + (int)mcode;
}
