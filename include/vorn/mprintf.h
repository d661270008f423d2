/* vorn/mprintf.h: the library's own printf family. Output is the same on
 * every platform; %n is not supported. */
#ifndef VORN_MPRINTF_H
#define VORN_MPRINTF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
/* noexcept is a keyword only from C++11 on, so C and older C++ get an empty macro and the
   declarations below still parse. */
#define VORN_MP_NOEXCEPT noexcept
#else
#define VORN_MP_NOEXCEPT
#endif

int vorn_snprintf(char *buffer, size_t maximum, const char *format, ...)
    VORN_MP_NOEXCEPT;
/* Once the callee has read args with va_arg its value is indeterminate, so a caller that needs the
   arguments again must va_copy them beforehand. */
int vorn_vsnprintf(char *buffer, size_t maximum, const char *format, va_list args)
    VORN_MP_NOEXCEPT;
/* No size is passed, so buffer must already have room for the whole formatted text and its
   terminating NUL. */
int vorn_sprintf(char *buffer, const char *format, ...) VORN_MP_NOEXCEPT;
int vorn_vsprintf(char *buffer, const char *format, va_list args) VORN_MP_NOEXCEPT;
char *vorn_aprintf(const char *format, ...) VORN_MP_NOEXCEPT;
char *vorn_vaprintf(const char *format, va_list args) VORN_MP_NOEXCEPT;
int vorn_printf(const char *format, ...) VORN_MP_NOEXCEPT;
int vorn_vprintf(const char *format, va_list args) VORN_MP_NOEXCEPT;
int vorn_fprintf(FILE *stream, const char *format, ...) VORN_MP_NOEXCEPT;
int vorn_vfprintf(FILE *stream, const char *format, va_list args) VORN_MP_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VORN_MPRINTF_H */
