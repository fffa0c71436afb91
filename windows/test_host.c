/* A Windows host program for Karvo.dll, as the historic hosts use it: it
 * loads the DLL with LoadLibrary and binds the thirteen exports with
 * GetProcAddress, by name and by ordinal, checking that both give the same
 * functions. Then it runs one mode:
 *   build FILE       the shared scenario, writing FILE
 *   list FILE OUT    every entry of FILE, in order, into the text file OUT
 *   change FILE      the shared changes to an index the scenario wrote
 *   windows          what only Windows has, in the current directory: the
 *                    calling convention, share modes, file identity, ANSI
 *                    file names, unloading with an index open
 *   exit-open FILE   (used by "windows") ends the process with FILE open
 *   fill FILE        adds entries until the disk is full (run under a file
 *                    size limit); prints the entries added and the length
 *   refill FILE N    with room again: the N entries are there, adds work */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "scenario.h"

static const char* const kExportNames[13] = {
    "WEP",           "BTADDKEY",           "BTCLOSEINDEX",
    "BTCREATE",      "BTDELETEKEY",        "BTFINDKEY",
    "BTGETFIRSTKEY", "BTGETLASTKEY",       "BTGETNEXTINDEX",
    "BTGETNEXTKEY",  "BTGETPREVIOUSINDEX", "BTGETPREVIOUSKEY",
    "BTOPENINDEX"};

/* Names the DLL must not export: the decorated forms of stdcall symbols,
 * other spellings, and its own entry point. */
static const char* const kForeignNames[] = {"BTADDKEY@8", "_BTADDKEY@8", "_BTADDKEY",     "WEP@4",
                                            "_WEP@4",     "btaddkey",    "BTOPENINDEX@4", "DllMain",
                                            "DllMain@12", "_DllMain@12"};

/* The header of every export in karvo.h has the type the scenario calls it
 * through: a wrong calling convention would not compile here. */
_Static_assert(__builtin_types_compatible_p(__typeof__(&WEP), KarvoWepFn), "WEP");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTADDKEY), KarvoKeyRecordFn), "BTADDKEY");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTCLOSEINDEX), KarvoVoidFn),
               "BTCLOSEINDEX");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTCREATE), KarvoCreateFn), "BTCREATE");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTDELETEKEY), KarvoKeyRecordFn),
               "BTDELETEKEY");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTFINDKEY), KarvoTextFn), "BTFINDKEY");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTGETFIRSTKEY), KarvoBufferFn),
               "BTGETFIRSTKEY");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTGETLASTKEY), KarvoBufferFn),
               "BTGETLASTKEY");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTGETNEXTINDEX), KarvoBufferFn),
               "BTGETNEXTINDEX");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTGETNEXTKEY), KarvoKeyBufferFn),
               "BTGETNEXTKEY");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTGETPREVIOUSINDEX), KarvoBufferFn),
               "BTGETPREVIOUSINDEX");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTGETPREVIOUSKEY), KarvoKeyBufferFn),
               "BTGETPREVIOUSKEY");
_Static_assert(__builtin_types_compatible_p(__typeof__(&BTOPENINDEX), KarvoTextFn), "BTOPENINDEX");

static HMODULE dll;
static FARPROC procs[13];
static KarvoApi api;

/* GetProcAddress gives a generic function pointer; going through void(void)
 * states that the cast to the export's real type is meant. */
#define AS(type, proc) ((type)(void (*)(void))(proc))

static int LoadExports(void) {
  size_t i;
  dll = LoadLibraryA("Karvo.dll");
  CHECK(dll != NULL, "LoadLibrary(Karvo.dll) failed, error %lu", GetLastError());
  for (i = 0; i < 13; ++i) {
    const FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
    procs[i] = GetProcAddress(dll, kExportNames[i]);
    CHECK(procs[i] != NULL, "no export named %s", kExportNames[i]);
    CHECK(byOrdinal == procs[i], "ordinal %u is not %s", (unsigned)(i + 1), kExportNames[i]);
  }
  CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(14)) == NULL, "an export at ordinal 14");
  for (i = 0; i < sizeof kForeignNames / sizeof kForeignNames[0]; ++i)
    CHECK(GetProcAddress(dll, kForeignNames[i]) == NULL, "an export named %s", kForeignNames[i]);
  api.wep = AS(KarvoWepFn, procs[0]);
  api.addKey = AS(KarvoKeyRecordFn, procs[1]);
  api.closeIndex = AS(KarvoVoidFn, procs[2]);
  api.create = AS(KarvoCreateFn, procs[3]);
  api.deleteKey = AS(KarvoKeyRecordFn, procs[4]);
  api.findKey = AS(KarvoTextFn, procs[5]);
  api.getFirstKey = AS(KarvoBufferFn, procs[6]);
  api.getLastKey = AS(KarvoBufferFn, procs[7]);
  api.getNextIndex = AS(KarvoBufferFn, procs[8]);
  api.getNextKey = AS(KarvoKeyBufferFn, procs[9]);
  api.getPreviousIndex = AS(KarvoBufferFn, procs[10]);
  api.getPreviousKey = AS(KarvoKeyBufferFn, procs[11]);
  api.openIndex = AS(KarvoTextFn, procs[12]);
  return 0;
}

static int UnloadExports(void) {
  CHECK(FreeLibrary(dll), "FreeLibrary failed, error %lu", GetLastError());
  CHECK(GetModuleHandleA("Karvo.dll") == NULL, "Karvo.dll still loaded after FreeLibrary");
  dll = NULL;
  memset(&api, 0, sizeof api);
  return 0;
}

#if defined(__i386__)
/* Bytes of arguments each export takes on 32-bit Windows, in ordinal order;
 * a stdcall function removes them from the stack itself. */
static const unsigned kArgumentBytes[13] = {4, 8, 0, 12, 8, 4, 4, 4, 4, 8, 4, 8, 4};

/* Calls fn with `words` zero arguments on a 16-byte aligned stack and
 * returns how many of their bytes the function removed. Going around the
 * compiler this way shows the convention the DLL was built with: a call
 * through a pointer of the wrong convention is not caught by the compiler,
 * and a frame pointer would hide the unbalanced stack afterwards. */
static unsigned BytesRemoved(FARPROC fn, unsigned words) {
  unsigned count = words;
  unsigned pad = (16u - (4u * words) % 16u) % 16u;
  __asm__ volatile("movl %%esp, %%esi\n\t"
                   "andl $-16, %%esp\n\t"
                   "subl %%edx, %%esp\n\t"
                   "movl %%esp, %%edi\n\t"
                   "jecxz 2f\n"
                   "1:\n\t"
                   "pushl $0\n\t"
                   "loop 1b\n"
                   "2:\n\t"
                   "call *%%ebx\n\t"
                   "movl %%edi, %%ecx\n\t"
                   "subl %%esp, %%ecx\n\t"
                   "movl %%esi, %%esp\n\t"
                   : "+c"(count), "+d"(pad)
                   : "b"(fn)
                   : "eax", "esi", "edi", "memory", "cc");
  return 4u * words - count; /* count: the bytes left on the stack */
}

/* Every export is stdcall: it removes its own arguments. Called with no index
 * open and null pointers, which every export refuses without touching them. */
static int CheckCallingConvention(void) {
  size_t i;
  for (i = 0; i < 13; ++i) {
    const unsigned removed = BytesRemoved(procs[i], kArgumentBytes[i] / 4u);
    CHECK(removed == kArgumentBytes[i], "%s removed %u bytes of arguments, not %u", kExportNames[i],
          removed, kArgumentBytes[i]);
  }
  CHECK(api.closeIndex() == -1, "the null key buffers were not refused");
  return 0;
}
#else
/* 64-bit Windows has one calling convention. */
static int CheckCallingConvention(void) { return 0; }
#endif

/* Opens `path` for reading and writing with no sharing at all: this only
 * succeeds when no other handle, the DLL's included, has the file open. */
static HANDLE OpenExclusive(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, NULL);
}

static int ReadHeader(HANDLE h, unsigned char* header) {
  DWORD got = 0;
  CHECK(SetFilePointer(h, 0, NULL, FILE_BEGIN) == 0, "seek to the header");
  CHECK(ReadFile(h, header, 1024, &got, NULL) && got == 1024, "read the header");
  CHECK(memcmp(header + 26, "ZEB Btree Ver 01", 16) == 0, "no index signature");
  return 0;
}

static int32_t KeyCountOf(const unsigned char* header) {
  return (int32_t)((uint32_t)header[22] | (uint32_t)header[23] << 8 | (uint32_t)header[24] << 16 |
                   (uint32_t)header[25] << 24);
}

static int AddNumbered(const char* prefix, int count) {
  char key[16];
  int i;
  for (i = 0; i < count; ++i) {
    snprintf(key, sizeof key, "%s%04d", prefix, i);
    CHECK(api.addKey(key, i) == KARVO_TRUE, "BTADDKEY %s", key);
  }
  return 0;
}

/* While the DLL holds an index, another handle may read it but not write
 * it; a file another handle holds is neither opened nor emptied. */
static int CheckSharing(void) {
  const char* path = "share.idx";
  unsigned char header[1024];
  LARGE_INTEGER size;
  HANDLE h;
  CHECK(api.create(path, 8, 1) == KARVO_TRUE, "BTCREATE %s", path);
  CHECK(api.openIndex(path) == KARVO_TRUE, "BTOPENINDEX %s", path);
  CHECK(api.addKey("a", 1) == KARVO_TRUE, "BTADDKEY");

  h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  CHECK(h == INVALID_HANDLE_VALUE, "a second writer opened the open index");
  CHECK(GetLastError() == ERROR_SHARING_VIOLATION, "second writer: error %lu", GetLastError());
  h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, NULL);
  CHECK(h != INVALID_HANDLE_VALUE, "a reader cannot open the open index, error %lu",
        GetLastError());
  RUN(ReadHeader(h, header));
  CloseHandle(h);
  api.closeIndex();

  h = OpenExclusive(path);
  CHECK(h != INVALID_HANDLE_VALUE, "the closed index cannot be opened, error %lu", GetLastError());
  CHECK(api.openIndex(path) == KARVO_FALSE, "BTOPENINDEX of a file another handle holds");
  CHECK(api.create(path, 8, 1) == KARVO_FALSE, "BTCREATE of a file another handle holds");
  CHECK(GetFileSizeEx(h, &size) && size.QuadPart == 2048, "the held file was changed");
  CloseHandle(h);
  CHECK(api.openIndex(path) == KARVO_TRUE, "BTOPENINDEX once the file is free");
  CHECK(api.findKey("a") == 1, "the held file lost its entry");
  api.closeIndex();
  return 0;
}

/* Opening the index that is open again keeps the position, however the
 * name is spelt; opening another file clears it. */
static int CheckReopen(void) {
  char key[8];
  CHECK(api.create("a.idx", 8, 0) == KARVO_TRUE && api.create("b.idx", 8, 0) == KARVO_TRUE,
        "BTCREATE a.idx, b.idx");
  CHECK(api.openIndex("a.idx") == KARVO_TRUE, "BTOPENINDEX a.idx");
  CHECK(api.addKey("k1", 1) == KARVO_TRUE && api.addKey("k2", 2) == KARVO_TRUE &&
            api.addKey("k3", 3) == KARVO_TRUE,
        "BTADDKEY");
  CHECK(api.findKey("k2") == 2, "BTFINDKEY k2");
  CHECK(api.openIndex(".\\A.IDX") == KARVO_TRUE, "BTOPENINDEX .\\A.IDX");
  CHECK(api.getNextIndex(key) == 3, "the position was lost reopening the same file");
  CHECK(api.openIndex("b.idx") == KARVO_TRUE, "BTOPENINDEX b.idx");
  CHECK(api.openIndex("a.idx") == KARVO_TRUE, "BTOPENINDEX a.idx again");
  CHECK(api.getNextIndex(key) == 1, "a position from another file was kept");
  api.closeIndex();
  return 0;
}

static int CheckMissingPaths(void) {
  CHECK(api.openIndex("missing.idx") == KARVO_FALSE, "BTOPENINDEX of a missing file");
  CHECK(api.create("no-such-folder\\x.idx", 8, 0) == KARVO_FALSE, "BTCREATE in a missing folder");
  CHECK(GetFileAttributesA("no-such-folder") == INVALID_FILE_ATTRIBUTES, "a folder was created");
  return 0;
}

/* File names are bytes in the ANSI code page. */
static int CheckAnsiName(void) {
  const char* name = "caf\xE9.idx";
  wchar_t wide[32];
  const int converted = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, wide, 32);
  printf("ANSI code page %u\n", GetACP());
  if (converted <= 0) {
    CHECK(api.create(name, 8, 0) == KARVO_FALSE, "BTCREATE of a name the code page lacks");
    return 0;
  }
  CHECK(api.create(name, 8, 0) == KARVO_TRUE, "BTCREATE of an ANSI name");
  CHECK(GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES, "the ANSI name was not kept");
  CHECK(api.openIndex(name) == KARVO_TRUE, "BTOPENINDEX of an ANSI name");
  api.closeIndex();
  CHECK(DeleteFileW(wide), "remove the ANSI-named file");
  return 0;
}

/* FreeLibrary with an index open closes it as the exit procedure does; the
 * library loaded again starts afresh. */
static int CheckUnload(void) {
  const char* path = "unload.idx";
  unsigned char header[1024];
  HANDLE h;
  CHECK(api.create(path, 10, 0) == KARVO_TRUE, "BTCREATE %s", path);
  CHECK(api.openIndex(path) == KARVO_TRUE, "BTOPENINDEX %s", path);
  RUN(AddNumbered("u", 300));
  RUN(UnloadExports());

  h = OpenExclusive(path);
  CHECK(h != INVALID_HANDLE_VALUE, "the index is still held after FreeLibrary, error %lu",
        GetLastError());
  RUN(ReadHeader(h, header));
  CloseHandle(h);
  CHECK(KeyCountOf(header) == 300, "keyCount %ld after unload", (long)KeyCountOf(header));

  RUN(LoadExports());
  CHECK(api.closeIndex() == 1, "the reloaded library did not start afresh");
  CHECK(api.openIndex(path) == KARVO_TRUE, "BTOPENINDEX after reload");
  CHECK(api.findKey("u0123") == 123, "an entry was lost in the unload");
  api.closeIndex();
  return 0;
}

/* A process that ends with an index open ends cleanly, and the index is
 * whole afterwards. */
static int CheckProcessExit(void) {
  const char* path = "exit.idx";
  char self[MAX_PATH];
  char command[MAX_PATH + 32];
  unsigned char header[1024];
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  DWORD code = 1;
  HANDLE h;
  CHECK(GetModuleFileNameA(NULL, self, MAX_PATH) > 0, "GetModuleFileName");
  snprintf(command, sizeof command, "\"%s\" exit-open %s", self, path);
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  CHECK(CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process),
        "CreateProcess, error %lu", GetLastError());
  CHECK(WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0, "the child did not end");
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CHECK(code == 0, "the child ended with code %lu", code);

  h = OpenExclusive(path);
  CHECK(h != INVALID_HANDLE_VALUE, "the index is still held, error %lu", GetLastError());
  RUN(ReadHeader(h, header));
  CloseHandle(h);
  CHECK(KeyCountOf(header) == 200, "keyCount %ld after the child", (long)KeyCountOf(header));
  CHECK(api.openIndex(path) == KARVO_TRUE, "BTOPENINDEX of the child's index");
  CHECK(api.findKey("x0199") == 199, "the child's last entry is missing");
  api.closeIndex();
  return 0;
}

static int ExitWithIndexOpen(const char* path) {
  CHECK(api.create(path, 10, 0) == KARVO_TRUE, "BTCREATE %s", path);
  CHECK(api.openIndex(path) == KARVO_TRUE, "BTOPENINDEX %s", path);
  RUN(AddNumbered("x", 200));
  return 0; /* main returns, the process ends, the DLL is told so */
}

/* Adds entries with 100-byte keys until an add fails, as it does when the
 * disk is full (the script runs this under a file size limit), and checks
 * that the failed add lost nothing. Prints the number of entries added. */
static int FillUntilFull(const char* path) {
  char key[16];
  int32_t added = 0;
  int32_t i;
  HANDLE h;
  LARGE_INTEGER before, size;
  CHECK(api.create(path, 100, 0) == KARVO_TRUE, "BTCREATE %s", path);
  CHECK(api.openIndex(path) == KARVO_TRUE, "BTOPENINDEX %s", path);
  h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, NULL);
  CHECK(h != INVALID_HANDLE_VALUE, "open a reader");
  for (;;) {
    CHECK(added < 100000, "no add failed: the file size limit did not hold");
    CHECK(GetFileSizeEx(h, &before), "GetFileSizeEx");
    snprintf(key, sizeof key, "f%05ld", (long)added);
    if (api.addKey(key, added) != KARVO_TRUE) break;
    ++added;
  }
  CHECK(added > 0, "the first add failed");
  CHECK(GetFileSizeEx(h, &size) && size.QuadPart == before.QuadPart,
        "the failed add left %lld bytes, not %lld", (long long)size.QuadPart,
        (long long)before.QuadPart);
  CloseHandle(h);
  CHECK(api.addKey(key, added) == KARVO_FALSE, "an add succeeded on the full disk");
  for (i = 0; i < added; ++i) {
    snprintf(key, sizeof key, "f%05ld", (long)i);
    CHECK(api.findKey(key) == i, "entry %ld lost when the disk filled", (long)i);
  }
  api.closeIndex();
  printf("%ld %lld\n", (long)added, (long long)before.QuadPart);
  return 0;
}

/* Opens the index FillUntilFull left, with room again: every entry is
 * there and adds succeed. */
static int Refill(const char* path, int32_t added) {
  char key[16];
  int32_t i;
  CHECK(api.openIndex(path) == KARVO_TRUE, "BTOPENINDEX %s", path);
  for (i = 0; i < added; ++i) {
    snprintf(key, sizeof key, "f%05ld", (long)i);
    CHECK(api.findKey(key) == i, "entry %ld lost after the disk was full", (long)i);
  }
  for (i = added; i < added + 200; ++i) {
    snprintf(key, sizeof key, "f%05ld", (long)i);
    CHECK(api.addKey(key, i) == KARVO_TRUE, "BTADDKEY %s once there is room", key);
  }
  api.closeIndex();
  return 0;
}

static int WindowsChecks(void) {
  RUN(CheckCallingConvention());
  RUN(CheckSharing());
  RUN(CheckReopen());
  RUN(CheckMissingPaths());
  RUN(CheckAnsiName());
  RUN(CheckUnload());
  RUN(CheckProcessExit());
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) goto usage;
  if (LoadExports() != 0) return 1;
  if (argc == 3 && strcmp(argv[1], "build") == 0) return ScenarioBuild(&api, argv[2]);
  if (argc == 3 && strcmp(argv[1], "change") == 0) return ScenarioChange(&api, argv[2]);
  if (argc == 3 && strcmp(argv[1], "exit-open") == 0) return ExitWithIndexOpen(argv[2]);
  if (argc == 2 && strcmp(argv[1], "windows") == 0) return WindowsChecks();
  if (argc == 3 && strcmp(argv[1], "fill") == 0) return FillUntilFull(argv[2]);
  if (argc == 4 && strcmp(argv[1], "refill") == 0) return Refill(argv[2], atol(argv[3]));
  if (argc == 4 && strcmp(argv[1], "list") == 0) return ScenarioList(&api, argv[2], argv[3]);
usage:
  fprintf(
      stderr,
      "usage: %s build FILE | list FILE OUT | change FILE | windows | fill FILE | refill FILE N\n",
      argv[0]);
  return 2;
}
