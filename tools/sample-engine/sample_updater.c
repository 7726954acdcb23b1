/* The sample's updater: the agent starts it with "--verification" and a one-time code; it registers and
 * serves the agent's update calls until the agent unloads it. Each procedure prints what it was given. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bxEngineSDK/bxEngineSDK.h"

static void prepareBinary(uint32_t mode) {
    printf("prepareBinary %u\n", mode);
    fflush(stdout);
}

static void didUpdate(uint32_t updateFlag) {
    printf("didUpdate %u\n", updateFlag);
    fflush(stdout);
}

static void updateCatalogData(void) {
    printf("updateCatalogData\n");
    fflush(stdout);
}

/* Two pairs in one block, the texts inside it: the framework frees the block alone. */
static void shortStatus(QVKeyValuePairArray** status) {
    static const char* const texts[4] = {"state", "ready", "sample", "BXSAMPLE"};
    size_t size = sizeof(QVKeyValuePairArray) + 2 * sizeof(QVKeyValuePair);
    for (int i = 0; i < 4; ++i) size += strlen(texts[i]) + 1;
    QVKeyValuePairArray* block = malloc(size);
    if (!block) return;
    block->count = 2;
    block->pairs = (QVKeyValuePair*)(block + 1);
    char* next = (char*)(block->pairs + 2);
    for (int i = 0; i < 4; ++i) {
        size_t length = strlen(texts[i]) + 1;
        memcpy(next, texts[i], length);
        if (i % 2 == 0)
            block->pairs[i / 2].key = next;
        else
            block->pairs[i / 2].value = next;
        next += length;
    }
    printf("shortStatus\n");
    fflush(stdout);
    *status = block;
}

int main(void) {
    QVUpdatePluginProcs procs;
    memset(&procs, 0, sizeof procs);
    procs.version = QV_UPDATE_PLUGIN_PROCS_VERSION;
    procs.prepareBinary = prepareBinary;
    procs.didUpdate = didUpdate;
    procs.updateCatalogData = updateCatalogData;
    procs.shortStatus = shortStatus;
    /* Returns only when the updater could not register. */
    uint32_t code = engineUpdateSetup(&procs);
    printf("engineUpdateSetup answered 0x%08X\n", code);
    fflush(stdout);
    return 1;
}
