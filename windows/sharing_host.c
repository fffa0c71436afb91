/* Two processes sharing one index through Karvo.dll: this one writes, a
 * second one (this program again, started with "serve") reads and writes
 * between its calls, as its commands say. Runs in the current directory:
 *   karvo_sharing_host             all checks
 *   karvo_sharing_host serve FILE  (used by the checks) keeps handles of FILE
 *                                  and runs the commands read from stdin, one
 *                                  a line, answering each with one line on
 *                                  stdout (see Serve)
 * The second process is driven one command at a time, so every check
 * follows from the order of the calls, not from how fast either side runs. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "karvo.h"

#define KEY_LENGTH 8
/* How long the writer's calls wait for the file before they give up. */
#define WAIT_MS 200

static void KeyOf(int n, char* key) { snprintf(key, KEY_LENGTH + 1, "k%05d", n); }

/* A key as the index gives it back, without the blanks that pad it. */
static void TrimKey(char* key) {
  size_t n = strlen(key);
  while (n > 0 && key[n - 1] == ' ') key[--n] = '\0';
}

/* ---- the second process ---------------------------------------------------
 * Commands and their answers ("S" is a KarvoStatus as a number):
 *   open FLAGS      opens FILE with karvo_open      S
 *   try FLAGS       opens FILE and closes it again  S
 *   legacy          BTOPENINDEX (and BTCLOSEINDEX)  1 when it opened, else 0
 *   count           karvo_info                      S ENTRIES
 *   find KEY        karvo_find                      S RECORD
 *   add KEY RECORD  karvo_add                       S
 *   begin | begin-read | commit | rollback          S
 *   first           a new cursor moved FIRST        S KEY RECORD
 *   next            the cursor moved NEXT           S KEY RECORD
 *   rest            the cursor moved NEXT to the end:
 *                   the entries met, and 1 when their keys were in order
 *   close           karvo_close                     S
 * Anything else ends the process. */
static int Serve(const char* path) {
  KarvoIndex* index = NULL;
  KarvoCursor* cursor = NULL;
  char line[256];
  while (fgets(line, sizeof line, stdin) != NULL) {
    char word[32] = "";
    char key[KEY_LENGTH + 1] = "";
    char got[KEY_LENGTH + 1] = "";
    unsigned flags = 0;
    int32_t record = 0;
    int64_t entries = 0;
    int keyLength = 0, unique = 0;
    KarvoStatus s = KARVO_OK;
    sscanf(line, "%31s", word);
    if (strcmp(word, "open") == 0 && sscanf(line, "%*s %u", &flags) == 1) {
      printf("%d\n", karvo_open(path, flags, 0, &index));
    } else if (strcmp(word, "try") == 0 && sscanf(line, "%*s %u", &flags) == 1) {
      KarvoIndex* other = NULL;
      s = karvo_open(path, flags, 0, &other);
      if (other != NULL) karvo_close(other);
      printf("%d\n", s);
    } else if (strcmp(word, "legacy") == 0) {
      const int opened = BTOPENINDEX(path) == KARVO_TRUE;
      if (opened) BTCLOSEINDEX();
      printf("%d\n", opened);
    } else if (strcmp(word, "count") == 0) {
      s = karvo_info(index, &keyLength, &unique, &entries);
      printf("%d %ld\n", s, (long)entries);
    } else if (strcmp(word, "find") == 0 && sscanf(line, "%*s %8s", key) == 1) {
      s = karvo_find(index, key, strlen(key), &record);
      printf("%d %ld\n", s, (long)record);
    } else if (strcmp(word, "add") == 0 && sscanf(line, "%*s %8s %d", key, &record) == 2) {
      printf("%d\n", karvo_add(index, key, strlen(key), record));
    } else if (strcmp(word, "begin") == 0) {
      printf("%d\n", karvo_begin(index));
    } else if (strcmp(word, "begin-read") == 0) {
      printf("%d\n", karvo_begin_read(index));
    } else if (strcmp(word, "commit") == 0) {
      printf("%d\n", karvo_commit(index));
    } else if (strcmp(word, "rollback") == 0) {
      printf("%d\n", karvo_rollback(index));
    } else if (strcmp(word, "first") == 0 || strcmp(word, "next") == 0) {
      if (cursor == NULL) s = karvo_cursor_open(index, &cursor);
      if (s == KARVO_OK)
        s = karvo_cursor_move(cursor, word[0] == 'f' ? KARVO_MOVE_FIRST : KARVO_MOVE_NEXT, NULL, 0);
      if (s == KARVO_OK) s = karvo_cursor_entry(cursor, got, sizeof got, &record);
      TrimKey(got);
      printf("%d %s %ld\n", s, got[0] != '\0' ? got : "-", (long)record);
    } else if (strcmp(word, "rest") == 0) {
      char last[KEY_LENGTH + 1] = "";
      long met = 0;
      int ordered = 1;
      while (cursor != NULL && karvo_cursor_move(cursor, KARVO_MOVE_NEXT, NULL, 0) == KARVO_OK &&
             karvo_cursor_entry(cursor, got, sizeof got, &record) == KARVO_OK) {
        if (met > 0 && memcmp(last, got, KEY_LENGTH) > 0) ordered = 0;
        memcpy(last, got, sizeof last);
        ++met;
      }
      printf("%ld %d\n", met, ordered);
    } else if (strcmp(word, "close") == 0) {
      if (cursor != NULL) karvo_cursor_close(cursor);
      cursor = NULL;
      printf("%d\n", karvo_close(index));
      index = NULL;
    } else {
      break;
    }
    fflush(stdout);
  }
  return 0;
}

/* ---- the checks -------------------------------------------------------- */

static const char* const kPath = "shared.idx";

typedef struct Peer {
  HANDLE process;
  HANDLE commands; /* its stdin */
  HANDLE answers;  /* its stdout */
} Peer;

static int StartPeer(Peer* peer) {
  char self[MAX_PATH];
  char command[MAX_PATH + 64];
  SECURITY_ATTRIBUTES inherit;
  HANDLE childIn = NULL, childOut = NULL;
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  memset(peer, 0, sizeof *peer);
  memset(&inherit, 0, sizeof inherit);
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  CHECK(GetModuleFileNameA(NULL, self, MAX_PATH) > 0, "GetModuleFileName");
  CHECK(CreatePipe(&childIn, &peer->commands, &inherit, 0) &&
            CreatePipe(&peer->answers, &childOut, &inherit, 0),
        "CreatePipe, error %lu", GetLastError());
  /* Only the child's ends go to the child. */
  SetHandleInformation(peer->commands, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(peer->answers, HANDLE_FLAG_INHERIT, 0);
  snprintf(command, sizeof command, "\"%s\" serve %s", self, kPath);
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childIn;
  startup.hStdOutput = childOut;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  CHECK(CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process),
        "CreateProcess, error %lu", GetLastError());
  CloseHandle(process.hThread);
  CloseHandle(childIn);
  CloseHandle(childOut);
  peer->process = process.hProcess;
  return 0;
}

/* Sends one command and reads its one-line answer into answer. */
static int Ask(Peer* peer, const char* command, char* answer, size_t capacity) {
  DWORD n = 0;
  size_t length = 0;
  char c = 0;
  CHECK(WriteFile(peer->commands, command, (DWORD)strlen(command), &n, NULL) &&
            WriteFile(peer->commands, "\n", 1, &n, NULL),
        "the peer does not take \"%s\"", command);
  for (;;) {
    CHECK(ReadFile(peer->answers, &c, 1, &n, NULL) && n == 1, "the peer did not answer \"%s\"",
          command);
    if (c == '\n') break;
    if (c != '\r' && length + 1 < capacity) answer[length++] = c;
  }
  answer[length] = '\0';
  return 0;
}

/* Sends a command and checks that the answer begins with expected. */
static int Expect(int line, Peer* peer, const char* command, const char* expected) {
  char answer[128];
  RUN(Ask(peer, command, answer, sizeof answer));
  if (strncmp(answer, expected, strlen(expected)) != 0)
    return Fail(line, "the peer answered \"%s\" with \"%s\", expected \"%s\"", command, answer,
                expected);
  return 0;
}
#define EXPECT(peer, command, expected) RUN(Expect(__LINE__, (peer), (command), (expected)))

/* Ends the peer: by its own hand (it closes what it holds) or killed, as a
 * crash would end it, without closing anything. */
static int EndPeer(Peer* peer, int kill) {
  DWORD code = 1;
  if (kill) {
    TerminateProcess(peer->process, 9);
  } else {
    DWORD n = 0;
    WriteFile(peer->commands, "exit\n", 5, &n, NULL);
  }
  CloseHandle(peer->commands);
  CHECK(WaitForSingleObject(peer->process, 60000) == WAIT_OBJECT_0, "the peer did not end");
  GetExitCodeProcess(peer->process, &code);
  CloseHandle(peer->process);
  CloseHandle(peer->answers);
  CHECK(kill || code == 0, "the peer ended with code %lu", code);
  return 0;
}

static int AddRange(KarvoIndex* index, int from, int to) {
  char key[KEY_LENGTH + 1];
  int n;
  for (n = from; n < to; ++n) {
    KeyOf(n, key);
    CHECK(karvo_add(index, key, strlen(key), n) == KARVO_OK, "adding %s", key);
  }
  return 0;
}

static int64_t EntriesOf(KarvoIndex* index) {
  int keyLength = 0, unique = 0;
  int64_t entries = -1;
  return karvo_info(index, &keyLength, &unique, &entries) == KARVO_OK ? entries : -1;
}

static char expected[64];
static const char* Status(KarvoStatus s) {
  snprintf(expected, sizeof expected, "%d", s);
  return expected;
}

/* While one process holds the index for sharing, another opens it for
 * sharing too, and an exclusive open (of the exports or of the handle
 * interface) is refused in either process. */
static int OpensBesideAShare(Peer* peer) {
  struct {
    unsigned flags;
    KarvoStatus status;
  } cases[] = {
      {0, KARVO_ERR_LOCKED},
      {KARVO_OPEN_READ_ONLY, KARVO_ERR_LOCKED},
      {KARVO_OPEN_SHARED, KARVO_OK},
      {KARVO_OPEN_SHARED | KARVO_OPEN_READ_ONLY, KARVO_OK},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char command[32];
    KarvoIndex* other = NULL;
    snprintf(command, sizeof command, "try %u", cases[i].flags);
    EXPECT(peer, command, Status(cases[i].status));
    CHECK(karvo_open(kPath, cases[i].flags, 0, &other) == cases[i].status,
          "this process's open with flags %u", cases[i].flags);
    if (other != NULL) karvo_close(other);
  }
  EXPECT(peer, "legacy", "0");
  CHECK(BTOPENINDEX(kPath) == KARVO_FALSE, "BTOPENINDEX of an index open for sharing");
  return 0;
}

/* The reader sees each of the writer's commits at its next call: one-entry
 * commits and a transaction that splits nodes. */
static int ReaderSeesEachCommit(KarvoIndex* writer, Peer* peer) {
  RUN(AddRange(writer, 0, 100));
  EXPECT(peer, "count", "0 100");
  EXPECT(peer, "find k00042", "0 42");
  CHECK(karvo_delete(writer, "k00042", 6, 42) == KARVO_OK, "delete");
  EXPECT(peer, "find k00042", Status(KARVO_NOT_FOUND));
  CHECK(karvo_begin(writer) == KARVO_OK, "begin");
  RUN(AddRange(writer, 100, 400));
  EXPECT(peer, "count", "0 99"); /* not before the commit */
  CHECK(karvo_commit(writer) == KARVO_OK, "commit");
  EXPECT(peer, "count", "0 399");
  EXPECT(peer, "find k00350", "0 350");
  return 0;
}

/* A read transaction keeps one view; a commit meanwhile waits for it and
 * then gives up with nothing written, and goes through once it ended. */
static int ReadTransactionHoldsItsView(KarvoIndex* writer, Peer* peer) {
  char key[KEY_LENGTH + 1];
  int32_t record = 0;
  KeyOf(500, key);
  EXPECT(peer, "begin-read", "0");
  EXPECT(peer, "count", "0 399");
  CHECK(karvo_add(writer, key, strlen(key), 500) == KARVO_ERR_LOCKED,
        "a commit went through during another process's read transaction");
  CHECK(strncmp(karvo_error_detail(writer), "waited ", 7) == 0,
        "the refused commit does not say how long it waited: \"%s\"", karvo_error_detail(writer));
  CHECK(karvo_find(writer, key, strlen(key), &record) == KARVO_NOT_FOUND,
        "the refused add is in the index");
  EXPECT(peer, "count", "0 399");
  EXPECT(peer, "commit", "0");
  CHECK(karvo_add(writer, key, strlen(key), 500) == KARVO_OK, "the add after the read ended");
  EXPECT(peer, "count", "0 400");
  return 0;
}

/* A walk of the reader's cursor goes on after the writer's commits from
 * where it stood: it meets what was added ahead of it, not what was added
 * behind it, in order. */
static int CursorGoesOnAcrossCommits(KarvoIndex* writer, Peer* peer) {
  EXPECT(peer, "first", "0 k00000 0");
  EXPECT(peer, "next", "0 k00001 1");
  CHECK(karvo_add(writer, "k00000", 6, 7000) == KARVO_OK, "add behind the walk");
  CHECK(karvo_add(writer, "k90000", 6, 9000) == KARVO_OK, "add ahead of the walk");
  CHECK(karvo_delete(writer, "k00002", 6, 2) == KARVO_OK, "delete ahead of the walk");
  /* 401 entries now: k00000 to k00399 but for k00042 and k00002, k00500,
   * k90000 and k00000 again; the walk stood on k00001, 398 lie ahead. */
  EXPECT(peer, "rest", "398 1");
  CHECK(EntriesOf(writer) == 401, "the writer counts %ld", (long)EntriesOf(writer));
  return 0;
}

/* A process killed while it holds the index (in a read transaction, or in
 * a write transaction with changes staged) leaves no lock behind: the
 * writer's next commit goes through (after the system has let go of the
 * dead process's locks), and nothing the dead one had not committed is in
 * the index. */
static int KilledPeerHoldsNothing(KarvoIndex* writer) {
  static const char* const holds[][3] = {
      {"open 5", "begin-read", "count"},
      {"open 4", "begin", "add k77777 77"},
  };
  size_t i;
  for (i = 0; i < sizeof holds / sizeof holds[0]; ++i) {
    Peer peer;
    char key[KEY_LENGTH + 1];
    int32_t record = 0;
    KarvoStatus s = KARVO_ERR_LOCKED;
    int tries;
    RUN(StartPeer(&peer));
    EXPECT(&peer, holds[i][0], "0");
    EXPECT(&peer, holds[i][1], "0");
    EXPECT(&peer, holds[i][2], "0");
    KeyOf(600 + (int)i, key);
    CHECK(karvo_add(writer, key, strlen(key), 600) == KARVO_ERR_LOCKED,
          "a commit went through while \"%s\" held the index", holds[i][1]);
    RUN(EndPeer(&peer, 1));
    for (tries = 0; tries < 50 && s == KARVO_ERR_LOCKED; ++tries)
      s = karvo_add(writer, key, strlen(key), 600);
    CHECK(s == KARVO_OK, "after \"%s\" was killed the add gave %d", holds[i][1], s);
    CHECK(karvo_find(writer, "k77777", 6, &record) == KARVO_NOT_FOUND,
          "a killed process's uncommitted add is in the index");
  }
  return 0;
}

static int SharingChecks(void) {
  KarvoIndex* writer = NULL;
  Peer peer;
  CHECK(karvo_create(kPath, KEY_LENGTH, 0) == KARVO_OK, "karvo_create");
  CHECK(karvo_open(kPath, KARVO_OPEN_SHARED, WAIT_MS, &writer) == KARVO_OK, "the sharing open");
  RUN(StartPeer(&peer));
  EXPECT(&peer, "open 5", "0"); /* KARVO_OPEN_SHARED | KARVO_OPEN_READ_ONLY */
  RUN(OpensBesideAShare(&peer));
  RUN(ReaderSeesEachCommit(writer, &peer));
  RUN(ReadTransactionHoldsItsView(writer, &peer));
  RUN(CursorGoesOnAcrossCommits(writer, &peer));
  EXPECT(&peer, "close", "0");
  RUN(EndPeer(&peer, 0));
  RUN(KilledPeerHoldsNothing(writer));
  CHECK(karvo_close(writer) == KARVO_OK, "close");

  /* Once nobody shares it, the exports open it as always. */
  CHECK(BTOPENINDEX(kPath) == KARVO_TRUE, "BTOPENINDEX after the sharing ended");
  CHECK(BTFINDKEY("k00600") == 600 && BTFINDKEY("k00601") == 600, "the writer's last adds");
  BTCLOSEINDEX();
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "serve") == 0) return Serve(argv[2]);
  if (argc != 1) {
    fprintf(stderr, "usage: %s [serve FILE]\n", argv[0]);
    return 2;
  }
  if (SharingChecks() != 0) return 1;
  printf("sharing between two processes: all checks passed\n");
  return 0;
}
