/* A device-like tree through the C API: a camera list with typed properties, limits and a step
 * width, an enumeration, a text, and a method called with typed arguments and with a text. */
#include <qxPropHandling.h>

#include <stdio.h>
#include <string.h>

#define CHECK(call)                                                                          \
    do {                                                                                     \
        int rc_ = (call);                                                                    \
        if (rc_ != 0) {                                                                      \
            printf("%s failed: %d (%s)\n", #call, rc_, qxPropHandlingErrorCodeToString(rc_)); \
            return 1;                                                                        \
        }                                                                                    \
    } while (0)

/* Reads a property as text, the way a user interface would show it. */
static const char* text(ComponentHandle h, char* buf, size_t size) {
    if (qxPropGetValAsStringEx(h, NULL, buf, &size, 0) != 0) return "<error>";
    return buf;
}

static int setInt(ComponentHandle h, int index, int value) {
    int64_t slot = value;
    ValArray a = {vtInt, 0, 1, &slot};
    return qxPropSetVal(h, &a, index, QXPROP_SETVAL_VALUES, NULL, 0, 0);
}

static int setText(ComponentHandle h, const char* value) {
    const char* slot = value;
    ValArray a = {vtString, 0, 1, (void*)&slot};
    return qxPropSetVal(h, &a, 0, QXPROP_SETVAL_VALUES, NULL, 0, 0);
}

/* The function behind the method "SetExposure@iif": returns exposure * gain. */
static int64_t setExposure(ComponentHandle hCall, ComponentHandle hList, TypedValue* userData,
                           size_t userDataCount, TypedValue* params, size_t paramCount) {
    (void)hCall;
    (void)hList;
    (void)userData;
    (void)userDataCount;
    if (paramCount != 2) return -1;
    printf("  SetExposure called with %d us, gain %.2f\n", params[0].value.i, params[1].value.d);
    return (int64_t)(params[0].value.i * params[1].value.d);
}

int main(void) {
    ComponentHandle camera = 0, exposure = QXPROP_POS_APPEND, gain = QXPROP_POS_APPEND;
    ComponentHandle mode = QXPROP_POS_APPEND, serial = QXPROP_POS_APPEND, method = QXPROP_POS_APPEND;
    char buf[128];
    int64_t result = 0;
    int rc;

    CHECK(qxPropListCreate(&camera, "Camera", 0, cfReadAccess | cfWriteAccess));
    CHECK(qxPropListRegisterProp(camera, "Exposure_us", vtInt, 1, cfReadAccess | cfWriteAccess, NULL, &exposure));
    CHECK(qxPropListRegisterProp(camera, "Gain_dB", vtDouble, 1, cfReadAccess | cfWriteAccess, "%.2f", &gain));
    CHECK(qxPropListRegisterProp(camera, "TriggerMode", vtInt, 1, cfReadAccess | cfWriteAccess, NULL, &mode));
    CHECK(qxPropListRegisterProp(camera, "Serial", vtString, 1, cfReadAccess, NULL, &serial));
    printf("Camera 0x%08x: Exposure_us 0x%08x, Gain_dB 0x%08x, TriggerMode 0x%08x, Serial 0x%08x\n",
           camera, exposure, gain, mode, serial);

    /* Limits and a step width: writes are rounded to the step grid and checked. */
    CHECK(setInt(exposure, plMin, 10));
    CHECK(setInt(exposure, plMax, 1000000));
    CHECK(setInt(exposure, plInc, 10));
    CHECK(setInt(exposure, 0, 20004));
    printf("Exposure_us after writing 20004: %s (rounded to the step width)\n", text(exposure, buf, sizeof buf));
    rc = setInt(exposure, 0, 2000000);
    printf("Writing 2000000: %d (%s); the value stays %s\n", rc, qxPropHandlingErrorCodeToString(rc),
           text(exposure, buf, sizeof buf));

    /* Texts are parsed into numbers. */
    CHECK(setText(gain, "6.5"));
    printf("Gain_dB after writing \"6.5\": %s\n", text(gain, buf, sizeof buf));

    /* An enumeration: a translation dictionary names the allowed values. */
    CHECK(qxPropRegisterTranslationEntry(mode, "Off", 0, 0));
    CHECK(qxPropRegisterTranslationEntry(mode, "On", 1, 0));
    CHECK(qxPropRegisterTranslationEntry(mode, "Software", 2, 0));
    CHECK(setText(mode, "Software"));
    printf("TriggerMode after writing \"Software\": %s\n", text(mode, buf, sizeof buf));
    rc = setInt(mode, 0, 7);
    printf("Writing 7 to TriggerMode: %d (%s)\n", rc, qxPropHandlingErrorCodeToString(rc));

    /* A read-only property can still be written by the device code with force. */
    rc = setText(serial, "X");
    printf("Writing Serial without force: %d (%s)\n", rc, qxPropHandlingErrorCodeToString(rc));
    {
        const char* s = "CAM-0042";
        ValArray a = {vtString, 0, 1, (void*)&s};
        CHECK(qxPropSetVal(serial, &a, 0, QXPROP_SETVAL_VALUES, NULL, 0, 1));
    }
    printf("Serial: %s\n", text(serial, buf, sizeof buf));

    /* A method: typed arguments, or one text split by the signature. */
    {
        /* ISO C has no cast from a function pointer to void*; the bytes are copied instead. */
        qxMethodFunction fn = &setExposure;
        void* function;
        memcpy(&function, &fn, sizeof function);
        CHECK(qxPropListRegisterMethod(camera, "SetExposure@iif", function, NULL, 0,
                                       cfReadAccess | cfWriteAccess, &method));
    }
    {
        TypedValue args[2];
        memset(args, 0, sizeof args);
        args[0].type = ptInt;
        args[0].value.i = 500;
        args[1].type = ptDouble;
        args[1].value.d = 2.0;
        CHECK(qxMethCall(method, args, 2, &result));
        printf("qxMethCall result: %lld\n", (long long)result);
    }
    CHECK(qxMethCallS(method, "250;1,5", ";", &result));
    printf("qxMethCallS(\"250;1,5\") result: %lld\n", (long long)result);

    /* The whole tree goes with its list. */
    CHECK(qxPropListDelete(camera));
    printf("Camera deleted; qxIsPropListValid: %d\n", qxIsPropListValid(camera));
    return 0;
}
