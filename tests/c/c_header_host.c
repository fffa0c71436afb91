/* Compiled as C against the public header and linked to the shared library
 * alone: the header stays valid C and the exports are reachable by name. */
#include <stdio.h>
#include <string.h>

#include "c/c_check.h"
#include "karvo.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "c_header_host.idx";
  char key[4];
  CHECK(BTCLOSEINDEX() == 1);
  CHECK(BTCREATE(path, 3, 0) == KARVO_TRUE);
  CHECK(BTADDKEY("abc", 7) == KARVO_FALSE); /* created closed */
  CHECK(BTOPENINDEX(path) == KARVO_TRUE);
  CHECK(BTADDKEY("abc", 7) == KARVO_TRUE);
  CHECK(BTADDKEY("ab", 8) == KARVO_TRUE);
  CHECK(BTFINDKEY("abc") == 7);
  CHECK(BTGETFIRSTKEY(key) == 8);
  CHECK(memcmp(key, "ab ", 3) == 0);
  CHECK(BTGETNEXTKEY("ab", key) == 7);
  CHECK(BTGETPREVIOUSKEY("abc", key) == 8);
  CHECK(BTGETLASTKEY(key) == 7);
  CHECK(BTGETPREVIOUSINDEX(key) == 8);
  CHECK(BTGETNEXTINDEX(key) == 7);
  CHECK(BTDELETEKEY("abc", 7) == KARVO_TRUE);
  CHECK(BTFINDKEY("abc") == -1);
  CHECK(BTCLOSEINDEX() == 7);
  CHECK(WEP(0) == 7);
  (void)remove(path); /* the test's own scratch file */
  printf("c host: all checks passed\n");
  return 0;
}
