/* The shared scenario: every export is checked against a sorted model of the
 * entries, in which equal keys stand in the order they were added. */
#include "scenario.h"
#include "check.h"

#include <string.h>

enum {
  kKeyLength = 12,
  kBuildEntries = 3000,
  kMaxEntries = 8000,
  kSentinel = 0xAA,
};

typedef struct Entry {
  unsigned char key[kKeyLength];
  int32_t record;
} Entry;

typedef struct Model {
  Entry entries[kMaxEntries];
  int count;
} Model;

static Model model;

/* xorshift32: the same sequence on every platform. */
static uint32_t NextRandom(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

/* The text added for entry number i. Three families: plain keys shorter than
 * the key length (blank-padded), keys with bytes above 0x7F (ordered as
 * unsigned bytes), and long texts that all cut to the same key, so that
 * equal keys run across several nodes. */
static void KeyText(int i, char* text, size_t size) {
  if (i % 7 == 0) {
    snprintf(text, size, "same-prefix-%06d", i);
  } else if (i % 5 == 0) {
    snprintf(text, size, "\xE9t\xE9-%04d", i);
  } else {
    snprintf(text, size, "key-%05d", i);
  }
}

/* Distinct record numbers, many above 16 bits and some negative (never -1,
 * which the positioning exports cannot tell from "no entry"). */
static int32_t RecordOf(int i) {
  if (i % 11 == 0) return -(i + 2);
  return (int32_t)((uint32_t)i * 7919u + 65536u);
}

static void FitKey(const char* text, unsigned char* key) {
  size_t n = strlen(text);
  if (n > kKeyLength) n = kKeyLength;
  /* The key is blank-padded to its length below: it is no C string. */
  memcpy(key, text, n); /* NOLINT(bugprone-not-null-terminated-result) */
  memset(key + n, ' ', kKeyLength - n);
}

/* The key as zero-terminated text (keys hold no zero byte). */
static void KeyAsText(const unsigned char* key, char* text) {
  memcpy(text, key, kKeyLength);
  text[kKeyLength] = 0;
}

/* First model index whose key is not below / is above `key`. */
static int LowerBound(const unsigned char* key) {
  int lo = 0, hi = model.count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (memcmp(model.entries[mid].key, key, kKeyLength) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

static int UpperBound(const unsigned char* key) {
  int lo = 0, hi = model.count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (memcmp(model.entries[mid].key, key, kKeyLength) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

static void ModelAdd(const unsigned char* key, int32_t record) {
  const int at = UpperBound(key);
  memmove(&model.entries[at + 1], &model.entries[at], (size_t)(model.count - at) * sizeof(Entry));
  memcpy(model.entries[at].key, key, kKeyLength);
  model.entries[at].record = record;
  ++model.count;
}

static void ModelRemove(int at) {
  memmove(&model.entries[at], &model.entries[at + 1],
          (size_t)(model.count - at - 1) * sizeof(Entry));
  --model.count;
}

/* A positioning export's result and key output: exactly kKeyLength bytes of
 * the expected entry (model index `want`) and nothing after them, or -1 with
 * one zero byte when want < 0. */
static int CheckLanding(int line, const char* what, int32_t result, const unsigned char* buffer,
                        int want) {
  int i;
  if (want < 0) {
    if (result != -1) return Fail(line, "%s: got record %ld, expected none", what, (long)result);
    if (buffer[0] != 0)
      return Fail(line, "%s: no entry, but key output is not one zero byte", what);
    for (i = 1; i < kKeyLength + 4; ++i)
      if (buffer[i] != kSentinel) return Fail(line, "%s: wrote past the zero byte", what);
    return 0;
  }
  if (result != model.entries[want].record)
    return Fail(line, "%s: got record %ld, expected %ld (entry %d of %d)", what, (long)result,
                (long)model.entries[want].record, want, model.count);
  if (memcmp(buffer, model.entries[want].key, kKeyLength) != 0)
    return Fail(line, "%s: wrong key bytes for entry %d", what, want);
  for (i = kKeyLength; i < kKeyLength + 4; ++i)
    if (buffer[i] != kSentinel) return Fail(line, "%s: wrote past the key", what);
  return 0;
}

#define LANDS(what, call, want) \
  do { \
    unsigned char buffer_[kKeyLength + 4]; \
    memset(buffer_, kSentinel, sizeof buffer_); \
    RUN(CheckLanding(__LINE__, what, (call), buffer_, (want))); \
  } while (0)
/* The key buffer of the LANDS that the call stands in. */
#define OUT ((char*)buffer_)

/* Both directions of a full walk agree with the model. */
static int CheckWalk(const KarvoApi* api) {
  int i;
  LANDS("BTGETFIRSTKEY", api->getFirstKey(OUT), model.count ? 0 : -1);
  for (i = 1; i < model.count; ++i) LANDS("BTGETNEXTINDEX", api->getNextIndex(OUT), i);
  if (model.count > 0) LANDS("BTGETNEXTINDEX past the last", api->getNextIndex(OUT), -1);
  LANDS("BTGETLASTKEY", api->getLastKey(OUT), model.count - 1);
  for (i = model.count - 2; i >= 0; --i) LANDS("BTGETPREVIOUSINDEX", api->getPreviousIndex(OUT), i);
  if (model.count > 0) LANDS("BTGETPREVIOUSINDEX before the first", api->getPreviousIndex(OUT), -1);
  return 0;
}

/* BTFINDKEY, BTGETNEXTKEY and BTGETPREVIOUSKEY for a sample of keys, and the
 * steps from where each of them lands. */
static int CheckSearches(const KarvoApi* api) {
  static const char* const kAbsent[] = {"",
                                        "a",
                                        "key-",
                                        "key-00000!",
                                        "same-prefix",
                                        "\xE9t\xE9-",
                                        "zzzzzzzzzzzzzz",
                                        "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"};
  char text[kKeyLength + 1];
  unsigned char key[kKeyLength];
  size_t a;
  int i;
  for (i = 0; i < model.count; i += 37) {
    const int first = LowerBound(model.entries[i].key);
    const int after = UpperBound(model.entries[i].key);
    KeyAsText(model.entries[i].key, text);
    CHECK(api->findKey(text) == model.entries[first].record,
          "BTFINDKEY: not the first of its key (entry %d)", i);
    LANDS("BTGETNEXTINDEX after BTFINDKEY", api->getNextIndex(OUT),
          first + 1 < model.count ? first + 1 : -1);
    if (first + 1 < model.count)
      LANDS("BTGETPREVIOUSINDEX back", api->getPreviousIndex(OUT), first);
    LANDS("BTGETNEXTKEY", api->getNextKey(text, OUT), after < model.count ? after : -1);
    if (after < model.count)
      LANDS("BTGETNEXTINDEX after BTGETNEXTKEY", api->getNextIndex(OUT),
            after + 1 < model.count ? after + 1 : -1);
    LANDS("BTGETPREVIOUSKEY", api->getPreviousKey(text, OUT), first - 1);
    if (first - 1 >= 0)
      LANDS("BTGETPREVIOUSINDEX after BTGETPREVIOUSKEY", api->getPreviousIndex(OUT), first - 2);
  }
  for (a = 0; a < sizeof kAbsent / sizeof kAbsent[0]; ++a) {
    FitKey(kAbsent[a], key);
    if (LowerBound(key) < model.count &&
        memcmp(model.entries[LowerBound(key)].key, key, kKeyLength) == 0)
      continue; /* present in this index after all */
    CHECK(api->findKey(kAbsent[a]) == -1, "BTFINDKEY of absent text %u", (unsigned)a);
    LANDS("BTGETNEXTKEY of absent text", api->getNextKey(kAbsent[a], OUT),
          UpperBound(key) < model.count ? UpperBound(key) : -1);
    LANDS("BTGETPREVIOUSKEY of absent text", api->getPreviousKey(kAbsent[a], OUT),
          LowerBound(key) - 1);
  }
  return 0;
}

static int AddEntry(const KarvoApi* api, int i) {
  char text[32];
  unsigned char key[kKeyLength];
  KeyText(i, text, sizeof text);
  FitKey(text, key);
  CHECK(api->addKey(text, RecordOf(i)) == KARVO_TRUE, "BTADDKEY of entry %d", i);
  ModelAdd(key, RecordOf(i));
  return 0;
}

static int DeleteAt(const KarvoApi* api, int at) {
  char text[kKeyLength + 1];
  const int32_t record = model.entries[at].record;
  KeyAsText(model.entries[at].key, text);
  CHECK(api->deleteKey(text, record) == KARVO_TRUE, "BTDELETEKEY of entry %d", at);
  ModelRemove(at);
  CHECK(api->deleteKey(text, record) == KARVO_FALSE, "BTDELETEKEY of a removed pair");
  return 0;
}

/* Deletes `count` entries picked at random from the model, checking the
 * whole index every `every` deletions. */
static int DeleteSome(const KarvoApi* api, uint32_t* random, int count, int every) {
  int d;
  for (d = 1; d <= count; ++d) {
    RUN(DeleteAt(api, (int)(NextRandom(random) % (uint32_t)model.count)));
    if (d % every == 0) RUN(CheckWalk(api));
  }
  return 0;
}

static int LoadModel(const KarvoApi* api) {
  unsigned char buffer[kKeyLength + 4];
  int32_t record;
  model.count = 0;
  for (record = api->getFirstKey((char*)buffer); record != -1;
       record = api->getNextIndex((char*)buffer)) {
    CHECK(model.count < kMaxEntries, "more entries than the model holds");
    memcpy(model.entries[model.count].key, buffer, kKeyLength);
    model.entries[model.count].record = record;
    ++model.count;
  }
  return 0;
}

int ScenarioBuild(const KarvoApi* api, const char* path) {
  int order[kBuildEntries];
  uint32_t random = 20240611u;
  int i;
  char text[32];
  int32_t last;

  model.count = 0;
  CHECK(api->closeIndex() == 1, "BTCLOSEINDEX right after load");
  CHECK(api->create(path, kKeyLength, 0) == KARVO_TRUE, "BTCREATE %s", path);
  CHECK(api->addKey("key-00001", 1) == KARVO_FALSE, "BTADDKEY with no index open");
  LANDS("BTGETFIRSTKEY with no index open", api->getFirstKey(OUT), -1);
  CHECK(api->openIndex(path) == KARVO_TRUE, "BTOPENINDEX %s", path);
  RUN(CheckWalk(api));

  /* Added in a shuffled order: splits at every level. */
  for (i = 0; i < kBuildEntries; ++i) order[i] = i;
  for (i = kBuildEntries - 1; i > 0; --i) {
    const int j = (int)(NextRandom(&random) % (uint32_t)(i + 1));
    const int t = order[i];
    order[i] = order[j];
    order[j] = t;
  }
  for (i = 0; i < kBuildEntries; ++i) {
    RUN(AddEntry(api, order[i]));
    if (i % 1000 == 999) RUN(CheckWalk(api));
  }
  RUN(CheckSearches(api));

  /* A pair that is not there: its key is, with another record number. */
  KeyText(1, text, sizeof text);
  CHECK(api->deleteKey(text, RecordOf(2)) == KARVO_FALSE, "BTDELETEKEY of an absent pair");

  /* Down to a third, so nodes merge and borrow and the tree loses levels. */
  RUN(DeleteSome(api, &random, kBuildEntries * 2 / 3, 500));
  RUN(CheckWalk(api));
  RUN(CheckSearches(api));

  /* Closed and opened again: the header in the file is current. */
  LANDS("BTGETLASTKEY", api->getLastKey(OUT), model.count - 1);
  last = model.entries[model.count - 1].record;
  CHECK(api->closeIndex() == last, "BTCLOSEINDEX returns the last positioning result");
  CHECK(api->openIndex(path) == KARVO_TRUE, "BTOPENINDEX again");
  RUN(CheckWalk(api));

  /* The exit procedure closes the index and returns the low 16 bits of the
   * last positioning result. */
  LANDS("BTGETFIRSTKEY", api->getFirstKey(OUT), 0);
  CHECK(api->wep(0) == (int16_t)(uint16_t)((uint32_t)model.entries[0].record & 0xFFFFu),
        "WEP returns the low half of the last result");
  CHECK(api->addKey("key-00001", 1) == KARVO_FALSE, "WEP left the index open");
  CHECK(api->closeIndex() == model.entries[0].record, "BTCLOSEINDEX after WEP");
  return 0;
}

int ScenarioList(const KarvoApi* api, const char* path, const char* outPath) {
  int i, b;
  FILE* out;
  CHECK(api->openIndex(path) == KARVO_TRUE, "BTOPENINDEX %s", path);
  RUN(LoadModel(api));
  RUN(CheckWalk(api));
  api->closeIndex();
  out = fopen(outPath, "wb");
  CHECK(out != NULL, "cannot create %s", outPath);
  for (i = 0; i < model.count; ++i) {
    for (b = 0; b < kKeyLength; ++b) fprintf(out, "%02x", model.entries[i].key[b]);
    fprintf(out, " %ld\n", (long)model.entries[i].record);
  }
  fprintf(out, "entries %d\n", model.count);
  CHECK(fclose(out) == 0, "writing %s failed", outPath);
  return 0;
}

int ScenarioChange(const KarvoApi* api, const char* path) {
  uint32_t random = 977u;
  int i;
  CHECK(api->openIndex(path) == KARVO_TRUE, "BTOPENINDEX %s", path);
  RUN(LoadModel(api));
  CHECK(model.count > 0, "%s holds no entries", path);
  for (i = 0; i < 800; ++i) RUN(AddEntry(api, kBuildEntries + i));
  RUN(CheckWalk(api));
  RUN(DeleteSome(api, &random, 600, 200));
  RUN(CheckSearches(api));
  api->closeIndex();
  CHECK(api->openIndex(path) == KARVO_TRUE, "BTOPENINDEX again");
  RUN(CheckWalk(api));
  api->closeIndex();
  return 0;
}
