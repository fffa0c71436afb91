/* One sequence of calls to the thirteen exports, run by a Linux host linked
 * to libkarvo.so and by a Windows host that loads Karvo.dll, so that both
 * write the same index files byte for byte and read each other's files.
 * The scenario reaches the library only through the table below: the Linux
 * host fills it with the functions it links to, the Windows host with what
 * GetProcAddress returns. Plain C, so both toolchains build it alike. */
#ifndef KARVO_WINDOWS_SCENARIO_H_
#define KARVO_WINDOWS_SCENARIO_H_

#include <stdint.h>
#include <stdio.h>

#include "karvo.h"

/* The exports in ordinal order, 1 WEP to 13 BTOPENINDEX. */
typedef int16_t(KARVO_CALL* KarvoWepFn)(int16_t);
typedef int32_t(KARVO_CALL* KarvoKeyRecordFn)(const char*, int32_t);
typedef int32_t(KARVO_CALL* KarvoVoidFn)(void);
typedef int32_t(KARVO_CALL* KarvoCreateFn)(const char*, int16_t, int16_t);
typedef int32_t(KARVO_CALL* KarvoTextFn)(const char*);
typedef int32_t(KARVO_CALL* KarvoBufferFn)(char*);
typedef int32_t(KARVO_CALL* KarvoKeyBufferFn)(const char*, char*);

typedef struct KarvoApi {
  KarvoWepFn wep;                  /* 1 */
  KarvoKeyRecordFn addKey;         /* 2 */
  KarvoVoidFn closeIndex;          /* 3 */
  KarvoCreateFn create;            /* 4 */
  KarvoKeyRecordFn deleteKey;      /* 5 */
  KarvoTextFn findKey;             /* 6 */
  KarvoBufferFn getFirstKey;       /* 7 */
  KarvoBufferFn getLastKey;        /* 8 */
  KarvoBufferFn getNextIndex;      /* 9 */
  KarvoKeyBufferFn getNextKey;     /* 10 */
  KarvoBufferFn getPreviousIndex;  /* 11 */
  KarvoKeyBufferFn getPreviousKey; /* 12 */
  KarvoTextFn openIndex;           /* 13 */
} KarvoApi;

/* Each returns 0 when every check passed, else 1 after printing the failed
 * check to stderr. */

/* REQUIRES: the library was just loaded (no export called yet).
 * Creates `path` as a new index and fills it through splits, checks all six
 * positioning exports against a model, deletes most entries (merges and
 * borrows), checks again and closes. */
int ScenarioBuild(const KarvoApi* api, const char* path);

/* Opens `path`, walks it forwards and backwards and writes one line per
 * entry (key bytes in hex, record number) to the file `outPath`; closes it. */
int ScenarioList(const KarvoApi* api, const char* path, const char* outPath);

/* Opens `path` (as ScenarioBuild left it), adds and deletes a fixed set of
 * entries, checks the result against a model and closes. */
int ScenarioChange(const KarvoApi* api, const char* path);

#endif /* KARVO_WINDOWS_SCENARIO_H_ */
