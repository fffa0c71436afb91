/* Karvo: an ordered index of fixed-length keys, each paired with a 32-bit
 * record number, kept in one file of 1024-byte blocks.
 *
 * Two interfaces: the thirteen exports below (WEP, BT...), and the handle
 * interface after them (karvo_...), with any number of indexes open at once.
 *
 * Through the thirteen exports one index is open at a time per loaded
 * library, and every caller shares it:
 * the open file and the current position are library-wide. Each export runs
 * to its end before the next one starts (calls from several threads are
 * serialised), but callers that step through the index must not interleave
 * their use of the shared position.
 *
 * Results: TRUE is -1 and FALSE is 0; the search and positioning exports
 * return a record number, -1 meaning none (so a stored record number of -1
 * cannot be told apart from "no entry"). Keys are fitted to the index's key
 * length: shorter text is padded on the right with blanks (0x20), longer text
 * is cut. The positioning exports copy exactly keyLength bytes into keyBuffer
 * and append no zero byte; when they find no entry they write one zero byte.
 * A null pointer argument gives the export's failure result. A damaged index
 * file, a failed read or a failed write gives the failure result too; the
 * library never reports such a failure as success.
 */
#ifndef KARVO_H_
#define KARVO_H_

#include <stddef.h>
#include <stdint.h>

/* KARVO_CALL is the calling convention of the exports: stdcall on 32-bit
 * Windows (the exports are also reachable there by ordinal, 1 WEP to
 * 13 BTOPENINDEX), the platform's default elsewhere. */
#if defined(_WIN32)
#define KARVO_CALL __stdcall
#if defined(KARVO_BUILDING_LIBRARY)
#define KARVO_API
#else
#define KARVO_API __declspec(dllimport)
#endif
#else
#define KARVO_CALL
#define KARVO_API __attribute__((visibility("default")))
#endif

#define KARVO_TRUE (-1)
#define KARVO_FALSE 0

/* The index file and its keys, for hosts and wrappers that need them. */
#define KARVO_BLOCK_SIZE 1024              /* bytes of every block; block 1 is the header */
#define KARVO_MAX_KEY_LENGTH 501           /* longest key length an index can have */
#define KARVO_KEY_PAD 0x20                 /* fills a shorter key on the right (a blank) */
#define KARVO_SIGNATURE "ZEB Btree Ver 01" /* marks an index file, no terminating zero */
#define KARVO_SIGNATURE_OFFSET 26          /* where the signature stands in the header */
#define KARVO_SIGNATURE_LENGTH 16

#ifdef __cplusplus
extern "C" {
#endif

/* Exit procedure: closes an open index exactly as BTCLOSEINDEX does and
 * returns the low 16 bits of the last positioning result (1 before any).
 * The library calls it itself when it is unloaded. exitType is not used. */
KARVO_API int16_t KARVO_CALL WEP(int16_t exitType);

/* Adds key/recordNumber. TRUE when added; FALSE when no index is open, when
 * the index has unique keys and the fitted key is present, or on failure
 * (karvo_last_error() says which, KARVO_ERR_FULL for a full index). */
KARVO_API int32_t KARVO_CALL BTADDKEY(const char* key, int32_t recordNumber);

/* Writes the header and closes the open index (nothing when none is open).
 * Returns the result of the last positioning export, 1 before any. */
KARVO_API int32_t KARVO_CALL BTCLOSEINDEX(void);

/* Closes an open index, then creates fileName as a new, empty index (an
 * existing file is emptied) and leaves it closed. keyLength 0 to 501;
 * uniqueKeys non-zero refuses duplicate keys. TRUE when created; FALSE for a
 * key length out of range (no file touched), a file that cannot be created,
 * or a file that another process holds open as an index. */
KARVO_API int32_t KARVO_CALL BTCREATE(const char* fileName, int16_t keyLength, int16_t uniqueKeys);

/* Removes the first entry in key order with this key and this record number.
 * TRUE when removed; FALSE when absent, no index is open, or on failure. */
KARVO_API int32_t KARVO_CALL BTDELETEKEY(const char* key, int32_t recordNumber);

/* Record number of the first entry with the key, or -1. The position stays on
 * that entry; after a miss on the first greater key, or none. */
KARVO_API int32_t KARVO_CALL BTFINDKEY(const char* key);

/* The positioning exports: each lands on one entry, copies its key into
 * keyBuffer (at least keyLength bytes, at least 1) and returns its record
 * number; -1 with one zero byte in keyBuffer when there is none. */
KARVO_API int32_t KARVO_CALL BTGETFIRSTKEY(char* keyBuffer);
KARVO_API int32_t KARVO_CALL BTGETLASTKEY(char* keyBuffer);
/* The entry after / before the current position; from no position, the
 * first / last entry. */
KARVO_API int32_t KARVO_CALL BTGETNEXTINDEX(char* keyBuffer);
KARVO_API int32_t KARVO_CALL BTGETPREVIOUSINDEX(char* keyBuffer);
/* The first entry whose key is greater than key / the last entry whose key is
 * smaller than key. */
KARVO_API int32_t KARVO_CALL BTGETNEXTKEY(const char* key, char* keyBuffer);
KARVO_API int32_t KARVO_CALL BTGETPREVIOUSKEY(const char* key, char* keyBuffer);

/* Closes an open index, then opens fileName. TRUE when it is an index this
 * library can use; FALSE when it cannot be opened, another process holds it,
 * it is shorter than one block, its signature differs or its header cannot
 * describe a usable index. No index is open after FALSE. */
KARVO_API int32_t KARVO_CALL BTOPENINDEX(const char* fileName);

/* ---- Handles ------------------------------------------------------------
 * Beside the thirteen exports, which share one library-wide index: any number
 * of indexes open at once, each through its own handle with its own state
 * and lock, so that threads may use different handles at the same time.
 * Calls return a KarvoStatus: 0 or more is an outcome, less than 0 an error
 * (karvo_status_message() says it in words). Keys are byte strings with a
 * length: shorter than the index's key length they are padded with blanks,
 * longer they are refused (KARVO_ERR_KEY_TOO_LONG), never cut. */

typedef struct KarvoIndex KarvoIndex;

typedef enum KarvoStatus {
  KARVO_OK = 0,
  KARVO_NOT_FOUND = 1,   /* no entry with that key (and record number) */
  KARVO_KEY_PRESENT = 2, /* a unique index holds the key already: nothing added */
  KARVO_ERR_NO_SUCH_FILE = -1,
  KARVO_ERR_LOCKED = -2,       /* another process or handle holds the index */
  KARVO_ERR_NOT_AN_INDEX = -3, /* no signature, or a header of no usable index */
  KARVO_ERR_DAMAGED = -4,      /* a block of the file is damaged */
  KARVO_ERR_IO = -5,           /* the system failed a read or a write */
  KARVO_ERR_BAD_ARGUMENT = -6, /* a null pointer, a key length out of range */
  KARVO_ERR_KEY_TOO_LONG = -7,
  KARVO_ERR_READ_ONLY = -8,    /* a change asked of a read-only handle */
  KARVO_ERR_NEEDS_WRITER = -9, /* its last host died during or after a change and
                                  the file cannot be read exactly as it stands;
                                  only a writer's open mends it */
  KARVO_ERR_CANNOT_OPEN = -10, /* no permission, a directory, ... */
  KARVO_ERR_NO_MEMORY = -11,
  KARVO_ERR_BAD_HANDLE = -12,      /* null, closed, or inherited by a forked child */
  KARVO_ERR_NO_INDEX_OPEN = -13,   /* (the thirteen exports) no index is open */
  KARVO_ERR_FULL = -14,            /* no block is left for a new node (the file holds
                                      2^31 - 2 blocks); nothing was changed, and blocks
                                      freed by deletions are used again */
  KARVO_ERR_JOURNAL = -15,         /* a file at the journal's name cannot be read, checked or
                                      trusted (another user's, a link, a pipe); it is left
                                      and the index is not used */
  KARVO_ERR_IN_TRANSACTION = -16,  /* karvo_begin (or karvo_begin_read) with a transaction
                                      of either kind open on the handle */
  KARVO_ERR_NO_TRANSACTION = -17,  /* karvo_commit or karvo_rollback with none open */
  KARVO_ERR_ROLLED_BACK = -18,     /* the transaction was rolled back, none of its changes
                                      kept: see karvo_begin */
  KARVO_ERR_READ_TRANSACTION = -19 /* a change asked inside a read transaction
                                      (karvo_begin_read): nothing changed */
} KarvoStatus;

/* Flags of karvo_open. */
#define KARVO_OPEN_READ_ONLY 1u
/* Durable commits: a change (or a transaction's commit) returns only once it
 * is on the disk, so that a power loss after it keeps it; it costs two
 * flushes of the disk per commit, whatever the commit's size. Without it a
 * commit is safe against the process being killed at any point, not against
 * a power loss. KARVO_SYNC=1 in the environment asks it of every open,
 * including the thirteen exports'. With KARVO_OPEN_READ_ONLY it is taken
 * and changes nothing: a reader writes nothing to flush. Any other flag
 * bit gives KARVO_ERR_BAD_ARGUMENT. */
#define KARVO_OPEN_DURABLE 2u
/* Sharing: the handle holds the file only while one of its calls or one of
 * its transactions runs, so that the shared handles of other processes (and
 * other shared handles of this one) read and change it in between. A call
 * that reads (karvo_find, karvo_info, karvo_cursor_move, karvo_cursor_read)
 * holds it shared with other readers for its length, or nothing at all when
 * the file is as the handle last saw it and the handle holds every block
 * the call reads (it then answers from those, the file as it stands, with
 * no lock taken and nothing read); a call that changes (karvo_add,
 * karvo_delete, karvo_cursor_delete) holds it as the one writer, readers
 * going on beside it until its commit, which waits for the readers in
 * flight (no new reader takes the file meanwhile, so a writer is never
 * starved) and then writes. karvo_begin holds it as the writer, karvo_begin_read
 * shared, until karvo_commit or karvo_rollback; karvo_cursor_entry,
 * karvo_cursor_open and karvo_cursor_close hold nothing.
 *
 * waitMs then bounds each wait for a turn: the open's (a writer's open holds
 * the file alone, as a commit does, only when it must mend what a writer
 * that died left or stamp a file no shared handle changed before; a
 * reader's open waits as a read does), every call's (and a commit's wait
 * for the readers), each on its own. A call whose wait ran out gives
 * KARVO_ERR_LOCKED with nothing changed, and karvo_error_detail says how
 * long it waited and for what. A karvo_commit that gives KARVO_ERR_LOCKED
 * leaves the transaction open and whole: commit it again or roll it back. A
 * transaction that outgrew its memory budget and began to write (see
 * karvo_begin) keeps every reader out from its first write to its end; while
 * readers keep it from that first write it holds its changes in memory past
 * the budget and tries again at its next call.
 *
 * Between two calls of a shared handle other processes may change the
 * index; each call sees it whole as some commit left it, never half of one.
 * A cursor whose index was changed by another handle since its last call
 * finds its place again from the key and record it stood on (see Cursors).
 *
 * With KARVO_OPEN_READ_ONLY a shared handle never writes: it reads through
 * a change its last writer left cut off, as a read-only open does, and
 * gives KARVO_ERR_READ_ONLY for changes. With KARVO_OPEN_DURABLE every
 * commit is flushed before its call returns, as without sharing. A handle
 * opened without KARVO_OPEN_SHARED, and the thirteen exports, hold the file
 * for as long as it is open, and such a holder and a shared handle refuse
 * each other (KARVO_ERR_LOCKED). A child forked from the process holds
 * copies of its shared handles that refuse every call as any copy does
 * (KARVO_ERR_BAD_HANDLE) and neither take nor let go of any lock of the
 * parent's, its karvo_close included. On a file system without byte-range
 * locks the open gives KARVO_ERR_LOCKED or KARVO_ERR_CANNOT_OPEN rather
 * than share a file it cannot guard.
 *
 * On POSIX systems a shared handle maps the first page of its file for
 * reading, so that a read call whose file has not changed since it last
 * looked makes no system call. Should another program empty the file while
 * it is mapped, a read of that page would raise SIGBUS: the first shared
 * open of the process therefore installs a SIGBUS handler that answers such
 * a fault (the handle's calls then give KARVO_ERR_IO) and hands every other
 * SIGBUS on to the action that was in place before it, as that action would
 * have taken it; unloading the library puts that action back. A host that
 * installs its own SIGBUS handler after a shared open should hand on the
 * faults it does not know to the one it replaced. Where the handler cannot
 * be installed the handle reads the header with a system call instead. */
#define KARVO_OPEN_SHARED 4u

/* Creates path as a new, empty index and leaves it closed, as BTCREATE does;
 * refuses (KARVO_ERR_LOCKED) a file another handle or process holds. */
KARVO_API KarvoStatus KARVO_CALL karvo_create(const char* path, int keyLength, int uniqueKeys);

/* Opens path. With KARVO_OPEN_READ_ONLY the handle takes a shared lock (any
 * number of readers, no writer) and never writes; otherwise an exclusive
 * one. waitMs > 0 waits up to that long for a lock another holder has;
 * 0 fails at once. *out is the new handle, or null on error. */
KARVO_API KarvoStatus KARVO_CALL karvo_open(const char* path, unsigned flags, int waitMs,
                                            KarvoIndex** out);

/* Writes the header (a writer) and closes; the handle is gone afterwards.
 * KARVO_OK; KARVO_ERR_ROLLED_BACK when a transaction was open (it is rolled
 * back); KARVO_ERR_IO when the header could not be written. */
KARVO_API KarvoStatus KARVO_CALL karvo_close(KarvoIndex* index);

/* Adds key/record: KARVO_OK, or KARVO_KEY_PRESENT in a unique index;
 * KARVO_ERR_FULL, with nothing changed, when a new block would be needed
 * and the file already holds the last one (inside a transaction, which it
 * then rolls back whole: see karvo_begin). */
KARVO_API KarvoStatus KARVO_CALL karvo_add(KarvoIndex* index, const void* key, size_t length,
                                           int32_t record);

/* Removes the first entry with key and record: KARVO_OK or KARVO_NOT_FOUND. */
KARVO_API KarvoStatus KARVO_CALL karvo_delete(KarvoIndex* index, const void* key, size_t length,
                                              int32_t record);

/* The record of the first entry with key: KARVO_OK, or KARVO_NOT_FOUND. */
KARVO_API KarvoStatus KARVO_CALL karvo_find(KarvoIndex* index, const void* key, size_t length,
                                            int32_t* record);

/* The index's key length, whether its keys are unique, and its entries. */
KARVO_API KarvoStatus KARVO_CALL karvo_info(KarvoIndex* index, int* keyLength, int* uniqueKeys,
                                            int64_t* entries);

/* ---- Cursors -------------------------------------------------------------
 * A cursor walks one handle's index with a position of its own, so that
 * several walks run at once. The index's order is by key and, among equal
 * keys, by the order the entries were added. A cursor stands on an entry, or,
 * once that entry is deleted (by any call on the handle or its cursors),
 * between the two entries it stood between. Whatever is added or deleted
 * meanwhile, KARVO_MOVE_NEXT and KARVO_MOVE_PREVIOUS give the neighbour of
 * that place in the order as it now stands: a walk in one direction meets
 * every entry that stays exactly once, with repeated keys and repeated
 * identical key/record pairs too; an entry added behind the walk is not met,
 * one added ahead of it is. An entry added into the gap a deleted entry left
 * falls behind the cursor when its key is smaller than the deleted one's,
 * ahead of it otherwise. KARVO_MOVE_NEXT from the last entry gives
 * KARVO_NOT_FOUND and leaves the cursor off the index. A step after a change
 * costs a descent of the tree, never a walk over equal keys. A change whose
 * write failed in a way the file may hold or not until the next open settles
 * it (KARVO_ERR_IO) leaves the handle's cursors off the index with their
 * places unknown: their NEXT, PREVIOUS, NEXT_KEY and PREVIOUS_KEY give
 * KARVO_ERR_IO until FIRST, LAST or a SEEK places them again.
 * On a shared handle another process's commit moves no cursor of this one:
 * the library cannot know which of several equal entries was which, so a
 * cursor on an entry when the index was changed by another handle finds its
 * place again at its next NEXT or PREVIOUS from the key and record it stood
 * on. NEXT goes on after the first entry with that key and record, PREVIOUS
 * before the last one; when there is none (it was deleted), NEXT gives the
 * first entry with a key >= the key, PREVIOUS the last with a key <= it. A
 * cursor that stood in a gap left by a delete does the same from the key of
 * the entry deleted. So a walk never misses an entry that stayed, and is
 * never sent back to a smaller key (forward) or a greater one (backward);
 * among the entries with the key it stood on, it may meet again those it
 * had met: after a delete of its entry, all of them; when identical
 * key/record pairs repeat, those between the first (last) pair and the one
 * it stood on. An entry another process adds with that key is met when it
 * falls after the place so found (its order among equal keys is the order
 * of the adds), as any added entry ahead of the walk. Such a step walks
 * over the entries with that key; NEXT_KEY and PREVIOUS_KEY need no place
 * and step from the key as always. karvo_cursor_delete deletes the first
 * entry with the key and record (KARVO_NOT_FOUND when another process
 * deleted it, the cursor then as before). karvo_cursor_entry gives the
 * entry as the cursor last read it.
 * Closing the handle ends its cursors: their calls give KARVO_ERR_BAD_HANDLE
 * until karvo_cursor_close frees them; a cursor closed already gives
 * KARVO_ERR_BAD_HANDLE (its memory is kept for cursors made later, so a
 * pointer to it is never read as freed memory). */

typedef struct KarvoCursor KarvoCursor;

typedef enum KarvoMove {
  KARVO_MOVE_FIRST = 0,
  KARVO_MOVE_LAST = 1,
  KARVO_MOVE_NEXT = 2,         /* off the index (after NOT_FOUND, or new): the first */
  KARVO_MOVE_PREVIOUS = 3,     /* off the index: the last */
  KARVO_MOVE_SEEK_GE = 4,      /* the first entry with a key >= the key given */
  KARVO_MOVE_SEEK_GT = 5,      /* the first entry with a key > it */
  KARVO_MOVE_SEEK_LE = 6,      /* the last entry with a key <= it */
  KARVO_MOVE_SEEK_LT = 7,      /* the last entry with a key < it */
  KARVO_MOVE_NEXT_KEY = 8,     /* the first entry of the next greater key */
  KARVO_MOVE_PREVIOUS_KEY = 9, /* the last entry of the next smaller key */
  /* Makes the type as wide as int, so that any value a host passes is one
   * the library may read and refuse (KARVO_ERR_BAD_ARGUMENT). */
  KARVO_MOVE_MAX_ENUM = 0x7FFFFFFF
} KarvoMove;

KARVO_API KarvoStatus KARVO_CALL karvo_cursor_open(KarvoIndex* index, KarvoCursor** out);
KARVO_API KarvoStatus KARVO_CALL karvo_cursor_close(KarvoCursor* cursor);

/* Moves the cursor: KARVO_OK when it is on an entry, KARVO_NOT_FOUND when
 * there is none there (the cursor is then off the index). key and length
 * are read by the SEEK moves only (padded like every key; longer than the
 * key length: KARVO_ERR_KEY_TOO_LONG). */
KARVO_API KarvoStatus KARVO_CALL karvo_cursor_move(KarvoCursor* cursor, KarvoMove move,
                                                   const void* key, size_t length);

/* The entry the cursor is on: its keyLength key bytes into key (capacity at
 * least keyLength, or KARVO_ERR_BAD_ARGUMENT; key may be null to skip them)
 * and its record number. KARVO_NOT_FOUND when the cursor is off the index. */
KARVO_API KarvoStatus KARVO_CALL karvo_cursor_entry(KarvoCursor* cursor, void* key, size_t capacity,
                                                    int32_t* record);

/* Deletes the entry the cursor is on, as karvo_delete would delete it, and
 * leaves the cursor between the entries around it: KARVO_MOVE_NEXT then
 * gives the entry that followed, KARVO_MOVE_PREVIOUS the one before. Among
 * equal keys it deletes exactly this entry, at the cost of one change of the
 * tree. KARVO_OK; KARVO_NOT_FOUND (nothing changed) when the cursor is off
 * the index or between entries; KARVO_ERR_READ_ONLY for a read-only handle. */
KARVO_API KarvoStatus KARVO_CALL karvo_cursor_delete(KarvoCursor* cursor);

/* Reads up to n entries in one call: the entry a KARVO_MOVE_NEXT (or
 * KARVO_MOVE_PREVIOUS) would land on and the ones after (before) it, in the
 * walk's order. Entry i's keyLength key bytes go to keys + i * keyLength and
 * its record number to records[i]; either array may be null to skip it.
 * *got is the number of entries written. KARVO_OK when got >= 1: the cursor
 * is then on the last entry written (karvo_cursor_entry gives it), so that
 * the next call goes on after it; got < n means the walk reached the end.
 * KARVO_NOT_FOUND when there was no entry to read: got is 0 and the cursor
 * is off the index, so a loop of calls while KARVO_OK reads every entry
 * once. A cursor off the index (new, or after KARVO_NOT_FOUND) starts from
 * the first (last) entry. KARVO_ERR_BAD_ARGUMENT for got null, n 0, or a
 * move other than the two; on an error *got entries were written and the
 * cursor is off the index. */
KARVO_API KarvoStatus KARVO_CALL karvo_cursor_read(KarvoCursor* cursor, KarvoMove move, void* keys,
                                                   int32_t* records, size_t n, size_t* got);

/* ---- Transactions --------------------------------------------------------
 * karvo_begin starts a transaction on the handle: the adds, deletes and
 * cursor deletes made through the handle until karvo_commit form one change,
 * which reaches the file whole or not at all, against a process killed at
 * any point and, with KARVO_OPEN_DURABLE, against a power loss once
 * karvo_commit returned. Until then the handle's finds, cursors and
 * karvo_info see the changes; the file does not. Outside a transaction each
 * change is a transaction of its own.
 *
 * A transaction may grow past its memory budget (karvo_set_transaction_budget)
 * and is then written out as it goes, with the old images of the blocks it
 * overwrites kept in the journal beside the index, so that a rollback or a
 * crash still gives the index exactly as it was at karvo_begin.
 *
 * karvo_rollback, karvo_close with a transaction open (which then gives
 * KARVO_ERR_ROLLED_BACK, the handle closed all the same) and a process that
 * dies leave the index as it was at karvo_begin. A change inside a
 * transaction that fails (KARVO_ERR_IO, KARVO_ERR_DAMAGED, KARVO_ERR_FULL,
 * KARVO_ERR_NO_MEMORY) rolls the whole transaction back and gives its
 * error; the later changes of the transaction give KARVO_ERR_ROLLED_BACK,
 * and so does its karvo_commit, which ends it (karvo_rollback ends it with
 * KARVO_OK). Finds and moves then see the index as it was at karvo_begin. A
 * karvo_commit that fails rolls the transaction back and gives the reason.
 * A change refused for what it asks (KARVO_KEY_PRESENT, KARVO_NOT_FOUND,
 * KARVO_ERR_KEY_TOO_LONG, KARVO_ERR_READ_ONLY) changes nothing and leaves
 * the transaction as it was.
 *
 * On a shared handle (KARVO_OPEN_SHARED) karvo_begin first waits for the
 * writer's turn, up to the handle's waitMs: KARVO_ERR_LOCKED, with no
 * transaction begun, when another writer kept it. Readers of other handles
 * go on reading the index as it was until the commit, which waits for them
 * (KARVO_ERR_LOCKED when they kept the file for the whole wait: nothing was
 * written, the transaction stays open).
 *
 * Cursors keep their places across a commit. When a transaction's changes
 * are gone (rolled back, or a failure), every cursor of the handle that was
 * on the index is off it with its place unknown: NEXT, PREVIOUS, NEXT_KEY
 * and PREVIOUS_KEY give KARVO_ERR_ROLLED_BACK until FIRST, LAST or a SEEK
 * places it again. A read-only handle may begin a transaction; its changes
 * give KARVO_ERR_READ_ONLY as outside one.
 *
 * The transaction belongs to the handle, not to the thread that began it:
 * while it is open, the changes any thread makes through the handle are
 * part of it, and any thread may commit or roll it back. A thread that
 * wants changes of its own outside it uses a handle of its own. A child
 * forked while it is open holds a copy of the handle that refuses every
 * call (KARVO_ERR_BAD_HANDLE; its karvo_close gives KARVO_OK and lets go of
 * the copy only); the parent's transaction goes on. The thirteen exports
 * never take part in a transaction: each of their calls is a change of its
 * own, and a file a handle holds is refused to them as to any other holder.
 *
 * After a change or a commit whose write failed, the next find, move,
 * change or karvo_begin first puts the file back as it was before it; while
 * that write still cannot be made, those that would read blocks the failure
 * left half-written give KARVO_ERR_IO, never entries of a change that is
 * gone. */

/* KARVO_OK; KARVO_ERR_IN_TRANSACTION when one is open already (also one a
 * failure rolled back, until karvo_commit or karvo_rollback ends it);
 * KARVO_ERR_IO, with no transaction begun, when a write that failed before
 * cannot yet be put back. */
KARVO_API KarvoStatus KARVO_CALL karvo_begin(KarvoIndex* index);
/* Starts a read transaction: until karvo_commit or karvo_rollback ends it,
 * every find, move and karvo_info of the handle sees the index as one
 * state, whatever other processes commit meanwhile (their commits wait for
 * it to end, up to their own waitMs). A change inside it gives
 * KARVO_ERR_READ_TRANSACTION and changes nothing (KARVO_ERR_READ_ONLY on a
 * read-only handle). KARVO_OK; KARVO_ERR_IN_TRANSACTION when a transaction
 * of either kind is open; KARVO_ERR_LOCKED, with none begun, when another
 * process's commit kept the file for the whole waitMs. On a handle without
 * KARVO_OPEN_SHARED it is allowed and holds nothing more than the handle
 * holds already. */
KARVO_API KarvoStatus KARVO_CALL karvo_begin_read(KarvoIndex* index);
/* KARVO_OK once every change of the transaction is in the file (on the disk,
 * with KARVO_OPEN_DURABLE); otherwise the error, with none of them in it.
 * KARVO_ERR_NO_TRANSACTION when none is open. A read transaction ends with
 * KARVO_OK. On a shared handle, KARVO_ERR_LOCKED when other processes'
 * readers kept the file for the whole waitMs: nothing written, the
 * transaction still open. */
KARVO_API KarvoStatus KARVO_CALL karvo_commit(KarvoIndex* index);
/* KARVO_OK, the index as it was at karvo_begin (a read transaction simply
 * ends); KARVO_ERR_NO_TRANSACTION when none is open. */
KARVO_API KarvoStatus KARVO_CALL karvo_rollback(KarvoIndex* index);
/* The bytes of new block images a transaction of this handle holds in memory
 * before it writes them out (see above); 0 sets the default, 64 MiB, again.
 * Takes effect at the next change; a new handle starts with the default.
 * KARVO_OK; KARVO_ERR_BAD_HANDLE for a handle that is not open. */
KARVO_API KarvoStatus KARVO_CALL karvo_set_transaction_budget(KarvoIndex* index, size_t bytes);

/* Sets the budget of node-cache memory that all handles of the process (and
 * the thirteen exports) share, in bytes; 0 sets the default again: a quarter
 * of the machine's memory, at least 64 MiB and at most 16 GiB. A handle's
 * cache grows as it reads blocks, in steps of 32 KiB (2 MiB past its first
 * 2 MiB), only while all caches stay within the budget, and gives its memory
 * back when the handle is closed; a lower budget takes nothing back at once.
 * A cache that may not grow evicts its own blocks or reads from the file:
 * no call fails for it. Always KARVO_OK. */
KARVO_API KarvoStatus KARVO_CALL karvo_set_cache_budget(size_t bytes);

/* ---- Bulk build -----------------------------------------------------------
 * Writes a new index at path from n pairs in key order, bottom-up: every
 * block is written once and every node packed full, so that it is as small
 * as an index of those pairs can be (the first addition into a full leaf
 * splits it). Pair i is the keyLength bytes at keys + i * keyStride
 * (keyStride 0: keyLength, the keys one after another) with records[i];
 * keys are taken as they stand, never padded or cut. Equal keys stand in
 * the order given. keys may be null when keyLength is 0 or n is 0.
 *
 * The index is written into a new file beside path (path's name with
 * ".bulk" and a number), which takes path's name only once it is whole; a
 * symbolic link at path goes on naming the index. Until then path keeps
 * what it held, and whatever stops the build removes the new file. What
 * path may hold: nothing, an index (replaced, and its journal removed, as
 * karvo_create replaces one) or an empty file; the new file keeps an old
 * index's permission bits. A host killed during the build may leave the
 * new file beside path; no open takes it for an index of path.
 * KARVO_OPEN_DURABLE in flags returns only once the new index and its name
 * are on the disk; any other flag bit gives KARVO_ERR_BAD_ARGUMENT.
 *
 * KARVO_OK; KARVO_ERR_BAD_ARGUMENT for path null, keyLength out of 0 to 501,
 * keyStride (not 0) smaller than keyLength, records or keys null with
 * pairs to read, or a key smaller than the one before it; KARVO_KEY_PRESENT
 * when uniqueKeys is non-zero and a key equals the one before it;
 * KARVO_ERR_FULL when the pairs need more blocks than one file can have or
 * n is more than 2^31 - 1 (nothing touched); KARVO_ERR_NOT_AN_INDEX when path
 * holds a file that is not an index (kept as it is); KARVO_ERR_LOCKED when
 * another handle, export or process holds the index at path, or took the
 * name meanwhile; KARVO_ERR_CANNOT_OPEN when path or the new file beside it
 * cannot be opened or created (no such directory, no permission, a
 * directory or a device at path); KARVO_ERR_JOURNAL when the old index's
 * journal cannot be removed; KARVO_ERR_IO, KARVO_ERR_NO_MEMORY. On every
 * error path holds what it held before. Works on the system's files, and
 * may run in any number of threads at once. */
KARVO_API KarvoStatus KARVO_CALL karvo_bulk_build(const char* path, int keyLength, int uniqueKeys,
                                                  const void* keys, size_t keyStride,
                                                  const int32_t* records, size_t n, unsigned flags);

/* The status in words; never null. For KARVO_ERR_CANNOT_OPEN the words say
 * "too many open files" when the last open or create on this thread failed
 * because the process or the system had no descriptor left. */
KARVO_API const char* KARVO_CALL karvo_status_message(KarvoStatus status);

/* The words of the last failed call on the handle, beyond its status: for a
 * KARVO_ERR_LOCKED after a wait, how long it waited and for what (for
 * example "waited 3000 ms for another handle's change or transaction to
 * end"); for a failure met while a shared handle took the file (mending
 * what its last writer left), what it was. "" after a call that succeeded,
 * or when there is nothing more to say. With index null: the same of this thread's last
 * karvo_open or karvo_create (which give no handle when they fail). Never
 * null; the text is this thread's copy, and holds until this thread's next
 * karvo_error_detail or call on the handle (for null: karvo_open or
 * karvo_create). */
KARVO_API const char* KARVO_CALL karvo_error_detail(const KarvoIndex* index);

/* Why the last of the thirteen exports called by this thread gave the result
 * it gave: KARVO_OK, KARVO_NOT_FOUND, KARVO_KEY_PRESENT or an error. */
KARVO_API KarvoStatus KARVO_CALL karvo_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* KARVO_H_ */
