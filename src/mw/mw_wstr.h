// The middleware's own UTF-16 string routines: 16-bit code units ending with 0, no surrogates, no
// locale. Several differ from the narrow C routines in small ways that callers rely on.
#pragma once

#include <cstdint>

char16_t* wstr_cpy(char16_t* dst, const char16_t* src);
// Copies at most n units; no terminator once n units are stored. Answers dst plus the units copied
// before the terminator.
char16_t* wstr_ncpy(char16_t* dst, const char16_t* src, int n);
char16_t* wstr_cat(char16_t* dst, const char16_t* src);
int wstr_len(const char16_t* s);
const char16_t* wstr_chr(const char16_t* s, char16_t c);
const char16_t* wstr_rchr(const char16_t* s, uint32_t c);
const char16_t* wstr_str(const char16_t* s, const char16_t* t);
int wstr_cmp(const char16_t* a, const char16_t* b);
int wstr_ncmp(const char16_t* a, const char16_t* b, int n);
int wstr_icmp(const char16_t* a, const char16_t* b);
int wstr_icmp_prefix(const char16_t* a, const char16_t* b);
int wstr_nicmp(const char16_t* a, const char16_t* b, int n);
int32_t wstr_atoi(const char16_t* s);
int wstr_append_num(char16_t* dst, int value, int width);
int wstr_from_ascii(const char* src, char16_t* dst);
int wstr_to_ascii(const char16_t* src, char* dst);
// One saved position shared by every caller: one task at a time.
char16_t* wstr_tok(char16_t* s, const char16_t* delim);
double mw_pow10(int n);

// Bounded copy for fixed slots: copies src whole with its terminator when it fits in cap units and
// answers its length; else stores an empty string and answers -1.
int wstr_copy_bounded(char16_t* dst, int cap, const char16_t* src);
