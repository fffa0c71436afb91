/* Walks over repeated keys and identical key/record pairs that change the
 * index as they go, written as a C host writes them against the public
 * header: each meets every entry that stays exactly once. */
#include <stdio.h>
#include <string.h>

#include "c/c_check.h"
#include "karvo.h"

static KarvoIndex* Fresh(const char* path) {
  KarvoIndex* ix = NULL;
  if (karvo_create(path, 4, 0) != KARVO_OK || karvo_open(path, 0, 0, &ix) != KARVO_OK) return NULL;
  return ix;
}

/* Two identical pairs and one more, each deleted by key and record as the
 * walk meets it: all three are met, none is left. */
static int TwinsAreEachMet(const char* path) {
  KarvoIndex* ix = Fresh(path);
  KarvoCursor* c = NULL;
  char k[4];
  int32_t r = 0;
  int met = 0;
  int64_t left = -1;
  CHECK(ix != NULL);
  CHECK(karvo_add(ix, "AAAA", 4, 5) == KARVO_OK);
  CHECK(karvo_add(ix, "AAAA", 4, 5) == KARVO_OK);
  CHECK(karvo_add(ix, "BBBB", 4, 6) == KARVO_OK);
  CHECK(karvo_cursor_open(ix, &c) == KARVO_OK);
  while (karvo_cursor_move(c, KARVO_MOVE_NEXT, 0, 0) == KARVO_OK) {
    CHECK(karvo_cursor_entry(c, k, 4, &r) == KARVO_OK);
    CHECK(karvo_delete(ix, k, 4, r) == KARVO_OK);
    CHECK(++met <= 3);
  }
  CHECK(met == 3);
  CHECK(karvo_info(ix, NULL, NULL, &left) == KARVO_OK && left == 0);
  CHECK(karvo_cursor_close(c) == KARVO_OK);
  CHECK(karvo_close(ix) == KARVO_OK);
  return 0;
}

/* K/1..K/5 and Z/9: deleting and adding again K/2 when the walk is on it
 * skips nothing, and the pair added again, now last of its key, is met
 * after K/5. Deleting the even records as they are met repeats nothing. */
static int ChangesAtTheCursorSkipAndRepeatNothing(const char* path) {
  static const int32_t kOnce[] = {1, 2, 3, 4, 5, 2, 9};
  static const int32_t kEven[] = {0, 1, 2, 3, 4, 5, 6, 9};
  for (int pass = 0; pass < 2; ++pass) {
    KarvoIndex* ix = Fresh(path);
    KarvoCursor* c = NULL;
    int32_t seen[16];
    int n = 0;
    int32_t r = 0;
    int readded = 0;
    const int32_t* expected = pass == 0 ? kOnce : kEven;
    const int count = pass == 0 ? 7 : 8;
    CHECK(ix != NULL);
    if (pass == 1) CHECK(karvo_add(ix, "A", 1, 0) == KARVO_OK);
    for (r = 1; r <= (pass == 0 ? 5 : 6); ++r) CHECK(karvo_add(ix, "K", 1, r) == KARVO_OK);
    CHECK(karvo_add(ix, "Z", 1, 9) == KARVO_OK);
    CHECK(karvo_cursor_open(ix, &c) == KARVO_OK);
    while (karvo_cursor_move(c, KARVO_MOVE_NEXT, 0, 0) == KARVO_OK) {
      CHECK(n < 16);
      CHECK(karvo_cursor_entry(c, NULL, 0, &r) == KARVO_OK);
      seen[n++] = r;
      if (pass == 0 && r == 2 && !readded) {
        readded = 1;
        CHECK(karvo_delete(ix, "K", 1, 2) == KARVO_OK);
        CHECK(karvo_add(ix, "K", 1, 2) == KARVO_OK);
      }
      if (pass == 1 && r % 2 == 0) CHECK(karvo_cursor_delete(c) == KARVO_OK);
    }
    CHECK(n == count);
    CHECK(memcmp(seen, expected, sizeof(int32_t) * (size_t)count) == 0);
    CHECK(karvo_cursor_close(c) == KARVO_OK);
    CHECK(karvo_close(ix) == KARVO_OK);
  }
  return 0;
}

/* A walk that adds an entry behind itself at every step ends; NEXT from the
 * last entry gives KARVO_NOT_FOUND, never the same entry again. */
static int AWalkAddingBehindItEnds(const char* path) {
  KarvoIndex* ix = Fresh(path);
  KarvoCursor* c = NULL;
  int steps = 0;
  int32_t r = 0;
  CHECK(ix != NULL);
  for (r = 0; r < 5; ++r) CHECK(karvo_add(ix, "K", 1, r) == KARVO_OK);
  CHECK(karvo_cursor_open(ix, &c) == KARVO_OK);
  while (karvo_cursor_move(c, KARVO_MOVE_NEXT, 0, 0) == KARVO_OK) {
    CHECK(++steps <= 5);
    CHECK(karvo_add(ix, "A", 1, steps) == KARVO_OK);
  }
  CHECK(steps == 5);
  CHECK(karvo_cursor_entry(c, NULL, 0, &r) == KARVO_NOT_FOUND);
  CHECK(karvo_cursor_move(c, KARVO_MOVE_LAST, 0, 0) == KARVO_OK);
  CHECK(karvo_cursor_move(c, KARVO_MOVE_NEXT, 0, 0) == KARVO_NOT_FOUND);
  CHECK(karvo_cursor_close(c) == KARVO_OK);
  CHECK(karvo_cursor_close(c) == KARVO_ERR_BAD_HANDLE);
  CHECK(karvo_close(ix) == KARVO_OK);
  return 0;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "cursor_walks_host.idx";
  if (TwinsAreEachMet(path) != 0) return 1;
  if (ChangesAtTheCursorSkipAndRepeatNothing(path) != 0) return 1;
  if (AWalkAddingBehindItEnds(path) != 0) return 1;
  puts("cursor walks: every entry met exactly once");
  return 0;
}
