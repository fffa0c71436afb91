/* The check of the C host programs: on failure, says where and what, and
 * makes the enclosing function return 1. */
#ifndef KARVO_TESTS_C_CHECK_H_
#define KARVO_TESTS_C_CHECK_H_

#include <stdio.h>

#define CHECK(cond) \
  do { \
    if (!(cond)) { \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1; \
    } \
  } while (0)

#endif /* KARVO_TESTS_C_CHECK_H_ */
