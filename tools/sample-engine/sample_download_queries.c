/* The sample engine's downloads: "sources" lists the agent's download sources, "download-url <url>
 * <relative path> [sha256 hex]" downloads a URL into the sample's sandbox (an empty path: the URL's last
 * component), "download-key <key> [folder]" a manifest item. A download prints its code and the path. */
#include "sample_download_queries.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bxEngineSDK/bxEngineSDK.h"
#include "sample_guid.h"

static int sources(void) {
    QVDownloadSourceArray* list = NULL;
    const uint32_t code = GetDownloadSources(&list);
    if (code != QV_SUCCESS) {
        printf("sources: error 0x%x\n", code);
        return 1;
    }
    if (!list) {
        printf("sources: none\n");
        return 0;
    }
    for (uint64_t i = 0; i < list->count; ++i)
        printf("source %lld type %d %s\n", (long long)list->entries[i].handleIndex, list->entries[i].sourceType,
               list->entries[i].sourceName);
    free(list);
    return 0;
}

/* The bytes of a hex text into `bytes` (room for 64); their count, or -1 for text that is no hex. */
static int hexBytes(const char* text, uint8_t* bytes) {
    const size_t length = strlen(text);
    if (length % 2 != 0 || length / 2 > 64) return -1;
    for (size_t i = 0; i < length / 2; ++i) {
        const int high = sampleHexDigit(text[2 * i]), low = sampleHexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return -1;
        bytes[i] = (uint8_t)(high * 16 + low);
    }
    return (int)(length / 2);
}

static int printDownload(const char* query, uint32_t code, QVDownloadResult* result) {
    if (code != QV_SUCCESS || !result) {
        printf("%s: error 0x%x\n", query, code);
        return 1;
    }
    printf("%s: code 0x%x path %s\n", query, result->errorCode, result->path);
    const int failed = result->errorCode != 0;
    free(result);
    return failed;
}

static int downloadUrl(char* url, char* path, char* sha256) {
    uint8_t bytes[64];
    QVDownloadDigest digest = {(char*)"sha256", 0, bytes};
    QVDownloadSpecification2 request;
    memset(&request, 0, sizeof request);
    request.url = url;
    request.fileName = path[0] ? path : NULL;
    if (sha256) {
        const int count = hexBytes(sha256, bytes);
        if (count < 0) {
            printf("download-url: %s is no hex digest\n", sha256);
            return 1;
        }
        digest.length = (uint64_t)count;
        request.digest = &digest;
    }
    QVDownloadResult* result = NULL;
    const uint32_t code = DownloadFile2(&request, &result);
    return printDownload("download-url", code, result);
}

static int downloadKey(char* key, char* folder) {
    QVDownloadSpecification request;
    memset(&request, 0, sizeof request);
    request.manifestKey = key;
    request.folder = folder;
    request.keepExisting = 1;
    QVDownloadResult* result = NULL;
    const uint32_t code = DownloadFile(&request, &result);
    return printDownload("download-key", code, result);
}

static int isHexDigest(const char* text) {
    uint8_t bytes[64];
    return text && hexBytes(text, bytes) == 32;
}

int answerDownloadQuery(int count, char** args, int* consumed, int* failed) {
    const char* query = args[0];
    *consumed = 1;
    if (strcmp(query, "sources") == 0) {
        *failed = sources();
    } else if (strcmp(query, "download-url") == 0 && count >= 3) {
        /* The digest is taken only when it reads as one, so that a next query is not swallowed. */
        const int withDigest = count >= 4 && isHexDigest(args[3]);
        *consumed = withDigest ? 4 : 3;
        *failed = downloadUrl(args[1], args[2], withDigest ? args[3] : NULL);
    } else if (strcmp(query, "download-key") == 0 && count >= 2) {
        /* A folder is an argument that names no other query. */
        const int withFolder = count >= 3 && strcmp(args[2], "sources") != 0 && strncmp(args[2], "download-", 9) != 0;
        *consumed = withFolder ? 3 : 2;
        *failed = downloadKey(args[1], withFolder ? args[2] : NULL);
    } else {
        return 0;
    }
    return 1;
}
