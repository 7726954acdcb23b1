/* The sample engine's queries of the agent and of its data store: "agent-id", "folders", "policy-part
 * <name>", "store-set <key> <text>", "store-get <key>", "credential <id>" and "token". Secrets are never
 * printed: a credential shows its user name and its password's length, a token its length. */
#include "sample_store_queries.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bxEngineSDK/bxEngineSDK.h"

#define SAMPLE_TOKEN_SCOPE "agent_support"

/* Takes over the text on success and frees it, so a caller must not use it afterwards. A NULL text
   prints as empty, and freeing NULL does nothing. */
static int printText(const char* label, uint32_t code, QVNullTerminatedString text) {
    if (code != QV_SUCCESS) {
        printf("%s: error 0x%x\n", label, code);
        return 1;
    }
    printf("%s %s\n", label, text ? text : "");
    free(text);
    return 0;
}

static int folders(void) {
    QVNullTerminatedString data = NULL, logs = NULL;
    /* Each call before its print: an argument list has no order of evaluation. */
    const uint32_t dataCode = GetAgentDataDirectory(&data);
    int failed = printText("data folder", dataCode, data);
    const uint32_t logsCode = GetAgentLogDirectory(&logs);
    /* The |= keeps a failure of the first folder while the second is still asked for and printed. */
    failed |= printText("log folder", logsCode, logs);
    return failed;
}

/* Shows only the part's size, not its content, and frees the blob after its length has been read. */
static int policyPart(char* name) {
    QVBlob* bytes = NULL;
    const uint32_t code = GetPolicyPartBytes(name, &bytes);
    if (code != QV_SUCCESS) {
        printf("policy part %s: error 0x%x\n", name, code);
        return 1;
    }
    printf("policy part %s: %llu bytes\n", name, (unsigned long long)bytes->length);
    free(bytes);
    return 0;
}

static int storeSet(char* key, char* text) {
    /* Borrows the caller's text without copying it and leaves out the terminator: "abc" becomes a
       blob of 3 bytes. The text must therefore outlive the ProtectData call. */
    const QVBlob plain = {strlen(text), (uint8_t*)text};
    QVProtectedData* protectedData = NULL;
    uint32_t code = ProtectData(&plain, &protectedData);
    /* The store is given only the protected form, and nothing is stored when protecting failed.
       The free below runs on both paths, as the pointer starts as NULL. */
    if (code == QV_SUCCESS) code = DataStoreSetItem(key, protectedData);
    free(protectedData);
    if (code != QV_SUCCESS) {
        printf("store-set %s: error 0x%x\n", key, code);
        return 1;
    }
    printf("stored %s\n", key);
    return 0;
}

/* The reverse of storeSet: fetches the protected item, then unprotects it. The item is freed
   before the code is checked, so the failure path needs no free of its own for it. */
static int storeGet(char* key) {
    QVProtectedData* item = NULL;
    QVBlob* plain = NULL;
    uint32_t code = DataStoreGetItem(key, &item);
    if (code == QV_SUCCESS) code = UnprotectData(item, &plain);
    free(item);
    if (code != QV_SUCCESS) {
        printf("store-get %s: error 0x%x\n", key, code);
        return 1;
    }
    /* The blob carries a length and no promised terminator, so the precision bounds the print.
       Output would still end early at a zero byte inside the value. */
    printf("value %s %.*s\n", key, (int)plain->length, (const char*)plain->bytes);
    free(plain);
    return 0;
}

/* A chain of three calls in which the first error is kept and skips the rest. All four pointers
   start as NULL, so the shared frees at the end fit whichever step failed. */
static int credential(char* id) {
    QVProtectedData* user = NULL;
    QVProtectedData* password = NULL;
    QVBlob* plainUser = NULL;
    QVBlob* plainPassword = NULL;
    uint32_t code = DataStoreGetCredential(id, &user, &password);
    if (code == QV_SUCCESS) code = UnprotectData(user, &plainUser);
    if (code == QV_SUCCESS) code = UnprotectData(password, &plainPassword);
    int failed = 0;
    if (code == QV_SUCCESS) {
        printf("credential %s user %.*s password %llu bytes\n", id, (int)plainUser->length,
               (const char*)plainUser->bytes, (unsigned long long)plainPassword->length);
        memset(plainPassword->bytes, 0, plainPassword->length);
    } else {
        printf("credential %s: error 0x%x\n", id, code);
        failed = 1;
    }
    free(user);
    free(password);
    free(plainUser);
    free(plainPassword);
    return failed;
}

/* The first token service the policy's agent settings name (an attribute sts="..."), or NULL. */
static char* policyTokenService(void) {
    QVBlob* settings = NULL;
    if (GetPolicyPartBytes("agentSettings.xml", &settings) != QV_SUCCESS) return NULL;
    /* The leading space makes the match start at an attribute name, so hosts="..." is not taken
       for sts="...". The length used is 6, without the array's terminator. */
    static const char marker[] = " sts=\"";
    const size_t markerLength = sizeof marker - 1;
    char* found = NULL;
    /* The bound keeps memcmp inside the blob: a blob of 5 bytes is shorter than the marker and
       never enters the loop. A found value ends the search. */
    for (uint64_t i = 0; !found && i + markerLength <= settings->length; ++i) {
        if (memcmp(settings->bytes + i, marker, markerLength) != 0) continue;
        const uint64_t start = i + markerLength;
        uint64_t end = start;
        while (end < settings->length && settings->bytes[end] != '"') ++end;
        /* For sts="abc" the difference end - start is 3, and the extra byte holds the terminator
           that the blob does not supply. The copy is the caller's to free. */
        found = malloc(end - start + 1);
        if (found) {
            memcpy(found, settings->bytes + start, end - start);
            found[end - start] = '\0';
        }
    }
    free(settings);
    return found;
}

static int token(void) {
    /* May be NULL when the settings cannot be read or name no service; RequestToken is called all
       the same, and its code decides the outcome. */
    char* service = policyTokenService();
    QVNullTerminatedString text = NULL;
    const uint32_t code = RequestToken(service, SAMPLE_TOKEN_SCOPE, &text);
    free(service);
    if (code != QV_SUCCESS) {
        printf("token: error 0x%x\n", code);
        return 1;
    }
    printf("token %zu bytes\n", strlen(text));
    memset(text, 0, strlen(text));
    free(text);
    return 0;
}

/* Needs at least one argument, since args[0] is read without a check of count. A return of 1 means
   the query was recognised, even if it failed; the failure itself goes into failed. */
int answerStoreQuery(int count, char** args, int* consumed, int* failed) {
    const char* query = args[0];
    *consumed = 1;
    if (strcmp(query, "agent-id") == 0) {
        QVNullTerminatedString id = NULL;
        const uint32_t code = GetAgentId(&id);
        *failed = printText("agent id", code, id);
    } else if (strcmp(query, "folders") == 0) {
        *failed = folders();
    } else if (strcmp(query, "token") == 0) {
        *failed = token();
    } else if (strcmp(query, "policy-part") == 0 && count >= 2) {
        *consumed = 2;
        *failed = policyPart(args[1]);
    } else if (strcmp(query, "store-get") == 0 && count >= 2) {
        *consumed = 2;
        *failed = storeGet(args[1]);
    } else if (strcmp(query, "credential") == 0 && count >= 2) {
        *consumed = 2;
        *failed = credential(args[1]);
    } else if (strcmp(query, "store-set") == 0 && count >= 3) {
        *consumed = 3;
        *failed = storeSet(args[1], args[2]);
    } else {
        /* Also reached by a known query that lacks arguments: "store-set key" has a count of 2
           where 3 are needed, so it is reported as not answered here. By now consumed is already
           1. */
        return 0;
    }
    return 1;
}
