/* A small host program: creates an index, adds a few keys, closes it and
 * prints the header fields as they stand in the file, then lists the keys. */
#include <stdio.h>
#include <string.h>

#include "karvo.h"

/* Fills an index through the exports, then decodes the start of its file by hand. The two readers
   build little-endian fields byte by byte, so neither the host's byte order nor alignment matters;
   keyCount, for one, sits at offset 22. The index is closed before fopen and opened again for the
   listing, since the walk needs an open index. */
static unsigned read_u16(const unsigned char* b, int at) {
  return (unsigned)(b[at] | (b[at + 1] << 8));
}

/* The step through int32_t restores the sign where long has 64 bits: ff ff ff ff gives -1, not
   4294967295. */
static long read_i32(const unsigned char* b, int at) {
  unsigned long v = (unsigned long)b[at] | ((unsigned long)b[at + 1] << 8) |
                    ((unsigned long)b[at + 2] << 16) | ((unsigned long)b[at + 3] << 24);
  return (long)(int32_t)v;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "example.idx";
  static const char* const words[] = {"pear",   "apple",  "fig",   "quince", "date",
                                      "cherry", "banana", "elder", "grape",  "kiwi"};
  unsigned char header[1024];
  char key[11];
  int32_t record;
  size_t i;
  FILE* f;

  if (BTCREATE(path, 10, 1) != KARVO_TRUE || BTOPENINDEX(path) != KARVO_TRUE) {
    fprintf(stderr, "%s: cannot create or open the index\n", path);
    return 2;
  }
  /* Records count from 1 in array order, so pear gets 1 and apple 2, though apple sorts first. */
  for (i = 0; i < sizeof words / sizeof words[0]; ++i) BTADDKEY(words[i], (int32_t)(i + 1));
  BTCLOSEINDEX();

  f = fopen(path, "rb");
  if (f == NULL || fread(header, 1, sizeof header, f) != sizeof header) {
    fprintf(stderr, "%s: cannot read the header back\n", path);
    return 2;
  }
  (void)fclose(f); /* opened for reading: a failed close loses nothing */
  printf("%s\n", path);
  printf("  order        %u\n", read_u16(header, 0));
  printf("  keyLength    %u\n", read_u16(header, 2));
  printf("  entryLength  %u\n", read_u16(header, 4));
  printf("  uniqueKeys   %u\n", read_u16(header, 6));
  printf("  rootNode     %ld\n", read_i32(header, 8));
  printf("  nextNewNode  %ld\n", read_i32(header, 12));
  printf("  freeListHead %ld\n", read_i32(header, 16));
  printf("  nodesInUse   %u\n", read_u16(header, 20));
  printf("  keyCount     %ld\n", read_i32(header, 22));
  /* The precision stops printf after 16 bytes, so the field needs no closing zero. */
  printf("  signature    %.16s\n", (const char*)header + 26);

  if (BTOPENINDEX(path) != KARVO_TRUE) return 2;
  printf("keys in order:\n");
  key[10] = 0;
  /* The loop ends on -1, which no record added above uses. */
  for (record = BTGETFIRSTKEY(key); record != -1; record = BTGETNEXTINDEX(key))
    printf("  %s -> %ld\n", key, (long)record);
  BTCLOSEINDEX();
  return 0;
}
