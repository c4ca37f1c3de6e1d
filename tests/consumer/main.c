#include <qxPropHandling.h>

#include <stdio.h>

int main(void) {
    ComponentHandle h = 0;
    int rc = qxPropListCreate(&h, "consumer", 1, cfReadAccess | cfWriteAccess);
    printf("qxPropListCreate: %s, handle 0x%08x\n", qxPropHandlingErrorCodeToString(rc), h);
    return rc == 0 && qxIsPropListValid(h) == 1 && qxPropListDelete(h) == 0 ? 0 : 1;
}
