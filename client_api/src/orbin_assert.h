/*
 * Assertion that stays in every build type: the library ends the process on broken platform
 * contracts and on exhausted memory, with the condition's own text in the message, written as
 * the C library's assert() writes it.
 */
#ifndef ORBIN_ASSERT_H
#define ORBIN_ASSERT_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn, cold)) void orbin_assert_fail(const char *condition, const char *file, unsigned line,
                                                       const char *function);

#ifdef __cplusplus
}
#endif

#define ORBIN_ASSERT(cond)                                                                                             \
    (__builtin_expect(!!(cond), 1) ? (void)0 : orbin_assert_fail(#cond, __FILE__, __LINE__, __func__))

#endif
