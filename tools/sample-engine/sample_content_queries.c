/* The sample engine's query of managed content: "content <id>" prints the item's status, its two times in
 * ticks, and the size and SHA-256 of the bytes its stream delivered, or the error the agent answered. */
#include "sample_content_queries.h"

#include <stdio.h>
#include <string.h>

#include "bxEngineSDK/bxEngineSDK.h"
#include "sample_guid.h"

/* A running digest. Between calls used stays below 64, block holds the bytes not yet hashed, and
   length counts all bytes added so far. */
typedef struct Sha256 {
    uint32_t state[8];
    uint64_t length;
    uint8_t block[64];
    size_t used;
} Sha256;

static const uint32_t kRounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* Rotates right. n must lie between 1 and 31, since a shift by 32 is undefined; the callers here
   pass 2 to 25. */
static uint32_t rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

/* Mixes one block of 64 bytes into the state. It leaves length and used alone; those belong to
   sha256Add. */
static void sha256Block(Sha256* h, const uint8_t* p) {
    uint32_t w[64], s[8];
    /* The words are read with the high byte first, whatever the machine's byte order. The casts
       come before the shifts because a byte of 0x80 or more, promoted to int, would overflow when
       shifted by 24. */
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    memcpy(s, h->state, sizeof s);
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = s[7] + (rotate(s[4], 6) ^ rotate(s[4], 11) ^ rotate(s[4], 25)) + ((s[4] & s[5]) ^ (~s[4] & s[6])) +
                      kRounds[i] + w[i];
        uint32_t t2 = (rotate(s[0], 2) ^ rotate(s[0], 13) ^ rotate(s[0], 22)) +
                      ((s[0] & s[1]) ^ (s[0] & s[2]) ^ (s[1] & s[2]));
        /* Both sums must be taken before this shift. After it s[4] holds the old s[3], to which t1
           is added, and s[0] is free for the new value. */
        memmove(s + 1, s, 7 * sizeof s[0]);
        s[4] += t1;
        s[0] = t1 + t2;
    }
    /* The rounds worked on a copy, so the old state is still there to be added. */
    for (int i = 0; i < 8; ++i) h->state[i] += s[i];
}

static void sha256Start(Sha256* h) {
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(h->state, initial, sizeof initial);
    h->length = 0;
    h->used = 0;
}

/* Takes input in pieces of any size. For example, 100 bytes into a fresh digest hash one block of
   64 and leave 36 in the buffer. */
static void sha256Add(Sha256* h, const uint8_t* bytes, size_t count) {
    h->length += count;
    while (count > 0) {
        size_t take = 64 - h->used < count ? 64 - h->used : count;
        memcpy(h->block + h->used, bytes, take);
        h->used += take;
        bytes += take;
        count -= take;
        /* A full block is hashed at once, which keeps used below 64 and so leaves room for the
           next byte. */
        if (h->used == 64) {
            sha256Block(h, h->block);
            h->used = 0;
        }
    }
}

/* Pads, hashes the last block and writes 64 digits with a terminating null. The padding changes
   the state, so the digest needs sha256Start before it is used again. */
static void sha256End(Sha256* h, char hex[65]) {
    /* Taken before the padding, because sha256Add counts the padding bytes into length too. */
    const uint64_t bits = h->length * 8;
    uint8_t tail[8];
    const uint8_t one = 0x80, zero = 0;
    /* Three input bytes get this byte, then 52 zeros up to 56, then 8 bytes of length: exactly one
       block. With 60 bytes in the buffer the zeros run through the end of the block and on to 56
       in the next. */
    sha256Add(h, &one, 1);
    while (h->used != 56) sha256Add(h, &zero, 1);
    for (int i = 0; i < 8; ++i) tail[i] = (uint8_t)(bits >> (56 - 8 * i));
    sha256Add(h, tail, 8);
    /* Each call's terminating null is overwritten by the next eight digits; the last one lands in
       hex[64]. */
    for (int i = 0; i < 8; ++i) sprintf(hex + 8 * i, "%08x", (unsigned)h->state[i]);
}


static int content(const char* id) {
    QVGuid guid;
    if (!sampleParseGuid(id, &guid)) {
        printf("content %s: not a content id\n", id);
        return 1;
    }
    QVAgentManagedContentResult result;
    /* Cleared first, so that content is null unless the agent sets a stream. */
    memset(&result, 0, sizeof result);
    const uint32_t code = GetAgentManagedContent(&guid, &result);
    if (code != QV_SUCCESS) {
        printf("content %s: error 0x%08X\n", id, code);
        return 1;
    }
    Sha256 digest;
    sha256Start(&digest);
    uint64_t size = 0;
    uint32_t readCode = QV_SUCCESS;
    if (result.content) {
        /* Static keeps 64 KiB off the stack; it also means that two calls must not run at once. */
        static uint8_t buffer[64 * 1024];
        for (;;) {
            uint64_t count = 0;
            readCode = QVStreamRead(result.content, buffer, sizeof buffer, &count);
            /* A successful read of 0 bytes is the end of the stream. An error also leaves the
               loop, so the stream is closed on both ways out, and readCode is kept for the report
               below. */
            if (readCode != QV_SUCCESS || count == 0) break;
            sha256Add(&digest, buffer, (size_t)count);
            size += count;
        }
        QVStreamClose(result.content);
    }
    char hex[65];
    /* Without a stream this is the SHA-256 of empty input, and the line says "no stream". */
    sha256End(&digest, hex);
    printf("content %s: status %d, content ticks %llu, expiration ticks %llu, %s%llu bytes, sha256 %s\n", id,
           (int)result.status, (unsigned long long)result.contentDateTimeTicks,
           (unsigned long long)result.expirationDateTimeTicks, result.content ? "" : "no stream, ",
           (unsigned long long)size, hex);
    /* After a read error the line above has already been printed; its size and digest cover only
       the bytes read before the error. */
    if (readCode != QV_SUCCESS) {
        printf("content %s: read error 0x%08X\n", id, readCode);
        return 1;
    }
    return 0;
}

int answerContentQuery(int count, char** args, int* consumed, int* failed) {
    /* Any other query leaves consumed and failed untouched. */
    if (count < 1 || strcmp(args[0], "content") != 0) return 0;
    if (count < 2) {
        printf("content: no content id\n");
        *consumed = 1;
        *failed = 1;
        return 1;
    }
    *consumed = 2;
    *failed = content(args[1]);
    return 1;
}
