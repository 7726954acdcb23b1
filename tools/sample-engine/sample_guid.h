/* GUID texts of the sample engine: the framework's header has no conversion of its own. */
#ifndef SAMPLE_GUID_H
#define SAMPLE_GUID_H

#include "bxEngineSDK/bxEngineSDK.h"

/* A hex digit's value; -1 for any other character. */
int sampleHexDigit(char c);
/* A UUID text ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", any case) in its bytes; 0 when it is none. */
int sampleParseGuid(const char* text, QVGuid* guid);
/* The upper-case text of a GUID. */
void sampleGuidText(const QVGuid* guid, char text[37]);

#endif
