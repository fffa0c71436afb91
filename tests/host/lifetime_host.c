/* A host that loads the shared library at run time, as FFI hosts and plugin
 * hosts do (dlopen, dlsym), and leaves it in each of the ways a process can:
 * exit() or return from main with an index open, dlclose rounds, _exit,
 * exit() while another thread or the same thread under a signal handler is
 * inside an export, fork with an index open, a reopen after another process
 * changed the file; and the same with a transaction open on a handle, and
 * with handles opened for sharing.
 *
 *   lifetime_host LIBRARY INDEX SCENARIO     runs one scenario and ends as it says
 *   lifetime_host LIBRARY INDEX count N      checks that INDEX holds keys
 *                                            k000000.. k(N-1) and nothing else
 *   lifetime_host LIBRARY INDEX opens        checks only that INDEX opens
 *
 * Exit status 0 when every check held; the driver also bounds the run time,
 * so a hang is a failure. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define KEY_LENGTH 12

typedef int32_t (*KeyFn)(const char*);
typedef int32_t (*KeyRecordFn)(const char*, int32_t);
typedef int32_t (*BufferFn)(char*);
typedef int32_t (*KeyBufferFn)(const char*, char*);
typedef int32_t (*VoidFn)(void);
typedef int32_t (*CreateFn)(const char*, int16_t, int16_t);
/* The handle interface, as a host without the header declares it. */
typedef struct Handle Handle;
typedef int (*HandleOpenFn)(const char*, unsigned, int, Handle**);
typedef int (*HandleFn)(Handle*);
typedef int (*HandleAddFn)(Handle*, const void*, size_t, int32_t);
typedef int (*HandleBudgetFn)(Handle*, size_t);
typedef int (*HandleFindFn)(Handle*, const void*, size_t, int32_t*);
enum { kOk = 0, kBadHandle = -12, kRolledBack = -18, kReadTransaction = -19, kShared = 4 };

static struct {
  void* handle;
  KeyRecordFn add;
  KeyRecordFn del;
  KeyFn find;
  KeyFn open;
  CreateFn create;
  VoidFn close;
  BufferFn first;
  BufferFn next;
  HandleOpenFn handleOpen;
  HandleFn handleClose;
  HandleAddFn handleAdd;
  HandleFn begin;
  HandleFn commit;
  HandleFn rollback;
  HandleBudgetFn budget;
  HandleFn beginRead;
  HandleFindFn handleFind;
} lib;

static const char* libraryPath;
static const char* indexPath;

#define CHECK(cond) \
  do { \
    if (!(cond)) { \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      _exit(3); \
    } \
  } while (0)

static void* Symbol(const char* name) {
  void* p = dlsym(lib.handle, name);
  if (p == NULL) {
    fprintf(stderr, "no symbol %s: %s\n", name, dlerror());
    _exit(3);
  }
  return p;
}

static void Load(void) {
  lib.handle = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    _exit(3);
  }
  lib.add = (KeyRecordFn)Symbol("BTADDKEY");
  lib.del = (KeyRecordFn)Symbol("BTDELETEKEY");
  lib.find = (KeyFn)Symbol("BTFINDKEY");
  lib.open = (KeyFn)Symbol("BTOPENINDEX");
  lib.create = (CreateFn)Symbol("BTCREATE");
  lib.close = (VoidFn)Symbol("BTCLOSEINDEX");
  lib.first = (BufferFn)Symbol("BTGETFIRSTKEY");
  lib.next = (BufferFn)Symbol("BTGETNEXTINDEX");
  lib.handleOpen = (HandleOpenFn)Symbol("karvo_open");
  lib.handleClose = (HandleFn)Symbol("karvo_close");
  lib.handleAdd = (HandleAddFn)Symbol("karvo_add");
  lib.begin = (HandleFn)Symbol("karvo_begin");
  lib.commit = (HandleFn)Symbol("karvo_commit");
  lib.rollback = (HandleFn)Symbol("karvo_rollback");
  lib.budget = (HandleBudgetFn)Symbol("karvo_set_transaction_budget");
  lib.beginRead = (HandleFn)Symbol("karvo_begin_read");
  lib.handleFind = (HandleFindFn)Symbol("karvo_find");
}

static void KeyName(int i, char* out) { snprintf(out, 16, "k%06d", i); }

static void AddRange(int from, int to) {
  char key[16];
  for (int i = from; i < to; ++i) {
    KeyName(i, key);
    CHECK(lib.add(key, i) == -1);
  }
}

/* Adds keys from..to-1 through a handle; each add gives `expected`. */
static void AddThrough(Handle* ix, int from, int to, int expected) {
  char key[16];
  for (int i = from; i < to; ++i) {
    KeyName(i, key);
    CHECK(lib.handleAdd(ix, key, strlen(key), i) == expected);
  }
}

/* A new index opened through a handle, with a small transaction budget so
 * that a large transaction outgrows its memory. */
static Handle* CreateAndOpenHandle(void) {
  Handle* ix = NULL;
  CHECK(lib.create(indexPath, KEY_LENGTH, 1) == -1);
  CHECK(lib.handleOpen(indexPath, 0, 0, &ix) == kOk);
  CHECK(lib.budget(ix, 4096) == kOk);
  return ix;
}

static void CreateAndOpen(void) {
  CHECK(lib.create(indexPath, KEY_LENGTH, 1) == -1);
  CHECK(lib.open(indexPath) == -1);
}

static void Pause(long microseconds) {
  struct timespec t = {microseconds / 1000000, (microseconds % 1000000) * 1000};
  nanosleep(&t, NULL);
}

/* ---- the checks run afterwards, in a fresh process -------------------- */

static int CountIs(int expected) {
  char key[KEY_LENGTH + 1];
  char want[16];
  Load();
  CHECK(lib.open(indexPath) == -1);
  int n = 0;
  for (int32_t r = lib.first(key); r != -1; r = lib.next(key), ++n) {
    key[KEY_LENGTH] = 0;
    KeyName(n, want);
    if (r != n || strncmp(key, want, strlen(want)) != 0) {
      fprintf(stderr, "entry %d is '%s' %d\n", n, key, r);
      return 1;
    }
  }
  if (n != expected) {
    fprintf(stderr, "%d entries, expected %d\n", n, expected);
    return 1;
  }
  CHECK(lib.close() == -1);
  return 0;
}

/* ---- scenarios ---------------------------------------------------------- */

static int ExitWithIndexOpen(void) {
  Load();
  CreateAndOpen();
  AddRange(0, 500);
  exit(0);
}

static int ReturnWithIndexOpen(void) {
  Load();
  CreateAndOpen();
  AddRange(0, 500);
  return 0;
}

/* Each round is a fresh load: its state starts as after load (lastResult 1)
 * and sees what earlier rounds left in the file. The last round stays open. */
static int LoadUnloadRounds(void) {
  Load();
  CHECK(lib.create(indexPath, KEY_LENGTH, 1) == -1);
  dlclose(lib.handle);
  for (int round = 0; round < 4; ++round) {
    Load();
    CHECK(lib.close() == 1);
    CHECK(lib.open(indexPath) == -1);
    CHECK(lib.find("k000000") == (round == 0 ? -1 : 0));
    AddRange(round * 150, round * 150 + 150);
    if (round < 3) CHECK(dlclose(lib.handle) == 0);
  }
  return 0;
}

static int UnderscoreExit(void) {
  Load();
  CreateAndOpen();
  AddRange(0, 300);
  _exit(0);
}

static atomic_int busyStarted;

static void* AddForEver(void* unused) {
  (void)unused;
  char key[16];
  for (int i = 0;; ++i) {
    KeyName(i, key);
    lib.add(key, i);
    atomic_store(&busyStarted, 1);
  }
  return NULL;
}

static int ExitWhileAnotherThreadAdds(void) {
  Load();
  CreateAndOpen();
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, AddForEver, NULL) == 0);
  while (!atomic_load(&busyStarted)) Pause(100);
  Pause(20000);
  exit(0);
}

static void ExitFromHandler(int sig) {
  (void)sig;
  exit(0); /* NOLINT(bugprone-signal-handler): exiting during a call is the point */
}

/* The timer's handler calls exit() on the thread that is inside BTADDKEY. */
static int ExitFromSignalHandlerDuringCall(void) {
  Load();
  CreateAndOpen();
  signal(SIGALRM, ExitFromHandler);
  struct itimerval timer = {{0, 0}, {0, 30000}};
  setitimer(ITIMER_REAL, &timer, NULL);
  char key[16];
  for (int i = 0;; ++i) {
    KeyName(i, key);
    lib.add(key, i);
  }
  return 1;
}

/* The parent goes on adding while a child forked with the index open waits,
 * then exits; the parent then ends without closing (as a kill between calls
 * does). Every one of the parent's adds must be in the file. */
static int ForkedChildExits(void) {
  Load();
  CreateAndOpen();
  AddRange(0, 100);
  int go[2];
  CHECK(pipe(go) == 0);
  const pid_t child = fork();
  CHECK(child >= 0);
  if (child == 0) {
    char c;
    close(go[1]);
    CHECK(read(go[0], &c, 1) == 1);
    exit(0);
  }
  close(go[0]);
  AddRange(100, 2100);
  CHECK(write(go[1], "x", 1) == 1);
  int status = 0;
  CHECK(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  _exit(0);
}

/* A forked child finds no index open: every export gives its no-index result,
 * the parent's file stays locked to it, and it may create and use its own. */
static int ForkedChildCallsExports(void) {
  Load();
  CreateAndOpen();
  AddRange(0, 100);
  const pid_t child = fork();
  CHECK(child >= 0);
  if (child == 0) {
    char key[KEY_LENGTH + 1] = "unchanged";
    char own[4096];
    CHECK(lib.add("child", 7) == 0);
    CHECK(lib.del("k000001", 1) == 0);
    CHECK(lib.find("k000001") == -1);
    CHECK(lib.first(key) == -1 && key[0] == 0);
    CHECK(lib.open(indexPath) == 0); /* the parent holds it */
    snprintf(own, sizeof own, "%s.child", indexPath);
    CHECK(lib.create(own, 8, 0) == -1);
    CHECK(lib.open(own) == -1);
    CHECK(lib.add("mine", 1) == -1);
    CHECK(lib.find("mine") == 1);
    CHECK(lib.close() == -1);
    (void)remove(own); /* the child's own scratch file */
    exit(0);
  }
  int status = 0;
  CHECK(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK(lib.find("child") == -1);
  CHECK(lib.find("k000001") == 1);
  AddRange(100, 200);
  return 0;
}

static atomic_int stopBusy;

static void* FindUntilStopped(void* unused) {
  (void)unused;
  char key[16];
  for (int i = 0; !atomic_load(&stopBusy); i = (i + 1) % 200) {
    KeyName(i, key);
    lib.find(key);
    atomic_store(&busyStarted, 1);
  }
  return NULL;
}

/* Children forked while another thread is inside an export neither hang in
 * their first call nor at exit. */
static int ForkWhileAnotherThreadCalls(void) {
  Load();
  CreateAndOpen();
  AddRange(0, 200);
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, FindUntilStopped, NULL) == 0);
  while (!atomic_load(&busyStarted)) Pause(100);
  for (int i = 0; i < 20; ++i) {
    const pid_t child = fork();
    CHECK(child >= 0);
    if (child == 0) {
      CHECK(lib.find("k000001") == -1);
      exit(0);
    }
    int status = 0;
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  atomic_store(&stopBusy, 1);
  CHECK(pthread_join(thread, NULL) == 0);
  return 0;
}

/* A position survives a close and reopen only while the file is exactly as
 * it was left. */
static int ReopenAfterAnotherProcessChanged(void) {
  char key[KEY_LENGTH + 1];
  Load();
  CreateAndOpen();
  AddRange(0, 300);
  CHECK(lib.find("k000200") == 200);
  CHECK(lib.close() == 1);
  CHECK(lib.open(indexPath) == -1);
  CHECK(lib.next(key) == 201); /* nothing changed: the position holds */

  CHECK(lib.find("k000150") == 150);
  CHECK(lib.close() == 201);
  const pid_t child = fork();
  CHECK(child >= 0);
  if (child == 0) {
    CHECK(lib.open(indexPath) == -1);
    CHECK(lib.del("k000148", 148) == -1);
    CHECK(lib.del("k000149", 149) == -1);
    CHECK(lib.close() == 201);
    exit(0);
  }
  int status = 0;
  CHECK(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK(lib.open(indexPath) == -1);
  /* The position is gone, as after opening another file: the next entry is
   * the first. */
  CHECK(lib.next(key) == 0);
  /* Put the two back so that the file holds k000000..k000299 again. */
  CHECK(lib.add("k000148", 148) == -1);
  CHECK(lib.add("k000149", 149) == -1);
  return 0;
}

/* Transactions committed and rolled back; the process ends with the handle
 * open between them. */
static int Transactions(void) {
  Load();
  Handle* ix = CreateAndOpenHandle();
  CHECK(lib.begin(ix) == kOk);
  AddThrough(ix, 0, 100, kOk);
  CHECK(lib.commit(ix) == kOk);
  CHECK(lib.begin(ix) == kOk);
  AddThrough(ix, 100, 250, kOk);
  CHECK(lib.rollback(ix) == kOk);
  CHECK(lib.open(indexPath) == 0); /* the exports are refused what the handle holds */
  CHECK(lib.begin(ix) == kOk);
  AddThrough(ix, 100, 300, kOk);
  CHECK(lib.commit(ix) == kOk);
  exit(0);
}

/* The process ends with a transaction open: by exit(), whose unload hook
 * closes the handle and rolls the transaction back, or by _exit(), after
 * which the next open finds the index as it was at begin. */
static void EndInTransaction(int underscore) {
  Load();
  Handle* ix = CreateAndOpenHandle();
  CHECK(lib.begin(ix) == kOk);
  AddThrough(ix, 0, 200, kOk);
  CHECK(lib.commit(ix) == kOk);
  CHECK(lib.begin(ix) == kOk);
  AddThrough(ix, 200, 2000, kOk);
  if (underscore) _exit(0);
  exit(0);
}
static int ExitInTransaction(void) {
  EndInTransaction(0);
  return 1;
}
static int UnderscoreExitInTransaction(void) {
  EndInTransaction(1);
  return 1;
}

/* A child forked with a transaction open finds its copy of the handle
 * refusing every call and exits; the parent's transaction goes on and
 * commits. */
static int ForkInTransaction(void) {
  Load();
  Handle* ix = CreateAndOpenHandle();
  CHECK(lib.begin(ix) == kOk);
  AddThrough(ix, 0, 100, kOk);
  const pid_t child = fork();
  CHECK(child >= 0);
  if (child == 0) {
    AddThrough(ix, 100, 101, kBadHandle);
    CHECK(lib.commit(ix) == kBadHandle);
    CHECK(lib.rollback(ix) == kBadHandle);
    CHECK(lib.handleClose(ix) == kOk);
    exit(0);
  }
  int status = 0;
  CHECK(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  AddThrough(ix, 100, 200, kOk);
  CHECK(lib.commit(ix) == kOk);
  CHECK(lib.begin(ix) == kOk);
  AddThrough(ix, 200, 300, kOk);
  CHECK(lib.handleClose(ix) == kRolledBack);
  _exit(0);
}

/* Two handles opened for sharing in one process, a writer and a reader: the
 * reader finds what the writer committed between its calls and reads in a
 * read transaction; the process ends by exit() with both open. */
static int Shared(void) {
  Load();
  Handle* writer = NULL;
  Handle* reader = NULL;
  CHECK(lib.create(indexPath, KEY_LENGTH, 1) == -1);
  CHECK(lib.handleOpen(indexPath, kShared, 1000, &writer) == kOk);
  CHECK(lib.handleOpen(indexPath, kShared | 1u, 1000, &reader) == kOk);
  AddThrough(writer, 0, 150, kOk);
  int32_t record = -1;
  CHECK(lib.handleFind(reader, "k000149", 7, &record) == kOk && record == 149);
  CHECK(lib.beginRead(reader) == kOk);
  CHECK(lib.handleFind(reader, "k000000", 7, &record) == kOk && record == 0);
  CHECK(lib.commit(reader) == kOk);
  CHECK(lib.beginRead(writer) == kOk);
  AddThrough(writer, 150, 151, kReadTransaction);
  CHECK(lib.rollback(writer) == kOk);
  CHECK(lib.begin(writer) == kOk);
  AddThrough(writer, 150, 300, kOk);
  CHECK(lib.commit(writer) == kOk);
  CHECK(lib.handleFind(reader, "k000299", 7, &record) == kOk && record == 299);
  exit(0);
}

static const struct {
  const char* name;
  int (*run)(void);
} kScenarios[] = {
    {"exit", ExitWithIndexOpen},
    {"return", ReturnWithIndexOpen},
    {"rounds", LoadUnloadRounds},
    {"_exit", UnderscoreExit},
    {"exit-while-thread-adds", ExitWhileAnotherThreadAdds},
    {"exit-from-signal-handler", ExitFromSignalHandlerDuringCall},
    {"fork-child-exits", ForkedChildExits},
    {"fork-child-calls", ForkedChildCallsExports},
    {"fork-while-thread-calls", ForkWhileAnotherThreadCalls},
    {"reopen-after-change", ReopenAfterAnotherProcessChanged},
    {"transactions", Transactions},
    {"exit-in-transaction", ExitInTransaction},
    {"_exit-in-transaction", UnderscoreExitInTransaction},
    {"fork-in-transaction", ForkInTransaction},
    {"shared", Shared},
};

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s LIBRARY INDEX SCENARIO|count N|opens\n", argv[0]);
    return 2;
  }
  libraryPath = argv[1];
  indexPath = argv[2];
  const char* scenario = argv[3];
  if (strcmp(scenario, "count") == 0 && argc > 4) return CountIs(atoi(argv[4]));
  if (strcmp(scenario, "opens") == 0) {
    Load();
    CHECK(lib.open(indexPath) == -1);
    return 0;
  }
  for (size_t i = 0; i < sizeof kScenarios / sizeof kScenarios[0]; ++i)
    if (strcmp(scenario, kScenarios[i].name) == 0) return kScenarios[i].run();
  fprintf(stderr, "unknown scenario %s\n", scenario);
  return 2;
}
