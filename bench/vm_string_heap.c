/* The string benchmark's computation in C (programs/bench/string_heap.qvs), with the
 * strings on the C heap: the physical limit for the P-code version. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The machine's decimal text to long: spaces and '-' (each toggling the sign), then digits. */
static int32_t value(const char* text, size_t length)
{
    size_t i = 0;
    int negative = 0;
    for (; i < length && (text[i] == ' ' || text[i] == '-'); ++i)
        if (text[i] == '-') negative = !negative;
    uint32_t v = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (uint32_t)(text[i] - '0');
    return (int32_t)(negative ? 0u - v : v);
}

int main(int argc, char** argv)
{
    int32_t n = argc > 1 ? (int32_t)atol(argv[1]) : 100000;
    char* slots[16] = {0};
    char s[16], t[40];
    uint32_t total = 0;
    for (int32_t i = 0; i <= n; ++i) {
        int sl = snprintf(s, sizeof s, "%ld", (long)i);
        memcpy(t, s, (size_t)sl);
        t[sl] = '-';
        memcpy(t + sl + 1, s, (size_t)sl);
        size_t tl = (size_t)(2 * sl + 1);
        t[tl] = 0;
        char* slot = malloc(2 * tl + 1);
        memcpy(slot, t, tl);
        memcpy(slot + tl, t, tl + 1);
        free(slots[i & 15]);
        slots[i & 15] = slot;
        size_t start = 1, count = tl > 1 ? tl - 1 : 0;
        if (count > 3) count = 3;
        total += (uint32_t)value(t + start, count);
    }
    printf("%ld %s\n", (long)(int32_t)total, slots[5] ? slots[5] : "");
    for (int k = 0; k < 16; ++k) free(slots[k]);
    return 0;
}
