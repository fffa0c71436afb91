# Finds the peer stores the benchmark compares Karvo with. Sets
# KARVO_BENCH_PEERS_FOUND when every one of them is installed (native POSIX
# builds only: the benchmark forks a child per store).
find_path(KARVO_LMDB_INCLUDE lmdb.h)
find_library(KARVO_LMDB_LIBRARY lmdb)
find_path(KARVO_SQLITE_INCLUDE sqlite3.h)
find_library(KARVO_SQLITE_LIBRARY sqlite3)
find_path(KARVO_BDB_INCLUDE db.h)
find_library(KARVO_BDB_LIBRARY db)
find_package(CLI11 CONFIG QUIET)
# absl::btree_multimap (libabsl-dev): header-only, through Abseil's own CMake
# package.
find_package(absl CONFIG QUIET)
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32 AND KARVO_LMDB_INCLUDE AND KARVO_LMDB_LIBRARY AND KARVO_SQLITE_INCLUDE AND KARVO_SQLITE_LIBRARY
   AND KARVO_BDB_INCLUDE AND KARVO_BDB_LIBRARY AND CLI11_FOUND AND TARGET absl::btree)
  set(KARVO_BENCH_PEERS_FOUND ON)
else()
  set(KARVO_BENCH_PEERS_FOUND OFF)
endif()
