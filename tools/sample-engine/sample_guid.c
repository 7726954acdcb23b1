/*
 * Converts between GUID text and 16 bytes kept in the order of the text, so a parsed GUID prints
 * back the same in upper case.
 */
#include "sample_guid.h"

#include <stdio.h>
#include <string.h>

int sampleHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* On failure guid may already hold the leading bytes. */
int sampleParseGuid(const char* text, QVGuid* guid) {
    size_t n = 0;
    if (strlen(text) != 36) return 0;
    for (size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return 0;
            continue;
        }
        /* Pairs start at 34 at the latest, so i + 1 stays inside the text. */
        int high = sampleHexDigit(text[i]), low = sampleHexDigit(text[i + 1]);
        if (high < 0 || low < 0) return 0;
        guid->bytes[n++] = (uint8_t)(high * 16 + low);
        ++i;
    }
    return n == 16;
}

void sampleGuidText(const QVGuid* guid, char text[37]) {
    const uint8_t* b = guid->bytes;
    snprintf(text, 37, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3],
             b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}
