/* A first look at the library: lists, handles and error codes through the C API. */
#include <qxPropHandling.h>

#include <stdio.h>

static int check(const char* what, int code) {
    printf("%-44s -> %d (%s)\n", what, code, qxPropHandlingErrorCodeToString(code));
    return code;
}

int main(void) {
    ComponentHandle camera = 0, setting = 0;

    /* The library counts its users; loading it counted once already. */
    printf("users after qxPropHandlingLibInit: %u\n", qxPropHandlingLibInit());

    if (check("qxPropListCreate(\"Camera\", 4 entries)",
              qxPropListCreate(&camera, "Camera", 4, cfReadAccess | cfWriteAccess)) != 0)
        return 1;
    printf("  handle of Camera: 0x%08x (list ID %u)\n", camera, camera >> 16);

    check("qxPropListCreate(\"Setting\")", qxPropListCreate(&setting, "Setting", 0, cfReadAccess));
    printf("  handle of Setting: 0x%08x\n", setting);

    printf("qxIsPropListValid(Camera) = %d\n", qxIsPropListValid(camera));
    printf("qxIsPropListValid(globalRoot 0x00000000) = %d\n", qxIsPropListValid(0));

    /* Failures come back as codes; the library never crashes on bad input. */
    check("qxPropListCreate(NULL handle pointer)", qxPropListCreate(NULL, "x", 0, 0));
    check("qxPropListCreate(70000 entries)", qxPropListCreate(&setting, "TooBig", 70000, 0));
    check("qxPropListDelete(Camera)", qxPropListDelete(camera));
    check("qxPropListDelete(Camera) again", qxPropListDelete(camera));
    printf("qxIsPropListValid(Camera) = %d\n", qxIsPropListValid(camera));

    /* Freed list IDs are handed out again, last freed first. */
    check("qxPropListCreate(\"Camera2\")", qxPropListCreate(&camera, "Camera2", 0, 3));
    printf("  handle of Camera2: 0x%08x (the freed ID again)\n", camera);

    /* The global mutex serialises callers across processes. */
    printf("qxGlobalLock(0) = %d (1: acquired)\n", qxGlobalLock(0));
    printf("qxGlobalUnlock() = %d\n", qxGlobalUnlock());

    qxPropListDelete(camera);
    qxPropListDelete(setting);
    printf("users after qxPropHandlingLibDone: %u\n", qxPropHandlingLibDone());
    return 0;
}
