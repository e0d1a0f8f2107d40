/* The integer benchmark's computation in C: the physical limit for programs/bench/int_loop.qvs. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static __attribute__((noinline)) int32_t step(int16_t k)
{
    int16_t t = (int16_t)((int16_t)(k * k) % 17);
    return (int16_t)(k * 3 + t);
}

int main(int argc, char** argv)
{
    int32_t n = argc > 1 ? (int32_t)atol(argv[1]) : 1000000;
    uint32_t total = 0;
    for (int32_t i = 0; i <= n; ++i) total += (uint32_t)step((int16_t)(i & 127));
    printf("%ld\n", (long)(int32_t)total);
    return 0;
}
