/* A PKCS#11 module for tests: SoftHSM2 underneath, with the user PIN state the test asks for
 * through $IVY_TEST_TOKEN_STATE: "locked" (the token reports its user PIN locked and refuses
 * logins with CKR_PIN_LOCKED), "finaltry" (a refused login leaves CKF_USER_PIN_FINAL_TRY set) or
 * "absent" (every slot reports its token pulled out; when it comes back its sessions are gone) or
 * "swapped" (every slot holds another token, labelled "IVY Swapped": the sessions of the token
 * before are gone, and again when the state ends) or "held" (a signature waits, once it has
 * written the file "signing" into $IVY_TEST_TOKEN_SIGNALS, until the file "release" appears
 * there, for 30 s at the most).
 * $IVY_TEST_TOKEN_TARGET names the module underneath. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

static CK_FUNCTION_LIST forwarded;
static CK_FUNCTION_LIST_PTR target;
static int lastLoginFailed;
static int pulledOut;
static int swapped;

static int StateIs(const char* state)
{
    const char* value = getenv("IVY_TEST_TOKEN_STATE");
    return value && strcmp(value, state) == 0;
}

static CK_RV Initialize(CK_VOID_PTR args)
{
    CK_RV rv = target->C_Initialize(args);
    return rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? CKR_OK : rv;
}

static CK_RV Finalize(CK_VOID_PTR reserved)
{
    (void)reserved;
    return CKR_OK; /* SoftHSM2 may be in use by another module handle of this process */
}

static void CloseAllSessions(void)
{
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (target->C_GetSlotList(CK_FALSE, slots, &count) == CKR_OK) {
        for (CK_ULONG i = 0; i < count; ++i)
            target->C_CloseAllSessions(slots[i]);
    }
}

/* Tells whether the token is out; a token put back, or swapped for another, has lost the
 * sessions it had. */
static int TokenAbsent(void)
{
    if (StateIs("absent")) {
        pulledOut = 1;
        return 1;
    }
    int swappedNow = StateIs("swapped");
    if (pulledOut || swappedNow != swapped) {
        pulledOut = 0;
        swapped = swappedNow;
        CloseAllSessions();
    }
    return 0;
}

static CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    /* A module learns of tokens taken out or put in when asked for its slots. */
    if (TokenAbsent() && tokenPresent) {
        *count = 0;
        return CKR_OK;
    }
    return target->C_GetSlotList(tokenPresent, list, count);
}

static CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    CK_RV rv = target->C_GetSlotInfo(slot, info);
    if (rv == CKR_OK && TokenAbsent())
        info->flags &= ~(CK_FLAGS)CKF_TOKEN_PRESENT;
    return rv;
}

static CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                         CK_SESSION_HANDLE_PTR session)
{
    if (TokenAbsent())
        return CKR_TOKEN_NOT_PRESENT;
    return target->C_OpenSession(slot, flags, application, notify, session);
}

static CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    if (TokenAbsent())
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = target->C_GetTokenInfo(slot, info);
    if (rv == CKR_OK && swapped) {
        memset(info->label, ' ', sizeof info->label);
        memcpy(info->label, "IVY Swapped", 11);
    }
    if (rv == CKR_OK && StateIs("locked"))
        info->flags |= CKF_USER_PIN_LOCKED;
    if (rv == CKR_OK && StateIs("finaltry") && lastLoginFailed)
        info->flags |= CKF_USER_PIN_FINAL_TRY;
    return rv;
}

static CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length)
{
    if (StateIs("locked"))
        return CKR_PIN_LOCKED;
    CK_RV rv = target->C_Login(session, user, pin, length);
    lastLoginFailed = rv == CKR_PIN_INCORRECT;
    return rv;
}

static void WaitForRelease(void)
{
    const char* folder = getenv("IVY_TEST_TOKEN_SIGNALS");
    if (!folder)
        return;
    char path[4096];
    snprintf(path, sizeof path, "%s/signing", folder);
    FILE* signal = fopen(path, "w");
    if (signal)
        fclose(signal);
    snprintf(path, sizeof path, "%s/release", folder);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < 3000 && access(path, F_OK) != 0; ++waited)
        nanosleep(&pause, NULL);
}

static CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                  CK_ULONG_PTR signatureLength)
{
    if (signature && StateIs("held"))
        WaitForRelease();
    return target->C_Sign(session, data, length, signature, signatureLength);
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    const char* path = getenv("IVY_TEST_TOKEN_TARGET");
    void* library = dlopen(path ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW);
    if (!library)
        return CKR_GENERAL_ERROR;
    CK_C_GetFunctionList get;
    void* symbol = dlsym(library, "C_GetFunctionList");
    memcpy(&get, &symbol, sizeof get); /* a data pointer to a function pointer, as dlsym is meant */
    if (!get || get(&target) != CKR_OK)
        return CKR_GENERAL_ERROR;
    forwarded = *target;
    forwarded.C_Initialize = Initialize;
    forwarded.C_Finalize = Finalize;
    forwarded.C_GetTokenInfo = GetTokenInfo;
    forwarded.C_Login = Login;
    forwarded.C_GetSlotList = GetSlotList;
    forwarded.C_GetSlotInfo = GetSlotInfo;
    forwarded.C_OpenSession = OpenSession;
    forwarded.C_Sign = Sign;
    *list = &forwarded;
    return CKR_OK;
}
