/* The public header compiled as plain C99, and a few calls through the shared library. */
#include "qxPropHandling.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define EXPECT(cond)                                                             \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

int main(void) {
    ComponentHandle h = 0;
    TypedValue tv;
    ValArray va;

    EXPECT(sizeof tv == 16);
    EXPECT(sizeof va == 24);
    EXPECT(strcmp(qxPropHandlingErrorCodeToString(PROPHANDLING_LIST_ID_INVALID),
                  "PROPHANDLING_LIST_ID_INVALID") == 0);
    EXPECT(qxPropListCreate(&h, "fromC", 2, cfReadAccess | cfWriteAccess) == 0);
    EXPECT(h == 0x0002FFFFu); /* the first list of a process */
    EXPECT((h & 0xFFFFu) == QXPROP_LIST_ITSELF);
    EXPECT(qxIsPropListValid(h) == 1);
    EXPECT(qxPropListCreate(NULL, "x", 0, 0) == PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT(qxPropListDelete(h) == 0);
    EXPECT(qxPropListDelete(h) == PROPHANDLING_LIST_ID_INVALID);
    EXPECT(qxPropHandlingLibInit() == 2);
    EXPECT(qxPropHandlingLibDone() == 1);
    if (failures == 0) printf("C API: all expectations met\n");
    return failures == 0 ? 0 : 1;
}
