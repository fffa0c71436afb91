/* The checks of the host programs: a failed CHECK prints the file, the line
 * and a message to stderr and makes the enclosing function return 1; RUN
 * passes a failed step's 1 up. */
#ifndef KARVO_WINDOWS_CHECK_H
#define KARVO_WINDOWS_CHECK_H

#include <stdarg.h>
#include <stdio.h>

static inline int CheckFailed(const char* file, int line, const char* format, ...) {
  va_list args;
  fprintf(stderr, "%s:%d: ", file, line);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return 1;
}

#define Fail(line, ...) CheckFailed(__FILE__, (line), __VA_ARGS__)

#define CHECK(cond, ...) \
  do { \
    if (!(cond)) return Fail(__LINE__, __VA_ARGS__); \
  } while (0)

#define RUN(step) \
  do { \
    if ((step) != 0) return 1; \
  } while (0)

#endif
