/* Compiled as C against the public header and linked to the shared library
 * alone: the header stays valid C and the exports, the handle interface and
 * its transactions are reachable by name. */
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

  /* A transaction on a handle, rolled back, then committed durably. */
  {
    KarvoIndex* ix = NULL;
    int32_t record = 0;
    int64_t entries = 0;
    CHECK(karvo_open(path, KARVO_OPEN_DURABLE, 0, &ix) == KARVO_OK);
    CHECK(karvo_commit(ix) == KARVO_ERR_NO_TRANSACTION);
    CHECK(karvo_set_transaction_budget(ix, 4096) == KARVO_OK);
    CHECK(karvo_begin(ix) == KARVO_OK);
    CHECK(karvo_begin(ix) == KARVO_ERR_IN_TRANSACTION);
    CHECK(karvo_add(ix, "xyz", 3, 9) == KARVO_OK);
    CHECK(karvo_find(ix, "xyz", 3, &record) == KARVO_OK && record == 9);
    CHECK(karvo_rollback(ix) == KARVO_OK);
    CHECK(karvo_find(ix, "xyz", 3, &record) == KARVO_NOT_FOUND);
    CHECK(karvo_begin(ix) == KARVO_OK);
    CHECK(karvo_add(ix, "xyz", 3, 9) == KARVO_OK);
    CHECK(karvo_delete(ix, "ab", 2, 8) == KARVO_OK);
    CHECK(karvo_commit(ix) == KARVO_OK);
    CHECK(karvo_info(ix, NULL, NULL, &entries) == KARVO_OK && entries == 1);
    CHECK(karvo_begin(ix) == KARVO_OK);
    CHECK(karvo_close(ix) == KARVO_ERR_ROLLED_BACK);
    CHECK(strcmp(karvo_status_message(KARVO_ERR_ROLLED_BACK),
                 "the transaction was rolled back: none of its changes reached the index") == 0);
  }
  /* A handle opened for sharing, read in a read transaction. */
  {
    KarvoIndex* ix = NULL;
    int32_t record = 0;
    CHECK(karvo_open(path, KARVO_OPEN_SHARED | KARVO_OPEN_READ_ONLY, 100, &ix) == KARVO_OK);
    CHECK(strcmp(karvo_error_detail(NULL), "") == 0);
    CHECK(karvo_begin_read(ix) == KARVO_OK);
    CHECK(karvo_find(ix, "xyz", 3, &record) == KARVO_OK && record == 9);
    CHECK(karvo_commit(ix) == KARVO_OK);
    CHECK(strcmp(karvo_error_detail(ix), "") == 0);
    CHECK(karvo_close(ix) == KARVO_OK);
  }
  CHECK(BTOPENINDEX(path) == KARVO_TRUE);
  CHECK(BTFINDKEY("xyz") == 9);
  CHECK(BTFINDKEY("ab") == -1);
  CHECK(BTCLOSEINDEX() == 7);
  (void)remove(path); /* the test's own scratch file */
  printf("c host: all checks passed\n");
  return 0;
}
